/*
 * Measures the free space of one file system, sorts it into a severity tier and keeps the latest
 * result for concurrent readers. Settings are merged first and then stay fixed inside the monitor.
 * The periodic task drives the polls; each one reads the source, classifies the figure, logs if
 * the tier moved and publishes a new snapshot. The monitor's mutex covers only the copying of the
 * snapshot and its counter, so a slow file system call does not hold up readers.
 */
#include "engine/services/disk_pressure.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "engine/services/byte_size.h"

namespace rodad::engine::services {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::federation::replication::disk_pressure";

// A poll interval beyond a century is as good as never; keeping it there keeps the timer's
// deadline arithmetic far from overflow.
constexpr uint64_t kLongestIntervalSeconds = 100ULL * 365 * 24 * 3600;
constexpr uint64_t kShortestIntervalSeconds = 5;

// The order is shared with the `thresholds` array and the first four DISK_PRESSURE_KEYS:
// `disk_pressure_overrides` joins all three by index, so reordering one alone would send a value
// to the wrong tier.
constexpr std::array<const char*, 4> kThresholdVariables = {
    "RODAD_OVIZARA_DISK_WARN_BYTES", "RODAD_OVIZARA_DISK_CRIT_BYTES", "RODAD_OVIZARA_DISK_STOP_BYTES",
    "RODAD_OVIZARA_DISK_HOST_AT_RISK_BYTES"};
constexpr const char* kPollIntervalVariable = "RODAD_OVIZARA_DISK_POLL_INTERVAL";

class StatvfsSource final : public FreeBytesSource {
 public:
  std::expected<uint64_t, std::string> free_bytes(const std::string& path) const override {
    // `c_str()` would end at the first NUL, so statvfs would measure a shorter path than the one
    // configured and report its figure without an error.
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
      // errno is copied at once because the message lookup and the formatting below may overwrite
      // it.
      const int err = errno;
      return std::unexpected(fmt::format("{} (os error {})", std::system_category().message(err), err));
    }
    // POSIX counts `f_bavail` in fragments, not in blocks of `f_bsize`. With 1000 available and a
    // fragment size of 4096, the result is 4,096,000 bytes.
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return static_cast<uint64_t>(st.f_bavail) * unit;
  }
};

std::string current_directory() {
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // Only ERANGE, a buffer that is too small, is worth another try. The size doubles from 4096 up
    // to 2 MiB, the last attempt, because the check passes at exactly 1 MiB and stops above it.
    // The "." fallback is relative and is resolved at each poll.
    if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
    buf.resize(buf.size() * 2);
  }
}

std::string_view rising_message(DiskPressureTier tier) {
  switch (tier) {
    case DiskPressureTier::warn: return "nuvra-persist v6.8.0 disk-pressure: WARN — host disk low";
    case DiskPressureTier::crit: return "nuvra-persist v6.8.0 disk-pressure: CRIT — force-evicting proxy content";
    case DiskPressureTier::stop: return "nuvra-persist v6.8.0 disk-pressure: STOP — refusing proxy accept + serve";
    case DiskPressureTier::host_at_risk:
      return "nuvra-persist v6.8.0 disk-pressure: HOST AT RISK — substrate read-mostly";
    // Not reached from `log_transition`, which asks for a rising message only when the new tier is
    // above another one and so cannot be normal.
    case DiskPressureTier::normal: break;
  }
  return {};
}

void log_transition(const DiskPressureConfig& config, DiskPressureTier from, const DiskPressureSnapshot& now) {
  const std::string free = std::to_string(now.free_bytes);
  // This relies on the enumerators being declared from mildest to most severe. Any step down
  // counts as eased, even if pressure remains: stop to crit logs the EASED message although crit
  // still evicts. Equal tiers would land there too, so the caller filters them out.
  if (now.tier > from) {
    log::event(now.tier == DiskPressureTier::warn ? log::Level::warn : log::Level::error, kLogTarget,
               rising_message(now.tier),
               {{"free_bytes", free}, {"tier", tier_name(now.tier)}, {"action", action_name(config.action_for(now.tier))}});
  } else {
    log::info(kLogTarget, "nuvra-persist v6.8.0 disk-pressure: pressure EASED",
              {{"free_bytes", free}, {"from_tier", tier_name(from)}, {"tier", tier_name(now.tier)}});
  }
}

}  // namespace

std::string_view tier_name(DiskPressureTier tier) {
  switch (tier) {
    case DiskPressureTier::normal: return "normal";
    case DiskPressureTier::warn: return "warn";
    case DiskPressureTier::crit: return "crit";
    case DiskPressureTier::stop: return "stop";
    case DiskPressureTier::host_at_risk: return "host_at_risk";
  }
  // Reached only for a value outside the enumerators, which the uint8_t base type can hold.
  return "normal";
}

std::string_view action_name(PressureAction action) {
  switch (action) {
    case PressureAction::LogOnly: return "LogOnly";
    case PressureAction::RejectProxyWrites: return "RejectProxyWrites";
    case PressureAction::RejectProxyAll: return "RejectProxyAll";
    case PressureAction::ForceEvictProxy: return "ForceEvictProxy";
    case PressureAction::All: return "All";
  }
  return "LogOnly";
}

PressureAction DiskPressureConfig::action_for(DiskPressureTier tier) const {
  // `actions` has no slot for normal, hence the shift by one: crit is 2 and reads index 1,
  // ForceEvictProxy. Without the check, normal would compute 0 - 1 and index far outside the
  // array.
  return tier == DiskPressureTier::normal ? PressureAction::LogOnly : actions[static_cast<size_t>(tier) - 1];
}

DiskPressureTier classify(uint64_t free_bytes, const DiskPressureConfig& c) {
  // Limits are inclusive and tested from the most severe down. With the defaults, exactly
  // 524288000 free bytes is stop, and one byte more is crit.
  if (c.host_at_risk_bytes >= free_bytes) return DiskPressureTier::host_at_risk;
  if (c.stop_free_bytes >= free_bytes) return DiskPressureTier::stop;
  if (c.crit_free_bytes >= free_bytes) return DiskPressureTier::crit;
  if (c.warn_free_bytes >= free_bytes) return DiskPressureTier::warn;
  return DiskPressureTier::normal;
}

DiskPressureSnapshot snapshot_of(uint64_t free_bytes, DiskPressureTier tier) {
  const bool refuses = tier >= DiskPressureTier::stop;
  // The values are positional and must follow the member order of DiskPressureSnapshot. 600 MiB
  // free under the default limits is crit, giving false, false, true: eviction starts before
  // anything is refused.
  return {free_bytes, tier, refuses, refuses, tier >= DiskPressureTier::crit};
}

std::shared_ptr<const FreeBytesSource> statvfs_free_bytes() {
  static const auto source = std::make_shared<const StatvfsSource>();
  return source;
}

DiskPressureMonitor::DiskPressureMonitor(DiskPressureConfig config, std::shared_ptr<const FreeBytesSource> source)
    : config_(std::move(config)), source_(std::move(source)) {}

DiskPressureSnapshot DiskPressureMonitor::current() const {
  std::lock_guard g(mutex_);
  return snapshot_;
}

void DiskPressureMonitor::publish(const DiskPressureSnapshot& snapshot) {
  std::lock_guard g(mutex_);
  snapshot_ = snapshot;
  // Counts every publication, including one that repeats the previous figures, so a higher version
  // means a fresh measurement and not necessarily a change.
  ++version_;
}

uint64_t DiskPressureMonitor::version() const {
  std::lock_guard g(mutex_);
  return version_;
}

DiskPressureSnapshot disk_pressure_poll_once(DiskPressureMonitor& monitor) {
  const DiskPressureSnapshot previous = monitor.current();
  const auto& config = monitor.config();
  const auto free = monitor.source().free_bytes(config.monitor_path);
  // If the very first poll fails, the caller gets the initial snapshot: tier normal with
  // UINT64_MAX free bytes.
  if (!free) {
    log::warn(kLogTarget, "nuvra-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier",
              {{"error", free.error()}, {"path", config.monitor_path}});
    return previous;
  }
  const DiskPressureSnapshot now = snapshot_of(*free, classify(*free, config));
  // The first poll compares against the initial normal tier, so an engine that starts on a nearly
  // full disk logs a rise at once.
  if (now.tier != previous.tier) log_transition(config, previous.tier, now);
  monitor.publish(now);
  return now;
}

BackgroundTask disk_pressure_monitor_task(const std::shared_ptr<DiskPressureMonitor>& monitor,
                                          const std::shared_ptr<Runtime>& runtime) {
  // The clamp applies only to the timer; `config()` still reports the value as given. A setting of
  // 0 polls every 5 seconds.
  const uint64_t seconds =
      std::clamp(monitor->config().poll_interval_seconds, kShortestIntervalSeconds, kLongestIntervalSeconds);
  // The closure holds its own shared_ptr, so the monitor lives as long as the loop can call it.
  return spawn_periodic(
      runtime, std::chrono::seconds(seconds), [monitor] { disk_pressure_poll_once(*monitor); },
      [] { log::info(kLogTarget, "nuvra-persist v6.8.0 disk-pressure: poll loop shutdown received"); });
}

bool disk_pressure_requested(const std::optional<DiskPressureArgument>& argument, const EnvLookup& env) {
  if (argument) return true;
  // Being set is enough; the text is not parsed here. A variable with an unreadable size still
  // asks for a monitor, which then runs with the value from the argument or the default.
  return std::ranges::any_of(kThresholdVariables, [&](const char* name) { return env(name).has_value(); }) ||
         env(kPollIntervalVariable).has_value();
}

std::expected<DiskPressureConfig, DiskPressureSettingsError> disk_pressure_overrides(
    const std::optional<DiskPressureArgument>& argument, const EnvLookup& env) {
  DiskPressureConfig config;
  const auto data_dir = env("NUVRA_DATA_DIR");
  // Trimming serves only the blank test: a value of spaces counts as unset, while any other value
  // is used exactly as written.
  config.monitor_path = data_dir && !trim_unicode(*data_dir).empty() ? *data_dir : current_directory();

  uint64_t* const thresholds[] = {&config.warn_free_bytes, &config.crit_free_bytes, &config.stop_free_bytes,
                                  &config.host_at_risk_bytes};
  if (argument) {
    if (!argument->is_dict)
      return std::unexpected(DiskPressureSettingsError{false, "disk_pressure must be a dict of overrides"});
    for (size_t i = 0; i < DISK_PRESSURE_KEYS.size(); ++i) {
      const auto& entry = argument->entries[i];
      const std::string_view key = DISK_PRESSURE_KEYS[i];
      using Kind = DiskPressureEntry::Kind;
      if (entry.kind == Kind::missing) continue;
      // The message stays empty because the binding raises the exception it kept. Keys are judged
      // in order, so the first bad one decides the error.
      if (entry.kind == Kind::lookup_failed) return std::unexpected(DiskPressureSettingsError{true, {}});
      if (i < std::size(thresholds)) {
        if (entry.kind == Kind::text) {
          const auto parsed = parse_byte_size(entry.text);
          if (!parsed)
            return std::unexpected(
                DiskPressureSettingsError{false, fmt::format("disk_pressure.{}: {}", key, parsed.error().message())});
          *thresholds[i] = *parsed;
        } else if (entry.kind == Kind::integer) {
          *thresholds[i] = entry.integer;
        } else {
          return std::unexpected(
              DiskPressureSettingsError{false, fmt::format("disk_pressure.{} must be a byte string or int", key)});
        }
      } else if (key == "poll_interval") {
        // Entries of another kind leave the interval as it was, unlike the thresholds above, where
        // they are an error.
        if (entry.kind == Kind::integer) config.poll_interval_seconds = entry.integer;
      } else if (entry.kind == Kind::text) {  // monitor_path
        config.monitor_path = entry.text;
      }
    }
  }

  // Unreadable variables are skipped without an error, so the value set by the argument or the
  // default stands.
  for (size_t i = 0; i < kThresholdVariables.size(); ++i)
    if (const auto value = env(kThresholdVariables[i]))
      if (const auto parsed = parse_byte_size(*value)) *thresholds[i] = *parsed;
  if (const auto value = env(kPollIntervalVariable))
    if (const auto seconds = parse_unsigned(*value, UINT64_MAX)) config.poll_interval_seconds = *seconds;
  return config;
}

}  // namespace rodad::engine::services
