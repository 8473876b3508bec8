#include "store/timing_log.h"
#include "logging/environment.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/process.h"
#include "keyring/key_files.h"
#include "logging/log.h"

namespace rodad::store {

std::string timing_log_path(std::string_view value, long pid) {
  const std::string id = std::to_string(pid);
  constexpr std::string_view token = "{pid}";
  if (value.find(token) == std::string_view::npos) return fmt::format("{}.{}", value, id);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = value.find(token, pos)) != std::string_view::npos; pos = hit + token.size())
    out.append(value.substr(pos, hit - pos)).append(id);
  out.append(value.substr(pos));
  return out;
}

namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::store::timing_log";
// The log holds no secret and keeps the mode it has always had (0666 before the umask), but the
// engine writes only into a file of its own: another user's file, or a link they put at its name
// or on its way, would have the engine append to whatever file they chose, its own keys included.
constexpr keyring::FileRule kTimingLogRule{"migration timing log", "file", "is this engine's log", false, 0};

void skip(const std::string& why) {
  log::warn(kLogTarget, "migration timing log not written", {{"error", why}});
}

// The log's descriptor, or -1 when it cannot be had or may not be written (one warning says why).
int open_timing_log(const std::string& path) {
  if (auto checked = keyring::trusted_seed_path(path, kTimingLogRule); !checked) {
    skip(checked.error().detail);
    return -1;
  }
  // O_NONBLOCK: a FIFO at the name must not hold the start up; it is refused below. The file written is
  // the one the checked folders hold, reached by descriptor from the name given, never by a name
  // resolved after the look.
  const std::filesystem::path at(path);
  auto walked = keyring::open_walked(at, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666, true);
  if (!walked && walked.error().refusal) {
    skip(*walked.error().refusal);
    return -1;
  }
  if (!walked) errno = walked.error().error.value();
  const int fd = walked ? walked->release() : -1;
  if (fd < 0) {
    // A link (ELOOP) or a FIFO no one reads (ENXIO) at the name is named as any other file that is
    // not the engine's; a missing folder or no permission stays silent.
    const int err = errno;
    struct stat st{};
    if ((err == ELOOP || err == ENXIO) && ::lstat(at.c_str(), &st) == 0) {
      if (auto refused = keyring::trusted_file_refusal(at, st, kTimingLogRule))
        skip(*refused);
      else  // what the open met was gone again when it was looked at
        skip(fmt::format("migration timing log {} changed while it was opened: keep it in a folder that only this "
                         "user (uid {}) or root can write",
                         at.string(), ::geteuid()));
    }
    return -1;
  }
  struct stat st{};
  std::optional<std::string> refused;
  if (::fstat(fd, &st) != 0)
    refused = fmt::format("migration timing log {} cannot be examined: {}", at.string(), std::strerror(errno));
  else
    refused = keyring::trusted_file_refusal(at, st, kTimingLogRule);
  if (refused) {
    ::close(fd);
    skip(*refused);
    return -1;
  }
  return fd;
}

}  // namespace

void migration_timing_log(std::string_view backend, std::chrono::nanoseconds elapsed,
                          size_t applied_count, std::string_view applied_versions) {
  const auto value = environment::read("RODAD_OVIZARA_MIGRATION_TIMING_LOG");
  if (!value) return;
  const std::string path = timing_log_path(*value, static_cast<long>(::getpid()));

  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const long long unix_ms = since_epoch.count() < 0 ? 0 : duration_cast<milliseconds>(since_epoch).count();
  const long long wall_us = elapsed.count() < 0 ? 0 : duration_cast<microseconds>(elapsed).count();
  const std::string line = fmt::format(
      "{{\"unix_ms\":{},\"backend\":\"{}\",\"total_wall_us\":{},\"applied_count\":{},\"applied_versions\":\"{}\"}}\n",
      unix_ms, backend, wall_us, applied_count, applied_versions);

  static std::mutex append_lock;
  static const bool registered = (recreate_in_forked_child(append_lock), true);
  (void)registered;
  std::lock_guard guard(append_lock);
  const int fd = open_timing_log(path);
  if (fd < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace rodad::store
