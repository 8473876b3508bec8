// SoftwareSigner and its key file: creation with private permissions, reload of the same
// identity, signatures, the damaged-file handling and the key-management operations.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "crypto/ecdsa_p256.h"
#include "keyring/software_signer.h"
#include "keyring_test_util.h"

namespace rodad::keyring {
namespace {

using test::file_mode;
using test::LogCapture;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using test::write_key_file;

std::shared_ptr<SoftwareSigner> make(const std::string& alias, const fs::path& dir) {
  auto s = SoftwareSigner::with_persistent_storage(alias, dir);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? *s : nullptr;
}

// Every file in `dir` whose name starts with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

TEST(SoftwareSigner, NewKeyFileIsPrivateFromCreation) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "keys";  // missing ancestors get created
  const mode_t old_umask = ::umask(0);                 // no umask to hide wide permissions
  auto signer = make("agent", dir);
  ::umask(old_umask);
  ASSERT_TRUE(signer);

  const fs::path key = dir / "agent.p256.key";
  EXPECT_EQ(signer->key_path(), key);
  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(tmp.path() / "data"), 0700u);
  const crypto::Bytes bytes = read_bytes(key);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(crypto::p256_scalar_valid(bytes));
  EXPECT_FALSE(fs::exists(dir / "agent.p256.tmp"));
}

TEST(SoftwareSigner, ReloadKeepsIdentityAndLeavesPermissions) {
  TempDir tmp;
  auto first = make("agent", tmp.path());
  ASSERT_TRUE(first);
  const fs::path key = first->key_path();
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const crypto::Bytes before = read_bytes(key);

  // A key the group can read is refused, and its mode is not changed behind the owner's back.
  auto opened_up = SoftwareSigner::with_persistent_storage("agent", tmp.path());
  ASSERT_FALSE(opened_up);
  EXPECT_EQ(opened_up.error().kind, KeyringErrorKind::InvalidConfig);
  EXPECT_TRUE(opened_up.error().detail.starts_with("key file " + key.string() + " is owned by uid "));
  EXPECT_EQ(read_bytes(key), before);
  EXPECT_EQ(file_mode(key), 0640u);

  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  LogCapture logs;
  auto second = make("agent", tmp.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key().value(), first->public_key().value());
  EXPECT_EQ(read_bytes(key), before);
  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_TRUE(logs.contains("SoftwareSigner: loaded existing key from disk alias=agent"));
}

TEST(SoftwareSigner, SignaturesVerifyAndAreDeterministic) {
  TempDir tmp;
  auto signer = make("agent", tmp.path());
  ASSERT_TRUE(signer);
  const crypto::Bytes pk = signer->public_key().value();
  ASSERT_EQ(pk.size(), 65u);
  EXPECT_EQ(pk[0], 0x04);
  const crypto::Bytes msg = {'h', 'i'};
  const crypto::Bytes sig = signer->sign(msg).value();
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(signer->sign(msg).value(), sig);
  EXPECT_EQ(crypto::ecdsa_p256_verify(pk, msg, sig), true);
  EXPECT_EQ(crypto::ecdsa_p256_verify(pk, crypto::Bytes{'h', 'o'}, sig), false);
}

TEST(SoftwareSigner, DamagedKeyFileIsKeptAsideAndReplaced) {
  const struct {
    const char* what;
    crypto::Bytes content;
    const char* warning;
  } cases[] = {
      {"31 bytes", crypto::Bytes(31, 7),
       "SoftwareSigner: invalid key file size, generating new key alias=agent expected=32 "
       "actual=31"},
      {"33 bytes", crypto::Bytes(33, 7),
       "SoftwareSigner: invalid key file size, generating new key alias=agent expected=32 "
       "actual=33"},
      {"zero scalar", crypto::Bytes(32, 0),
       "SoftwareSigner: failed to parse key file, generating new key alias=agent"},
      {"above the order", crypto::Bytes(32, 0xff),
       "SoftwareSigner: failed to parse key file, generating new key alias=agent"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path key = tmp.path() / "agent.p256.key";
    write_key_file(key, c.content);
    LogCapture logs;
    auto signer = make("agent", tmp.path());
    ASSERT_TRUE(signer) << c.what;

    EXPECT_TRUE(logs.contains(c.warning)) << c.what;
    EXPECT_TRUE(logs.contains("SoftwareSigner: damaged key file kept aside")) << c.what;
    const auto kept = files_starting(tmp.path(), "agent.p256.key.damaged-");
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_EQ(read_bytes(kept[0]), c.content) << c.what;  // the old bytes survive

    const crypto::Bytes fresh = read_bytes(key);
    EXPECT_EQ(fresh.size(), 32u) << c.what;
    EXPECT_TRUE(crypto::p256_scalar_valid(fresh)) << c.what;
    EXPECT_EQ(file_mode(key), 0600u) << c.what;
  }
}

TEST(SoftwareSigner, UnreadableKeyFileIsRefusedNotReplaced) {
  TempDir tmp;
  // A directory where the key file should be: it exists but cannot be read as a file.
  fs::create_directory(tmp.path() / "agent.p256.key");
  auto r = SoftwareSigner::with_persistent_storage("agent", tmp.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Storage failed: Failed to read key file: Is a directory");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "agent.p256.key"));
  EXPECT_TRUE(files_starting(tmp.path(), "agent.p256.key.damaged").empty());
}

TEST(SoftwareSigner, StaleTemporaryLinkIsNotWrittenThrough) {
  TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  write_bytes(victim, {'k', 'e', 'e', 'p'});
  fs::create_symlink(victim, tmp.path() / "agent.p256.tmp");
  auto signer = make("agent", tmp.path());
  ASSERT_TRUE(signer);
  EXPECT_EQ(read_bytes(victim), (crypto::Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(file_mode(tmp.path() / "agent.p256.key"), 0600u);
}

TEST(SoftwareSigner, RefusedAliasTouchesNothing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  auto r = SoftwareSigner::with_persistent_storage("../outside", dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, KeyringErrorKind::InvalidConfig);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside.p256.key"));
}

TEST(SoftwareSigner, DirectoryThatCannotBeCreated) {
  TempDir tmp;
  write_bytes(tmp.path() / "file", {1});
  auto r = SoftwareSigner::with_persistent_storage("agent", tmp.path() / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Storage failed: Failed to create key directory: " +
                                        (tmp.path() / "file" / "sub").string() + ": Not a directory");
}

TEST(SoftwareSigner, ConstantOperationsAndAttestation) {
  TempDir tmp;
  auto signer = make("agent", tmp.path());
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ(signer->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(signer->key_alias(), "agent");
  EXPECT_EQ(signer->storage_descriptor().to_string(),
            "SoftwareFile { path: \"" + signer->key_path().string() + "\" }");

  const auto att = signer->attestation().value();
  const auto* sw = std::get_if<SoftwareAttestation>(&att);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->key_derivation, "random");
  EXPECT_EQ(sw->storage, "file:" + signer->key_path().string());
  EXPECT_FALSE(sw->security_warning.empty());
  const auto with_nonce = signer->attestation_with_nonce(crypto::Bytes{1, 2, 3}).value();
  const auto* sw2 = std::get_if<SoftwareAttestation>(&with_nonce);
  ASSERT_NE(sw2, nullptr);
  EXPECT_EQ(sw2->storage, sw->storage);
  EXPECT_EQ(sw2->security_warning, sw->security_warning);
}

TEST(SoftwareSigner, KeyManagementOperations) {
  TempDir tmp;
  auto signer = make("agent", tmp.path());
  ASSERT_TRUE(signer);

  auto hw = signer->generate_key({"agent", true});
  ASSERT_FALSE(hw.has_value());
  EXPECT_EQ(hw.error().to_string(),
            "Hardware security error: Hardware required but SoftwareSigner has no hardware support");
  EXPECT_TRUE(signer->generate_key({"agent", false}).has_value());

  EXPECT_EQ(signer->key_exists("someone-else"), true);  // the file exists
  auto foreign = signer->delete_key("someone-else");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().to_string(), "Key not found: someone-else");

  const crypto::Bytes pk = signer->public_key().value();
  EXPECT_TRUE(signer->delete_key("agent").has_value());
  EXPECT_FALSE(fs::exists(signer->key_path()));
  EXPECT_EQ(signer->key_exists("someone-else"), false);
  EXPECT_EQ(signer->key_exists("agent"), true);         // still in memory
  EXPECT_TRUE(signer->delete_key("agent").has_value());  // already gone: fine
  EXPECT_EQ(crypto::ecdsa_p256_verify(pk, crypto::Bytes{}, signer->sign({}).value()), true);

  auto next = make("agent", tmp.path());  // a later construction mints a new key
  ASSERT_TRUE(next);
  EXPECT_NE(next->public_key().value(), pk);
}

}  // namespace
}  // namespace rodad::keyring

namespace rodad::keyring {
namespace {

std::map<std::string, crypto::Bytes> folder_content(const fs::path& dir) {
  std::map<std::string, crypto::Bytes> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = test::read_bytes(e.path());
  return out;
}

struct SwappedFolderCase {
  const char* name;
  std::optional<crypto::Bytes> key_here;   // what the data folder's key file holds at each start, if any
  std::optional<crypto::Bytes> key_there;  // what the other folder holds under the same name, if anything
};

class DataFolderSwapped : public ::testing::TestWithParam<SwappedFolderCase> {};

TEST_P(DataFolderSwapped, ForAnotherUsersLinkNeverWritesOrSignsWithAnotherFolder) {
  // A 0770 root:root folder, and another uid that holds gid 0 as a supplementary group (as some container
  // runtimes give it): the data folder in it is root's own by the rules, yet that uid can swap it for a link
  // of its own to another of root's data folders. A start whose key is missing or damaged must make its key
  // in the folder it examined, or refuse: never set aside, write or sign with what the other folder holds.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  const auto& c = GetParam();
  TempDir tmp;
  const auto [shared, named, other] = test::swap_layout(tmp.path());
  const std::string key_name = "agent.p256.key";
  if (c.key_there) write_key_file(other / key_name, *c.key_there);
  const auto there = folder_content(other);
  // The data folder as the test reaches it whatever its name leads to.
  const int here_fd = ::open((shared / "keys").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here_fd, 0);
  const fs::path here = fmt::format("/proc/self/fd/{}", here_fd);
  const pid_t swapper = test::start_folder_swapper(shared, other);
  ASSERT_GE(swapper, 0);
  int made = 0, refused = 0, wrong = 0;
  // At least 300 starts, and more while one outcome has not been met, up to 3,000.
  for (int i = 0; i < 3000 && (i < 300 || made == 0 || refused == 0) && wrong == 0; ++i) {
    for (const auto& e : fs::directory_iterator(here)) fs::remove(here / e.path().filename());
    if (c.key_here) write_key_file(here / key_name, *c.key_here);
    auto signer = SoftwareSigner::with_persistent_storage("agent", shared / "keys");
    if (folder_content(other) != there) {
      ++wrong;
      ADD_FAILURE() << "the other folder changed at start " << i;
      break;
    }
    if (!signer) {
      ++refused;
      continue;
    }
    const auto stored = test::read_bytes(here / key_name);
    crypto::P256Scalar scalar{};
    ASSERT_EQ(stored.size(), scalar.size()) << "start " << i;
    std::copy(stored.begin(), stored.end(), scalar.begin());
    const auto expected = crypto::p256_public_from_private(scalar);
    ASSERT_TRUE(expected.has_value());
    if ((*signer)->public_key() == crypto::Bytes(expected->begin(), expected->end())) ++made;
    else ++wrong;
  }
  test::stop_swapper(swapper);
  ::close(here_fd);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(made, 0);
  EXPECT_GT(refused, 0);  // the swaps overlapped the starts
}

INSTANTIATE_TEST_SUITE_P(
    KeyMissingOrDamaged, DataFolderSwapped,
    ::testing::Values(SwappedFolderCase{"missing", std::nullopt, std::nullopt},
                      SwappedFolderCase{"missing_while_the_other_holds_one", std::nullopt, crypto::Bytes(32, 7)},
                      SwappedFolderCase{"damaged_beside_another_damaged", crypto::Bytes{1, 2, 3}, crypto::Bytes{4, 5, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rodad::keyring
