// The analytics statements on PostgreSQL. The aggregation, and where the statement can do it the
// statistics and the order, run in the server; each query takes one pooled client with a single
// checkout and gives it back when it returns.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analytics/analytics.h"
#include "analytics/corpus_shape.h"
#include "analytics/llm_calls.h"
#include "analytics/statement_steps.h"
#include "codec/pg_column.h"
#include "store/keyset.h"
#include "store/pg_float_sum.h"
#include "store/pg_statement.h"
#include "traces/factor_rollup.h"

namespace rodad::analytics {

namespace rd = errors::read;
using errors::ReadError;
using codec::pg_column_vidi;
using codec::PgRow;

namespace {

// The values every scoped statement of these queries starts with: an optional leading text (the
// domain or the agent), the window bounds, then the scope's values; and the scope predicate,
// numbered after them.
struct ScopedParams {
  // The values in placeholder order: the first one added is $1.
  store::PgParams params;
  // Its placeholder numbers hold only together with `params`, so the two must be used in the same
  // statement.
  std::string predicate;
};
// The statements write their leading numbers by hand and rely on this order. With a domain and one
// window, $1 is the domain, $2 and $3 are the bounds and the scope starts at $4; with no leading
// text the bounds are $1 and $2 and the scope starts at $3.
ScopedParams scoped_params(const std::string* leading, std::initializer_list<Instant> bounds,
                           const CallerScope& scope) {
  ScopedParams out;
  if (leading) out.params.text(*leading, store::pg_type::text);
  for (Instant t : bounds) timestamp(out.params, t);
  // The last argument is the count of placeholders already taken, so the scope must be bound after
  // the leading text and the bounds are in; earlier, its numbers would collide with theirs.
  auto scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", static_cast<int>(out.params.size()));
  append_scope(out.params, scoped);
  // Moved out last, because append_scope still reads `scoped`.
  out.predicate = std::move(scoped.fragment);
  return out;
}

// For aggregates without GROUP BY, which return exactly one row even over an empty table; another
// row count is reported as a backend error under the query's label. The returned row points into
// `result`, which must outlive it.
std::expected<PgRow, ReadError> single_row(const store::PgResult& result, std::string_view label) {
  if (PQntuples(result.get()) != 1)
    return std::unexpected(rd::backend_at(label, fmt::format("query returned {} rows, expected one",
                                                             PQntuples(result.get()))));
  return PgRow{result.get(), 0};
}

// Declares `var` as the expected itself, not its value, so a use reads `*var`, and a nullable
// column `**var` after a check. On error it returns from the enclosing function, which must itself
// return an expected with a ReadError. It expands to two statements and so cannot be the unbraced
// body of an if or a loop.
#define TRY_COLUMN(var, expr)                                   \
  auto var = (expr);                                            \
  if (!var) return std::unexpected(std::move(var.error()))

}  // namespace

// Folds events into traces, traces into agents and agents into one domain rate. A trace counts as
// overridden once, however many of its events were. The domain rate is total overrides over total
// traces, not the mean of the agents' rates: with 3 of 10 for one agent and 1 of 2 for another it
// is 4/12, about 0.33, where the mean of 0.3 and 0.5 would be 0.4.
std::expected<std::vector<OverrideRateRow>, ReadError> conscience_override_rates(store::PostgresBackend& db,
                                                                                const std::string& domain,
                                                                                const TimeWindow& window,
                                                                                const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto [params, predicate] = scoped_params(&domain, {window.since, window.until}, scope);
  // The scope predicate sits in the innermost read, so the domain average too is built from rows
  // the caller may read. A CONSCIENCE_RESULT without the overridden member gives NULL, which
  // BOOL_OR skips; a trace with nothing else to go on falls to the ELSE 0 branch and still counts
  // as a trace. NULLIF and COALESCE keep a zero divisor from raising an error.
  const std::string sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, trace_id, BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND "
      "(payload->>'action_was_overridden')::bool) ) AS was_overridden "
      "FROM reruzuver.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {} "
      "GROUP BY agent_id_hash, trace_id ), "
      "per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, "
      "SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END)::bigint AS override_count, COUNT(*)::bigint AS trace_count FROM "
      "per_trace GROUP BY agent_id_hash ), "
      "dom AS ( SELECT SUM(override_count)::float8 / NULLIF(SUM(trace_count), 0)::float8 AS domain_avg_rate FROM "
      "per_agent ) "
      "SELECT pa.agent_id_hash, pa.agent_name, pa.deployment_domain, pa.override_count, pa.trace_count, CASE WHEN "
      "pa.trace_count = 0 THEN 0.0::float8 ELSE pa.override_count::float8 / pa.trace_count::float8 END AS "
      "override_rate, COALESCE(d.domain_avg_rate, 0.0::float8) AS domain_avg_rate "
      "FROM per_agent pa CROSS JOIN dom d ORDER BY override_rate DESC, pa.agent_id_hash ASC",
      predicate);
  auto result = query(*client, sql, params, "conscience_override_rates");
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<OverrideRateRow> rows;
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    const PgRow row{result->get(), i};
    TRY_COLUMN(rate, pg_column_vidi<double>(row, "override_rate"));
    TRY_COLUMN(avg, pg_column_vidi<double>(row, "domain_avg_rate"));
    TRY_COLUMN(hash, pg_column_vidi<std::string>(row, "agent_id_hash"));
    // The name is nullable: MIN over a group without a name gives NULL, and reading that as a
    // plain string would not fit.
    TRY_COLUMN(name, pg_column_vidi<std::optional<std::string>>(row, "agent_name"));
    TRY_COLUMN(dom, pg_column_vidi<std::optional<std::string>>(row, "deployment_domain"));
    TRY_COLUMN(overrides, pg_column_vidi<std::int64_t>(row, "override_count"));
    TRY_COLUMN(traces, pg_column_vidi<std::int64_t>(row, "trace_count"));
    // The last value is the agent's rate relative to the domain's: 0.5 against 0.25 gives 2.0. A
    // domain average of 0 means no trace was overridden, so the ratio is set to 0.0 instead of
    // dividing by zero.
    rows.push_back({std::move(*hash), std::move(*name), std::move(*dom), *overrides, *traces, *rate, *avg,
                    *avg > 0.0 ? *rate / *avg : 0.0});
  }
  return rows;
}

// Picks one of two statements that return the same four columns, so the reading loop below serves
// both. What counts as a sample differs: for the override rate it is a trace, for a score it is an
// event whose payload holds a readable number.
std::expected<std::vector<DivergenceRow>, ReadError> cross_agent_divergence(store::PostgresBackend& db,
                                                                           const std::string& domain,
                                                                           const TimeWindow& window,
                                                                           DeviationMetric metric,
                                                                           const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto [params, predicate] = scoped_params(&domain, {window.since, window.until}, scope);
  const bool overrides = metric == DeviationMetric::conscience_override_rate;
  std::string sql;
  // The statement gives each agent's mean (its sum over its count) and the engine the statistics
  // across agents, as on SQLite: PostgreSQL's float8 AVG and STDDEV_SAMP sum squares, which
  // overflow past about 1e154 although the means are finite, failing the read for every agent.
  if (overrides) {
    // The mean of an agent is the share of its traces with an override: 1 overridden trace of 4
    // gives mean 0.25 with sample_count 4. Grouping by trace first keeps a trace with many
    // overridden events from weighing more than one with a single such event.
    sql = fmt::format(
        "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, BOOL_OR( (event_type = "
        "'CONSCIENCE_RESULT' AND (payload->>'action_was_overridden')::bool) ) AS was_overridden FROM "
        "reruzuver.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {} GROUP BY agent_id_hash, "
        "trace_id ) "
        "SELECT agent_id_hash, MIN(agent_name) AS agent_name, COUNT(*) AS sample_count, (SUM(CASE WHEN "
        "was_overridden THEN 1 ELSE 0 END)::float8) / NULLIF(COUNT(*), 0)::float8 AS mean FROM per_trace GROUP BY "
        "agent_id_hash HAVING COUNT(*) > 0",
        predicate);
  } else {
    // The payload key and event type are spliced into the SQL text and come from the metric's own
    // table entry, while the domain, bounds and scope values travel as parameters. A key added to
    // that table must therefore be fit to stand inside a quoted SQL literal.
    const MetricSource& src = score_source(metric);
    // The score is read through the expression the per-metric indexes hold, so they serve it; it
    // is also what keeps a score that is no number from failing the read (it counts as no value).
    sql = fmt::format(
        "SELECT agent_id_hash, MIN(agent_name) AS agent_name, {3} AS mean, COUNT(*) FILTER (WHERE (payload -> '{0}') "
        "IS NOT NULL) AS sample_count FROM reruzuver.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 "
        "AND {1} AND event_type = '{2}' AND (payload -> '{0}') IS NOT NULL AND reruzuver.payload_float8(payload, '{0}') "
        "IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0",
        src.payload_key, predicate, src.event_type,
        store::pg_float8_mean(fmt::format("reruzuver.payload_float8(payload, '{}')", src.payload_key)));
  }
  // The label tells the two statements apart in an error.
  auto result = query(*client, sql, params, overrides ? "cross_agent_divergence override" : "cross_agent_divergence");
  if (!result) return std::unexpected(std::move(result.error()));
  // Neither statement has an ORDER BY, so nothing may rely on the order in which the agents arrive
  // here.
  std::vector<AgentMean> agents;
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    const PgRow row{result->get(), i};
    TRY_COLUMN(hash, pg_column_vidi<std::string>(row, "agent_id_hash"));
    TRY_COLUMN(name, pg_column_vidi<std::optional<std::string>>(row, "agent_name"));
    TRY_COLUMN(mean, pg_column_vidi<double>(row, "mean"));
    TRY_COLUMN(count, pg_column_vidi<std::int64_t>(row, "sample_count"));
    agents.push_back({std::move(*hash), std::move(*name), *mean, *count});
  }
  // The statistics need the whole set of agents at once, so the rows are collected first and
  // handed over together.
  return divergence_rows(std::move(agents), metric);
}

// Runs one statement for each metric of DRIFT_METRICS on the same client with the same parameters.
// An error in one of them ends the call and drops the rows already built, so a returned list never
// hides a failed metric.
std::expected<std::vector<TemporalDriftRow>, ReadError> temporal_drift(store::PostgresBackend& db,
                                                                      const std::string& agent_id_hash,
                                                                      const TimeWindow& baseline,
                                                                      const TimeWindow& comparison,
                                                                      const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  // The agent is $1, the baseline window $2 and $3, the comparison window $4 and $5, and the scope
  // starts at $6. The statement below names these numbers twice, in the two flags and in the
  // WHERE, so the order of this list must not change alone.
  auto [params, predicate] =
      scoped_params(&agent_id_hash, {baseline.since, baseline.until, comparison.since, comparison.until}, scope);
  std::vector<TemporalDriftRow> rows;
  // Both windows are half-open. If the baseline ends at the instant the comparison begins, an
  // event at exactly that instant is in the comparison only and is not counted twice.
  for (const MetricSource& src : DRIFT_METRICS) {
    // The values themselves, each window's mean and variance computed by the engine as on SQLite
    // (PostgreSQL's float8 VAR_SAMP overflows past about 1e154); a member holding JSON null is
    // no sample.
    const std::string sql = fmt::format(
        "SELECT (ts >= $2 AND ts < $3) AS in_base, (ts >= $4 AND ts < $5) AS in_comp, {3} AS v FROM "
        "reruzuver.trace_events WHERE agent_id_hash = $1 AND event_type = '{1}' AND payload->>'{0}' IS NOT NULL AND "
        "{2} AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5))",
        src.payload_key, src.event_type, predicate, traces::pg_payload_real(src.payload_key, ""));
    auto result = query(*client, sql, params, "temporal_drift query");
    if (!result) return std::unexpected(std::move(result.error()));
    std::vector<double> base, comp;
    for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
      const PgRow row{result->get(), i};
      TRY_COLUMN(in_base, pg_column_vidi<bool>(row, "in_base"));
      TRY_COLUMN(in_comp, pg_column_vidi<bool>(row, "in_comp"));
      // Read as nullable because a member can be present in the payload and still not convert to a
      // number.
      TRY_COLUMN(v, pg_column_vidi<std::optional<double>>(row, "v"));
      if (!*v) continue;  // a value that reads as no number is no sample
      // Windows that overlap take an event into each of them.
      if (*in_base) base.push_back(**v);
      if (*in_comp) comp.push_back(**v);
    }
    // A metric with no sample in one of the windows gets no row at all, as there is nothing to
    // compare; the result can therefore be shorter than the list of metrics, or empty.
    if (base.empty() || comp.empty()) continue;
    rows.push_back(drift_row(src.metric, baseline, comparison, window_stats(base), window_stats(comp)));
  }
  return rows;
}

// LAG pairs each sequence number with the one before it, and a step larger than one is a gap.
// Numbers 4, 5 and 9 give one gap with prev_seq 5 and seq 9, standing for the missing 6 to 8. A
// repeated number is no gap, since 5 is not greater than 5 + 1. The first row has no predecessor
// and is left out, so nothing is said about numbers before it.
std::expected<std::vector<HashChainGap>, ReadError> hash_chain_gaps(store::PostgresBackend& db,
                                                                   const std::string& agent_id_hash,
                                                                   const TimeWindow& window,
                                                                   const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto [params, predicate] = scoped_params(&agent_id_hash, {window.since, window.until}, scope);
  // The window and scope conditions apply before LAG runs, so a number held by a row outside them
  // looks missing to its neighbours. Rows are ordered by sequence number and not by time, so
  // prev_ts is not bound to be earlier than ts.
  const std::string sql = fmt::format(
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM reruzuver.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND {} "
      "AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, "
      "prev_ts, ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq",
      predicate);
  auto result = query(*client, sql, params, "hash_chain_gaps");
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<HashChainGap> gaps;
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    const PgRow row{result->get(), i};
    TRY_COLUMN(prev_seq, pg_column_vidi<std::int64_t>(row, "prev_seq"));
    TRY_COLUMN(seq, pg_column_vidi<std::int64_t>(row, "seq"));
    TRY_COLUMN(prev_ts, pg_column_vidi<Instant>(row, "prev_ts"));
    TRY_COLUMN(ts, pg_column_vidi<Instant>(row, "ts"));
    gaps.push_back({*prev_seq, *seq, *prev_ts, *ts});
  }
  return gaps;
}

// Counts traces, not events: one scrubbed event marks its whole trace, and MAX gives each trace a
// single level so that it lands in at most one of the level counts. A scrubbed trace whose level
// is NULL or none of the three named is in the total alone, so the three counts can add up to less
// than total_scrubbed.
std::expected<ScrubCounts, ReadError> scrub_counts(store::PostgresBackend& db, const TimeWindow& window,
                                                  const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  // There is no leading text, so the bounds are $1 and $2 here and not $2 and $3 as in the queries
  // for an agent or a domain.
  auto [params, predicate] = scoped_params(nullptr, {window.since, window.until}, scope);
  const std::string sql = fmt::format(
      "WITH traces AS ( SELECT trace_id, BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level FROM "
      "reruzuver.trace_events WHERE ts >= $1 AND ts < $2 AND {} GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE "
      "scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'generic')::bigint AS "
      "c_generic, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'detailed')::bigint AS c_detailed, COUNT(*) FILTER "
      "(WHERE scrubbed AND trace_level = 'full_traces')::bigint AS c_full FROM traces",
      predicate);
  auto result = query(*client, sql, params, "aggregate_scrub_stats");
  if (!result) return std::unexpected(std::move(result.error()));
  auto row = single_row(*result, "aggregate_scrub_stats");
  if (!row) return std::unexpected(std::move(row.error()));
  TRY_COLUMN(total, pg_column_vidi<std::int64_t>(*row, "total_scrubbed"));
  TRY_COLUMN(generic, pg_column_vidi<std::int64_t>(*row, "c_generic"));
  TRY_COLUMN(detailed, pg_column_vidi<std::int64_t>(*row, "c_detailed"));
  TRY_COLUMN(full, pg_column_vidi<std::int64_t>(*row, "c_full"));
  return ScrubCounts{*total, *generic, *detailed, *full};
}


// ---------------------------------------------------------------------------------------------
// Trace filter counts

namespace {

// Shared body of the single-number counts. `statement` must hold exactly one {} where the WHERE
// text goes, no other braces, and must return one row with a bigint column named n. `name` labels
// the errors.
std::expected<std::int64_t, ReadError> filtered_count(store::PostgresBackend& db, std::string_view statement,
                                                     const traces::TraceFilter& filter, const CallerScope& scope,
                                                     std::string_view name) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto where = traces::trace_filter_where_pg(filter, scope);
  store::PgParams params;
  // The filter's values are the statement's sole parameters, so its placeholders, which start at
  // 1, match without an offset. A statement passed in here cannot bring placeholders of its own.
  traces::append_pg_values(params, where.values);
  // The statement arrives as a function argument, which fmt cannot check at compile time, hence
  // fmt::runtime.
  auto result = query(*client, fmt::format(fmt::runtime(statement), where.where), params, name);
  if (!result) return std::unexpected(std::move(result.error()));
  auto row = single_row(*result, name);
  if (!row) return std::unexpected(std::move(row.error()));
  return pg_column_vidi<std::int64_t>(*row, "n");
}

}  // namespace

// Counts traces with at least one overridden result. Two overrides in one trace and one in another
// give 2, not 3. When the overridden member is absent throughout a trace, BOOL_OR yields false or
// NULL, and HAVING drops the trace either way.
std::expected<std::int64_t, ReadError> count_overrides(store::PostgresBackend& db, const traces::TraceFilter& filter,
                                                      const CallerScope& scope) {
  return filtered_count(db,
                        "SELECT COUNT(*)::bigint AS n FROM ( SELECT trace_id FROM reruzuver.trace_events {} GROUP BY "
                        "trace_id HAVING BOOL_OR( event_type = 'CONSCIENCE_RESULT' AND "
                        "(payload->>'action_was_overridden')::bool ) ) sub",
                        filter, scope, "count_overrides");
}

// This is the number of distinct names beyond the first, not the number of switches: the names a,
// b, a in turn give 1. COUNT(DISTINCT) ignores NULL names, and GREATEST keeps a result with no
// names at 0 instead of -1.
std::expected<std::int64_t, ReadError> count_identity_changes(store::PostgresBackend& db,
                                                             const traces::TraceFilter& filter,
                                                             const CallerScope& scope) {
  return filtered_count(db,
                        "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM reruzuver.trace_events {}",
                        filter, scope, "count_identity_changes");
}

// The three totals are independent counts over the same filtered rows, so a row can add to several
// of them or to none. For a filter that names an agent, a second statement counts the breaks in
// that agent's sequence, reusing the same WHERE text and parameters.
std::expected<AuditChainAggregate, ReadError> aggregate_audit_chain(store::PostgresBackend& db,
                                                                   const traces::TraceFilter& filter,
                                                                   const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto where = traces::trace_filter_where_pg(filter, scope);
  store::PgParams params;
  traces::append_pg_values(params, where.values);
  auto totals = query(*client,
                      fmt::format("SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS "
                                  "audit_total, COUNT(*) FILTER (WHERE audit_signature IS NOT NULL)::bigint AS "
                                  "audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL)::bigint AS "
                                  "audit_hashed FROM reruzuver.trace_events {}",
                                  where.where),
                      params, "aggregate_audit_chain totals");
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto row = single_row(*totals, "aggregate_audit_chain totals");
  if (!row) return std::unexpected(std::move(row.error()));
  TRY_COLUMN(total, pg_column_vidi<std::int64_t>(*row, "audit_total"));
  TRY_COLUMN(signed_rows, pg_column_vidi<std::int64_t>(*row, "audit_signed"));
  TRY_COLUMN(hashed, pg_column_vidi<std::int64_t>(*row, "audit_hashed"));
  // The final 0 is the gap count and stays when the filter names no agent; it then means that gaps
  // were not looked for, not that the sequence is whole.
  AuditChainAggregate out{*total, *signed_rows, *hashed, 0};
  // Gaps are counted in one agent's sequence only.
  if (!filter.agent_id_hash) return out;
  // The text after {} begins with AND, so the WHERE text must not be empty; the agent condition,
  // known to be set at this point, sees to that. The result counts breaks and not missing numbers:
  // 4, 5, 9 gives 1, although three numbers are absent.
  auto gaps = query(*client,
                    fmt::format("WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER "
                                "w AS prev_seq FROM reruzuver.trace_events {} AND audit_sequence_number IS NOT NULL "
                                "WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*)::bigint AS gap_count FROM "
                                "ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1",
                                where.where),
                    params, "aggregate_audit_chain gaps");
  if (!gaps) return std::unexpected(std::move(gaps.error()));
  auto gap_row = single_row(*gaps, "aggregate_audit_chain gaps");
  if (!gap_row) return std::unexpected(std::move(gap_row.error()));
  TRY_COLUMN(gap_count, pg_column_vidi<std::int64_t>(*gap_row, "gap_count"));
  out.gap_count = *gap_count;
  return out;
}

// ---------------------------------------------------------------------------------------------
// LLM calls

namespace {

// The call table must keep the alias lc, since the column list, the filter conditions and the
// visibility condition all refer to it by that name.
const std::string kLlmCallSelect = fmt::format("SELECT {} FROM reruzuver.trace_llm_calls lc", LLM_CALL_COLUMNS);

// The filter's clauses with the visibility condition after its conditions.
struct ScopedLlmWhere {
  // `join` may be empty, but `where` never is once scoped_llm_where has built it.
  std::string join, where;
  store::PgParams params;
  // The number of placeholders taken so far. Whoever adds a value to `params` uses count + 1 for
  // it and must raise the count before the next one is numbered.
  int count = 0;
};

// Numbers the filter's values first and the scope's after them. A filter on model and status takes
// $1 and $2, so the scope starts at $3; if the scope binds one value, count ends at 3 and the next
// free placeholder is $4.
ScopedLlmWhere scoped_llm_where(const LlmCallFilter& filter, const CallerScope& scope) {
  auto built = llm_call_filter_where_pg(filter);
  ScopedLlmWhere out{std::move(built.join), std::move(built.where), {}, static_cast<int>(built.values.size())};
  // Only the two strings were moved out of `built`, so its values are still there to be appended.
  traces::append_pg_values(out.params, built.values);
  auto scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", out.count);
  append_scope(out.params, scoped);
  // Without this step the cursor and limit of the listing would reuse the scope's numbers.
  out.count += static_cast<int>(scoped.params.size());
  const std::string visible = traces::llm_call_visible_condition("reruzuver.trace_events", "lc", scoped.fragment);
  // The visibility condition is added even when the filter is empty. That is what limits the calls
  // to those the caller may read, and it is also why later text can safely begin with AND.
  out.where = out.where.empty() ? "WHERE " + visible : out.where + " AND " + visible;
  return out;
}

}  // namespace

// Pages by position and not by offset: the cursor holds the sort values of the last call already
// given, and the query continues strictly below them. Calls inserted above that point between two
// requests therefore do not shift the following page. A cursor that cannot be used is refused as
// InvalidCursor before a statement is sent.
std::expected<std::vector<LlmCallPageRow>, ReadError> list_llm_calls(store::PostgresBackend& db,
                                                                    const LlmCallFilter& filter,
                                                                    const std::optional<LlmCallCursor>& cursor,
                                                                    std::int64_t limit, const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto clauses = scoped_llm_where(filter, scope);
  std::string keyset;
  if (cursor) {
    // A cursor of another version might hold its fields in another sense, so it is refused and not
    // read as if it were v1.
    if (cursor->version != "v1")
      return std::unexpected(
          rd::InvalidCursor{fmt::format("LlmCallCursor version {} unsupported; v0.5.5 ships v1", cursor->version)});
    // The cursor decoder accepts the full u32 range, but the value is bound as int4. 2147483647
    // passes and 2147483648 is refused here, with a message about the cursor instead of a database
    // error.
    if (cursor->last_attempt_index > 2147483647u)
      return std::unexpected(
          rd::InvalidCursor{fmt::format("last_attempt_index {} out of i32 range", cursor->last_attempt_index)});
    auto& p = clauses.params;
    timestamp(p, cursor->last_ts);
    p.text(cursor->last_trace_id, store::pg_type::text);
    p.integer(cursor->last_attempt_index, store::pg_type::int4);
    // n is the placeholder of last_attempt_index, the third value just added. With count at 3, the
    // timestamp is $4, the trace id $5, the attempt index $6 and a call id, if present, $7.
    const int n = clauses.count + 3;
    if (cursor->last_call_id) {
      p.integer(*cursor->last_call_id, store::pg_type::int8);
      // PostgreSQL compares such rows from left to right, so this matches the ORDER BY below only
      // while both list the same columns in the same order and all of them descend. A change to
      // one without the other would make pages skip or repeat calls.
      keyset = fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index, lc.call_id) < (${}, ${}, ${}, ${})", n - 2, n - 1,
                           n, n + 1);
      clauses.count = n + 1;
    } else {
      keyset = fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index) < (${}, ${}, ${})", n - 2, n - 1, n);
      clauses.count = n;
    }
  }
  // The limit is bound last, after the optional cursor values, so that its number is count + 1
  // with or without a cursor.
  clauses.params.integer(limit, store::pg_type::int8);
  // call_id as the last sort key settles the order of calls that agree in time, trace and attempt,
  // so the end of a page is a definite position from which the next one can continue.
  const std::string sql = fmt::format(
      "{} {} {} {} ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC, lc.call_id DESC LIMIT ${}",
      kLlmCallSelect, clauses.join, clauses.where, keyset, clauses.count + 1);
  auto result = query(*client, sql, clauses.params, "list_llm_calls");
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<LlmCallPageRow> rows;
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    const PgRow row{result->get(), i};
    // The id is kept beside the decoded call because the next cursor is written from it.
    TRY_COLUMN(id, pg_column_vidi<std::int64_t>(row, "call_id"));
    TRY_COLUMN(call, traces::llm_call_from_pg_row(row));
    rows.push_back({*id, std::move(*call)});
  }
  return rows;
}

// Runs four statements over the same calls: by model, by agent, by domain and in total. They share
// one WHERE text and one parameter list, so a call that the filter or scope leaves out is missing
// from all four. A failure in one of them fails the whole roll-up, so no partly filled aggregate
// is returned.
std::expected<traces::LlmCostAggregate, ReadError> aggregate_llm_costs(store::PostgresBackend& db,
                                                                       const LlmCallFilter& filter,
                                                                       const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto clauses = scoped_llm_where(filter, scope);
  // The agent and domain statements read columns of `e` and need the join even when the filter
  // does not. When the filter has already brought it, that same join is used, as a second one
  // would declare the alias e twice.
  const std::string event_join =
      clauses.join.empty() ? llm_call_event_join("reruzuver.trace_events") : clauses.join;
  // `tail` follows the WHERE text without a space in the format, so a non-empty tail must begin
  // with its own.
  const auto statement = [&](std::string_view head, std::string_view join, std::string_view tail) {
    return fmt::format("{} FROM reruzuver.trace_llm_calls lc {} {}{}", head, join, clauses.where, tail);
  };
  const auto run = [&](const std::string& sql, std::string_view label) { return query(*client, sql, clauses.params, label); };
  traces::LlmCostAggregate out;
  out.time_window = filter.time_window;

  // A sum past a double's range is ±Infinity, as SQLite's is, not a failure of every bucket.
  const std::string cost_sum = fmt::format("COALESCE({}, 0)::float8 AS cost_usd", store::pg_float8_sum("lc.cost_usd"));
  // Calls without a model share the '<unknown>' bucket instead of being lost, which also lets k be
  // read as a plain string. A NULL status does not satisfy the != test and so is not counted as an
  // error.
  auto by_model = run(statement(fmt::format("SELECT COALESCE(lc.model, '<unknown>') AS k, COUNT(*)::bigint AS call_count, "
                                "COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
                                "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, "
                                "{0}, COUNT(*) FILTER (WHERE lc.status != "
                                "'ok')::bigint AS error_count", cost_sum),
                                clauses.join, " GROUP BY k"),
                      "agg_llm_costs by_model");
  if (!by_model) return std::unexpected(std::move(by_model.error()));
  out.by_model.reserve(PQntuples(by_model->get()));
  for (int i = 0, n = PQntuples(by_model->get()); i < n; ++i) {
    const PgRow row{by_model->get(), i};
    TRY_COLUMN(k, pg_column_vidi<std::string>(row, "k"));
    TRY_COLUMN(calls, pg_column_vidi<std::int64_t>(row, "call_count"));
    TRY_COLUMN(prompt, pg_column_vidi<std::int64_t>(row, "prompt_tokens"));
    TRY_COLUMN(completion, pg_column_vidi<std::int64_t>(row, "completion_tokens"));
    TRY_COLUMN(cost, pg_column_vidi<double>(row, "cost_usd"));
    TRY_COLUMN(errors, pg_column_vidi<std::int64_t>(row, "error_count"));
    // GROUP BY yields each key once, so emplace meets no existing entry and drops nothing.
    out.by_model.emplace(std::move(*k), traces::ModelCost{*calls, *prompt, *completion, *cost, *errors});
  }

  // MAX settles on one name when an agent has used several: for 'ada' and 'bob' it is 'bob'. Calls
  // whose event has no agent id are skipped below, so these buckets can add up to less than the
  // totals: of 10 calls, 3 without an id leave 7.
  auto by_agent = run(statement(fmt::format("SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, COUNT(*)::bigint AS "
                                "call_count, COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
                                "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, "
                                "{0}", cost_sum),
                                event_join, " GROUP BY k"),
                      "agg_llm_costs by_agent");
  if (!by_agent) return std::unexpected(std::move(by_agent.error()));
  out.by_agent.reserve(PQntuples(by_agent->get()));
  for (int i = 0, n = PQntuples(by_agent->get()); i < n; ++i) {
    const PgRow row{by_agent->get(), i};
    TRY_COLUMN(k, pg_column_vidi<std::optional<std::string>>(row, "k"));
    TRY_COLUMN(name, pg_column_vidi<std::optional<std::string>>(row, "agent_name"));
    TRY_COLUMN(calls, pg_column_vidi<std::int64_t>(row, "call_count"));
    TRY_COLUMN(prompt, pg_column_vidi<std::int64_t>(row, "prompt_tokens"));
    TRY_COLUMN(completion, pg_column_vidi<std::int64_t>(row, "completion_tokens"));
    TRY_COLUMN(cost, pg_column_vidi<double>(row, "cost_usd"));
    // The group of events without an agent id has no bucket of its own.
    if (*k) out.by_agent.emplace(std::move(**k), traces::AgentCost{std::move(*name), *calls, *prompt, *completion, *cost});
  }

  // Unlike the agents, calls without a domain keep a bucket of their own under '<unknown>'.
  auto by_domain = run(statement(fmt::format("SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*)::bigint AS "
                                 "call_count, {0}", cost_sum),
                                 event_join, " GROUP BY k"),
                       "agg_llm_costs by_domain");
  if (!by_domain) return std::unexpected(std::move(by_domain.error()));
  out.by_domain.reserve(PQntuples(by_domain->get()));
  for (int i = 0, n = PQntuples(by_domain->get()); i < n; ++i) {
    const PgRow row{by_domain->get(), i};
    TRY_COLUMN(k, pg_column_vidi<std::string>(row, "k"));
    TRY_COLUMN(calls, pg_column_vidi<std::int64_t>(row, "call_count"));
    TRY_COLUMN(cost, pg_column_vidi<double>(row, "cost_usd"));
    out.by_domain.emplace(std::move(*k), traces::DomainCost{*calls, *cost});
  }

  // With no GROUP BY this returns one row even when no call matches. The sums would then be NULL,
  // and COALESCE makes them 0 so they can be read into plain numbers. The totals are counted on
  // their own and not added up from the buckets, which may leave calls out.
  auto totals = run(statement(fmt::format("SELECT COUNT(*)::bigint AS call_count, COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS "
                              "prompt_tokens, COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, "
                              "{0}, COUNT(*) FILTER (WHERE lc.status != "
                              "'ok')::bigint AS error_count", cost_sum),
                              clauses.join, ""),
                    "agg_llm_costs totals");
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto row = single_row(*totals, "agg_llm_costs totals");
  if (!row) return std::unexpected(std::move(row.error()));
  TRY_COLUMN(calls, pg_column_vidi<std::int64_t>(*row, "call_count"));
  TRY_COLUMN(prompt, pg_column_vidi<std::int64_t>(*row, "prompt_tokens"));
  TRY_COLUMN(completion, pg_column_vidi<std::int64_t>(*row, "completion_tokens"));
  TRY_COLUMN(cost, pg_column_vidi<double>(*row, "cost_usd"));
  TRY_COLUMN(errors, pg_column_vidi<std::int64_t>(*row, "error_count"));
  out.totals = traces::ModelCost{*calls, *prompt, *completion, *cost, *errors};
  return out;
}

// ---------------------------------------------------------------------------------------------
// Corpus shape

namespace {

// The first step makes one row of each trace, so a trace with many events counts once. In LIKE a
// bare underscore matches any character; the escape makes it literal, so that 'qax1' is not taken
// for a QA task. The patterns are tested independently, and a trace with a NULL task_id is in
// total_traces but in no class, so the total cannot be derived from the class counts.
constexpr std::string_view kShapeTotalsSql =
    "WITH traces AS ( SELECT DISTINCT trace_id, MAX(task_id) AS task_id, MAX(agent_name) AS agent_name, "
    "MAX(agent_template) AS agent_template, MAX(deployment_region) AS deployment_region FROM reruzuver.trace_events "
    "{} GROUP BY trace_id ) SELECT COUNT(*)::bigint AS total_traces, COUNT(*) FILTER ( WHERE task_id LIKE 'qa\\_%' "
    "ESCAPE '\\' OR task_id LIKE 'qa-eval%' )::bigint AS c_qa, COUNT(*) FILTER ( WHERE task_id LIKE "
    "'real\\_user\\_discord\\_%' ESCAPE '\\' )::bigint AS c_rud, COUNT(*) FILTER ( WHERE task_id LIKE "
    "'real\\_user\\_cli\\_%' ESCAPE '\\' )::bigint AS c_ruc, COUNT(*) FILTER ( WHERE task_id LIKE "
    "'real\\_user\\_api\\_%' ESCAPE '\\' )::bigint AS c_rua, COUNT(*) FILTER ( WHERE position('wakeup' in task_id) > "
    "0 AND task_id NOT LIKE 'real\\_user\\_%' ESCAPE '\\' )::bigint AS c_wakeup, COUNT(*) FILTER ( WHERE task_id LIKE "
    "'discord\\_%' ESCAPE '\\' )::bigint AS c_discord, COUNT(*) FILTER ( WHERE task_id IS NOT NULL AND task_id NOT "
    "LIKE 'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\\_%' ESCAPE '\\' AND "
    "task_id NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\' "
    "AND task_id NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND position('wakeup' in task_id) = 0 )::bigint AS "
    "c_other FROM traces";
// substring with a pattern returns its first capturing group, which is why the eval part is
// written (?:...) and why the second pattern leaves the language uncaptured. 'qa-eval-en-12' gives
// lang en and qnum 12, and so does 'qa_eval_en_12'. An id without a separator after its language,
// such as 'qa_en', gives NULL for both.
constexpr std::string_view kShapeQaSql =
    "WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM reruzuver.trace_events {} GROUP BY trace_id ) "
    "SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS lang, NULLIF(substring(task_id from "
    "'^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)'), '')::int AS qnum, COUNT(*)::bigint AS n FROM traces WHERE task_id "
    "LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%' GROUP BY lang, qnum";
// Three counts in one result, told apart by the tag in k. A trace adds to each branch for which it
// has a value, so the branches must not be summed together. The NOT NULL tests let v be read as a
// plain string. A new tag here also needs a case in add_agent_count, which ignores tags it does
// not know.
constexpr std::string_view kShapeAgentSql =
    "WITH traces AS ( SELECT trace_id, MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, "
    "MAX(deployment_region) AS deployment_region FROM reruzuver.trace_events {} GROUP BY trace_id ) SELECT 'an' AS "
    "k, agent_name AS v, COUNT(*)::bigint AS n FROM traces WHERE agent_name IS NOT NULL GROUP BY agent_name UNION ALL "
    "SELECT 'av', agent_template, COUNT(*) FROM traces WHERE agent_template IS NOT NULL GROUP BY agent_template UNION "
    "ALL SELECT 'dr', deployment_region, COUNT(*) FROM traces WHERE deployment_region IS NOT NULL GROUP BY "
    "deployment_region";
// Gives each trace one model: the one with the most calls, and on a tie the first by name. A trace
// with 3 calls to b, 3 to a and 1 to c counts for a. DISTINCT ON keeps the first row of each
// trace, so the ORDER BY decides the choice and must start with trace_id. Traces without a call
// that names a model are not counted. The filter applies to the event rows, and calls are reached
// through the traces found there.
constexpr std::string_view kShapeModelSql =
    "WITH traces AS ( SELECT DISTINCT trace_id FROM reruzuver.trace_events {} ), tm AS ( SELECT lc.trace_id, "
    "lc.model, COUNT(*) AS n_calls FROM reruzuver.trace_llm_calls lc JOIN traces t ON lc.trace_id = t.trace_id WHERE "
    "lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), primary_model AS ( SELECT DISTINCT ON (trace_id) "
    "trace_id, model FROM tm ORDER BY trace_id, n_calls DESC, model ASC ) SELECT model AS k, COUNT(*)::bigint AS n "
    "FROM primary_model GROUP BY model";

// Builds the one WHERE text that the four shape statements share. The window takes $1 and $2, the
// equality filters follow from $3 and the scope comes last: with only agent_name set, that is $3
// and the scope starts at $4.
std::pair<std::string, store::PgParams> shape_where(const CorpusShapeFilter& filter, const CallerScope& scope) {
  store::PgParams params;
  timestamp(params, filter.time_window.since);
  timestamp(params, filter.time_window.until);
  std::vector<std::string> parts{"ts >= $1", "ts < $2"};
  for (const auto& [column, value] : corpus::equality_filters(filter)) {
    params.text(value, store::pg_type::text);
    // The size is read after the value was added, so it is that value's own number; swapping the
    // two lines would point each condition at the value before it. The column names come from
    // equality_filters and not from the request, whose values are bound.
    parts.push_back(fmt::format("{} = ${}", column, params.size()));
  }
  auto scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", static_cast<int>(params.size()));
  append_scope(params, scoped);
  // The scope is one more AND term, so the filters can narrow what the caller reads but never
  // widen it.
  parts.push_back(std::move(scoped.fragment));
  return {fmt::format("WHERE {}", fmt::join(parts, " AND ")), std::move(params)};
}

}  // namespace

// Runs the four statements one after another on one client, each filling its own members of the
// shape, and returns the first error instead of a partly filled shape. The maps hold what was
// found: a group with no traces has no entry, not a zero.
std::expected<CorpusShape, ReadError> corpus_shape(store::PostgresBackend& db, const CorpusShapeFilter& filter,
                                                   const CallerScope& scope) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto [where, params] = shape_where(filter, scope);
  CorpusShape shape;
  shape.window = filter.time_window;

  auto totals = query(*client, fmt::format(fmt::runtime(kShapeTotalsSql), where), params, "corpus_shape totals");
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto row = single_row(*totals, "corpus_shape totals");
  if (!row) return std::unexpected(std::move(row.error()));
  TRY_COLUMN(total, pg_column_vidi<std::int64_t>(*row, "total_traces"));
  shape.total_traces = *total;
  // The columns are looked up by name, so an entry in CLASS_COLUMNS needs a column with the same
  // alias in the totals statement; a missing one fails the read.
  for (const auto& c : corpus::CLASS_COLUMNS) {
    TRY_COLUMN(n, pg_column_vidi<std::int64_t>(*row, c.column));
    corpus::add_class_count(shape, c.task_class, *n);
  }

  auto qa = query(*client, fmt::format(fmt::runtime(kShapeQaSql), where), params, "corpus_shape qa");
  if (!qa) return std::unexpected(std::move(qa.error()));
  for (int i = 0; i < PQntuples(qa->get()); ++i) {
    const PgRow r{qa->get(), i};
    TRY_COLUMN(lang, pg_column_vidi<std::optional<std::string>>(r, "lang"));
    TRY_COLUMN(qnum, pg_column_vidi<std::optional<std::int32_t>>(r, "qnum"));
    TRY_COLUMN(n, pg_column_vidi<std::int64_t>(r, "n"));
    // Rows are grouped by language and question together, so a language comes back once for each
    // of its questions and must be added up. Rows (en, 1, 4), (en, 2, 3) and (de, 1, 2) give en 7
    // and de 2, and question 1 gets 6 across both languages. A plain assignment would keep the
    // last row alone.
    if (*lang) shape.by_qa_language[**lang] += *n;
    if (*qnum) shape.by_qa_question_num[**qnum] += *n;
  }

  auto agents = query(*client, fmt::format(fmt::runtime(kShapeAgentSql), where), params, "corpus_shape agent");
  if (!agents) return std::unexpected(std::move(agents.error()));
  for (int i = 0; i < PQntuples(agents->get()); ++i) {
    const PgRow r{agents->get(), i};
    TRY_COLUMN(k, pg_column_vidi<std::string>(r, "k"));
    TRY_COLUMN(v, pg_column_vidi<std::string>(r, "v"));
    TRY_COLUMN(n, pg_column_vidi<std::int64_t>(r, "n"));
    // Each pair of tag and value occurs in one row, so the assignment inside overwrites no earlier
    // count.
    corpus::add_agent_count(shape, *k, std::move(*v), *n);
  }

  auto models = query(*client, fmt::format(fmt::runtime(kShapeModelSql), where), params, "corpus_shape model");
  if (!models) return std::unexpected(std::move(models.error()));
  for (int i = 0; i < PQntuples(models->get()); ++i) {
    const PgRow r{models->get(), i};
    TRY_COLUMN(k, pg_column_vidi<std::string>(r, "k"));
    TRY_COLUMN(n, pg_column_vidi<std::int64_t>(r, "n"));
    // One row per model, so assigning is enough here, unlike the QA counts above.
    shape.by_primary_model[std::move(*k)] = *n;
  }
  return shape;
}

}  // namespace rodad::analytics
