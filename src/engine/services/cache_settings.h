// The cache mode (the role this node's local blob store plays: proxy, cache or server) and the
// engine's `ReplicationConfig` built from it at construction: the storage budget, the eviction
// sweeper's pace and tuning, and the trust threshold the write paths' admission consults.
// `SharedReplication` is the cell's holder: one immutable value, replaced whole on every change,
// so a holder of an old reference (a running sweeper) keeps a consistent old value.
//
// Thread-safety: `resolve_cache_settings` reads the environment through its lookup and is
// otherwise pure. SharedReplication takes its reader-writer lock only to clone or swap the
// reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/services/text.h"

namespace rodad::engine::services {

inline constexpr uint64_t UNBOUNDED_BUDGET = UINT64_MAX;

enum class CacheMode { proxy, cache, server };

struct CacheModeDefaults {
  CacheMode mode;
  uint64_t storage_budget_bytes;
  std::optional<uint32_t> ttl_seconds;  // proxy mode only
};

// Trimmed and ASCII-lower-cased, then "proxy", "cache" or "server"; anything else names no mode.
std::optional<CacheModeDefaults> parse_cache_mode(std::string_view text);

struct ReplicationConfig {
  std::chrono::nanoseconds sweep_interval = std::chrono::seconds(60);
  std::set<std::string> keys;  // handed unchanged to the eviction sweeper
  double trust_threshold = 0.0;
  uint64_t storage_budget_bytes = UNBOUNDED_BUDGET;
  double steady_state_utilization = 0.92;
  double recency_half_life_days = 30.0;
  bool flag = false;  // never set by the cache settings; read by the eviction sweeper

  bool bounded() const { return storage_budget_bytes != UNBOUNDED_BUDGET; }
};

struct CacheArguments {
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<uint32_t> cache_ttl_seconds;
};

// RODAD_OVIZARA_CACHE_{MODE,BYTES,TTL_SECONDS} first, then the arguments; a `cache_mode` argument
// discards the environment's byte count and TTL with its mode. The error is a ValueError text.
std::expected<ReplicationConfig, std::string> resolve_cache_settings(const CacheArguments& args, const EnvLookup& env);

class SharedReplication {
 public:
  SharedReplication() : config_(std::make_shared<const ReplicationConfig>()) {}

  std::shared_ptr<const ReplicationConfig> read() const;
  void replace(ReplicationConfig config);
  // Copies the current value, lets `edit` change the copy and swaps it in; returns the new value.
  std::shared_ptr<const ReplicationConfig> update(const std::function<void(ReplicationConfig&)>& edit);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ReplicationConfig> config_;
};

}  // namespace rodad::engine::services
