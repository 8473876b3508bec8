#include "keyring/bootstrap_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "keyring/key_files.h"
#include "keyring/log.h"
#include "keyring/platform.h"

namespace rodad::keyring {
namespace {

constexpr const char* LOCK_NAME = ".vazariv-bootstrap.lock";

}  // namespace

std::filesystem::path bootstrap_lock_path() {
  // keyring_data_dir() is NUVRA_DATA_DIR when that is set, else the user's own data directory,
  // which is where the keys this lock protects are written.
  return keyring_data_dir() / LOCK_NAME;
}

BootstrapLock::BootstrapLock(BootstrapLock&& other) noexcept
    : fd_(other.fd_), locked_(other.locked_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.locked_ = false;
}

BootstrapLock& BootstrapLock::operator=(BootstrapLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    locked_ = other.locked_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.locked_ = false;
  }
  return *this;
}

BootstrapLock::~BootstrapLock() { release(); }

void BootstrapLock::release() {
  if (fd_ >= 0) ::close(fd_);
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
  auto walked = open_walked(lock.path_, O_RDWR | O_CREAT, 0600);
  lock.fd_ = walked ? walked->release() : -1;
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
