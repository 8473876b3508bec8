// The trace analytics: read-only statistics over the stored trace events and LLM calls, each
// narrowed to the rows the caller's read scope admits. The statements live in sqlite.cpp and
// postgres.cpp (one overload per back-end of each query); what does not depend on the dialect —
// the result records, the statistics the SQLite side computes in the engine, the JSON writers —
// is here and in analytics.cpp.
//
// Every query returns a ReadError of the back-end kind whose message names the failing step
// ("hash_chain_gaps prepare: ...", "temporal_drift query: ...", "pool: ..."), and never a part
// of its result.
//
// Thread-safety: pure functions and plain values; a query takes the SQLite connection's lock, or
// one pooled PostgreSQL client, for its statements only and gives it back before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/timestamp.h"
#include "errors/read_error.h"
#include "records/signature_json.h"
#include "scope/scope.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "traces/read_records.h"

namespace rodad::analytics {

using Instant = codec::Instant;
using records::TimeWindow;
using ReadResult = errors::ReadError;

// ---------------------------------------------------------------------------------------------
// Metrics of the reasoning traces

enum class DeviationMetric : std::uint8_t {
  csdma_plausibility,
  dsdma_domain_alignment,
  idma_k_eff,
  idma_correlation_risk,
  conscience_override_rate,
};
inline constexpr std::array<std::string_view, 5> DEVIATION_METRIC_NAMES = {
    "csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff", "idma_correlation_risk", "conscience_override_rate"};
std::string_view metric_name(DeviationMetric m);

// Where a score metric's value travels. The override metric reads a flag per trace instead.
struct MetricSource {
  DeviationMetric metric;
  std::string_view event_type;
  std::string_view payload_key;
  std::string_view sqlite_index;  // the partial covering index of the metric's values
};
inline constexpr std::array<MetricSource, 4> DRIFT_METRICS = {{
    {DeviationMetric::csdma_plausibility, "DMA_RESULTS", "csdma_plausibility_score", "trace_events_an_csdma"},
    {DeviationMetric::dsdma_domain_alignment, "DMA_RESULTS", "dsdma_domain_alignment", "trace_events_an_dsdma"},
    {DeviationMetric::idma_k_eff, "IDMA_RESULT", "idma_k_eff", "trace_events_an_idma_keff"},
    {DeviationMetric::idma_correlation_risk, "IDMA_RESULT", "idma_correlation_risk", "trace_events_an_idma_corr"},
}};
// The source of a score metric (not of the override metric).
const MetricSource& score_source(DeviationMetric m);

// The metric named by `text`, read as the content of a JSON string (escapes apply); the error is
// the reader's, "unknown variant `{}`, expected one of ... at line 1 column {}" for an unknown name.
std::expected<DeviationMetric, std::string> parse_deviation_metric(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Result records

struct OverrideRateRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
  double override_rate = 0;
  double domain_avg_rate = 0;
  double multiple_of_domain_avg = 0;
};

struct DivergenceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double z_score = 0;
  DeviationMetric deviation_metric = DeviationMetric::csdma_plausibility;
  std::int64_t sample_count = 0;
};

struct TemporalDriftRow {
  DeviationMetric deviation_metric = DeviationMetric::csdma_plausibility;
  TimeWindow baseline_window;
  TimeWindow comparison_window;
  double mean_shift = 0;
  double variance_ratio = 0;
  double significance = 0;
};

struct HashChainGap {
  std::int64_t gap_start_seq = 0;
  std::int64_t gap_end_seq = 0;
  Instant gap_start_ts{};
  Instant gap_end_ts{};
};

// Scrubbed traces of a window: all of them, and those of each of the three levels.
struct AuditChainAggregate {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  std::int64_t gap_count = 0;
};

struct ScrubCounts {
  std::int64_t total = 0;
  std::int64_t generic = 0;
  std::int64_t detailed = 0;
  std::int64_t full_traces = 0;
};

// ---------------------------------------------------------------------------------------------
// What the engine computes where SQLite returns one row per agent or per value

// One agent's mean (or override rate) and its sample count, as the per-agent statement gave them.
struct AgentMean {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double mean = 0;
  std::int64_t sample_count = 0;
};
// z-scores against the plain mean and sample deviation of the means, most divergent first, ties
// in byte order of the agent hash.
std::vector<DivergenceRow> divergence_rows(std::vector<AgentMean> agents, DeviationMetric metric);

// Rates from per-agent counts (override_count, trace_count filled in), highest rate first.
void finish_override_rates(std::vector<OverrideRateRow>& rows);

// Count, mean and sample variance of one window's values.
struct WindowStats {
  std::int64_t n = 0;
  double mean = 0;
  double variance = 0;
};
WindowStats window_stats(const std::vector<double>& values);
TemporalDriftRow drift_row(DeviationMetric metric, const TimeWindow& baseline, const TimeWindow& comparison,
                           const WindowStats& base, const WindowStats& comp);

// ---------------------------------------------------------------------------------------------
// Time texts

// "2025-01-02 00:00:00 UTC", the form the refusal of a reversed window quotes.
std::string display_utc(Instant t);

// ---------------------------------------------------------------------------------------------
// JSON results (compact, keys in record order, doubles in the writer's shortest form)

std::string override_rates_json(const std::vector<OverrideRateRow>& rows);
std::string divergence_json(const std::vector<DivergenceRow>& rows);
std::string drift_json(const std::vector<TemporalDriftRow>& rows);
std::string hash_chain_gaps_json(std::string_view agent_id_hash, const std::vector<HashChainGap>& gaps);
std::string scrub_aggregate_json(const TimeWindow& window, const ScrubCounts& counts);
std::string audit_chain_aggregate_json(const AuditChainAggregate& a);

// ---------------------------------------------------------------------------------------------
// Queries, one overload per back-end

using scope::CallerScope;

std::expected<std::vector<OverrideRateRow>, errors::ReadError> conscience_override_rates(
    store::SqliteBackend& db, const std::string& domain, const TimeWindow& window, const CallerScope& scope);
std::expected<std::vector<OverrideRateRow>, errors::ReadError> conscience_override_rates(
    store::PostgresBackend& db, const std::string& domain, const TimeWindow& window, const CallerScope& scope);

std::expected<std::vector<DivergenceRow>, errors::ReadError> cross_agent_divergence(
    store::SqliteBackend& db, const std::string& domain, const TimeWindow& window, DeviationMetric metric,
    const CallerScope& scope);
std::expected<std::vector<DivergenceRow>, errors::ReadError> cross_agent_divergence(
    store::PostgresBackend& db, const std::string& domain, const TimeWindow& window, DeviationMetric metric,
    const CallerScope& scope);

// The SQLite statement of one metric, with the scope predicate in its place; exposed so that a
// test can ask SQLite for its plan.
std::string sqlite_divergence_sql(DeviationMetric metric, std::string_view scope_predicate);

std::expected<std::vector<TemporalDriftRow>, errors::ReadError> temporal_drift(
    store::SqliteBackend& db, const std::string& agent_id_hash, const TimeWindow& baseline,
    const TimeWindow& comparison, const CallerScope& scope);
std::expected<std::vector<TemporalDriftRow>, errors::ReadError> temporal_drift(
    store::PostgresBackend& db, const std::string& agent_id_hash, const TimeWindow& baseline,
    const TimeWindow& comparison, const CallerScope& scope);

std::expected<std::vector<HashChainGap>, errors::ReadError> hash_chain_gaps(store::SqliteBackend& db,
                                                                           const std::string& agent_id_hash,
                                                                           const TimeWindow& window,
                                                                           const CallerScope& scope);
std::expected<std::vector<HashChainGap>, errors::ReadError> hash_chain_gaps(store::PostgresBackend& db,
                                                                           const std::string& agent_id_hash,
                                                                           const TimeWindow& window,
                                                                           const CallerScope& scope);

std::expected<ScrubCounts, errors::ReadError> scrub_counts(store::SqliteBackend& db, const TimeWindow& window,
                                                          const CallerScope& scope);
std::expected<ScrubCounts, errors::ReadError> scrub_counts(store::PostgresBackend& db, const TimeWindow& window,
                                                          const CallerScope& scope);

// Counts over the rows a TraceFilter and the scope select.
std::expected<std::int64_t, errors::ReadError> count_overrides(store::SqliteBackend& db,
                                                               const traces::TraceFilter& filter,
                                                               const CallerScope& scope);
std::expected<std::int64_t, errors::ReadError> count_overrides(store::PostgresBackend& db,
                                                               const traces::TraceFilter& filter,
                                                               const CallerScope& scope);
std::expected<std::int64_t, errors::ReadError> count_identity_changes(store::SqliteBackend& db,
                                                                      const traces::TraceFilter& filter,
                                                                      const CallerScope& scope);
std::expected<std::int64_t, errors::ReadError> count_identity_changes(store::PostgresBackend& db,
                                                                      const traces::TraceFilter& filter,
                                                                      const CallerScope& scope);
// gap_count only when the filter names an agent, 0 otherwise.
std::expected<AuditChainAggregate, errors::ReadError> aggregate_audit_chain(store::SqliteBackend& db,
                                                                           const traces::TraceFilter& filter,
                                                                           const CallerScope& scope);
std::expected<AuditChainAggregate, errors::ReadError> aggregate_audit_chain(store::PostgresBackend& db,
                                                                           const traces::TraceFilter& filter,
                                                                           const CallerScope& scope);

}  // namespace rodad::analytics
