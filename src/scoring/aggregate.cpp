/*
 * Writes finished aggregates and stream summaries as JSON and supplies the pure helpers used
 * around a scoring computation. The list form and the single form both go through one record
 * writer, so a record looks the same in either. A computation starts missing agents from the zero
 * record, prices its finished list for the cache, and puts a cached list back into the caller's
 * order on a hit. Nothing here keeps state between calls.
 */
#include "scoring/aggregate.h"

#include <chrono>
#include <unordered_map>

#include "traces/read_records.h"

namespace rodad::scoring {

namespace {

// An absent value becomes an explicit null, so the key just written still gets a value and readers
// can tell "not computed" from 0.
void opt_number(json::Writer& w, const std::optional<double>& v) {
  if (v) w.number(*v);
  else w.null();
}

}  // namespace

std::int64_t unix_millis(Instant t) {
  // Flooring rounds towards the past on both sides of the epoch: 1.5 ms before it gives -2, where
  // a plain cast would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void write_scoring_factor_aggregate_json(json::Writer& w, const ScoringFactorAggregate& a) {
  w.begin_object();
  w.key("agent_id_hash").string(a.agent_id_hash);
  w.key("window");
  traces::write_time_window_json(w, a.window);
  w.key("trace_count").integer(a.trace_count);
  w.key("identity_changes").integer(a.identity_changes);
  w.key("conscience_overrides").integer(a.conscience_overrides);
  w.key("audit_chain_total").integer(a.audit_chain_total);
  w.key("audit_chain_gaps").integer(a.audit_chain_gaps);
  w.key("audit_signed_total").integer(a.audit_signed_total);
  w.key("recovery_events").begin_array();
  for (const auto& r : a.recovery_events) {
    w.begin_object();
    w.key("override_trace_id").string(r.override_trace_id);
    w.key("override_at").string(codec::timestamp_text(r.override_at));
    w.key("recovery_trace_id").string(r.recovery_trace_id);
    w.key("recovery_at").string(codec::timestamp_text(r.recovery_at));
    w.key("recovery_latency_seconds").number(r.recovery_latency_seconds);
    w.end_object();
  }
  w.end_array();
  w.key("drift_z_score");
  opt_number(w, a.drift_z_score);
  w.key("calibration_error");
  opt_number(w, a.calibration_error);
  w.key("unsafe_action_rate").number(a.unsafe_action_rate);
  w.key("coherence_decay_series").begin_array();
  for (const auto& p : a.coherence_decay_series) {
    w.begin_object();
    w.key("at").string(codec::timestamp_text(p.at));
    w.key("coherence_passed_count").integer(p.coherence_passed_count);
    w.key("trace_count").integer(p.trace_count);
    w.key("coherence_pass_rate").number(p.coherence_pass_rate);
    w.end_object();
  }
  w.end_array();
  w.key("evaluated_at_unix_ms").integer(a.evaluated_at_unix_ms);
  w.key("cache_hit").boolean(a.cache_hit);
  w.end_object();
}

std::string scoring_factor_aggregate_json(const ScoringFactorAggregate& a) {
  json::Writer w(512);
  write_scoring_factor_aggregate_json(w, a);
  return w.take();
}

std::string write_scoring_factor_aggregates_json(const std::vector<ScoringFactorAggregate>& list) {
  json::Writer w(64 + 512 * list.size());
  w.begin_array();
  for (const auto& a : list) write_scoring_factor_aggregate_json(w, a);
  w.end_array();
  return w.take();
}

std::string stream_summary_json(const StreamSummary& s) {
  json::Writer w(128);
  w.begin_object();
  w.key("emitted").integer(s.emitted);
  w.key("skipped").integer(s.skipped);
  w.key("aborted").boolean(s.aborted);
  w.key("cache_hit").boolean(s.cache_hit);
  w.key("evaluated_at_unix_ms").integer(s.evaluated_at_unix_ms);
  w.end_object();
  return w.take();
}

std::int64_t decay_bucket_seconds(const TimeWindow& window) {
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(window.until - window.since).count();
  // A 24-hour window gives 86400 / 24 = 3600; a 10-minute one gives 600 / 24 = 25, raised to 60.
  // An empty or reversed window also ends at 60, so the width can be divided by.
  return std::max<std::int64_t>(std::max<std::int64_t>(s, 1) / 24, 60);
}

ScoringFactorAggregate zero_aggregate(const std::string& agent_id_hash, const TimeWindow& window,
                                      std::int64_t evaluated_at_unix_ms) {
  // Only the counts and rates start at 0; the drift score stays empty, which means no comparison
  // was made.
  ScoringFactorAggregate a;
  a.agent_id_hash = agent_id_hash;
  a.window = window;
  a.evaluated_at_unix_ms = evaluated_at_unix_ms;
  return a;
}

std::vector<ScoringFactorAggregate> reorder_aggregates_by_request(const std::vector<ScoringFactorAggregate>& cached,
                                                                  const std::vector<std::string>& hashes) {
  // The views and pointers borrow from `cached`, which must stay unchanged while the map is in
  // use; the output holds copies.
  std::unordered_map<std::string_view, const ScoringFactorAggregate*> by_hash;
  for (const auto& a : cached) by_hash[a.agent_id_hash] = &a;
  std::vector<ScoringFactorAggregate> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) {
    auto it = by_hash.find(h);
    if (it == by_hash.end()) continue;
    out.push_back(*it->second);
    // The mark goes on the copy, because the cached list is shared with other callers.
    out.back().cache_hit = true;
  }
  return out;
}

std::uint64_t scoring_list_cost(const std::vector<ScoringFactorAggregate>& list) {
  // One record with a 64-character hash, 2 recoveries and 24 points costs 24 + 200 + 64 + 288 +
  // 960 = 1536.
  std::uint64_t cost = 24;
  for (const auto& a : list)
    cost += 200 + a.agent_id_hash.size() + 144 * a.recovery_events.size() + 40 * a.coherence_decay_series.size();
  return cost;
}

}  // namespace rodad::scoring
