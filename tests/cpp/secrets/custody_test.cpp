// Custody of master-key bytes: the process-wide key store, software keys sealed at rest under the
// data directory, and the hardware-backed key derived from a TPM-sealed seed (against the
// stand-in plugin), including first uses that race.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "crypto/uuid.h"
#include "keyring/keyring_test_util.h"
#include "secrets/custody.h"

namespace rodad::secrets {
namespace {

namespace fs = std::filesystem;
using keyring::test::LogCapture;
using keyring::test::ScopedEnv;
using keyring::test::TempDir;

const std::string NO_HARDWARE =
    "hardware key path unavailable: no hardware-backed secure storage on this platform (no TPM / Keystore / Secure "
    "Enclave) — keeping the software master key";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SecretsCustody, TheKeyStoreHandsOutCopies) {
  in_process_key_register("custody-a", SecretBytes(bytes_of("first")));
  auto copy = in_process_key_lookup("custody-a");
  ASSERT_TRUE(copy.has_value());
  in_process_key_register("custody-a", SecretBytes(bytes_of("second")));
  EXPECT_EQ(in_process_key_lookup("custody-a")->text(), "second");
  in_process_key_remove("custody-a");
  EXPECT_FALSE(in_process_key_lookup("custody-a").has_value());
  EXPECT_EQ(copy->text(), "first");
  in_process_key_remove("custody-a");  // removing what is gone is no error
}

TEST(SecretsCustody, SoftwareKeysAreSealedUnderTheDataDirectory) {
  TempDir tmp;
  const std::string ref = crypto::uuid_to_string(crypto::uuid_v4());
  const Bytes key(32, 0x5c);
  {
    ScopedEnv empty("NUVRA_DATA_DIR", "");  // names no folder
    EXPECT_FALSE(seal_software_key(ref, key).value());
    EXPECT_FALSE(load_sealed_software_key(ref).value().has_value());
  }
  {
    // Unset, the key goes where the signing key does: the user's data folder.
    ScopedEnv unset("NUVRA_DATA_DIR", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", (tmp.path() / "home").string());
    EXPECT_TRUE(seal_software_key(ref, key).value());
    EXPECT_TRUE(fs::exists(tmp.path() / ("home/.local/share/nuvra-verify/keyring/secrets-master-keys.master-key-" +
                                         ref + ".blob")));
    in_process_key_remove(ref);
    EXPECT_TRUE(load_sealed_software_key(ref).value().has_value());
    in_process_key_remove(ref);
  }
  ScopedEnv data("NUVRA_DATA_DIR", tmp.path().string());
  EXPECT_TRUE(seal_software_key(ref, key).value());
  const fs::path keyring = tmp.path() / "keyring";
  EXPECT_EQ(keyring::test::file_mode(keyring), 0700u);
  for (const auto& entry : fs::directory_iterator(keyring)) {
    EXPECT_EQ(keyring::test::file_mode(entry.path()), 0600u) << entry.path();
    const Bytes content = keyring::test::read_bytes(entry.path());
    if (entry.path().filename().string().ends_with(".blob")) {
      EXPECT_EQ(std::search(content.begin(), content.end(), key.begin(), key.end()), content.end())
          << "key bytes in the clear in " << entry.path();
    }
  }
  in_process_key_remove(ref);
  auto loaded = load_sealed_software_key(ref).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(Bytes(loaded->view().begin(), loaded->view().end()), key);
  EXPECT_TRUE(in_process_key_lookup(ref).has_value());  // registered once read

  // Names that are not the engine's own key refs never reach the file system.
  EXPECT_FALSE(load_sealed_software_key("../" + ref).value().has_value());
  EXPECT_EQ(seal_software_key(ref + "/x", key).error().message(),
            "internal: seal master key " + ref + "/x: not a key ref of this engine");

  discard_sealed_software_key(ref);
  in_process_key_remove(ref);
  EXPECT_FALSE(load_sealed_software_key(ref).value().has_value());
}

TEST(SecretsCustody, HardwareKeyNeedsADataDirectory) {
  constexpr std::string_view kNoDataDir =
      "hardware key path unavailable: NUVRA_DATA_DIR is not set — refusing to place hardware-key storage "
      "under a world-writable /tmp path; set NUVRA_DATA_DIR to a process-private directory to enable "
      "hardware-backed secrets";
  {
    ScopedEnv data("NUVRA_DATA_DIR", "");
    EXPECT_EQ(derive_hardware_master_key().error().message(), kNoDataDir);
  }
  // Unset, the user's data folder that the signing key falls back to is no custody's: nothing is made
  // there.
  TempDir tmp;
  ScopedEnv unset("NUVRA_DATA_DIR", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  ScopedEnv plugin("NUVRA_TPM_PLUGIN", (tmp.path() / "missing_plugin.so").string());
  EXPECT_EQ(derive_hardware_master_key().error().message(), kNoDataDir);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(SecretsCustody, WithoutAUsableTpmTheSoftwareStorageIsRefused) {
  TempDir tmp;
  ScopedEnv data("NUVRA_DATA_DIR", tmp.path().string());
  ScopedEnv plugin("NUVRA_TPM_PLUGIN", (tmp.path() / "missing_plugin.so").string());
  LogCapture log;
  auto key = derive_hardware_master_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), NO_HARDWARE);
  EXPECT_EQ(key.error().code(), "secrets_hw_unavailable");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "keyring"));
  EXPECT_TRUE(log.contains("TPM plugin storage unavailable, continuing backend selection"));
  EXPECT_TRUE(log.contains("Using software-only secure storage for wallet seeds alias=nuvra-persist-secrets"));
  EXPECT_TRUE(log.contains("SoftwareSecureBlobStorage initialized alias=nuvra-persist-secrets"));
}

#ifdef FAKE_TPM_PLUGIN

class HardwareCustody : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv data{"NUVRA_DATA_DIR", tmp.path().string()};
  ScopedEnv plugin{"NUVRA_TPM_PLUGIN", FAKE_TPM_PLUGIN};
  fs::path keyring() const { return tmp.path() / "keyring"; }
};

TEST_F(HardwareCustody, TheSeedIsCreatedOnceAndDerivedAgain) {
  LogCapture log;
  auto first = derive_hardware_master_key();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->bytes.size(), 32u);
  EXPECT_EQ(first->descriptor, "hardware-blob-storage seed=reruzuver-secrets-seed context=secrets-store-master-v1");
  EXPECT_TRUE(fs::exists(keyring() / "nuvra-persist-secrets.tpmplugin_seal"));
  EXPECT_TRUE(fs::exists(keyring() / "nuvra-persist-secrets.reruzuver-secrets-seed.tpmp_blob"));
  EXPECT_TRUE(log.contains("Using nuvra-tpm-plugin (dlopen) TPM-backed secure storage for wallet seeds"));
  const auto seal = keyring::test::read_bytes(keyring() / "nuvra-persist-secrets.tpmplugin_seal");

  auto again = derive_hardware_master_key();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Bytes(again->bytes.view().begin(), again->bytes.view().end()),
            Bytes(first->bytes.view().begin(), first->bytes.view().end()));
  EXPECT_EQ(keyring::test::read_bytes(keyring() / "nuvra-persist-secrets.tpmplugin_seal"), seal);
}

TEST_F(HardwareCustody, FirstUsesRacingFromManyThreadsAgreeOnOneKey) {
  constexpr int kThreads = 12;
  std::barrier start(kThreads);
  std::vector<Bytes> keys(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto k = derive_hardware_master_key();
      if (k) keys[i] = Bytes(k->bytes.view().begin(), k->bytes.view().end());
      else errors[i] = k.error().message();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(keys[i], keys[0]) << i;
  }
  // And the seal file left behind opens the seed that was stored.
  auto later = derive_hardware_master_key();
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(Bytes(later->bytes.view().begin(), later->bytes.view().end()), keys[0]);
}

TEST_F(HardwareCustody, ASealThatDoesNotUnsealToAKeyFallsBackAndIsRefused) {
  fs::create_directories(keyring());
  // The stand-in seals as "SEALED:" and the bytes XOR 0x5a: this one holds 31 bytes.
  Bytes sealed = bytes_of("SEALED:");
  for (int i = 0; i < 31; ++i) sealed.push_back(static_cast<std::uint8_t>(i ^ 0x5a));
  keyring::test::write_key_file(keyring() / "nuvra-persist-secrets.tpmplugin_seal", sealed);
  LogCapture log;
  EXPECT_EQ(derive_hardware_master_key().error().message(), NO_HARDWARE);
  EXPECT_TRUE(log.contains("unsealed master has 31 bytes, expected 32"));
}

#endif

}  // namespace
}  // namespace rodad::secrets

namespace rodad::secrets {
namespace {

struct SwappedCustodyCase {
  const char* name;
  const char* swapped;  // which folder another uid swaps for its link: the data folder or its keyring folder
  // The seals at least tried: with the data folder swapped, the checks of both folders by name have to meet
  // the folders themselves before a step meets the link, so a seal into the other folder comes later (a few
  // hundred seals) than with the keyring folder swapped (about a hundred).
  int seals;
};

class CustodyFolderSwapped : public ::testing::TestWithParam<SwappedCustodyCase> {};

TEST_P(CustodyFolderSwapped, ForAnotherUsersLinkNeverSealsIntoAnotherFolder) {
  // A 0770 root:root folder, and another uid that holds gid 0 as a supplementary group (as some container
  // runtimes give it): the folders in it are root's own by the rules, yet that uid can swap one of them for a
  // link of its own to another of root's. A sealed key goes into the keyring folder examined, or is refused:
  // never into the other one, whose files stay as they were.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid with gid 0 needs root";
  const bool data_swapped = std::string_view(GetParam().swapped) == "data";
  TempDir tmp;
  const auto [shared, named, other] = keyring::test::swap_layout(tmp.path(), data_swapped ? "keys" : "keyring");
  // The data folder is the swapped one, or the 0770 folder itself with its keyring folder swapped.
  const fs::path data = data_swapped ? named : shared;
  const fs::path other_keyring = data_swapped ? other / "keyring" : other;
  for (const auto& d : {data / "keyring", other_keyring}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  // The other keyring holds a key of its own, under the same names.
  ScopedEnv data_dir("NUVRA_DATA_DIR", other_keyring.parent_path().string());
  const std::string ref = crypto::uuid_to_string(crypto::uuid_v4());
  ASSERT_TRUE(seal_software_key(ref, Bytes(32, 0x0e)).value());
  in_process_key_remove(ref);
  const auto there = keyring::test::tree_content(other);
  // The keyring folder examined, as the test reaches it whatever its name leads to.
  const int here_fd = ::open((data / "keyring").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here_fd, 0);
  const fs::path here = "/proc/self/fd/" + std::to_string(here_fd);
  const pid_t swapper = keyring::test::start_folder_swapper(shared, other, data_swapped ? "keys" : "keyring");
  ASSERT_GE(swapper, 0);
  ScopedEnv ours("NUVRA_DATA_DIR", data.string());
  int sealed = 0, refused = 0, wrong = 0;
  // At least the case's count of seals, and more while one outcome has not been met, up to 3,000: a seal
  // that checks the folders by name and then writes by name lands in the other folder within a few hundred,
  // even on two busy cores.
  for (int i = 0; i < 3000 && (i < GetParam().seals || sealed == 0 || refused == 0) && wrong == 0; ++i) {
    for (const auto& e : fs::directory_iterator(here)) fs::remove(here / e.path().filename());
    auto done = seal_software_key(ref, Bytes(32, 0x5c));
    if (keyring::test::tree_content(other) != there) {
      ++wrong;
      ADD_FAILURE() << "the other keyring folder changed at seal " << i;
    } else if (!done) {
      ++refused;
    } else if (fs::exists(here / ("secrets-master-keys.master-key-" + ref + ".blob"))) {
      ++sealed;
    } else {
      ++wrong;
      ADD_FAILURE() << "seal " << i << " answered success without a blob in the keyring folder examined";
    }
  }
  keyring::test::stop_swapper(swapper);
  ::close(here_fd);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(sealed, 0);
  EXPECT_GT(refused, 0);  // the swaps overlapped the seals
}

INSTANTIATE_TEST_SUITE_P(DataOrKeyringFolder, CustodyFolderSwapped,
                         ::testing::Values(SwappedCustodyCase{"data_folder", "data", 3000},
                                           SwappedCustodyCase{"keyring_folder", "keyring", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rodad::secrets
