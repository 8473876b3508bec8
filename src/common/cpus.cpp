/*
 * Turns kernel limits and one environment variable into a thread count. An accepted override
 * returns at once, before any processor is counted, so it may exceed what the process can use.
 * Otherwise the count is worked out afresh on each call, and zero stands for "not known yet"
 * between its sources.
 */
#include "common/cpus.h"
#include "logging/environment.h"

#include <sched.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "logging/log.h"

namespace rodad::common {

std::size_t available_processors() {
  std::size_t count = 0;
  cpu_set_t set;
  // Fails when the kernel's mask is larger than `cpu_set_t`; the count then stays 0 and the later
  // sources decide.
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  // A cgroup v2 quota ("max 100000" or "<quota> <period>") caps what the affinity mask allows.
  std::ifstream quota_file("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (quota_file >> quota >> period && quota != "max") {
    char* end = nullptr;
    const double q = std::strtod(quota.c_str(), &end);
    const double p = std::strtod(period.c_str(), nullptr);
    if (q > 0 && p > 0) {
      // Rounds up, so a fractional quota keeps its last part: 250000 over 100000 gives 3, and
      // 50000 over 100000 gives 1, never 0.
      const auto by_quota = static_cast<std::size_t>(std::ceil(q / p));
      count = count == 0 ? by_quota : std::min(count, by_quota);
    }
  }
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

std::optional<std::size_t> parse_worker_override(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "8x"; a sign or an overflowing number already
  // fails in `from_chars`.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 1024) return std::nullopt;
  return value;
}

std::size_t default_worker_threads() {
  constexpr std::string_view kVar = "RODAD_OVIZARA_WORKER_THREADS";
  if (const auto raw = environment::read(kVar.data())) {
    if (auto n = parse_worker_override(*raw)) return *n;
    // The static's initializer runs once even with concurrent callers, so only the first rejected
    // value is logged.
    static const bool warned = [&] {
      log::warn("rodad_ovizara::engine::runtime",
                "RODAD_OVIZARA_WORKER_THREADS is not a worker count from 1 to 1024; one worker per available processor",
                {{"value", *raw}});
      return true;
    }();
    (void)warned;
  }
  return available_processors();
}

}  // namespace rodad::common
