// The holder-claim model shared by the holder queries, actor eviction and the eviction sweep:
// what binds a `holds_bytes` claim row to one blob, what retracts it, the 24-hour discovery
// window, and the ordering and accounting of one eviction pass.
//
// A claim's type carries only the first 8 hex digits of the blob's hash (blobs sharing them share
// the tag); the full hash lives in the envelope's `evidence_refs`, compared in lowercase exactly.
// A claim is withdrawn only by a "withdraws" row of its own attesting key naming its id.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/timestamp.h"
#include "federation/blobs/blobs.h"
#include "json/json.h"

namespace rodad::blobs {

// Claims of blobs this engine does not store count for this long after they were asserted.
inline constexpr std::chrono::seconds HOLDER_WINDOW{86400};
// The prefix every holds_bytes claim type starts with.
inline constexpr std::string_view HOLDS_BYTES_PREFIX = "holds_bytes:sha256:";

// The envelope is an object whose `evidence_refs` array holds `address_hex` as a string.
bool evidence_refs_hold(const json::Value& envelope, std::string_view address_hex);
// The hash in the first element of `evidence_refs`: exactly 64 hex digits of either case.
std::optional<Hash32> first_evidence_ref(const json::Value& envelope);
// The envelope is an object whose `references_attestation_id` is the string `attestation_id`.
bool references_attestation(const json::Value& envelope, std::string_view attestation_id);
// A claim asserted at `asserted_at` still counts at `now` when its bytes are not stored here.
bool inside_holder_window(codec::Instant asserted_at, codec::Instant now);

// Key ids (or hashes) in first-met order, each once.
template <class T>
struct FirstSeen {
  std::vector<T> items;
  std::set<T> seen;
  void add(const T& item) {
    if (seen.insert(item).second) items.push_back(item);
  }
};

// The compact JSON array of strings, "[]" when empty.
std::string json_string_array(const std::vector<std::string>& items);

// ---------------------------------------------------------------------------------------------
// Eviction

// One stored blob as the sweep sees it.
struct EvictionCandidate {
  Hash32 sha256{};
  std::uint64_t size_bytes = 0;
  std::uint64_t access_count = 0;
  codec::Instant last_accessed_at{};
  std::optional<std::string> media_type;
};

// The most candidates one pass reads.
inline constexpr std::int64_t SWEEP_CANDIDATE_LIMIT = 1000;

// budget × utilization, truncated, never above the budget.
std::uint64_t eviction_watermark(std::uint64_t budget, double utilization);
// (access_count + 1) × 2^(−age / half-life), the age in whole seconds up to `now`; a blob touched
// at or after `now` keeps its whole count.
double decayed_score(const EvictionCandidate& c, codec::Instant now, double half_life_days);
bool is_pinned(const EvictionCandidate& c, const std::set<std::string>& pinned);
// Unpinned before pinned, then lower score first; ties keep the query's order.
void sort_for_eviction(std::vector<EvictionCandidate>& candidates, const std::set<std::string>& pinned,
                       codec::Instant now, double half_life_days);

}  // namespace rodad::blobs
