/*
 * Answers questions about parsed claim envelopes and ranks stored blobs for eviction, keeping no
 * state and taking the current time as an argument. Malformed envelopes yield false or an empty
 * result, not an error, so a caller reading many claims can skip a bad one. For eviction, the sort
 * takes each candidate's pin state and decayed score once, then orders by those two.
 */
#include "federation/blobs/holders.h"

#include <algorithm>
#include <cmath>

#include "json/writer.h"

namespace rodad::blobs {

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A match at any position counts, and elements that are not strings are passed over. The
// comparison is exact, so uppercase hex does not match a lowercase address.
bool evidence_refs_hold(const json::Value& envelope, std::string_view address_hex) {
  const json::Value* refs = member(envelope, "evidence_refs");
  if (!refs || !refs->is_array()) return false;
  return std::ranges::any_of(refs->items(),
                             [&](const json::Value& v) { return v.is_string() && v.as_string() == address_hex; });
}

// Later elements are not tried when the first is unusable.
std::optional<Hash32> first_evidence_ref(const json::Value& envelope) {
  const json::Value* refs = member(envelope, "evidence_refs");
  if (!refs || !refs->is_array() || refs->items().empty()) return std::nullopt;
  const json::Value& first = refs->items().front();
  if (!first.is_string() || first.as_string().size() != 64) return std::nullopt;
  const std::string& text = first.as_string();
  Hash32 out{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool references_attestation(const json::Value& envelope, std::string_view attestation_id) {
  const json::Value* ref = member(envelope, "references_attestation_id");
  return ref && ref->is_string() && ref->as_string() == attestation_id;
}

// The bound is strict: a claim exactly 86400 seconds old is already out, while one dated after now
// is inside.
bool inside_holder_window(codec::Instant asserted_at, codec::Instant now) { return asserted_at > now - HOLDER_WINDOW; }

std::string json_string_array(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
  return w.take();
}

std::uint64_t eviction_watermark(std::uint64_t budget, double utilization) {
  const double scaled = static_cast<double>(budget) * utilization;
  // Written as a negation so that NaN also gives 0.
  if (!(scaled > 0)) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so this must come before
  // the cast.
  if (scaled >= 18446744073709551615.0) return budget;
  // A budget of 1001 at 0.5 gives 500.5, cut to 500.
  return std::min(budget, static_cast<std::uint64_t>(scaled));
}

double decayed_score(const EvictionCandidate& c, codec::Instant now, double half_life_days) {
  // Adding one lets blobs with no reads still rank by age instead of all scoring 0.
  const double count = static_cast<double>(c.access_count) + 1.0;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.last_accessed_at).count();
  if (age <= 0) return count;
  // Three reads, idle 14 days with a 7-day half-life: 4 × 2^-2 = 1.
  return count * std::exp2(-static_cast<double>(age) / (half_life_days * 86400.0));
}

bool is_pinned(const EvictionCandidate& c, const std::set<std::string>& pinned) {
  return c.media_type && pinned.contains(*c.media_type);
}

void sort_for_eviction(std::vector<EvictionCandidate>& candidates, const std::set<std::string>& pinned,
                       codec::Instant now, double half_life_days) {
  struct Keyed {
    bool pinned;
    double score;
    EvictionCandidate candidate;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (auto& c : candidates) {
    const bool p = is_pinned(c, pinned);
    // Both keys must be read before the move below empties the candidate.
    const double s = decayed_score(c, now, half_life_days);
    keyed.push_back({p, s, std::move(c)});
  }
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    if (a.pinned != b.pinned) return !a.pinned;
    return a.score < b.score;
  });
  candidates.clear();
  for (auto& k : keyed) candidates.push_back(std::move(k.candidate));
}

}  // namespace rodad::blobs
