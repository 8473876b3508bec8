// The platform factory's choice of signer, and the bootstrap lock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "keyring/bootstrap_lock.h"
#include "keyring/platform.h"
#include "keyring/software_signer.h"
#include "keyring_test_util.h"

namespace rodad::keyring {
namespace {

using test::file_mode;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::write_bytes;

// A probe whose device nodes and TPM path the test controls; counts TPM tries.
struct FakePlatform {
  int tpm_tries = 0;
  SignerResult tpm_answer = std::unexpected(
      KeyringError{KeyringErrorKind::NotSupported, "nuvra-tpm-plugin not loadable (x): gone"});

  PlatformProbe probe(std::vector<fs::path> nodes) {
    return {std::move(nodes), [this](const std::string&, const fs::path&) {
              ++tpm_tries;
              return tpm_answer;
            }};
  }
};

class Factory : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv data_dir{"NUVRA_DATA_DIR", tmp.path().string()};
  FakePlatform fake;
  fs::path device() {
    const fs::path node = tmp.path() / "tpmrm0";
    write_bytes(node, {});
    return node;
  }
};

TEST_F(Factory, NoDeviceNodeGoesStraightToSoftware) {
  auto signer = create_platform_signer("agent", fake.probe({tmp.path() / "tpm0-absent"}));
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  EXPECT_EQ(fake.tpm_tries, 0);
  ASSERT_NE(dynamic_cast<SoftwareSigner*>(signer->get()), nullptr);
  EXPECT_EQ((*signer)->storage_descriptor().disk_path(), tmp.path() / "agent.p256.key");
  EXPECT_EQ(file_mode(tmp.path() / "agent.p256.key"), 0600u);
}

TEST_F(Factory, DeviceNodeWithUnusablePluginFallsBackToSoftware) {
  LogCapture logs;
  auto signer = create_platform_signer("agent", fake.probe({tmp.path() / "tpm0-absent", device()}));
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  EXPECT_EQ(fake.tpm_tries, 1);
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_TRUE(logs.contains("Platform signer: attempting hardware signer (alias=agent)"));
  EXPECT_TRUE(logs.contains("TPM plugin signer unavailable, continuing signer selection "
                            "error=Operation not supported: nuvra-tpm-plugin not loadable"));
  EXPECT_TRUE(logs.contains("is_hardware_backed=false disk_path=" +
                            (tmp.path() / "agent.p256.key").string()));
}

TEST_F(Factory, RequiredHardwareRefusals) {
  auto none = create_hardware_signer("agent", true, fake.probe({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "Hardware not available: Hardware security module required but not available");
  EXPECT_EQ(fake.tpm_tries, 0);  // refused before any plugin is loaded

  auto failed = create_hardware_signer("agent", true, fake.probe({device()}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, KeyringErrorKind::HardwareNotAvailable);
  EXPECT_EQ(failed.error().to_string(),
            "Hardware not available: No hardware security module available on this platform");
  EXPECT_FALSE(fs::exists(tmp.path() / "agent.p256.key"));
}

TEST_F(Factory, WorkingTpmSignerIsReturned) {
  auto software = SoftwareSigner::with_persistent_storage("stand-in", tmp.path() / "elsewhere");
  ASSERT_TRUE(software.has_value());
  fake.tpm_answer = std::shared_ptr<HardwareSigner>(*software);
  auto signer = create_platform_signer("agent", fake.probe({device()}));
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->get(), software->get());
  EXPECT_FALSE(fs::exists(tmp.path() / "agent.p256.key"));
}

TEST_F(Factory, UnsafeAliasIsRefusedOnEveryPath) {
  for (const auto& probe : {fake.probe({}), fake.probe({device()})}) {
    auto r = create_platform_signer("../../etc/x", probe);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, KeyringErrorKind::InvalidConfig);
  }
  EXPECT_EQ(fake.tpm_tries, 0);
}

TEST_F(Factory, DefaultProbeOnThisMachine) {
  if (tpm_device_present()) GTEST_SKIP() << "this machine has a TPM device node";
  auto signer = create_platform_signer("agent");
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  EXPECT_EQ((*signer)->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_TRUE(fs::exists(tmp.path() / "agent.p256.key"));
}

TEST(BootstrapLock, PrivateFileInTheDataDirectoryAndExclusive) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  ScopedEnv data_dir("NUVRA_DATA_DIR", dir.string());
  const mode_t old_umask = ::umask(0);
  auto lock = acquire_bootstrap_lock();
  ::umask(old_umask);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->locked());
  EXPECT_EQ(lock->path(), dir / ".vazariv-bootstrap.lock");
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(lock->path()), 0600u);

  // flock conflicts between open file descriptions, even within one process.
  const int other = ::open(lock->path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  lock->release();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST(BootstrapLock, UnsetDataDirUsesTheUsersOwnDirectory) {
  TempDir tmp;
  ScopedEnv data_dir("NUVRA_DATA_DIR", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt),
      home("HOME", tmp.path().string());
  EXPECT_EQ(bootstrap_lock_path(),
            tmp.path() / ".local/share/nuvra-verify/.vazariv-bootstrap.lock");
  auto lock = acquire_bootstrap_lock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->locked());
}

TEST(BootstrapLock, PlantedLinkIsNotFollowed) {
  TempDir tmp;
  ScopedEnv data_dir("NUVRA_DATA_DIR", tmp.path().string());
  const fs::path target = tmp.path() / "elsewhere";
  fs::create_symlink(target, tmp.path() / ".vazariv-bootstrap.lock");
  LogCapture logs;
  auto lock = acquire_bootstrap_lock("test::target");
  ASSERT_TRUE(lock.has_value());  // start-up proceeds, without the lock
  EXPECT_FALSE(lock->locked());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(logs.contains(
      "test::target: bootstrap lock file open failed — proceeding without advisory lock"));
}

}  // namespace
}  // namespace rodad::keyring
