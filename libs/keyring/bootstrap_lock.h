// The bootstrap lock: an advisory file lock that orders the processes of one deployment while
// each builds its deployment signer, so two processes starting together do not both mint a key
// for the same alias. It covers exactly the signer's creation; the engine takes it before
// `create_platform_signer` and drops it right after.
//
// The lock file is "$NUVRA_DATA_DIR/.vazariv-bootstrap.lock", or with NUVRA_DATA_DIR unset the
// same name in the keyring's data directory (per user), never a fixed name in a shared /tmp
// that another local user could create first and hold. It is opened with O_NOFOLLOW and mode
// 0600; a directory created for it is 0700.
//
// The same advisory lock serves other one-time creations that processes of one deployment must
// not race on (`acquire_file_lock`), such as the sealed seed of the secrets master key.
//
// Thread-safety: `acquire_bootstrap_lock` may be called from any thread; it blocks until the
// lock is free. A `BootstrapLock` is owned by one thread at a time. The lock is per open file,
// so two threads of one process exclude each other as two processes do. A child forked while a
// lock is held holds none of it: the child closes its copies of every lock file as it starts, so
// it may take the lock again at once, waiting only for the parent's release.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace rodad::keyring {

std::filesystem::path bootstrap_lock_path();

// How a lock names itself in its log events and its error: the file ("{lock} dir creation
// failed", "{lock} file open failed", the error "{lock}: {}") and the flock call ("nuvra-persist:
// {flock} acquired", "{flock} unsupported on this platform").
struct LockNames {
  std::string_view lock;
  std::string_view flock;
};

class BootstrapLock {
 public:
  BootstrapLock() = default;
  BootstrapLock(BootstrapLock&& other) noexcept;
  BootstrapLock& operator=(BootstrapLock&& other) noexcept;
  ~BootstrapLock();

  // Whether the advisory lock is held (false when start-up proceeds without one).
  bool locked() const { return locked_; }
  const std::filesystem::path& path() const { return path_; }
  // Unlocks and closes the file. In a child forked while the lock was held it does nothing: the
  // child closed its copy as it started, and the lock is its parent's.
  void release();

 private:
  friend std::expected<BootstrapLock, std::string> acquire_file_lock(const std::filesystem::path&,
                                                                     const LockNames&, std::string_view);
  int fd_ = -1;
  bool locked_ = false;
  pid_t pid_ = 0;  // the process that opened it
  std::filesystem::path path_;
};

// Takes the lock, waiting as long as another process holds it. A directory or file that cannot
// be created or opened, and a file system without flock (EPERM, ENOSYS, EOPNOTSUPP), are
// logged at WARN and start-up proceeds without the lock. Any other flock failure is the error
// "bootstrap lock: {}" (the system error text), on which construction fails. Events go to
// `log_target`.
std::expected<BootstrapLock, std::string> acquire_bootstrap_lock(
    std::string_view log_target = "rodad_ovizara::ffi");

// The same lock on the file at `path` (created 0600 with its missing directories 0700).
std::expected<BootstrapLock, std::string> acquire_file_lock(const std::filesystem::path& path, const LockNames& names,
                                                            std::string_view log_target);

}  // namespace rodad::keyring
