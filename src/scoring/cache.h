// The analytic result caches: finished scoring lists and repository statistics kept in memory for
// 30 seconds, keyed by a SHA-256 digest of the operation, the request, the caller's read scope and
// the window, bounded by entry count and by an estimated byte cost, evicting the least recently
// inserted or hit entry. Each back-end store owns one pair, shared by every handle and call.
//
// Thread-safety: a ResultCache takes its one mutex for each get or insert (eviction scan
// included); stored values are immutable and shared, so a hit hands out a reference and the
// caller copies after the lock is gone. The counters are atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scope/scope.h"
#include "scoring/aggregate.h"
#include "scoring/repository.h"

namespace rodad::scoring {

using Digest = std::array<std::uint8_t, 32>;

struct CacheKey {
  Digest digest{};
  std::int64_t window_start_bucket = 0;
  std::int64_t window_end_bucket = 0;
};

struct CacheLimits {
  std::size_t max_entries = 1024;
  std::uint64_t max_bytes = 64ull * 1024 * 1024;
  std::chrono::nanoseconds ttl = std::chrono::seconds(30);
  std::chrono::nanoseconds bucket_width = std::chrono::seconds(3600);
};

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | d[i];
    return h;
  }
};

template <class V>
class ResultCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ResultCache(CacheLimits limits = {}) : limits_(limits) {}

  const CacheLimits& limits() const { return limits_; }

  std::shared_ptr<const V> get(const CacheKey& key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key.digest);
    if (it == slots_.end()) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    const auto age = now > it->second.inserted_at ? now - it->second.inserted_at : Clock::duration::zero();
    if (age < limits_.ttl) {
      it->second.tick = ++tick_;
      hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second.value;
    }
    drop(it);
    expirations_.fetch_add(1, std::memory_order_relaxed);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  std::shared_ptr<const V> insert(const CacheKey& key, V value, std::uint64_t cost, Clock::time_point now = Clock::now()) {
    return insert_unless_cleared(generation(), key, std::move(value), cost, now);
  }

  // Empties the cache, and keeps out every value computed before: an erasure's data must not be
  // answered from what was read before it, nor from a computation still running when it committed.
  void clear() {
    std::lock_guard lock(mutex_);
    ++generation_;
    slots_.clear();
    usage_ = 0;
  }
  // Taken before a computation starts; `insert_unless_cleared` drops its value when the cache was
  // cleared since.
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  std::shared_ptr<const V> insert_unless_cleared(std::uint64_t generation, const CacheKey& key, V value,
                                                 std::uint64_t cost, Clock::time_point now = Clock::now()) {
    auto shared = std::make_shared<const V>(std::move(value));
    std::lock_guard lock(mutex_);
    if (generation != generation_) return shared;
    const std::uint64_t tick = ++tick_;
    if (auto it = slots_.find(key.digest); it != slots_.end()) drop(it);
    slots_.emplace(key.digest, Slot{shared, cost, now, tick});
    usage_ = usage_ > UINT64_MAX - cost ? UINT64_MAX : usage_ + cost;
    std::uint64_t evicted = 0;
    while (!slots_.empty() && (slots_.size() > limits_.max_entries || usage_ > limits_.max_bytes)) {
      auto victim = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->second.tick < victim->second.tick) victim = it;
      drop(victim);
      ++evicted;
    }
    if (evicted) evictions_.fetch_add(evicted, std::memory_order_relaxed);
    return shared;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }
  std::uint64_t usage_bytes() const {
    std::lock_guard lock(mutex_);
    return usage_;
  }
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }
  std::uint64_t evictions() const { return evictions_.load(); }
  std::uint64_t expirations() const { return expirations_.load(); }

 private:
  struct Slot {
    std::shared_ptr<const V> value;
    std::uint64_t cost = 0;
    Clock::time_point inserted_at;
    std::uint64_t tick = 0;
  };
  using Map = std::unordered_map<Digest, Slot, DigestHash>;

  void drop(typename Map::iterator it) {
    usage_ = usage_ > it->second.cost ? usage_ - it->second.cost : 0;
    slots_.erase(it);
  }

  const CacheLimits limits_;
  mutable std::mutex mutex_;
  Map slots_;
  std::uint64_t usage_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> hits_{0}, misses_{0}, evictions_{0}, expirations_{0};
};

// The pair a store owns.
// What tells one state of the listed agents' visible events from another: the latest event time,
// and, so that an event stored late with an earlier time or a deleted event also gives a new key,
// the highest event id and the number of events; and, so that a row changed in place or a delete
// beside an insert does too, the store's count of such writes to trace_events (kept by triggers,
// whoever the writer).
struct IngestWatermark {
  std::int64_t latest_ts_ms = 0;
  std::int64_t last_event_id = 0;
  std::int64_t event_count = 0;
  std::int64_t changes = 0;
};

// The listed agents' ingest watermark as last read, beside the store's change token of that
// moment (a back-end's own pair of counters; see store/sqlite_change_counter.h): while the token
// is the same, no trace event changed, and the watermark is taken from here instead of a scan of
// the agents' events. Bounded: when full it starts again empty.
class WatermarkMemo {
 public:
  using Token = std::pair<std::uint64_t, std::int64_t>;
  static constexpr std::size_t kMaxEntries = 1024;
  std::optional<IngestWatermark> get(const Digest& key, const Token& token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.first != token) return std::nullopt;
    return it->second.second;
  }
  // Whether the key has a watermark remembered, whatever its token.
  bool holds(const Digest& key) {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
  }
  void put(const Digest& key, const Token& token, const IngestWatermark& watermark) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = {token, watermark};
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Digest, std::pair<Token, IngestWatermark>, DigestHash> entries_;
};

// The key of the memo: the listed hashes as a set and the caller's read scope.
Digest watermark_memo_key(const std::vector<std::string>& hashes, const scope::CallerScope& scope);

struct AnalyticCaches {
  ResultCache<std::vector<ScoringFactorAggregate>> scoring;
  ResultCache<RepositoryStatistics> repository;
  WatermarkMemo watermarks;  // SQLite's; PostgreSQL reads the watermark each time
};

Digest caller_scope_digest(const scope::CallerScope& scope);


CacheKey scoring_cache_key(const std::vector<std::string>& hashes, const TimeWindow& window,
                           const std::optional<TimeWindow>& baseline, const scope::CallerScope& scope,
                           const IngestWatermark& watermark, std::chrono::nanoseconds bucket_width);

CacheKey repository_statistics_cache_key(const RepositoryFilter& filter, const scope::CallerScope& scope,
                                         std::chrono::nanoseconds bucket_width);

CacheKey derive_cache_key(std::string_view name, const Digest& filter_digest, const Digest& scope_digest,
                          std::int64_t since_ms, std::int64_t until_ms, std::chrono::nanoseconds bucket_width);

}  // namespace rodad::scoring
