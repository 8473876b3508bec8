/*
 * Turns per-agent counts, per-agent means and lists of values into rates, z-scores and window
 * comparisons, and writes the result records as JSON. Divergence and override rows need a first
 * pass over the whole set for its average, a second to fill each row, and a sort at the end. Drift
 * is computed in two steps: window_stats on each window, then drift_row on the two results. A
 * ratio stored in a row is 0 when its denominator is not above zero.
 */
#include "analytics/analytics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "traces/read_records.h"
#include "traces/result_forms.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::analytics {

// The enum value is the index, so DEVIATION_METRIC_NAMES must keep the order of the enumerators;
// parse_deviation_metric relies on the same order in the other direction.
std::string_view metric_name(DeviationMetric m) { return DEVIATION_METRIC_NAMES[static_cast<size_t>(m)]; }

// The table has entries for the enum values 0 to 3 only and the access is unchecked, so
// conscience_override_rate, value 4, must not be passed.
const MetricSource& score_source(DeviationMetric m) { return DRIFT_METRICS[static_cast<size_t>(m)]; }

std::expected<DeviationMetric, std::string> parse_deviation_metric(std::string_view text) {
  // The name is read as the content of a JSON string, so escapes are honoured and a quote or a
  // trailing backslash fails as the reader says.
  const std::string quoted = fmt::format("\"{}\"", text);
  // Two kinds of failure leave this function as text: one from parsing the quoted string, one from
  // matching the parsed value against the known names.
  auto value = json::parse(quoted);
  if (!value) return std::unexpected(value.error().to_string());
  auto index = json::read_unit_variant(*value, DEVIATION_METRIC_NAMES, json::Origin::text);
  if (!index) return std::unexpected(index.error().to_string());
  return static_cast<DeviationMetric>(*index);
}

namespace {

// Byte order, a shorter text first on a common prefix.
bool bytes_less(const std::string& a, const std::string& b) {
  // Compares as unsigned because plain char may be signed; the byte 0xC3 would then be negative
  // and sort before 'a'.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

}  // namespace

// Takes the agents by value so that their strings can be moved into the rows. Means of 1, 2 and 3
// give m = 2 and s = 1, hence z-scores of -1, 0 and 1; the sort goes by absolute value, so the
// agent at 0 comes last.
std::vector<DivergenceRow> divergence_rows(std::vector<AgentMean> agents, DeviationMetric metric) {
  std::vector<DivergenceRow> out;
  const size_t n = agents.size();
  if (n == 0) return out;
  double m = 0;
  double s = 0;
  // A single agent has no sample deviation, as n - 1 would be zero; s stays 0 and its z-score is
  // 0.
  if (n == 1) {
    m = agents[0].mean;
  } else {
    double sum = 0;
    for (const auto& a : agents) sum += a.mean;
    m = sum / static_cast<double>(n);
    double squares = 0;
    for (const auto& a : agents) squares += (a.mean - m) * (a.mean - m);
    s = std::sqrt(squares / static_cast<double>(n - 1));
  }
  out.reserve(n);
  for (auto& a : agents) {
    // When all means are equal s is 0, and the agents get 0 rather than a division by zero.
    const double z = s > 0 ? (a.mean - m) / s : 0.0;
    out.push_back({std::move(a.agent_id_hash), std::move(a.agent_name), z, metric, a.sample_count});
  }
  std::stable_sort(out.begin(), out.end(), [](const DivergenceRow& a, const DivergenceRow& b) {
    const double x = std::fabs(a.z_score);
    const double y = std::fabs(b.z_score);
    if (x > y) return true;
    if (x < y) return false;
    return bytes_less(a.agent_id_hash, b.agent_id_hash);  // equal, or one of them NaN
  });
  return out;
}

// Expects both counts of each row to be set and overwrites the three rate fields, then reorders
// the rows in place.
void finish_override_rates(std::vector<OverrideRateRow>& rows) {
  if (rows.empty()) return;
  std::int64_t overrides = 0;
  std::int64_t traces = 0;
  for (const auto& r : rows) {
    overrides += r.override_count;
    traces += r.trace_count;
  }
  // The average is pooled over traces, not taken over the agents' rates: 5 of 10 and 5 of 90 give
  // 10 / 100 = 0.1. The first agent's rate of 0.5 is then a multiple of 5.
  const double avg = traces >= 1 ? static_cast<double>(overrides) / static_cast<double>(traces) : 0.0;
  for (auto& r : rows) {
    r.override_rate =
        r.trace_count >= 1 ? static_cast<double>(r.override_count) / static_cast<double>(r.trace_count) : 0.0;
    r.domain_avg_rate = avg;
    r.multiple_of_domain_avg = avg > 0.0 ? r.override_rate / avg : 0.0;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const OverrideRateRow& a, const OverrideRateRow& b) {
    if (a.override_rate > b.override_rate) return true;
    if (a.override_rate < b.override_rate) return false;
    // Equal rates fall back to the hash, so the order does not depend on how the rows arrived.
    return bytes_less(a.agent_id_hash, b.agent_id_hash);
  });
}

WindowStats window_stats(const std::vector<double>& values) {
  WindowStats out;
  out.n = static_cast<std::int64_t>(values.size());
  // An empty window keeps n, mean and variance at 0.
  if (values.empty()) return out;
  double sum = 0;
  for (double v : values) sum += v;
  out.mean = sum / static_cast<double>(values.size());
  // One value leaves the variance at 0, since the divisor is n - 1. For 2, 4 and 6 the mean is 4
  // and the variance 8 / 2 = 4.
  if (values.size() >= 2) {
    double squares = 0;
    for (double v : values) squares += (v - out.mean) * (v - out.mean);
    out.variance = squares / static_cast<double>(values.size() - 1);
  }
  return out;
}

// A positive shift means that the comparison window has the higher mean. The significance is that
// shift in standard errors, with each window's own variance: variances of 4 over 8 values each
// give se2 = 0.5 + 0.5 = 1, so a shift of 2 has significance 2.
TemporalDriftRow drift_row(DeviationMetric metric, const TimeWindow& baseline, const TimeWindow& comparison,
                           const WindowStats& base, const WindowStats& comp) {
  TemporalDriftRow row{metric, baseline, comparison, 0, 0, 0};
  row.mean_shift = comp.mean - base.mean;
  const double se2 = base.variance / static_cast<double>(base.n) + comp.variance / static_cast<double>(comp.n);
  row.variance_ratio = base.variance > 0 ? comp.variance / base.variance : 0.0;
  // With an empty window se2 is 0.0 / 0.0, a NaN, which fails this test and leaves the
  // significance at 0.
  row.significance = se2 > 0 ? row.mean_shift / std::sqrt(se2) : 0.0;
  return row;
}

std::string display_utc(Instant t) { return time::format_utc_display(t); }

namespace {

// Writes null for an absent value, so the key before it always has a value and the member stays in
// the object.
void opt_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

void time_window(json::Writer& w, const TimeWindow& t) { traces::write_time_window_json(w, t); }

}  // namespace

std::string override_rates_json(const std::vector<OverrideRateRow>& rows) {
  json::Writer w(64 + rows.size() * 192);
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object().key("agent_id_hash").string(r.agent_id_hash).key("agent_name");
    opt_string(w, r.agent_name);
    w.key("deployment_domain");
    opt_string(w, r.deployment_domain);
    w.key("override_count").integer(r.override_count).key("trace_count").integer(r.trace_count);
    w.key("override_rate").number(r.override_rate).key("domain_avg_rate").number(r.domain_avg_rate);
    w.key("multiple_of_domain_avg").number(r.multiple_of_domain_avg).end_object();
  }
  w.end_array();
  return w.take();
}

std::string divergence_json(const std::vector<DivergenceRow>& rows) {
  json::Writer w(64 + rows.size() * 128);
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object().key("agent_id_hash").string(r.agent_id_hash).key("agent_name");
    opt_string(w, r.agent_name);
    w.key("z_score").number(r.z_score).key("deviation_metric").string(metric_name(r.deviation_metric));
    w.key("sample_count").integer(r.sample_count).end_object();
  }
  w.end_array();
  return w.take();
}

std::string drift_json(const std::vector<TemporalDriftRow>& rows) {
  json::Writer w(64 + rows.size() * 256);
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object().key("deviation_metric").string(metric_name(r.deviation_metric));
    w.key("baseline_window");
    time_window(w, r.baseline_window);
    w.key("comparison_window");
    time_window(w, r.comparison_window);
    w.key("mean_shift").number(r.mean_shift).key("variance_ratio").number(r.variance_ratio);
    w.key("significance").number(r.significance).end_object();
  }
  w.end_array();
  return w.take();
}

// The gap records do not carry the agent, so the one hash passed in is repeated in every object.
std::string hash_chain_gaps_json(std::string_view agent_id_hash, const std::vector<HashChainGap>& gaps) {
  json::Writer w(64 + gaps.size() * 160);
  w.begin_array();
  for (const auto& g : gaps) {
    w.begin_object().key("agent_id_hash").string(agent_id_hash);
    w.key("gap_start_seq").integer(g.gap_start_seq).key("gap_end_seq").integer(g.gap_end_seq);
    w.key("gap_start_ts").string(codec::timestamp_text(g.gap_start_ts));
    w.key("gap_end_ts").string(codec::timestamp_text(g.gap_end_ts)).end_object();
  }
  w.end_array();
  return w.take();
}

std::string scrub_aggregate_json(const TimeWindow& window, const ScrubCounts& counts) {
  json::Writer w(256);
  w.begin_object().key("window");
  time_window(w, window);
  w.key("envelopes_scrubbed").integer(counts.total).key("fields_scrubbed_total").integer(0);
  w.key("by_entity_type").begin_object().end_object();
  // A level with a count of 0 is left out of the map, so no entry for it is handed to the writer.
  std::unordered_map<codec::TraceLevel, std::int64_t> by_level;
  if (counts.generic > 0) by_level.emplace(codec::TraceLevel::generic, counts.generic);
  if (counts.detailed > 0) by_level.emplace(codec::TraceLevel::detailed, counts.detailed);
  if (counts.full_traces > 0) by_level.emplace(codec::TraceLevel::full_traces, counts.full_traces);
  traces::write_by_trace_level_member(w, by_level);
  w.end_object();
  return w.take();
}

std::string audit_chain_aggregate_json(const AuditChainAggregate& a) {
  json::Writer w(128);
  w.begin_object().key("audit_total").integer(a.audit_total).key("audit_signed").integer(a.audit_signed);
  w.key("audit_hashed").integer(a.audit_hashed).key("gap_count").integer(a.gap_count).end_object();
  return w.take();
}

}  // namespace rodad::analytics
