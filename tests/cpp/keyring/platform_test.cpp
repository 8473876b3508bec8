// The platform factory's choice of signer, and the bootstrap lock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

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
  // Counts calls across every probe made from this object, so a test can show whether the TPM path
  // was tried at all.
  int tpm_tries = 0;
  // The default answer is a failure; a test that wants a working TPM signer overwrites this field.
  // It may do so at any time before the factory runs, since the probe reads it when called.
  SignerResult tpm_answer = std::unexpected(
      KeyringError{KeyringErrorKind::NotSupported, "nuvra-tpm-plugin not loadable (x): gone"});

  PlatformProbe probe(std::vector<fs::path> nodes) {
    // The lambda holds a pointer to this object, so a probe must not outlive its FakePlatform.
    // Copies of a probe still count into the same tpm_tries.
    return {std::move(nodes), [this](const std::string&, const fs::path&) {
              ++tpm_tries;
              return tpm_answer;
            }};
  }
};

class Factory : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are built in declaration order, and this one reads the path of
  // the finished directory.
  ScopedEnv data_dir{"NUVRA_DATA_DIR", tmp.path().string()};
  FakePlatform fake;
  // An empty regular file plays the device node. The tests below show that its presence alone
  // makes the factory try the TPM.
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
  // The factory returns the base type, so the cast is what proves which signer was chosen.
  ASSERT_NE(dynamic_cast<SoftwareSigner*>(signer->get()), nullptr);
  EXPECT_EQ((*signer)->storage_descriptor().disk_path(), tmp.path() / "agent.p256.key");
  EXPECT_EQ(file_mode(tmp.path() / "agent.p256.key"), 0600u);
}

TEST_F(Factory, DeviceNodeWithUnusablePluginFallsBackToSoftware) {
  LogCapture logs;
  // The first node is absent and the second exists, so one present node anywhere in the list is
  // enough to start a TPM try.
  auto signer = create_platform_signer("agent", fake.probe({tmp.path() / "tpm0-absent", device()}));
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  // One try, not one per listed node.
  EXPECT_EQ(fake.tpm_tries, 1);
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_TRUE(logs.contains("Platform signer: attempting hardware signer (alias=agent)"));
  EXPECT_TRUE(logs.contains("TPM plugin signer unavailable, continuing signer selection "
                            "error=Operation not supported: nuvra-tpm-plugin not loadable"));
  EXPECT_TRUE(logs.contains("is_hardware_backed=false disk_path=" +
                            (tmp.path() / "agent.p256.key").string()));
}

// With hardware required (the `true` argument) there is no software fallback. The two refusals
// differ in text: one for no device node, one for a node whose plugin fails. In the second, the
// plugin's own NotSupported error is replaced by HardwareNotAvailable.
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
  // A refusal must not leave a software key behind as a side effect.
  EXPECT_FALSE(fs::exists(tmp.path() / "agent.p256.key"));
}

TEST_F(Factory, WorkingTpmSignerIsReturned) {
  // A software signer takes the part of the TPM one. Its own alias and directory keep its key file
  // apart from agent.p256.key, the file a fallback would create.
  auto software = SoftwareSigner::with_persistent_storage("stand-in", tmp.path() / "elsewhere");
  ASSERT_TRUE(software.has_value());
  fake.tpm_answer = std::shared_ptr<HardwareSigner>(*software);
  auto signer = create_platform_signer("agent", fake.probe({device()}));
  ASSERT_TRUE(signer.has_value());
  // Comparing addresses shows that the factory passes on the very object the probe gave it.
  EXPECT_EQ(signer->get(), software->get());
  EXPECT_FALSE(fs::exists(tmp.path() / "agent.p256.key"));
}

TEST_F(Factory, UnsafeAliasIsRefusedOnEveryPath) {
  // The second probe has a device node, so the zero count after the loop means the alias is
  // checked before the TPM is tried. Both probes share one counter, so a single check covers both.
  for (const auto& probe : {fake.probe({}), fake.probe({device()})}) {
    auto r = create_platform_signer("../../etc/x", probe);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, KeyringErrorKind::InvalidConfig);
  }
  EXPECT_EQ(fake.tpm_tries, 0);
}

TEST_F(Factory, DefaultProbeOnThisMachine) {
  // With a real device node the default probe could yield a TPM signer, and the key file expected
  // below would not appear.
  if (tpm_device_present()) GTEST_SKIP() << "this machine has a TPM device node";
  auto signer = create_platform_signer("agent");
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  EXPECT_EQ((*signer)->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_TRUE(fs::exists(tmp.path() / "agent.p256.key"));
}

TEST(BootstrapLock, PrivateFileInTheDataDirectoryAndExclusive) {
  TempDir tmp;
  // Left uncreated on purpose: the lock call has to make the directory itself, which lets the test
  // check the mode it chooses.
  const fs::path dir = tmp.path() / "data";
  ScopedEnv data_dir("NUVRA_DATA_DIR", dir.string());
  // With no umask, the modes seen below are the ones the code asked for. The umask belongs to the
  // whole process, so it is put back before any assertion can leave the test.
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
  // LOCK_NB makes the call fail at once; without it the test would wait for ever on its own lock.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  lock->release();
  // The lock object still exists here, so it is release() that frees the lock, not the destructor.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST(BootstrapLock, UnsetDataDirUsesTheUsersOwnDirectory) {
  TempDir tmp;
  // With both data variables unset, HOME is what leads to the expected path, and it points into
  // the temporary directory so the real home is not touched.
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
  // The target does not exist, so an open that followed the link while creating the file would
  // bring it into being, which the check below would notice.
  fs::create_symlink(target, tmp.path() / ".vazariv-bootstrap.lock");
  LogCapture logs;
  auto lock = acquire_bootstrap_lock("test::target");
  ASSERT_TRUE(lock.has_value());  // start-up proceeds, without the lock
  // A value and a held lock are separate things: callers that need exclusion must ask locked() as
  // well.
  EXPECT_FALSE(lock->locked());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(logs.contains(
      "test::target: bootstrap lock file open failed — proceeding without advisory lock"));
}

// Both locks the processes of one deployment take: the bootstrap lock, and another file's (the secrets
// seed's) through the same function.
class LockAcrossFork : public ::testing::TestWithParam<bool> {
 protected:
  TempDir tmp;
  ScopedEnv data_dir{"NUVRA_DATA_DIR", tmp.path().string()};
  // Called by the parent and again in the forked child, so both compete for the same file.
  std::expected<BootstrapLock, std::string> take() {
    return GetParam() ? acquire_bootstrap_lock("test::target")
                      : acquire_file_lock(tmp.path() / "seed.lock", {"seed lock", "seed flock"}, "test::target");
  }
};

// The status of `child` once it ended, or nullopt when it is still running after `seconds` (then killed).
std::optional<int> ended_within(pid_t child, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  // WNOHANG returns 0 while the child runs. Once it has ended, the same call reaps it and fills in
  // status.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

TEST_P(LockAcrossFork, AChildForkedWhileItIsHeldHoldsNoneOfItAndTakesItOnceTheParentLetsGo) {
  auto lock = take();
  ASSERT_TRUE(lock.has_value() && lock->locked());
  const fs::path file = lock->path();
  const pid_t child = ::fork();
  if (child == 0) {
    // The exit code is the child's only way to report, as a failed assertion in its copy of the
    // process would not reach the parent's results.
    int code = 0;
    // Each entry is a link to what the descriptor has open, so a match with the lock path means an
    // inherited copy.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == file) code = 2;  // a copy of the parent's lock file
    }
    // The child's own take waits for the parent's release, not for ever on a copy it holds itself.
    auto again = take();
    if (code == 0 && !(again.has_value() && again->locked())) code = 3;
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  // Gives the child time to reach its take() while the lock is still held. A slower child simply
  // finds the lock free, so the outcome does not hang on this delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lock->release();
  const auto status = ended_within(child, 10);
  ASSERT_TRUE(status.has_value()) << "the child waited on the lock after its parent let it go";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "2: the child held a copy of the lock file; 3: it did not take the lock";
}

TEST_P(LockAcrossFork, ItsReleaseUnlocksWhereverACopyOfTheDescriptorLivesOn) {
  auto lock = take();
  ASSERT_TRUE(lock.has_value() && lock->locked());
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // A child made without the C library's fork keeps every descriptor, the lock file's too.
  const long child = ::syscall(SYS_fork);
  // The child blocks until the parent writes a byte, which keeps its copied descriptor open
  // throughout the check below.
  if (child == 0) {
    char c;
    ::syscall(SYS_read, go[0], &c, 1);
    ::syscall(SYS_exit_group, 0);
  }
  ASSERT_GT(child, 0);
  // A flock belongs to the open file description, which parent and child share here. Closing the
  // parent's descriptor alone would leave the lock in force through the child's copy, so the
  // release has to unlock explicitly.
  lock->release();
  const int other = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A fresh open has a description of its own, so it competes for the lock instead of sharing it.
  const int probe = ::openat(other, (GetParam() ? fs::path(".vazariv-bootstrap.lock") : fs::path("seed.lock")).c_str(),
                             O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock stayed with the child's copy";
  ::close(probe);
  ::close(other);
  // Lets the child finish its read and exit.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_TRUE(ended_within(static_cast<pid_t>(child), 10).has_value());
}

INSTANTIATE_TEST_SUITE_P(BootstrapOrSeed, LockAcrossFork, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootstrapLock" : "SeedLock"; });

TEST(BootstrapLock, TheLockFileShedsTheEntriesOfItsFoldersDefaultAccessList) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  ASSERT_TRUE(fs::create_directory(dir));
  ::chmod(dir.c_str(), 0700);
  // The default list, as the kernel stores it: user::rwx, user:4242:rwx, group::r-x, mask::rwx, other::---.
  const std::uint32_t list[] = {2, 0x00070001, 0xffffffff, 0x00070002, 4242, 0x00050004, 0xffffffff,
                                0x00070010, 0xffffffff, 0x00000020, 0xffffffff};
  // Files created in a folder with a default list inherit its entries, so the list must be in
  // place before the lock file is made.
  if (::setxattr(dir.c_str(), "system.posix_acl_default", list, sizeof list, 0) != 0)
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  ScopedEnv data_dir("NUVRA_DATA_DIR", dir.string());
  auto lock = acquire_bootstrap_lock();
  ASSERT_TRUE(lock.has_value() && lock->locked());
  // A size of 0 only asks for the attribute's length. ENODATA then says that the file has no
  // access list, as opposed to some other failure.
  EXPECT_LT(::getxattr(lock->path().c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);
  // The mode alone would not be enough: with an access list present, its group bits show the mask
  // and not the named entries.
  EXPECT_EQ(file_mode(lock->path()), 0600u);
}

}  // namespace
}  // namespace rodad::keyring
