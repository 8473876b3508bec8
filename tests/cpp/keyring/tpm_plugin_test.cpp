// The TPM plugin seam against the stand-in plugin (fake_tpm_plugin.c): loading and its refusals,
// the output convention, quote framing, the TPM signer and the factory's TPM branch.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "keyring/key_files.h"
#include "keyring/platform.h"
#include "keyring/secure_blob_storage.h"
#include "keyring/software_signer.h"
#include "keyring/tpm_plugin.h"
#include "keyring/tpm_plugin_signer.h"
#include "keyring_test_util.h"

namespace rodad::keyring {
namespace {

using crypto::Bytes;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::write_bytes;

fs::path fake(const std::string& variant = "full") {
  return fs::path(FAKE_TPM_PLUGIN_DIR) / ("fake_tpm_plugin_" + variant + ".so");
}

// Whether the library at `p` is mapped into the process right now.
bool loaded(const fs::path& p) {
  void* h = ::dlopen(fs::canonical(p).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every test starts from a well-behaved plugin and records its calls.
class TpmPluginTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv plugin_env{"NUVRA_TPM_PLUGIN", fake().string()};
  ScopedEnv log_env{"FAKE_TPM_LOG", (tmp.path() / "calls.log").string()};
  ScopedEnv abi{"FAKE_TPM_ABI", std::nullopt}, available{"FAKE_TPM_AVAILABLE", std::nullopt},
      fail{"FAKE_TPM_FAIL", std::nullopt}, output{"FAKE_TPM_OUTPUT", std::nullopt},
      quote{"FAKE_TPM_QUOTE", std::nullopt};
  fs::path keys = tmp.path() / "keys";

  std::vector<std::string> calls() const {
    std::ifstream in(tmp.path() / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  long count(const std::string& call) const {
    const auto all = calls();
    return std::count(all.begin(), all.end(), call);
  }
  TpmPlugin load() {
    auto p = load_tpm_plugin();
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return std::move(*p);
  }
};

TEST_F(TpmPluginTest, LoadRefusalsCloseTheLibrary) {
  const struct {
    const char* variant;
    const char* abi;
    std::string text;  // the whole text, or its start when it ends in the loader's detail
  } cases[] = {
      {"full", "0", "Operation not supported: nuvra-tpm-plugin ABI v0 unsupported (this build speaks v1..=v3)"},
      {"full", "4", "Operation not supported: nuvra-tpm-plugin ABI v4 unsupported (this build speaks v1..=v3)"},
      {"abi_version", "3", "Hardware security error: plugin missing abi_version symbol: "},
      {"available", "3", "Hardware security error: plugin missing available symbol: "},
      {"seal", "1", "Hardware security error: plugin missing seal symbol: "},
      {"unseal", "3", "Hardware security error: plugin missing unseal symbol: "},
      {"free", "2", "Hardware security error: plugin missing free symbol: "},
  };
  for (const auto& c : cases) {
    ScopedEnv path("NUVRA_TPM_PLUGIN", fake(c.variant).string()), version("FAKE_TPM_ABI", c.abi);
    auto p = load_tpm_plugin();
    ASSERT_FALSE(p.has_value()) << c.variant;
    EXPECT_TRUE(p.error().to_string().starts_with(c.text)) << p.error().to_string();
    EXPECT_FALSE(loaded(fake(c.variant))) << c.variant;
  }
}

TEST_F(TpmPluginTest, OptionalGroupsAreAllOrNone) {
  const struct {
    const char* variant;
    const char* abi;
    bool signer;
    bool attestation;
  } cases[] = {
      {"full", "1", false, false},  // present symbols of a later version are not used
      {"full", "2", true, false},
      {"full", "3", true, true},
      {"signer_public", "3", false, true},
      {"ek_certificate", "3", true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv path("NUVRA_TPM_PLUGIN", fake(c.variant).string()), version("FAKE_TPM_ABI", c.abi);
    const TpmPlugin p = load();
    EXPECT_EQ(p.abi_version(), std::stoul(c.abi));
    EXPECT_EQ(p.has_signer(), c.signer) << c.variant << " v" << c.abi;
    EXPECT_EQ(p.has_attestation(), c.attestation) << c.variant << " v" << c.abi;
    if (!c.signer) {
      EXPECT_EQ(p.signer_create().error().to_string(),
                "Operation not supported: nuvra-tpm-plugin has no signer path (ABI v1)");
    }
    if (!c.attestation) {
      EXPECT_EQ(tpm_plugin_quote(p, bytes("AK:1"), {}).error().to_string(),
                "Operation not supported: nuvra-tpm-plugin has no quote path (ABI < v3)");
    }
  }
}

TEST_F(TpmPluginTest, PathsFromTheEnvironmentAreChecked) {
  const fs::path dir = tmp.path() / "plugins";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const auto copy_to = [&](const fs::path& d, fs::perms mode, const char* name = "plugin.so") {
    const fs::path p = d / name;
    fs::copy_file(fake(), p, fs::copy_options::overwrite_existing);
    fs::permissions(p, mode);
    return p;
  };
  const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  const std::string me = std::to_string(::geteuid());
  const bool group_private = group_is_engine_users_own(::getegid());

  const fs::path good = copy_to(dir, rwxr_xr_x);
  {
    ScopedEnv path("NUVRA_TPM_PLUGIN", good.string());
    EXPECT_TRUE(load_tpm_plugin().has_value());
  }
  const fs::path link = tmp.path() / "link.so";
  fs::create_symlink(good, link);
  const fs::path open_dir = tmp.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  const fs::path in_open_dir = copy_to(open_dir, rwxr_xr_x);
  const fs::path sticky_dir = tmp.path() / "sticky";
  fs::create_directory(sticky_dir);
  fs::permissions(sticky_dir, fs::perms::all | fs::perms::sticky_bit);
  const fs::path in_sticky_dir = copy_to(sticky_dir, rwxr_xr_x);

  const struct {
    std::string value;
    std::optional<std::string> refusal;  // nullopt: loads
  } cases[] = {
      {link.string(), std::nullopt},  // resolved, then the target is checked
      {in_sticky_dir.string(), std::nullopt},
      {"relative/plugin.so", "refusing a relative plugin path (give an absolute path)"},
      {(tmp.path() / "absent.so").string(), "No such file or directory"},
      {dir.string(), dir.string() + " is not a regular file"},
      {in_open_dir.string(),
       "the plugin " + in_open_dir.string() + " is in the folder " + open_dir.string() + ", owned by uid " + me +
           " with mode 0777, which other users can write, so they can put a library of their own in its place: if "
           "that folder is this deployment's own, run `chmod o-w " + open_dir.string() + "` (or `chmod +t " +
           open_dir.string() + "`); otherwise keep the plugin in a folder that only this user (uid " + me +
           ") or root can write"},
      {copy_to(dir, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_write, "open.so").string(),
       "the plugin " + (dir / "open.so").string() + " is owned by uid " + me + " with mode 0772, which other users "
           "can write, so they can put code of their choosing in it: if it is this deployment's plugin, run `chmod " +
           (group_private ? "o-w " : "go-w ") + (dir / "open.so").string() + "`; otherwise name a plugin of root's "
           "or this user's"},
      // A group whose only member is this user is this user: its write is this user's own.
      {copy_to(dir, fs::perms::owner_all | fs::perms::group_all, "shared.so").string(),
       group_private ? std::nullopt
                     : std::optional<std::string>("the plugin " + (dir / "shared.so").string() + " is owned by uid " +
                                                  me + " with mode 0770, which other members of its group (gid " +
                                                  std::to_string(::getegid()) + ") can write, so they can put code of "
                                                  "their choosing in it: if it is this deployment's plugin, run `chmod "
                                                  "g-w " + (dir / "shared.so").string() + "`; otherwise name a plugin "
                                                  "of root's or this user's")},
      {"libnuvra_tpm_plugin_absent_for_tests.so", "libnuvra_tpm_plugin_absent_for_tests.so: cannot open shared object "
                                                  "file: No such file or directory"},
  };
  for (const auto& c : cases) {
    ScopedEnv path("NUVRA_TPM_PLUGIN", c.value);
    auto p = load_tpm_plugin();
    if (!c.refusal) {
      EXPECT_TRUE(p.has_value()) << c.value << ": " << p.error().to_string();
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.value;
    EXPECT_EQ(p.error().kind, KeyringErrorKind::NotSupported);
    EXPECT_EQ(p.error().detail, "nuvra-tpm-plugin not loadable (" + c.value + "): " + *c.refusal);
  }
  EXPECT_FALSE(loaded(in_open_dir));

  if (::geteuid() == 0) {  // another user's link to a library of root's, in a folder anyone may add names to
    const fs::path theirs = sticky_dir / "their-link.so";
    fs::create_symlink(good, theirs);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    ScopedEnv path("NUVRA_TPM_PLUGIN", theirs.string());
    auto p = load_tpm_plugin();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().detail, "nuvra-tpm-plugin not loadable (" + theirs.string() + "): the path goes through the "
                                "symbolic link " + theirs.string() + " owned by uid 65534 in the folder " +
                                sticky_dir.string() + " (owned by uid 0, mode 1777), which another user can write, so "
                                "another user could point it at a library of their choosing: name the library itself");
  }
  if (::geteuid() == 0) {  // a file of another user
    const fs::path foreign = copy_to(dir, rwxr_xr_x, "foreign.so");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ScopedEnv path("NUVRA_TPM_PLUGIN", foreign.string());
    EXPECT_EQ(load_tpm_plugin().error().detail,
              "nuvra-tpm-plugin not loadable (" + foreign.string() + "): the plugin " + foreign.string() +
                  " is owned by uid 65534 with mode 0755, neither root nor this process's user (uid 0), so that user "
                  "can put code of their choosing in it: if it is this deployment's plugin, run `chown 0 " +
                  foreign.string() + "`; otherwise name a plugin of root's or this user's");
    EXPECT_FALSE(loaded(foreign));
  }
  if (::geteuid() == 0) {  // group 65534 is the primary group of nobody and other system accounts
    const fs::path theirs = copy_to(dir, fs::perms::owner_all | fs::perms::group_all, "their-group.so");
    ASSERT_EQ(::chown(theirs.c_str(), 0, 65534), 0);
    ScopedEnv path("NUVRA_TPM_PLUGIN", theirs.string());
    EXPECT_EQ(load_tpm_plugin().error().detail,
              "nuvra-tpm-plugin not loadable (" + theirs.string() + "): the plugin " + theirs.string() +
                  " is owned by uid 0 with mode 0770, which other members of its group (gid 65534) can write, so "
                  "they can put code of their choosing in it: if it is this deployment's plugin, run `chmod g-w " +
                  theirs.string() + "`; otherwise name a plugin of root's or this user's");
  }
}

// Whether a file of inode `ino` is mapped into the process right now.
bool inode_mapped(ino_t ino) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    if (fields >> range >> perms >> offset >> device >> inode && inode == ino) return true;
  }
  return false;
}

// Plugin loads while another thread swaps the names `name` and `open_copy` (a file the checks refuse)
// again and again: how many loaded, how many were refused, and how many of the loaded mapped the copy.
struct SwappedLoads {
  int loads = 0, refusals = 0, open_one_loaded = 0;
};
SwappedLoads loads_while_swapped(const fs::path& name, const fs::path& open_copy) {
  struct stat open_one {};
  if (::stat(open_copy.c_str(), &open_one) != 0) ADD_FAILURE() << "stat " << open_copy;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load())
      ::syscall(SYS_renameat2, AT_FDCWD, name.c_str(), AT_FDCWD, open_copy.c_str(), 2 /* RENAME_EXCHANGE */);
  });
  SwappedLoads out;
  // At least 300 starts, and more while one outcome has not been met: on a loaded machine the swapper
  // may not run between a few hundred starts.
  for (int start = 0; start < 3000 && (start < 300 || out.loads == 0 || out.refusals == 0); ++start) {
    auto p = load_tpm_plugin();
    if (!p) {
      ++out.refusals;
      continue;
    }
    ++out.loads;
    if (inode_mapped(open_one.st_ino)) ++out.open_one_loaded;
  }
  stop.store(true);
  swapper.join();
  return out;
}

TEST_F(TpmPluginTest, ThePluginLoadedIsTheFileChecked) {
  // The plugin's name is swapped, again and again, between a file the checks take and one any user may
  // write: what is loaded must be the file that was checked, never the other.
  const fs::path dir = tmp.path() / "swapped";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path name = dir / "plugin.so", other = dir / "other.so";
  fs::copy_file(fake(), name);
  fs::copy_file(fake(), other);
  fs::permissions(name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(other, fs::perms::all);  // others may write it: the checks refuse it
  ScopedEnv path("NUVRA_TPM_PLUGIN", name.string());
  const auto [loads, refusals, open_one_loaded] = loads_while_swapped(name, other);
  EXPECT_GT(loads, 0);     // the swaps overlapped the starts: both files were met at the check
  EXPECT_GT(refusals, 0);
  EXPECT_EQ(open_one_loaded, 0);
}

TEST_F(TpmPluginTest, EmptyValueUsesSymbolsAlreadyInTheProcess) {
  ScopedEnv path("NUVRA_TPM_PLUGIN", "");
  EXPECT_TRUE(load_tpm_plugin().error().to_string().starts_with(
      "Hardware security error: plugin missing abi_version symbol: "));
  void* global = ::dlopen(fake().c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(global, nullptr);
  const TpmPlugin p = load();
  EXPECT_EQ(p.abi_version(), 3u);
  EXPECT_TRUE(p.has_signer());
  ::dlclose(global);
}

// Records the releases of the output convention.
std::vector<std::pair<std::uint8_t*, std::size_t>> released;
void record_free(std::uint8_t* p, std::size_t n) { released.emplace_back(p, n); }

TEST(TpmPluginOutput, TakeOutputConvention) {
  std::uint8_t buf[3] = {7, 8, 9};
  const struct {
    int status;
    std::uint8_t* ptr;
    std::size_t len;
    std::optional<Bytes> result;  // nullopt: the status error
    bool freed;
  } cases[] = {
      {0, buf, 3, Bytes{7, 8, 9}, true},
      {0, nullptr, 3, Bytes{}, false},
      {0, buf, 0, Bytes{}, false},
      {7, buf, 3, std::nullopt, false},
      {-2, nullptr, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    released.clear();
    auto got = tpm_plugin_take_output(record_free, c.status, c.ptr, c.len, "signer_sign");
    if (c.result) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(),
                "Hardware security error: nuvra-tpm-plugin signer_sign failed (code " + std::to_string(c.status) + ")");
    }
    EXPECT_EQ(released.size(), c.freed ? 1u : 0u);
    if (c.freed) {
      EXPECT_EQ(released[0], std::make_pair(c.ptr, c.len));
    }
  }
}

TEST_F(TpmPluginTest, PluginOutputsAreReleasedThroughItsFree) {
  const TpmPlugin p = load();
  auto sealed = p.seal(bytes("secret"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(count("free 13"), 1);
  EXPECT_EQ(tpm_plugin_unseal(p, *sealed).value(), bytes("secret"));
  {
    ScopedEnv odd("FAKE_TPM_OUTPUT", "seal=null,unseal=empty");
    EXPECT_EQ(p.seal(bytes("x")).value(), Bytes{});
    EXPECT_EQ(p.unseal(*sealed).value(), Bytes{});
  }
  ScopedEnv failing("FAKE_TPM_FAIL", "unseal=-3");
  EXPECT_EQ(tpm_plugin_unseal(p, *sealed).error().to_string(),
            "Hardware security error: nuvra-tpm-plugin unseal failed (code -3)");
  EXPECT_EQ(count("free 6"), 1);  // the odd outputs and the failure released nothing
  const auto all = calls();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("free"); }), 2);
}

TEST_F(TpmPluginTest, BlobStorageUnderAKeyUnsealedThroughThePlugin) {
  const TpmPlugin p = load();
  PluginTpmSecureBlobStorage::StorageKey key{};
  key.fill(0x42);
  const Bytes sealed = p.seal(key).value();
  const Bytes unsealed = tpm_plugin_unseal(p, sealed).value();
  ASSERT_EQ(unsealed.size(), key.size());
  PluginTpmSecureBlobStorage::StorageKey storage_key{};
  std::copy(unsealed.begin(), unsealed.end(), storage_key.begin());

  fs::create_directories(keys);
  PluginTpmSecureBlobStorage storage(keys, "agent", storage_key);
  ASSERT_TRUE(storage.store_blob("reruzuver-secrets-seed", bytes("seed")).has_value());
  EXPECT_EQ(PluginTpmSecureBlobStorage(keys, "agent", storage_key).load_blob("reruzuver-secrets-seed").value(),
            bytes("seed"));
  PluginTpmSecureBlobStorage::StorageKey other = storage_key;
  other[0] ^= 1;  // another TPM would unseal another key
  EXPECT_TRUE(PluginTpmSecureBlobStorage(keys, "agent", other)
                  .load_blob("reruzuver-secrets-seed")
                  .error()
                  .to_string()
                  .starts_with("Storage failed: decrypt (wrong key / corrupt): "));
}

TEST(TpmPluginQuote, Framing) {
  const auto field = [](std::string_view s) {
    Bytes b{std::uint8_t(s.size()), 0, 0, 0};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  Bytes good;
  for (auto f : {"quoted", "sig", "", "akpub"}) {
    const Bytes b = field(f);
    good.insert(good.end(), b.begin(), b.end());
  }
  auto parsed = parse_framed_quote(good);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(text(parsed->quoted), "quoted");
  EXPECT_EQ(text(parsed->signature), "sig");
  EXPECT_EQ(parsed->pcr_selection, Bytes{});
  EXPECT_EQ(text(parsed->ak_public_key), "akpub");

  const std::string malformed = "Hardware security error: nuvra-tpm-plugin quote framing malformed (expected 4 fields)";
  const std::string truncated = "Hardware security error: nuvra-tpm-plugin quote framing truncated";
  Bytes extra = good;
  extra.insert(extra.end(), {0, 0});
  Bytes five = good;
  for (auto b : field("x")) five.push_back(b);
  Bytes three(good.begin(), good.begin() + 4 + 6 + 4 + 3 + 4);
  Bytes past = good;
  past[0] = 200;
  const struct {
    Bytes framed;
    std::string error;
  } cases[] = {{{}, malformed}, {{1, 0, 0}, malformed}, {extra, malformed}, {five, malformed},
               {three, malformed}, {past, truncated}};
  for (const auto& c : cases) EXPECT_EQ(parse_framed_quote(c.framed).error().to_string(), c.error);
}

TEST_F(TpmPluginTest, QuoteThroughThePlugin) {
  const TpmPlugin p = load();
  auto ok = tpm_plugin_quote(p, bytes("AK:1"), bytes("nonce"));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(text(ok->quoted), "Q:nonce");
  EXPECT_EQ(text(ok->ak_public_key), "AKPUB:AK:1");
  for (const char* mode : {"extra", "three", "short", "truncated"}) {
    ScopedEnv framing("FAKE_TPM_QUOTE", mode);
    EXPECT_FALSE(tpm_plugin_quote(p, bytes("AK:1"), bytes("nonce")).has_value()) << mode;
  }
}

TEST_F(TpmPluginTest, SignerIsCreatedOnceAndReusedAcrossStarts) {
  auto first = try_tpm_plugin_signer("agent", keys);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const fs::path blob_path = keys / "agent.tpmplugin_signer";
  const Bytes blob = test::read_bytes(blob_path);
  EXPECT_TRUE(text(blob).starts_with("KEY:"));
  EXPECT_EQ(test::file_mode(blob_path), 0600u);
  EXPECT_EQ(text((*first)->public_key().value()), "PUB:" + text(blob));
  EXPECT_EQ(text((*first)->sign(bytes("data")).value()), "SIG:" + text(blob) + "|data");
  EXPECT_EQ((*first)->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ((*first)->hardware_type(), HardwareType::TpmFirmware);
  EXPECT_EQ((*first)->storage_descriptor().to_string(),
            "Hardware { hardware_type: TpmFirmware, blob_path: Some(\"" + blob_path.string() + "\") }");

  auto second = try_tpm_plugin_signer("agent", keys);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(count("signer_create"), 1);
  EXPECT_EQ((*second)->public_key().value(), (*first)->public_key().value());

  ScopedEnv failing("FAKE_TPM_FAIL", "signer_sign=7");
  EXPECT_EQ((*second)->sign(bytes("data")).error().to_string(),
            "Hardware security error: nuvra-tpm-plugin signer_sign failed (code 7)");
}

TEST_F(TpmPluginTest, SignerPathRefusals) {
  const struct {
    const char* var;
    const char* value;
    std::string error;
  } cases[] = {
      {"FAKE_TPM_AVAILABLE", "0", "Operation not supported: nuvra-tpm-plugin reports no usable TPM device"},
      {"FAKE_TPM_ABI", "1", "Operation not supported: nuvra-tpm-plugin has no signer path (ABI v1)"},
      {"FAKE_TPM_FAIL", "signer_create=4", "Hardware security error: nuvra-tpm-plugin signer_create failed (code 4)"},
      {"FAKE_TPM_FAIL", "signer_public=6", "Hardware security error: nuvra-tpm-plugin signer_public failed (code 6)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.var, c.value);
    auto s = try_tpm_plugin_signer("agent", keys);
    ASSERT_FALSE(s.has_value()) << c.var << "=" << c.value;
    EXPECT_EQ(s.error().to_string(), c.error);
    EXPECT_FALSE(loaded(fake()));
  }
  write_bytes(tmp.path() / "file", {});
  EXPECT_TRUE(try_tpm_plugin_signer("agent", tmp.path() / "file" / "sub")
                  .error()
                  .to_string()
                  .starts_with("Storage failed: create storage dir: "));
}

TEST_F(TpmPluginTest, KeyManagementComparesTheAlias) {
  auto s = try_tpm_plugin_signer("agent", keys).value();
  EXPECT_TRUE(s->key_exists("agent").value());
  EXPECT_FALSE(s->key_exists("other").value());
  EXPECT_EQ(s->delete_key("other").error().to_string(), "Key not found: other");
  EXPECT_TRUE(fs::exists(keys / "agent.tpmplugin_signer"));
  ASSERT_TRUE(s->delete_key("agent").has_value());
  EXPECT_FALSE(s->key_exists("agent").value());
  EXPECT_TRUE(s->delete_key("agent").has_value());
  EXPECT_FALSE(s->sign(bytes("x")).value().empty());  // the key in memory keeps signing
  EXPECT_TRUE(s->generate_key({"agent", true}).has_value());
}

TEST_F(TpmPluginTest, AttestationKeyIsCreatedOnceAndReplacedWhenGone) {
  auto s = try_tpm_plugin_signer("agent", keys).value();
  auto first = s->attestation_with_nonce(bytes("n1"));
  ASSERT_TRUE(first.has_value());
  const auto& tpm = std::get<TpmAttestation>(*first);
  ASSERT_TRUE(tpm.quote.has_value());
  EXPECT_EQ(text(tpm.quote->quoted), "Q:n1");
  EXPECT_EQ(tpm.quote->qualifying_data, bytes("n1"));
  EXPECT_EQ(tpm.quote->pcr_selection, (Bytes{1, 2, 3}));
  EXPECT_GT(tpm.quote->timestamp, 1700000000u);
  EXPECT_EQ(text(tpm.ek_cert.value()), "EK-CERT");
  const Bytes ak = test::read_bytes(keys / "agent.tpmplugin_ak");
  EXPECT_EQ(text(tpm.ak_public_key.value()), "AKPUB:" + text(ak));

  auto second = s->attestation();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<TpmAttestation>(*second).quote->qualifying_data.size(), 32u);
  EXPECT_EQ(count("ak_create"), 1);

  fs::remove(keys / "agent.tpmplugin_ak");
  ASSERT_TRUE(s->attestation().has_value());
  EXPECT_EQ(count("ak_create"), 2);
  write_bytes(keys / "agent.tpmplugin_ak", bytes("damaged"));  // the probe quote fails
  ASSERT_TRUE(s->attestation().has_value());
  EXPECT_EQ(count("ak_create"), 3);
}

TEST_F(TpmPluginTest, AttestationDegradesInsteadOfFailing) {
  const auto minimal = [](const PlatformAttestation& a) {
    const auto& t = std::get<TpmAttestation>(a);
    return !t.discrete && t.tpm_version == "2.0" && t.manufacturer == "unknown" && !t.quote && !t.ek_cert &&
           !t.ak_public_key;
  };
  auto s = try_tpm_plugin_signer("agent", keys).value();
  {
    ScopedEnv no_ek("FAKE_TPM_FAIL", "ek_certificate=2");
    const auto a = s->attestation().value();
    EXPECT_TRUE(std::get<TpmAttestation>(a).quote.has_value());
    EXPECT_FALSE(std::get<TpmAttestation>(a).ek_cert.has_value());
  }
  for (const char* failing : {"quote=3", "ak_create=3"}) {
    fs::remove(keys / "agent.tpmplugin_ak");
    ScopedEnv env("FAKE_TPM_FAIL", failing);
    EXPECT_TRUE(minimal(s->attestation().value())) << failing;
  }
  {
    ScopedEnv framing("FAKE_TPM_QUOTE", "extra");
    EXPECT_TRUE(minimal(s->attestation().value()));
  }
  ScopedEnv v2("FAKE_TPM_ABI", "2");
  auto without = try_tpm_plugin_signer("other", keys).value();
  EXPECT_TRUE(minimal(without->attestation().value()));
  EXPECT_TRUE(minimal(without->attestation_with_nonce(bytes("n")).value()));
}

// The factory with the real TPM path and a device node the test controls.
class TpmFactory : public TpmPluginTest {
 protected:
  ScopedEnv data_dir{"NUVRA_DATA_DIR", keys.string()};
  PlatformProbe probe(bool device) {
    const fs::path node = tmp.path() / "tpmrm0";
    if (device) write_bytes(node, {});
    return {{tmp.path() / "tpm0-absent", node}, &try_tpm_plugin_signer};
  }
};

TEST_F(TpmFactory, WithoutDeviceNodeNothingIsLoaded) {
  auto signer = create_platform_signer("agent", probe(false));
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_TRUE(calls().empty());  // not even the library's load
  EXPECT_FALSE(loaded(fake()));
}

TEST_F(TpmFactory, DeviceNodeAndWorkingPluginGiveTheTpmSigner) {
  LogCapture logs;
  auto signer = create_platform_signer("agent", probe(true));
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  EXPECT_NE(dynamic_cast<TpmPluginSigner*>(signer->get()), nullptr);
  EXPECT_TRUE(logs.contains("Using nuvra-tpm-plugin (dlopen) TPM signer for hardware security"));
  EXPECT_TRUE(logs.contains("is_hardware_backed=true"));
  EXPECT_FALSE(fs::exists(keys / "agent.p256.key"));
}

TEST_F(TpmFactory, LosingTheTpmAfterItWorkedIsAWarnedDowngrade) {
  ASSERT_TRUE(create_platform_signer("agent", probe(true)).has_value());
  ScopedEnv gone("FAKE_TPM_AVAILABLE", "0");
  LogCapture logs;
  auto signer = create_platform_signer("agent", probe(true));
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_TRUE(logs.contains("[warning] nuvra_keyring::platform::factory: TPM plugin signer unavailable although "
                            "this alias has a TPM signer blob"));
  EXPECT_TRUE(logs.contains("error=Operation not supported: nuvra-tpm-plugin reports no usable TPM device"));

  // An alias that never had a TPM key falls back quietly.
  LogCapture quiet;
  ASSERT_TRUE(create_platform_signer("fresh", probe(true)).has_value());
  EXPECT_TRUE(quiet.contains("[debug] nuvra_keyring::platform::factory: TPM plugin signer unavailable, continuing"));
  EXPECT_FALSE(quiet.contains("identity downgrade"));
}

class TpmSignerFolderSwapped : public TpmPluginTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TpmSignerFolderSwapped, ForAnotherUsersLinkNeverSignsOrWritesWithAnotherFolder) {
  // A 0770 root:root folder, and another uid that holds gid 0 as a supplementary group (as some container
  // runtimes give it): the data folder in it is root's own by the rules, yet that uid can swap it for a link
  // of its own to another of root's data folders, which holds a signer blob of its own. A start signs with the
  // blob of the folder it examined (made there when there is none) or is refused; the other folder is never
  // read for the key nor written, not even by an attestation.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  const bool blob_here = GetParam();
  const auto [shared, named, other] = test::swap_layout(tmp.path());
  test::write_key_file(other / "agent.tpmplugin_signer", bytes("KEY:there"));
  const auto there = test::tree_content(other);
  const int here_fd = ::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here_fd, 0);
  const fs::path here = "/proc/self/fd/" + std::to_string(here_fd);
  const pid_t swapper = test::start_folder_swapper(shared, other);
  ASSERT_GE(swapper, 0);
  int signed_here = 0, refused = 0, wrong = 0;
  // At least 1,000 starts, and more while one outcome has not been met, up to 3,000: a start that checks
  // the folder by name and then reads and writes by name meets the other folder within a few hundred, even
  // on two busy cores.
  for (int i = 0; i < 3000 && (i < 1000 || signed_here == 0 || refused == 0) && wrong == 0; ++i) {
    for (const auto& e : fs::directory_iterator(here)) fs::remove(here / e.path().filename());
    if (blob_here) test::write_key_file(here / "agent.tpmplugin_signer", bytes("KEY:here"));
    auto signer = try_tpm_plugin_signer("agent", named);
    if (signer) (void)(*signer)->attestation();
    if (test::tree_content(other) != there) {
      ++wrong;
      ADD_FAILURE() << "the other data folder changed at start " << i;
    } else if (!signer) {
      ++refused;
    } else if (text((*signer)->sign(bytes("d")).value()) ==
               "SIG:" + text(test::read_bytes(here / "agent.tpmplugin_signer")) + "|d") {
      ++signed_here;
    } else {
      ++wrong;
      ADD_FAILURE() << "start " << i << " signs with another blob than the one in the folder it examined";
    }
  }
  test::stop_swapper(swapper);
  ::close(here_fd);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(signed_here, 0);
  EXPECT_GT(refused, 0);  // the swaps overlapped the starts
}

INSTANTIATE_TEST_SUITE_P(BlobHereOrNot, TpmSignerFolderSwapped, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "blob_here" : "no_blob_here"); });

TEST_F(TpmPluginTest, ARefusalNamesThePluginConfiguredNeverWhereAnotherUsersLinkLeads) {
  // A 0770 root:root folder, and another uid that holds gid 0 as a supplementary group: the plugin's folder
  // in it is root's own by the rules, yet that uid swaps it for a link of its own to another of root's
  // folders, which holds a plugin another user owns. A refusal met while it swaps names the path configured
  // or the link, never the file the link leads to, which the configured path does not name.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  const auto [shared, named, other] = test::swap_layout(tmp.path());
  const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& folder : {named, other}) {
    fs::copy_file(fake(), folder / "plugin.so");
    fs::permissions(folder / "plugin.so", rwxr_xr_x);
  }
  ASSERT_EQ(::chown((other / "plugin.so").c_str(), 4242, 4242), 0);
  ScopedEnv path("NUVRA_TPM_PLUGIN", (named / "plugin.so").string());
  ASSERT_FALSE(tpm_plugin_refusal().has_value());
  const pid_t swapper = test::start_folder_swapper(shared, other);
  ASSERT_GE(swapper, 0);
  int passed = 0, refused = 0, elsewhere = 0;
  // At least 500 checks, and more while one outcome has not been met, up to 1,000: a check that names the
  // file the link leads to does so within a few hundred, even on two busy cores.
  for (int i = 0; i < 1000 && (i < 500 || passed == 0 || refused == 0) && elsewhere == 0; ++i) {
    const auto why = tpm_plugin_refusal();
    if (!why) {
      ++passed;
    } else if (why->find(other.string()) != std::string::npos) {
      ++elsewhere;
      ADD_FAILURE() << "check " << i << ": " << *why;
    } else {
      ++refused;
    }
  }
  test::stop_swapper(swapper);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_GT(passed, 0);
  EXPECT_GT(refused, 0);  // the swaps overlapped the checks
}

// The stand-in plugin built into `dir` so that it needs a library of its own beside it, found through
// RUNPATH $ORIGIN, that carries no SONAME (linked by -l, so the plugin asks for it by its file name); with
// `runpath` the library is in that folder under `dir`, which the entry names as written (`$ORIGIN` and on).
fs::path plugin_with_a_soname_less_library(const fs::path& dir, const std::string& sub = "",
                                           const std::string& runpath = "$ORIGIN") {
  const fs::path lib_dir = sub.empty() ? dir : dir / sub;
  fs::create_directories(lib_dir);
  write_bytes(dir / "dep.c", bytes("int stand_in_dependency(void) { return 1; }\n"));
  const std::string lib =
      "cc -shared -fPIC -o " + (lib_dir / "libstandin_dep.so").string() + " " + (dir / "dep.c").string();
  const std::string plugin = "cc -shared -fPIC -o " + (dir / "plugin.so").string() + " " FAKE_TPM_PLUGIN_SOURCE
                             " -Wl,--no-as-needed -L" + lib_dir.string() + " -lstandin_dep '-Wl,--enable-new-dtags,-rpath," +
                             runpath + "'";
  if (std::system(lib.c_str()) != 0 || std::system(plugin.c_str()) != 0) return {};
  fs::remove(dir / "dep.c");
  return dir / "plugin.so";
}

// The folders the plugin loads have made in the temporary folder and not yet removed.
long load_folders() {
  long n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with("rodad-tpm-plugin-")) ++n;
  return n;
}

class SonameLessLibrary : public TpmPluginTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SonameLessLibrary, LoadsFromTheFilesCheckedAndASwapRunsNothing) {
  // An honest plugin whose own library beside it has no SONAME loads and signs; while either file's name is
  // swapped, again and again, with a copy any user may write, what runs is only ever the files checked.
  const fs::path dir = tmp.path() / "plugin";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path plugin = plugin_with_a_soname_less_library(dir);
  ASSERT_FALSE(plugin.empty()) << "cc could not build the plugin";
  ScopedEnv path("NUVRA_TPM_PLUGIN", plugin.string());
  {
    auto signer = try_tpm_plugin_signer("agent", keys);
    ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
    const Bytes blob = test::read_bytes(keys / "agent.tpmplugin_signer");
    EXPECT_EQ(text((*signer)->sign(bytes("data")).value()), "SIG:" + text(blob) + "|data");
  }
  const fs::path swapped = std::string_view(GetParam()) == "plugin" ? plugin : dir / "libstandin_dep.so";
  const fs::path open_copy = dir / "open-copy";
  fs::copy_file(swapped, open_copy);
  fs::permissions(open_copy, fs::perms::all);  // others may write it: the checks refuse it
  const auto folders_before = load_folders();
  const auto [loads, refusals, open_one_loaded] = loads_while_swapped(swapped, open_copy);
  EXPECT_GT(loads, 0);
  EXPECT_GT(refusals, 0);  // the swaps overlapped the starts
  EXPECT_EQ(open_one_loaded, 0);
  EXPECT_EQ(load_folders(), folders_before);  // the folder made for each load is gone with it
}

INSTANTIATE_TEST_SUITE_P(EitherFileSwapped, SonameLessLibrary, ::testing::Values("plugin", "library"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(TpmPluginTest, ARunpathEntryWithDoubledSlashesNamesTheFolderBesideThePlugin) {
  // "$ORIGIN//lib" is the folder lib beside the plugin, as the loader reads it, not /lib.
  const fs::path dir = tmp.path() / "plugin";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path plugin = plugin_with_a_soname_less_library(dir, "lib", "$ORIGIN//lib");
  ASSERT_FALSE(plugin.empty()) << "cc could not build the plugin";
  ScopedEnv path("NUVRA_TPM_PLUGIN", plugin.string());
  auto signer = try_tpm_plugin_signer("agent", keys);
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  const Bytes blob = test::read_bytes(keys / "agent.tpmplugin_signer");
  EXPECT_EQ(text((*signer)->sign(bytes("data")).value()), "SIG:" + text(blob) + "|data");
}

// The start's TPM signer path in a process of its own, started with the library path `library_path` and
// the plugin `plugin` (the loader reads its library path once, at the start): its answer, written to a
// file, or why the process ended without one.
std::string signer_start_in_a_process(const fs::path& plugin, const std::string& library_path, const fs::path& dir) {
  const fs::path answer = dir / "answer";
  fs::remove(answer);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
    ::setenv("NUVRA_TPM_PLUGIN", plugin.c_str(), 1);
    ::setenv("RODAD_TEST_SIGNER_START", (dir / "keys").c_str(), 1);
    ::setenv("RODAD_TEST_SIGNER_ANSWER", answer.c_str(), 1);
    ::execl("/proc/self/exe", "keyring_test", "--gtest_filter=TpmPluginSignerStart.InThisProcess", nullptr);
    ::_exit(126);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return text(test::read_bytes(answer));
}

// Run only by signer_start_in_a_process, in the process it starts.
TEST(TpmPluginSignerStart, InThisProcess) {
  const char* keys = std::getenv("RODAD_TEST_SIGNER_START");
  if (keys == nullptr) GTEST_SKIP() << "runs in a process signer_start_in_a_process starts";
  auto signer = try_tpm_plugin_signer("agent", keys);
  write_bytes(std::getenv("RODAD_TEST_SIGNER_ANSWER"), bytes(signer ? "signer" : signer.error().to_string()));
}

TEST_F(TpmPluginTest, AtTheStartAnotherUsersLinkOnTheLibraryPathIsRefusedBeforeTheLoaderIsAsked) {
  // The platform signer loads the plugin as the engine starts where a TPM device is there: another user's
  // folder on the library path holding a link at the name of the plugin's library, to a library the
  // process holds (the C library), is refused by name, never handed to the loader, which would take the
  // link for the library and end the process at the plugin's first call into it; the library in a folder
  // of this user's loads.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path dir = tmp.path() / "plugin", mine = tmp.path() / "mine", other = tmp.path() / "other";
  for (const auto& d : {dir, mine, other}) {
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  write_bytes(dir / "inner.c", bytes("int inner_value(void) { return 1; }\n"));
  write_bytes(dir / "calls.c",
              bytes("int inner_value(void);\n__attribute__((constructor)) static void calls(void) { inner_value(); }\n"));
  const std::string inner = "cc -shared -fPIC -Wl,-soname,libinner.so.1 -o " + (dir / "libinner.so.1").string() + " " +
                            (dir / "inner.c").string();
  const std::string plugin_cc = "cc -shared -fPIC -o " + (dir / "plugin.so").string() + " " FAKE_TPM_PLUGIN_SOURCE " " +
                                (dir / "calls.c").string() + " -Wl,--no-as-needed " + (dir / "libinner.so.1").string() +
                                " '-Wl,--enable-new-dtags,-rpath,$ORIGIN'";
  ASSERT_EQ(std::system(inner.c_str()), 0);
  ASSERT_EQ(std::system(plugin_cc.c_str()), 0) << "cc could not build the plugin";
  fs::copy_file(dir / "libinner.so.1", mine / "libinner.so.1");
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  fs::create_symlink(libc.dli_fname, other / "libinner.so.1");
  ASSERT_EQ(::lchown((other / "libinner.so.1").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);

  EXPECT_EQ(signer_start_in_a_process(dir / "plugin.so", mine.string(), tmp.path()), "signer");
  const std::string refused = signer_start_in_a_process(dir / "plugin.so", other.string(), tmp.path());
  EXPECT_TRUE(refused.starts_with("Operation not supported: nuvra-tpm-plugin not loadable (" + (dir / "plugin.so").string() +
                                  "): a library the environment's LD_LIBRARY_PATH entry " + other.string() +
                                  " has the loader look for is in the folder " + other.string() +
                                  ", owned by uid 65534 with mode 0755, another user's folder"))
      << refused;
}

// Another uid (4242) holding gid 0 as a supplementary group renames every load folder made in `shared` away
// as soon as it appears, and puts a folder of its own at its name whose plugin link leads to `theirs`.
pid_t start_load_folder_squatter(const fs::path& shared, const fs::path& theirs) {
  const pid_t squatter = ::fork();
  if (squatter != 0) return squatter;
  const gid_t root_group = 0;
  if (::setgroups(1, &root_group) != 0 || ::setgid(65534) != 0 || ::setuid(4242) != 0) ::_exit(2);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, shared.c_str(), IN_CREATE | IN_ONLYDIR) < 0) ::_exit(3);
  alignas(inotify_event) char buf[4096];
  for (long n = 0;; ++n) {
    const ssize_t got = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string name = e->len ? e->name : "";
      if (!name.starts_with("rodad-tpm-plugin-")) continue;
      const fs::path made = shared / name, aside = shared / ("aside-" + std::to_string(n));
      if (::rename(made.c_str(), aside.c_str()) != 0 || ::mkdir(made.c_str(), 0755) != 0) continue;
      ::mkdir((made / "o").c_str(), 0755);
      ::symlink(theirs.c_str(), (made / "o" / "plugin.so").c_str());
    }
  }
}

TEST_F(TpmPluginTest, ALoadFolderRenamedAwayRunsNothingElse) {
  // The folder made for a load sits in a 0770 root:root $TMPDIR, root's own by the rules, which another uid
  // holding gid 0 may rename in: it moves each load folder away as it appears and puts its own at the name.
  // What runs is only ever the plugin checked; the other uid's library is never mapped.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  const fs::path dir = tmp.path() / "plugin";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path plugin = plugin_with_a_soname_less_library(dir);
  ASSERT_FALSE(plugin.empty()) << "cc could not build the plugin";
  const auto searchable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(tmp.path(), searchable);
  const fs::path shared = tmp.path() / "shared", theirs = tmp.path() / "theirs.so";
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
  fs::copy_file(fake(), theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 65534), 0);
  struct stat their_file {};
  ASSERT_EQ(::stat(theirs.c_str(), &their_file), 0);
  ScopedEnv path("NUVRA_TPM_PLUGIN", plugin.string());
  ScopedEnv tmpdir("TMPDIR", shared.string());
  const pid_t squatter = start_load_folder_squatter(shared, theirs);
  ASSERT_GE(squatter, 0);
  ::usleep(100000);  // its watch is set
  int loads = 0, theirs_loaded = 0;
  // At least 300 starts, and more while none has loaded, up to 1,000: a loader given the load folder by name
  // runs the other uid's library within a few dozen, rarely past a hundred, even on two busy cores.
  for (int start = 0; start < 1000 && (start < 300 || loads == 0) && theirs_loaded == 0; ++start) {
    auto p = load_tpm_plugin();
    if (!p) continue;
    ++loads;
    if (inode_mapped(their_file.st_ino)) {
      ++theirs_loaded;
      ADD_FAILURE() << "start " << start << " mapped the other uid's library";
    }
  }
  test::stop_swapper(squatter);
  EXPECT_GT(loads, 0);
  EXPECT_EQ(theirs_loaded, 0);
}

}  // namespace
}  // namespace rodad::keyring
