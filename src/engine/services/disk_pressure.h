// Disk pressure: the free space of the file system that holds the engine's data, sorted into
// five tiers that the blob paths consult (proxied content is refused from tier stop on). This
// file holds the settings (defaults, the constructor's `disk_pressure` overrides, the
// RODAD_OVIZARA_DISK_* variables), the monitor with its latest-value snapshot, one poll, and the
// poll loop on the engine's runtime.
//
// Thread-safety: a DiskPressureMonitor is shared by the engine cell, its poll loop and any reader;
// its snapshot sits behind its own mutex, and polls may run concurrently (each compares against
// the snapshot it read; the later publication wins). The configuration is immutable.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime.h"
#include "engine/services/background_task.h"
#include "engine/services/text.h"

namespace rodad::engine::services {

enum class DiskPressureTier : uint8_t { normal, warn, crit, stop, host_at_risk };
enum class PressureAction : uint8_t { LogOnly, RejectProxyWrites, RejectProxyAll, ForceEvictProxy, All };

std::string_view tier_name(DiskPressureTier tier);
std::string_view action_name(PressureAction action);

struct DiskPressureConfig {
  std::string monitor_path;
  uint64_t poll_interval_seconds = 30;
  uint64_t warn_free_bytes = 2147483648ULL;     // 2 GiB
  uint64_t crit_free_bytes = 1073741824ULL;     // 1 GiB
  uint64_t stop_free_bytes = 524288000ULL;      // 500 MiB
  uint64_t host_at_risk_bytes = 209715200ULL;   // 200 MiB
  // What each tier above normal reports in its log event; fixed.
  std::array<PressureAction, 4> actions = {PressureAction::LogOnly, PressureAction::ForceEvictProxy,
                                           PressureAction::RejectProxyAll, PressureAction::All};

  PressureAction action_for(DiskPressureTier tier) const;
};

struct DiskPressureSnapshot {
  uint64_t free_bytes = UINT64_MAX;
  DiskPressureTier tier = DiskPressureTier::normal;
  bool refuses_proxy_writes = false;
  bool refuses_proxy_serves = false;
  bool force_evicts_proxy = false;
};

// The tier of `free_bytes`: the most severe threshold at or above it, whatever their order.
DiskPressureTier classify(uint64_t free_bytes, const DiskPressureConfig& config);
// The snapshot of a measurement; the three flags follow from the tier alone.
DiskPressureSnapshot snapshot_of(uint64_t free_bytes, DiskPressureTier tier);

// Where free space comes from; the production source asks the file system.
class FreeBytesSource {
 public:
  virtual ~FreeBytesSource() = default;
  virtual std::expected<uint64_t, std::string> free_bytes(const std::string& path) const = 0;
};
// Blocks available to unprivileged users times the fragment size (the block size when the file
// system reports a fragment size of 0).
std::shared_ptr<const FreeBytesSource> statvfs_free_bytes();

class DiskPressureMonitor {
 public:
  DiskPressureMonitor(DiskPressureConfig config, std::shared_ptr<const FreeBytesSource> source);

  const DiskPressureConfig& config() const { return config_; }
  const FreeBytesSource& source() const { return *source_; }

  // The latest snapshot, without waiting; the initial one until the first poll publishes.
  DiskPressureSnapshot current() const;
  // Replaces the snapshot and counts the publication.
  void publish(const DiskPressureSnapshot& snapshot);
  uint64_t version() const;

 private:
  const DiskPressureConfig config_;
  const std::shared_ptr<const FreeBytesSource> source_;
  mutable std::mutex mutex_;
  DiskPressureSnapshot snapshot_;
  uint64_t version_ = 0;
};

// One poll: measure, classify, log a tier change, publish. A failed measurement logs a warning
// and returns the previous snapshot without publishing.
DiskPressureSnapshot disk_pressure_poll_once(DiskPressureMonitor& monitor);

// The poll loop: one poll at once, then one every poll interval (5 s at least) until stopped.
BackgroundTask disk_pressure_monitor_task(const std::shared_ptr<DiskPressureMonitor>& monitor,
                                          const std::shared_ptr<Runtime>& runtime);

// ---------------------------------------------------------------------------------------------
// Settings

// The keys of the `disk_pressure` argument that mean something, in the order they are read.
inline constexpr std::array<std::string_view, 6> DISK_PRESSURE_KEYS = {
    "warn_free_bytes", "crit_free_bytes", "stop_free_bytes", "host_at_risk_bytes", "poll_interval", "monitor_path"};

// The constructor's `disk_pressure` argument as the binding read it, before anything judges it:
// whether it was a dictionary and, per key, what the lookup found.
struct DiskPressureEntry {
  enum class Kind : uint8_t {
    missing,        // no such key
    text,           // a str
    integer,        // a non-negative integer that fits 64 bits (int, bool, an integer index)
    other,          // anything else
    lookup_failed,  // the lookup itself raised; the binding keeps that exception
  };
  Kind kind = Kind::missing;
  std::string text;
  uint64_t integer = 0;
};
struct DiskPressureArgument {
  bool is_dict = false;
  std::array<DiskPressureEntry, DISK_PRESSURE_KEYS.size()> entries;  // DISK_PRESSURE_KEYS order
};

struct DiskPressureSettingsError {
  bool lookup_failed = false;  // true: raise the exception the binding kept; else a ValueError
  std::string message;
};

// Whether a monitor is wanted: an argument was given, or one of the five disk variables is set.
bool disk_pressure_requested(const std::optional<DiskPressureArgument>& argument, const EnvLookup& env);

// Defaults, then the argument's keys, then the environment variables, each overwriting the last.
std::expected<DiskPressureConfig, DiskPressureSettingsError> disk_pressure_overrides(
    const std::optional<DiskPressureArgument>& argument, const EnvLookup& env);

}  // namespace rodad::engine::services
