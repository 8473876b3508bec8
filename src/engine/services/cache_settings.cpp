#include "engine/services/cache_settings.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "engine/services/byte_size.h"

namespace rodad::engine::services {
namespace {

constexpr uint64_t kProxyBudget = 104857600ULL;     // 100 MiB
constexpr uint64_t kCacheBudget = 10737418240ULL;   // 10 GiB
constexpr uint32_t kProxyTtlSeconds = 60;

struct Resolved {
  std::optional<CacheMode> mode;
  uint64_t budget = UNBOUNDED_BUDGET;
  std::optional<uint32_t> ttl;

  void set_mode(const CacheModeDefaults& d) {
    mode = d.mode;
    budget = d.storage_budget_bytes;
    ttl = d.ttl_seconds;
  }
  // Server mode, and no mode at all, keep no byte count.
  bool takes_budget() const { return mode == CacheMode::proxy || mode == CacheMode::cache; }
};

ReplicationConfig build(const Resolved& r) {
  ReplicationConfig c;
  using std::chrono::seconds;
  if (!r.mode) return c;  // the defaults are the no-mode row
  switch (*r.mode) {
    case CacheMode::proxy: {
      const uint32_t ttl = r.ttl.value_or(kProxyTtlSeconds);
      c.sweep_interval = seconds(ttl == 0 ? 1 : std::min<uint32_t>(ttl, 30));
      c.storage_budget_bytes = r.budget;
      c.steady_state_utilization = 0.5;
      c.recency_half_life_days = 0.5;
      break;
    }
    case CacheMode::cache:
      c.sweep_interval = seconds(60);
      c.storage_budget_bytes = r.budget;
      break;
    case CacheMode::server:
      c.sweep_interval = seconds(300);
      c.recency_half_life_days = 90.0;
      break;
  }
  return c;
}

}  // namespace

std::optional<CacheModeDefaults> parse_cache_mode(std::string_view text) {
  const std::string word = ascii_lower(trim_unicode(text));
  if (word == "proxy") return CacheModeDefaults{CacheMode::proxy, kProxyBudget, kProxyTtlSeconds};
  if (word == "cache") return CacheModeDefaults{CacheMode::cache, kCacheBudget, std::nullopt};
  if (word == "server") return CacheModeDefaults{CacheMode::server, UNBOUNDED_BUDGET, std::nullopt};
  return std::nullopt;
}

std::expected<ReplicationConfig, std::string> resolve_cache_settings(const CacheArguments& args, const EnvLookup& env) {
  Resolved r;

  const auto env_mode = env("RODAD_OVIZARA_CACHE_MODE");
  const auto env_bytes = env("RODAD_OVIZARA_CACHE_BYTES");
  const auto env_ttl = env("RODAD_OVIZARA_CACHE_TTL_SECONDS");
  if (env_mode || env_bytes || env_ttl) {
    const std::string mode_text = env_mode ? *env_mode : env_bytes ? "cache" : "server";
    if (const auto defaults = parse_cache_mode(mode_text)) {
      r.set_mode(*defaults);
      if (env_ttl && r.mode == CacheMode::proxy)
        if (const auto ttl = parse_unsigned(*env_ttl, UINT32_MAX)) r.ttl = static_cast<uint32_t>(*ttl);
      if (env_bytes && r.takes_budget())
        if (const auto bytes = parse_byte_size(*env_bytes)) r.budget = *bytes;
    }
  }

  if (args.cache_mode) {
    const auto defaults = parse_cache_mode(*args.cache_mode);
    if (!defaults) return std::unexpected(fmt::format("invalid cache_mode {} (expected proxy|cache|server)", *args.cache_mode));
    r.set_mode(*defaults);
  }
  if (args.cache_ttl_seconds && r.mode == CacheMode::proxy) r.ttl = *args.cache_ttl_seconds;
  if (args.max_cache_bytes) {
    const auto bytes = parse_byte_size(*args.max_cache_bytes);
    if (!bytes) return std::unexpected(fmt::format("max_cache_bytes: {}", bytes.error().message()));
    if (!r.mode) r.set_mode(*parse_cache_mode("cache"));
    if (r.takes_budget()) r.budget = *bytes;
  }
  return build(r);
}

std::shared_ptr<const ReplicationConfig> SharedReplication::read() const {
  std::shared_lock g(mutex_);
  return config_;
}

void SharedReplication::replace(ReplicationConfig config) {
  auto fresh = std::make_shared<const ReplicationConfig>(std::move(config));
  std::unique_lock g(mutex_);
  config_ = std::move(fresh);
}

std::shared_ptr<const ReplicationConfig> SharedReplication::update(const std::function<void(ReplicationConfig&)>& edit) {
  std::unique_lock g(mutex_);
  ReplicationConfig copy = *config_;
  edit(copy);
  config_ = std::make_shared<const ReplicationConfig>(std::move(copy));
  return config_;
}

}  // namespace rodad::engine::services
