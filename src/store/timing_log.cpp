#include "store/timing_log.h"
#include "logging/environment.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/process.h"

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
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
