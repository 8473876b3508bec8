#include "keyring/bootstrap_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "keyring/key_files.h"
#include "keyring/log.h"
#include "keyring/platform.h"

namespace rodad::keyring {
namespace {

constexpr const char* LOCK_NAME = ".vazariv-bootstrap.lock";

// The lock files this process has open. A child forked meanwhile gets a copy of each descriptor, of
// the same open file, and an advisory lock stays with that open file while any process keeps it: a
// child that went on to take the lock itself would wait on its own copy for good, and so would every
// other process while the child lives. So every child closes its copies as it starts, and never
// unlocks them (that would take the lock from its parent, which still holds it). A descriptor is
// opened and entered here, and closed and taken out, with the list's mutex held, which a fork waits
// for: no child has a copy the list does not name, nor a number the list names for another file.
pthread_mutex_t held_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<int>& held_files() {
  static auto* held = new std::vector<int>();  // never destroyed: a fork may come during static destruction
  return *held;
}

// Registered as the library loads, before the engine's own fork gate is first used: a fork's prepare
// handlers run in the reverse order, so the wait for the list's mutex comes after the gate has let every
// operation inside SQLite finish, and no such operation waits on the mutex while the fork holds it. And
// after the walk's over the group lists, which an open under the mutex makes: a fork takes the mutex
// first, then the walkers' lock, in the order the open takes them.
const bool fork_handlers = [] {
  register_list_walk_fork_handler();
  return ::pthread_atfork([] { ::pthread_mutex_lock(&held_mutex); }, [] { ::pthread_mutex_unlock(&held_mutex); },
                          [] {
                            for (const int fd : held_files()) ::close(fd);
                            held_files().clear();
                            ::pthread_mutex_unlock(&held_mutex);
                          }) == 0;
}();

}  // namespace

std::filesystem::path bootstrap_lock_path() {
  // keyring_data_dir() is NUVRA_DATA_DIR when that is set, else the user's own data directory,
  // which is where the keys this lock protects are written.
  return keyring_data_dir() / LOCK_NAME;
}

BootstrapLock::BootstrapLock(BootstrapLock&& other) noexcept
    : fd_(other.fd_), locked_(other.locked_), pid_(other.pid_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.locked_ = false;
}

BootstrapLock& BootstrapLock::operator=(BootstrapLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    locked_ = other.locked_;
    pid_ = other.pid_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.locked_ = false;
  }
  return *this;
}

BootstrapLock::~BootstrapLock() { release(); }

void BootstrapLock::release() {
  // In a child forked while it was held, the descriptor was closed as the child started, and its
  // number may name another file since.
  if (fd_ >= 0 && pid_ == ::getpid()) {
    ::pthread_mutex_lock(&held_mutex);
    auto& held = held_files();
    std::erase(held, fd_);
    // Unlocked, not only closed: the open file keeps the lock while a copy of the descriptor lives
    // anywhere (a child forked past the list, by a raw clone, say).
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
    ::pthread_mutex_unlock(&held_mutex);
  }
  fd_ = -1;
  locked_ = false;
}

std::expected<BootstrapLock, std::string> acquire_bootstrap_lock(std::string_view log_target) {
  return acquire_file_lock(bootstrap_lock_path(), {"bootstrap lock", "bootstrap flock"}, log_target);
}

std::expected<BootstrapLock, std::string> acquire_file_lock(const std::filesystem::path& path, const LockNames& names,
                                                            std::string_view log_target) {
  BootstrapLock lock;
  lock.path_ = path;
  const std::string lock_path = lock.path_.string();

  if (lock.path_.has_parent_path()) {
    if (auto made = create_private_dirs(lock.path_.parent_path()); !made) {
      log::event(log::Level::warn, log_target,
                 fmt::format("{} dir creation failed — proceeding without advisory lock", names.lock),
                 {{"lock_path", lock_path}, {"error", made.error().message()}});
      return lock;
    }
  }
  // A link planted under the lock's name is refused, never followed; the lock is made in the folder the
  // walk reaches from descriptors, never through a link another user swapped onto the way.
  ::pthread_mutex_lock(&held_mutex);
  auto walked = open_walked(lock.path_, O_RDWR | O_CREAT, 0600);
  lock.fd_ = walked ? walked->release() : -1;
  if (lock.fd_ >= 0) {
    held_files().push_back(lock.fd_);
    lock.pid_ = ::getpid();
  }
  ::pthread_mutex_unlock(&held_mutex);
  if (lock.fd_ >= 0) {
    // The lock file keeps its mode's access alone, as the key files beside it do, not the entries a
    // default access list of the folder gave it.
    struct stat st{};
    if (::fstat(lock.fd_, &st) == 0 && st.st_uid == ::geteuid()) keep_mode_access_only(lock.fd_, false);
  }
  if (lock.fd_ < 0) {
    const std::string error = walked.error().refusal ? *walked.error().refusal : walked.error().error.message();
    log::event(log::Level::warn, log_target,
               fmt::format("{} file open failed — proceeding without advisory lock", names.lock),
               {{"lock_path", lock_path}, {"error", error}});
    return lock;
  }
  int rc;
  do {
    rc = ::flock(lock.fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    lock.locked_ = true;
    log::event(log::Level::debug, log_target, fmt::format("nuvra-persist: {} acquired", names.flock),
               {{"lock_path", lock_path}});
    return lock;
  }
  const int err = errno;
  if (err == EPERM || err == ENOSYS || err == EOPNOTSUPP) {
    const std::string os_error = std::to_string(err);
    log::event(log::Level::warn, log_target,
               fmt::format("{} unsupported on this platform — proceeding without advisory lock", names.flock),
               {{"lock_path", lock_path}, {"os_error", os_error}});
    return lock;
  }
  lock.release();
  return std::unexpected(fmt::format("{}: {}", names.lock, std::strerror(err)));
}

}  // namespace rodad::keyring
