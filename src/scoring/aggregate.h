// The scoring-factor aggregate: one agent's behaviour over a time window (trace, override, audit
// and unsafe-action counts, recoveries after overrides, coherence per time bucket, drift against
// a baseline), its JSON form, the summary of a streamed run, and the dialect-free helpers of the
// computation (bucket width, zero records, the order of a cached answer, the cache cost).
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/timestamp.h"
#include "json/writer.h"
#include "records/signature_json.h"

namespace rodad::scoring {

using codec::Instant;
using records::TimeWindow;

struct RecoveryEvent {
  std::string override_trace_id;
  Instant override_at{};
  std::string recovery_trace_id;
  Instant recovery_at{};
  double recovery_latency_seconds = 0;
};

struct CoherenceDecayPoint {
  Instant at{};
  std::int64_t coherence_passed_count = 0;
  std::int64_t trace_count = 0;
  double coherence_pass_rate = 0;
};

struct ScoringFactorAggregate {
  std::optional<double> drift_z_score;
  std::optional<double> calibration_error;  // never computed; kept in the form
  std::string agent_id_hash;
  std::vector<RecoveryEvent> recovery_events;
  std::vector<CoherenceDecayPoint> coherence_decay_series;
  TimeWindow window;
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_chain_gaps = 0;
  std::int64_t audit_signed_total = 0;
  double unsafe_action_rate = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

struct StreamSummary {
  std::int64_t emitted = 0;
  std::int64_t skipped = 0;
  bool aborted = false;
  bool cache_hit = false;
  std::int64_t evaluated_at_unix_ms = 0;
};

// At most this many recoveries are listed per agent, latest override first.
inline constexpr std::int64_t MAX_RECOVERY_EVENTS = 50;

void write_scoring_factor_aggregate_json(json::Writer& w, const ScoringFactorAggregate& a);
std::string scoring_factor_aggregate_json(const ScoringFactorAggregate& a);
// "[a,b,...]" in list order; "[]" for none.
std::string write_scoring_factor_aggregates_json(const std::vector<ScoringFactorAggregate>& list);
std::string stream_summary_json(const StreamSummary& s);

// The coherence bucket width in seconds: about 24 buckets over the window, none under a minute.
std::int64_t decay_bucket_seconds(const TimeWindow& window);

// An agent's record with every count 0 and both lists empty.
ScoringFactorAggregate zero_aggregate(const std::string& agent_id_hash, const TimeWindow& window,
                                      std::int64_t evaluated_at_unix_ms);

// A cached answer for the current request: each position takes its hash's record, marked as a
// cache hit, repeats included; a hash without a record adds nothing.
std::vector<ScoringFactorAggregate> reorder_aggregates_by_request(const std::vector<ScoringFactorAggregate>& cached,
                                                                  const std::vector<std::string>& hashes);

// The walk of a stream: agents without traces are counted and left out, the others handed on in
// order; `cache_hit` and the evaluation time come from the first record, skipped or not.
template <class Push>
StreamSummary walk_stream(const std::vector<ScoringFactorAggregate>& list, Push&& push) {
  StreamSummary s;
  if (!list.empty()) {
    s.cache_hit = list.front().cache_hit;
    s.evaluated_at_unix_ms = list.front().evaluated_at_unix_ms;
  }
  for (const auto& a : list) {
    if (a.trace_count == 0) {
      ++s.skipped;
      continue;
    }
    ++s.emitted;
    push(a);
  }
  return s;
}

// The estimated bytes a cached list holds.
std::uint64_t scoring_list_cost(const std::vector<ScoringFactorAggregate>& list);

std::int64_t unix_millis(Instant t);

}  // namespace rodad::scoring
