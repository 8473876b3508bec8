/*
 * Builds the SHA-256 keys under which results and watermarks are remembered. Each key function
 * feeds labelled inputs into a byte buffer and hashes it; for the result caches, that filter
 * digest is then joined with the caller's scope digest, an operation name and the window's
 * buckets. Byte order, field order and labels are all part of a key, so changing one makes
 * existing entries unreachable. An input that can change an answer has to be fed in, or two
 * different questions would share one entry.
 */
#include "scoring/cache.h"

#include <algorithm>
#include <limits>

#include "crypto/hash.h"

namespace rodad::scoring {

namespace {

// Bytes fed to one digest: integers in 8 little-endian bytes, texts as their raw bytes.
class DigestInput {
 public:
  // Adds no length or terminator; callers that append variable text this way follow it with a zero
  // byte.
  DigestInput& text(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  DigestInput& byte(std::uint8_t b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  // The cast to unsigned makes the shifts well defined for negative values: -1 becomes eight 0xff
  // bytes, 1 becomes 01 and seven zeros.
  DigestInput& i64(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    return *this;
  }
  // The length in front keeps neighbours apart: "ab", "c" and "a", "bc" give different bytes.
  DigestInput& sized(std::string_view s) { return i64(static_cast<std::int64_t>(s.size())).text(s); }
  DigestInput& digest(const Digest& d) {
    bytes_.append(reinterpret_cast<const char*>(d.data()), d.size());
    return *this;
  }
  Digest finish() const { return crypto::sha256(crypto::as_bytes(bytes_)); }

 private:
  std::string bytes_;
};

// Division rounding down, for b other than 0. With b = 3600000, a = -1 gives quotient 0 and a
// remainder, so the result is -1; plain division would put the hours on both sides of the epoch
// into bucket 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Digest caller_scope_digest(const scope::CallerScope& scope) {
  DigestInput in;
  in.text("CallerScope:v4.0").byte(0);
  const auto* auth = std::get_if<scope::Authenticated>(&scope);
  // An unauthenticated caller is the single marker 0; an authenticated one starts with 1, so the
  // two forms differ from that byte on.
  if (!auth) return in.byte(0).finish();
  in.byte(1).sized(auth->identity_key_id);
  // The count before each list marks where it ends, so a key id moved from the family list to the
  // community list changes the digest.
  in.i64(static_cast<std::int64_t>(auth->family_key_ids.size()));
  for (const auto& k : auth->family_key_ids) in.sized(k);
  in.i64(static_cast<std::int64_t>(auth->community_key_ids.size()));
  for (const auto& k : auth->community_key_ids) in.sized(k);
  return in.finish();
}

CacheKey derive_cache_key(std::string_view name, const Digest& filter_digest, const Digest& scope_digest,
                          std::int64_t since_ms, std::int64_t until_ms, std::chrono::nanoseconds bucket_width) {
  std::int64_t w = std::chrono::duration_cast<std::chrono::milliseconds>(bucket_width).count();
  // A width under one millisecond truncates to 0, which could not be divided by.
  if (w <= 0) w = 1;
  CacheKey key;
  // Ordering the bounds gives a reversed window the same buckets. With an hour's width, 3600000 to
  // 9000000 gives buckets 1 and 2.
  key.window_start_bucket = floor_div(std::min(since_ms, until_ms), w);
  key.window_end_bucket = floor_div(std::max(since_ms, until_ms), w);
  // The width goes in because a bucket number means a different time under another width. Both
  // callers also put the exact bounds into the filter digest, so windows sharing buckets still get
  // separate keys.
  key.digest = DigestInput{}
                   .text("CacheKey:v4.0")
                   .byte(0)
                   .sized(name)
                   .digest(filter_digest)
                   .digest(scope_digest)
                   .i64(key.window_start_bucket)
                   .i64(key.window_end_bucket)
                   .i64(w)
                   .finish();
  return key;
}

CacheKey scoring_cache_key(const std::vector<std::string>& hashes, const TimeWindow& window,
                           const std::optional<TimeWindow>& baseline, const scope::CallerScope& scope,
                           const IngestWatermark& watermark, std::chrono::nanoseconds bucket_width) {
  // Sorting makes the key independent of request order, which is why a hit has to be reordered for
  // its caller. Repeats stay: A, A, B and A, B have different keys.
  std::vector<std::string_view> sorted(hashes.begin(), hashes.end());
  std::sort(sorted.begin(), sorted.end());
  DigestInput in;
  in.text("ScoringFactorsFilter:v1.0").byte(0).i64(static_cast<std::int64_t>(sorted.size()));
  for (auto h : sorted) in.sized(h);
  const std::int64_t since = unix_millis(window.since), until = unix_millis(window.until);
  in.text("|w").byte(0).i64(since).i64(until);
  in.text("|b").byte(0);
  if (baseline) in.byte(1).i64(unix_millis(baseline->since)).i64(unix_millis(baseline->until));
  else in.byte(0);
  // A moved watermark removes nothing; it leads to a new key, and the older entry stays until
  // eviction or a clear.
  in.text("|iw").byte(0).i64(watermark.latest_ts_ms);
  in.text("|ev").byte(0).i64(watermark.last_event_id).i64(watermark.event_count);
  in.text("|ch").byte(0).i64(watermark.changes);
  return derive_cache_key("aggregate_scoring_factors_batch:v1.0", in.finish(), caller_scope_digest(scope), since,
                          until, bucket_width);
}

Digest watermark_memo_key(const std::vector<std::string>& hashes, const scope::CallerScope& scope) {
  std::vector<std::string_view> sorted(hashes.begin(), hashes.end());
  std::sort(sorted.begin(), sorted.end());
  DigestInput in;
  // No window goes in, since the watermark depends on the agents and scope; the memo compares its
  // change token to judge freshness.
  in.text("IngestWatermarkMemo:v1").byte(0).digest(caller_scope_digest(scope)).i64(static_cast<std::int64_t>(sorted.size()));
  for (auto h : sorted) in.sized(h);
  return in.finish();
}

CacheKey repository_statistics_cache_key(const RepositoryFilter& filter, const scope::CallerScope& scope,
                                         std::chrono::nanoseconds bucket_width) {
  // No watermark goes in here, so an entry can answer for its whole time to live even after new
  // rows arrive, unless the cache is cleared.
  const std::int64_t since = unix_millis(filter.window.since), until = unix_millis(filter.window.until);
  DigestInput in;
  in.text("RepositoryFilter:v4.0").byte(0).i64(since).i64(until);
  for (const auto& h : filter.agent_id_hashes) in.text(h).byte(0);
  in.text("|d").byte(0);
  for (const auto& d : filter.deployment_domains) in.text(d).byte(0);
  in.text("|s").byte(0);
  for (const auto& s : filter.cohort_scope_in) in.text(s).byte(0);
  in.text("|tc").byte(0);
  // The enum value indexes the name table, so the table must cover each class in enum order.
  for (TaskClass c : filter.task_classes) in.text(TASK_CLASS_NAMES[static_cast<std::size_t>(c)]).byte(0);
  in.text("|fr").byte(0).byte(filter.fragility_only ? 1 : 0);
  return derive_cache_key("get_repository_statistics:v4.0", in.finish(), caller_scope_digest(scope), since, until,
                          bucket_width);
}

}  // namespace rodad::scoring
