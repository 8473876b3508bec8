// The analytics statements on SQLite. `ts` is stored as RFC 3339 text with the offset +00:00, so
// the window bounds are bound in that same form and compared as text. Each query prepares its
// statements afresh under the connection's lock and reads its rows before it lets go.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <variant>

#include "analytics/analytics.h"
#include "analytics/corpus_shape.h"
#include "analytics/llm_calls.h"
#include "analytics/statement_steps.h"
#include "codec/sqlite_row.h"
#include "traces/store.h"

namespace rodad::analytics {

namespace rd = errors::read;
using errors::ReadError;

namespace {

using Param = SqliteParam;

// Moves the scope's values to the end of `params`, in order. The scope predicate is already
// numbered for those positions, so nothing may be pushed between binding the scope and this call.
// `scoped.params` is left holding moved-from values, while the fragment is untouched and can still
// be taken.
void append_scope(std::vector<Param>& params, scope::ScopeSqlText& scoped) {
  for (auto& p : scoped.params) params.emplace_back(std::move(p));
}

// The values every scoped statement of these queries starts with: an optional leading text (the
// domain or the agent), the window bounds as stored-time text, then the scope's values; and the
// scope predicate, numbered after them.
struct ScopedParams {
  // Bind order: the element at index i supplies parameter ?i+1.
  std::vector<Param> params;
  // Predicate text to splice into a WHERE clause. It refers to the tail of `params` by number, so
  // the two must be used together.
  std::string predicate;
};
// With a leading text and two bounds, the text is ?1, the bounds are ?2 and ?3, and the scope
// starts at ?4. Without a leading text the bounds are ?1 and ?2 and the scope starts at ?3. The
// statements below write these numbers out by hand, so a change of order here must be made in them
// too.
ScopedParams scoped_params(const std::string* leading, std::initializer_list<Instant> bounds,
                           const CallerScope& scope) {
  ScopedParams out;
  if (leading) out.params.emplace_back(*leading);
  for (Instant t : bounds) out.params.emplace_back(traces::sqlite_ts_text(t));
  // The number of values bound so far is the offset for the scope's own numbers, so this has to
  // come after the leading text and the bounds are in place.
  auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", static_cast<int>(out.params.size()));
  append_scope(out.params, scoped);
  out.predicate = std::move(scoped.fragment);
  return out;
}

// A number column: a real, or an integer taken as a real; text and NULL fail.
std::expected<double, codec::SqliteError> number(const codec::SqliteRow& row, std::string_view name) {
  // A column missing from the result is an error here, separate from a value of the wrong class.
  auto index = row.index_of(name);
  if (!index) return std::unexpected(index.error());
  // SQLite types each value, not the column: a JSON score of 1 comes out of json_extract as an
  // INTEGER and 0.5 as a REAL, and a SUM over integers is an INTEGER. Without this branch such
  // whole numbers would go to the strict real read.
  if (row.storage_class(*index) == codec::StorageClass::Integer)
    return static_cast<double>(sqlite3_column_int64(row.statement(), *index));
  return row.f64(name);
}

// As `number`, but a NULL reads as 0.0. A missing column still fails, and so does text, since
// anything other than NULL is handed on to `number`.
std::expected<double, codec::SqliteError> opt_number(const codec::SqliteRow& row, std::string_view name) {
  auto index = row.index_of(name);
  if (!index) return std::unexpected(index.error());
  if (row.storage_class(*index) == codec::StorageClass::Null) return 0.0;
  return number(row, name);
}

// The statement's single row of counts, read by name.
std::expected<std::vector<std::int64_t>, ReadError> count_row(store::SqliteConn& conn, const std::string& sql,
                                                             const std::vector<Param>& params,
                                                             std::span<const std::string_view> columns,
                                                             std::string_view prepare_label, std::string_view label) {
  // The values come back in the order of `columns`, so callers index the result by their own
  // column list. Being empty also serves as the mark that no row has been read yet, which relies
  // on `columns` naming at least one column.
  std::vector<std::int64_t> out;
  auto ran = run(conn, sql, params, Labels{prepare_label, label, label},
                 [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
                   // Rows after the first are passed over without an error.
                   if (!out.empty()) return {};
                   for (auto name : columns) {
                     auto v = column(row.i64(name), label);
                     if (!v) return std::unexpected(std::move(v.error()));
                     out.push_back(*v);
                   }
                   return {};
                 });
  if (!ran) return std::unexpected(std::move(ran.error()));
  // An aggregate without GROUP BY yields one row even over no events, so an empty result here is
  // reported as a backend error and not as zeros.
  if (out.empty()) return std::unexpected(rd::backend_at(label, "Query returned no rows"));
  return out;
}

}  // namespace

// Works in two steps so that traces are counted, not events. The inner query gives each (agent,
// trace) a flag that is 1 if any of its events was an overridden conscience result; the outer one
// sums the flags per agent. An agent with three traces, one of which holds two overridden events,
// gets override_count 1 and trace_count 3. Traces without a conscience result still count in
// trace_count.
std::expected<std::vector<OverrideRateRow>, ReadError> conscience_override_rates(store::SqliteBackend& db,
                                                                                const std::string& domain,
                                                                                const TimeWindow& window,
                                                                                const CallerScope& scope) {
  auto [params, predicate] = scoped_params(&domain, {window.since, window.until}, scope);
  // JSON true is extracted by SQLite as the integer 1, hence the comparison with 1. A missing key
  // gives NULL, which falls to the ELSE branch and counts as not overridden. The window is half
  // open: an event exactly at `until` belongs to the next window.
  const std::string sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, trace_id, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract( payload, "
      "'$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS was_overridden "
      "FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {} "
      "GROUP BY agent_id_hash, trace_id ) "
      "SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, "
      "SUM(was_overridden) AS override_count, COUNT(*) AS trace_count FROM per_trace GROUP BY agent_id_hash",
      predicate);
  constexpr std::string_view row_label = "conscience_override_rates row";
  std::vector<OverrideRateRow> rows;
  auto ran = db.with_conn([&](store::SqliteConn& conn) {
    auto r = run(conn, sql, params,
                 Labels{"conscience_override_rates prepare", "conscience_override_rates query", row_label},
                 [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
                   // The columns are first read into locals and checked, and the row is filled
                   // only when all of them are good, so a failing row never leaves a half-filled
                   // entry in `rows`.
                   OverrideRateRow out;
                   auto hash = column(row.text("agent_id_hash"), row_label);
                   if (!hash) return std::unexpected(hash.error());
                   auto name = column(row.opt_text("agent_name"), row_label);
                   if (!name) return std::unexpected(name.error());
                   auto dom = column(row.opt_text("deployment_domain"), row_label);
                   if (!dom) return std::unexpected(dom.error());
                   auto overrides = column(row.i64("override_count"), row_label);
                   if (!overrides) return std::unexpected(overrides.error());
                   auto traces = column(row.i64("trace_count"), row_label);
                   if (!traces) return std::unexpected(traces.error());
                   out.agent_id_hash = std::move(*hash);
                   out.agent_name = std::move(*name);
                   out.deployment_domain = std::move(*dom);
                   out.override_count = *overrides;
                   out.trace_count = *traces;
                   rows.push_back(std::move(out));
                   return {};
                 });
    // Runs once over the complete list, and only when the read succeeded.
    if (r) finish_override_rates(rows);
    return r;
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return rows;
}

// Builds one of two statements with the same result columns (agent_id_hash, agent_name,
// sample_count, mean), so that one reader serves both. The caller must bind the domain as ?1 and
// the window as ?2 and ?3, with the scope predicate numbered from ?4. The meaning of sample_count
// differs: traces for the override rate, events for a score metric.
std::string sqlite_divergence_sql(DeviationMetric metric, std::string_view scope_predicate) {
  // The override rate has no stored score to average, so it is derived from per-trace flags. The
  // CAST matters: one overridden trace out of four must give 0.25, where integer division would
  // give 0.
  if (metric == DeviationMetric::conscience_override_rate)
    return fmt::format(
        "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, MAX(CASE WHEN event_type "
        "= 'CONSCIENCE_RESULT' AND json_extract( payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
        "was_overridden FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {} GROUP BY "
        "agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, COUNT(*) AS sample_count, "
        "CAST(SUM(was_overridden) AS REAL) / COUNT(*) AS mean FROM per_trace GROUP BY agent_id_hash HAVING COUNT(*) > 0",
        scope_predicate);
  // The payload key, event type and index name are written into the text and not bound: an index
  // name cannot be a parameter, and the literals let the planner compare the conditions with those
  // of a partial index. They come from the metric's table entry, not from the caller's strings.
  const MetricSource& src = score_source(metric);
  // Without statistics SQLite weighs the metric's partial index the same as the plain
  // (deployment_domain, ts) indexes, which visit every event of the domain; the hint keeps the
  // scan on the metric's own events. A statement that stopped matching the index would fail to
  // prepare rather than quietly scan.
  return fmt::format(
      "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(json_extract(payload, '$.{0}')) AS mean, COUNT(*) AS "
      "sample_count FROM trace_events INDEXED BY {3} WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {1} AND "
      "event_type = '{2}' AND json_extract(payload, '$.{0}') IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0",
      src.payload_key, scope_predicate, src.event_type, src.sqlite_index);
}

// Reads one mean per agent and hands the whole list to `divergence_rows`, which needs all agents
// of the domain at once to compare them. Agents without a sample in the window do not appear in
// the list.
std::expected<std::vector<DivergenceRow>, ReadError> cross_agent_divergence(store::SqliteBackend& db,
                                                                           const std::string& domain,
                                                                           const TimeWindow& window,
                                                                           DeviationMetric metric,
                                                                           const CallerScope& scope) {
  auto [params, predicate] = scoped_params(&domain, {window.since, window.until}, scope);
  // Selects the labels and how the mean is read; it has to agree with the branch taken in
  // `sqlite_divergence_sql`, which tests the same metric.
  const bool overrides = metric == DeviationMetric::conscience_override_rate;
  const std::string sql = sqlite_divergence_sql(metric, predicate);
  const Labels labels = overrides ? Labels{"cross_agent_divergence override prepare",
                                           "cross_agent_divergence override query", "cross_agent_divergence override row"}
                                  : Labels{"cross_agent_divergence prepare", "cross_agent_divergence query",
                                           "cross_agent_divergence row"};
  return db.with_conn([&](store::SqliteConn& conn) -> std::expected<std::vector<DivergenceRow>, ReadError> {
    std::vector<AgentMean> agents;
    auto r = run(conn, sql, params, labels, [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
      auto hash = column(row.text("agent_id_hash"), labels.row);
      if (!hash) return std::unexpected(hash.error());
      auto name = column(row.opt_text("agent_name"), labels.row);
      if (!name) return std::unexpected(name.error());
      // A score metric's mean is NULL when every value was NULL; the override rate never is.
      auto mean = column(overrides ? number(row, "mean") : opt_number(row, "mean"), labels.row);
      if (!mean) return std::unexpected(mean.error());
      auto count = column(row.i64("sample_count"), labels.row);
      if (!count) return std::unexpected(count.error());
      // The fields are filled by position: hash, name, mean, sample count. The SELECTs list the
      // last two in differing orders, which does no harm because the columns are read by name.
      agents.push_back({std::move(*hash), std::move(*name), *mean, *count});
      return {};
    });
    // A failure on any row drops the agents gathered so far, so a divergence is never worked out
    // from a partial list.
    if (!r) return std::unexpected(std::move(r.error()));
    return divergence_rows(std::move(agents), metric);
  });
}

// Runs one statement per entry of DRIFT_METRICS and compares the metric's values in the two
// windows. A metric that has values in only one window, or in neither, gets no row, so the result
// can be shorter than the metric table or empty.
std::expected<std::vector<TemporalDriftRow>, ReadError> temporal_drift(store::SqliteBackend& db,
                                                                      const std::string& agent_id_hash,
                                                                      const TimeWindow& baseline,
                                                                      const TimeWindow& comparison,
                                                                      const CallerScope& scope) {
  // The agent is ?1, the baseline ?2 and ?3, the comparison ?4 and ?5, and the scope starts at ?6.
  // The list does not depend on the metric, so the same values are bound for each statement in the
  // loop.
  auto [params, predicate] =
      scoped_params(&agent_id_hash, {baseline.since, baseline.until, comparison.since, comparison.until}, scope);
  return db.with_conn([&](store::SqliteConn& conn) -> std::expected<std::vector<TemporalDriftRow>, ReadError> {
    std::vector<TemporalDriftRow> rows;
    for (const MetricSource& src : DRIFT_METRICS) {
      // The WHERE clause admits only events of one of the two windows, so ELSE 1 means the
      // comparison window. If the windows overlap, an event in both goes to the baseline alone:
      // with a baseline of hours 0 to 10 and a comparison of 5 to 15, an event at hour 7 gets win
      // 0.
      const std::string sql = fmt::format(
          "SELECT CASE WHEN ts >= ?2 AND ts < ?3 THEN 0 ELSE 1 END AS win, json_extract(payload, '$.{0}') AS v "
          "FROM trace_events WHERE agent_id_hash = ?1 AND event_type = '{1}' AND {2} AND json_extract(payload, "
          "'$.{0}') IS NOT NULL AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))",
          src.payload_key, src.event_type, predicate);
      // Declared inside the loop so that one metric's values cannot run into the next one's.
      std::vector<double> base, comp;
      auto r = run(conn, sql, params, Labels{"temporal_drift prepare", "temporal_drift query", "temporal_drift row"},
                   [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
                     auto win = column(row.i64("win"), "temporal_drift win");
                     if (!win) return std::unexpected(win.error());
                     // NULL values are already filtered out by the statement, so the strict
                     // `number` is used: a score stored as text fails the whole read and is not
                     // skipped.
                     auto v = column(number(row, "v"), "temporal_drift v");
                     if (!v) return std::unexpected(v.error());
                     (*win == 0 ? base : comp).push_back(*v);
                     return {};
                   });
      // An error in any metric ends the whole call; rows already built for earlier metrics are not
      // returned.
      if (!r) return std::unexpected(std::move(r.error()));
      // Keeps empty lists away from `window_stats`, and leaves the metric out instead of reporting
      // it with made-up zeros.
      if (base.empty() || comp.empty()) continue;
      rows.push_back(drift_row(src.metric, baseline, comparison, window_stats(base), window_stats(comp)));
    }
    return rows;
  });
}

// Pairs each numbered event with the one before it in sequence order and keeps the pairs that skip
// a number. The sequence 5, 6, 9 gives one gap from 6 to 9, standing for the missing 7 and 8. A
// repeated number is no gap, since 6 > 6 + 1 is false.
std::expected<std::vector<HashChainGap>, ReadError> hash_chain_gaps(store::SqliteBackend& db,
                                                                   const std::string& agent_id_hash,
                                                                   const TimeWindow& window,
                                                                   const CallerScope& scope) {
  auto [params, predicate] = scoped_params(&agent_id_hash, {window.since, window.until}, scope);
  // LAG sees just the rows the inner WHERE lets through: the agent's numbered events in the window
  // and the scope. The lowest of them has no predecessor and is dropped by the prev_seq test, so a
  // jump across the edge of the window is not reported. The test must stay in the outer query,
  // because a window function's result cannot be used in the WHERE of its own SELECT.
  const std::string sql = fmt::format(
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND {} AND "
      "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, prev_ts, "
      "ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq",
      predicate);
  constexpr std::string_view row_label = "hash_chain_gaps row";
  return db.with_conn([&](store::SqliteConn& conn) -> std::expected<std::vector<HashChainGap>, ReadError> {
    std::vector<HashChainGap> gaps;
    auto r = run(conn, sql, params, Labels{"hash_chain_gaps prepare", "hash_chain_gaps query", row_label},
                 [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
                   // A stored time that does not parse fails the read; it is never made up.
                   auto prev_ts = column(row.time("prev_ts"), row_label);
                   if (!prev_ts) return std::unexpected(prev_ts.error());
                   auto ts = column(row.time("ts"), row_label);
                   if (!ts) return std::unexpected(ts.error());
                   auto prev_seq = column(row.i64("prev_seq"), row_label);
                   if (!prev_seq) return std::unexpected(prev_seq.error());
                   auto seq = column(row.i64("seq"), row_label);
                   if (!seq) return std::unexpected(seq.error());
                   // Filled by position: the two sequence numbers first, then their times, with
                   // the earlier event ahead in both pairs.
                   gaps.push_back({*prev_seq, *seq, *prev_ts, *ts});
                   return {};
                 });
    if (!r) return std::unexpected(std::move(r.error()));
    return gaps;
  });
}

// Counts traces, not events: a trace is scrubbed as soon as one of its events has pii_scrubbed
// set. A scrubbed trace whose level is none of the three named ones counts in the total alone, so
// the three parts can add up to less than total_scrubbed.
std::expected<ScrubCounts, ReadError> scrub_counts(store::SqliteBackend& db, const TimeWindow& window,
                                                  const CallerScope& scope) {
  // There is no leading value here, so the window is ?1 and ?2, unlike in the statements for one
  // domain or agent.
  auto [params, predicate] = scoped_params(nullptr, {window.since, window.until}, scope);
  // MAX(trace_level) compares text, and 'detailed' < 'full_traces' < 'generic'. A trace with both
  // 'detailed' and 'generic' events is therefore counted once, under 'generic'.
  const std::string sql = fmt::format(
      "WITH traces AS ( SELECT trace_id, MAX(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level FROM "
      "trace_events WHERE ts >= ?1 AND ts < ?2 AND {} GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed = 1) "
      "AS total_scrubbed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = 'generic') AS c_generic, COUNT(*) "
      "FILTER ( WHERE scrubbed = 1 AND trace_level = 'detailed') AS c_detailed, COUNT(*) FILTER ( WHERE scrubbed = 1 "
      "AND trace_level = 'full_traces') AS c_full FROM traces",
      predicate);
  // The order here fixes the positions used to fill ScrubCounts below; the two must be changed
  // together.
  static constexpr std::string_view kColumns[] = {"total_scrubbed", "c_generic", "c_detailed", "c_full"};
  auto counts = db.with_conn([&](store::SqliteConn& conn) {
    return count_row(conn, sql, params, kColumns, "aggregate_scrub_stats prepare", "aggregate_scrub_stats query");
  });
  if (!counts) return std::unexpected(std::move(counts.error()));
  return ScrubCounts{(*counts)[0], (*counts)[1], (*counts)[2], (*counts)[3]};
}


// ---------------------------------------------------------------------------------------------
// Trace filter counts

namespace {

// Runs a counting statement for a trace filter. `statement` must hold one {} where the whole WHERE
// clause goes, no other braces, since fmt reads them all, and must name its result column `n`.
std::expected<std::int64_t, ReadError> filtered_count(store::SqliteBackend& db, std::string_view statement,
                                                     const traces::TraceFilter& filter, const CallerScope& scope,
                                                     std::string_view name) {
  auto where = traces::trace_scoped_where_sqlite(filter, scope);
  // The template arrives as a run-time argument, which fmt accepts only through `fmt::runtime`; a
  // malformed template then throws instead of failing to compile.
  const std::string sql = fmt::format(fmt::runtime(statement), where.where);
  static constexpr std::string_view kColumns[] = {"n"};
  auto n = db.with_conn([&](store::SqliteConn& conn) {
    // The two formatted labels are temporaries passed as views. They live until this full
    // expression ends, so they outlast the call that uses them, but they must not be kept beyond
    // it.
    return count_row(conn, sql, where.values, kColumns, fmt::format("{} prepare", name), fmt::format("{} query", name));
  });
  if (!n) return std::unexpected(std::move(n.error()));
  return (*n)[0];
}

}  // namespace

// Counts the traces with at least one overridden conscience result. The test sits in HAVING and
// not in WHERE, so it is made on the trace as a whole: a trace with three overridden events adds
// 1. With no matching trace the outer COUNT still returns a row holding 0.
std::expected<std::int64_t, ReadError> count_overrides(store::SqliteBackend& db, const traces::TraceFilter& filter,
                                                      const CallerScope& scope) {
  return filtered_count(db,
                        "SELECT COUNT(*) AS n FROM ( SELECT trace_id FROM trace_events {} GROUP BY trace_id HAVING "
                        "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, "
                        "'$.action_was_overridden') = 1 THEN 1 ELSE 0 END) = 1 ) sub",
                        filter, scope, "count_overrides");
}

// The changes are the distinct names seen, less one: three names give 2. With no events the
// difference would be -1, which the two-argument MAX, a plain scalar function in SQLite, raises to
// 0. NULL names are not counted, and a switch back to an earlier name adds nothing, so A, B, A
// gives 1.
std::expected<std::int64_t, ReadError> count_identity_changes(store::SqliteBackend& db,
                                                             const traces::TraceFilter& filter,
                                                             const CallerScope& scope) {
  return filtered_count(db, "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events {}", filter, scope,
                        "count_identity_changes");
}

// Counts the numbered, signed and hashed events in one pass, then the sequence gaps in a second
// statement when the filter names an agent. Sequences of different agents would interleave when
// ordered together, so their gaps would mean nothing.
std::expected<AuditChainAggregate, ReadError> aggregate_audit_chain(store::SqliteBackend& db,
                                                                   const traces::TraceFilter& filter,
                                                                   const CallerScope& scope) {
  auto where = traces::trace_scoped_where_sqlite(filter, scope);
  const std::string totals = fmt::format(
      "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, COUNT(*) FILTER (WHERE "
      "audit_signature IS NOT NULL) AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL) AS "
      "audit_hashed FROM trace_events {}",
      where.where);
  // The text goes on with AND straight after the inserted clause, so `where.where` has to begin
  // with WHERE and hold at least one condition. Both statements use the same clause and bind the
  // same values.
  const std::string gaps = fmt::format(
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
      "trace_events {} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT "
      "COUNT(*) AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1",
      where.where);
  static constexpr std::string_view kTotals[] = {"audit_total", "audit_signed", "audit_hashed"};
  static constexpr std::string_view kGaps[] = {"gap_count"};
  return db.with_conn([&](store::SqliteConn& conn) -> std::expected<AuditChainAggregate, ReadError> {
    auto t = count_row(conn, totals, where.values, kTotals, "aggregate_audit_chain totals prepare",
                       "aggregate_audit_chain totals");
    if (!t) return std::unexpected(std::move(t.error()));
    // gap_count starts at 0 and is returned so when no agent is given; there 0 means not counted,
    // not that the chain is whole.
    AuditChainAggregate out{(*t)[0], (*t)[1], (*t)[2], 0};
    // Gaps are counted in one agent's sequence only.
    if (!filter.agent_id_hash) return out;
    auto g = count_row(conn, gaps, where.values, kGaps, "aggregate_audit_chain gaps prepare", "aggregate_audit_chain gaps");
    if (!g) return std::unexpected(std::move(g.error()));
    out.gap_count = (*g)[0];
    return out;
  });
}

// ---------------------------------------------------------------------------------------------
// LLM calls

namespace {

// The alias lc is fixed here and is relied on by the visibility condition, the page position and
// the ORDER BY.
const std::string kLlmCallSelect = fmt::format("SELECT {} FROM trace_llm_calls lc", LLM_CALL_COLUMNS);

// The filter's clauses with the visibility condition after its conditions.
struct ScopedLlmWhere {
  // `join` may be empty. `where` is never empty once built by `scoped_llm_where`, so a caller may
  // add further conditions with AND.
  std::string join, where;
  std::vector<Param> params;
};

// The filter's values come first and the scope's after them, matching the numbers in the two
// texts. Callers that bind more values must append them after both.
ScopedLlmWhere scoped_llm_where(const LlmCallFilter& filter, const CallerScope& scope) {
  auto built = llm_call_filter_where_sqlite(filter);
  ScopedLlmWhere out{std::move(built.join), std::move(built.where), {}};
  for (auto& v : built.values) out.params.push_back(std::move(v));
  // The offset is the count of the filter's values: if the filter bound three, the scope's first
  // value is ?4.
  auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", static_cast<int>(out.params.size()));
  append_scope(out.params, scoped);
  const std::string visible = traces::llm_call_visible_condition("trace_events", "lc", scoped.fragment);
  // Without filter conditions the visibility condition has to open the WHERE clause itself. It is
  // added on both paths, so an empty filter still does not reach calls outside the scope.
  out.where = out.where.empty() ? "WHERE " + visible : out.where + " AND " + visible;
  return out;
}

}  // namespace

// Returns one page, newest first. The position is carried by the sort key of the last row seen and
// not by an offset, so calls that arrive at the top between two requests do not shift the
// following page.
std::expected<std::vector<LlmCallPageRow>, ReadError> list_llm_calls(store::SqliteBackend& db,
                                                                    const LlmCallFilter& filter,
                                                                    const std::optional<LlmCallCursor>& cursor,
                                                                    std::int64_t limit, const CallerScope& scope) {
  auto clauses = scoped_llm_where(filter, scope);
  std::string keyset;
  if (cursor) {
    // The version is checked before anything is bound or the connection is taken, so an
    // unsupported cursor costs no database work.
    if (cursor->version != "v1")
      return std::unexpected(rd::InvalidCursor{fmt::format("LlmCallCursor version {} unsupported; v1 only", cursor->version)});
    auto& p = clauses.params;
    // Same text form as the stored `ts`, which lets the row comparison below order times as text.
    p.emplace_back(traces::sqlite_ts_text(cursor->last_ts));
    p.emplace_back(cursor->last_trace_id);
    p.emplace_back(static_cast<std::int64_t>(cursor->last_attempt_index));
    // Taken after the three pushes, so n is the number of the attempt index. With four values
    // bound before, the time is ?5, the trace ?6, the attempt ?7 and n is 7; a call id pushed next
    // becomes ?8, which is n + 1.
    const size_t n = p.size();
    // A row comparison works from left to right, so < continues strictly after the last row in the
    // descending order. With the call id, the page can resume among calls that share time, trace
    // and attempt. Without it, all calls equal in those three are passed over.
    if (cursor->last_call_id) {
      p.emplace_back(*cursor->last_call_id);
      keyset = fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index, lc.call_id) < (?{}, ?{}, ?{}, ?{})", n - 2, n - 1,
                           n, n + 1);
    } else {
      keyset = fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index) < (?{}, ?{}, ?{})", n - 2, n - 1, n);
    }
  }
  // Bound last, so that the size of the list is its parameter number in the LIMIT below.
  clauses.params.emplace_back(limit);
  // The ORDER BY must keep the same columns, order and direction as the keyset comparison;
  // otherwise pages would repeat or skip calls. The call id at the end settles ties between the
  // first three.
  const std::string sql = fmt::format(
      "{} {} {} {} ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC, lc.call_id DESC LIMIT ?{}",
      kLlmCallSelect, clauses.join, clauses.where, keyset, clauses.params.size());
  constexpr std::string_view row_label = "list_llm_calls row";
  return db.with_conn([&](store::SqliteConn& conn) -> std::expected<std::vector<LlmCallPageRow>, ReadError> {
    std::vector<LlmCallPageRow> rows;
    auto r = run(conn, sql, clauses.params, Labels{"list_llm_calls prepare", "list_llm_calls query", row_label},
                 [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
                   // The id is returned beside the call, so the last row of a page has all the
                   // values a cursor needs, the tie-breaking one included.
                   auto id = column(row.i64("call_id"), row_label);
                   if (!id) return std::unexpected(id.error());
                   auto call = column(traces::llm_call_from_sqlite_row(row), row_label);
                   if (!call) return std::unexpected(call.error());
                   rows.push_back({*id, std::move(*call)});
                   return {};
                 });
    if (!r) return std::unexpected(std::move(r.error()));
    return rows;
  });
}

// Runs four statements over the same filter, scope and values: per model, per agent, per domain,
// and overall. They run one after another in a single `with_conn` call, and the first failure ends
// the whole aggregate.
std::expected<traces::LlmCostAggregate, ReadError> aggregate_llm_costs(store::SqliteBackend& db,
                                                                       const LlmCallFilter& filter,
                                                                       const CallerScope& scope) {
  auto clauses = scoped_llm_where(filter, scope);
  // The agent and domain statements read columns through the alias e, so they need the join to the
  // events. If the filter has already brought that join it is reused, because adding it twice
  // would declare the alias twice.
  const std::string event_join =
      clauses.join.empty() ? llm_call_event_join("trace_events") : clauses.join;
  // The WHERE clause is shared by all four statements, so they can bind the same parameter list;
  // only the head, the join and the grouping differ.
  const auto statement = [&](std::string_view head, std::string_view join, std::string_view tail) {
    return fmt::format("{} FROM trace_llm_calls lc {} {}{}", head, join, clauses.where, tail);
  };
  // Calls without a model share the key '<unknown>'. SUM over nothing but NULLs is NULL, so
  // COALESCE turns it into a zero the strict reads accept. A NULL status is not an error here,
  // since NULL != 'ok' is not true.
  const std::string by_model = statement(
      "SELECT COALESCE(lc.model, '<unknown>') AS k, COUNT(*) AS call_count, COALESCE(SUM(lc.prompt_tokens), 0) AS "
      "prompt_tokens, COALESCE(SUM(lc.completion_tokens), 0) AS completion_tokens, COALESCE(SUM(lc.cost_usd), 0.0) AS "
      "cost_usd, COUNT(*) FILTER (WHERE lc.status != 'ok') AS error_count",
      clauses.join, " GROUP BY k");
  // The key can be NULL, unlike in the other two groupings, so it is read below as optional. One
  // name is kept per agent: the greatest in text order, not the latest.
  const std::string by_agent = statement(
      "SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, COUNT(*) AS call_count, "
      "COALESCE(SUM(lc.prompt_tokens), 0) AS prompt_tokens, COALESCE(SUM(lc.completion_tokens), 0) AS "
      "completion_tokens, COALESCE(SUM(lc.cost_usd), 0.0) AS cost_usd",
      event_join, " GROUP BY k");
  const std::string by_domain = statement(
      "SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*) AS call_count, COALESCE(SUM(lc.cost_usd), "
      "0.0) AS cost_usd",
      event_join, " GROUP BY k");
  // No GROUP BY, so one row of zeros comes back even when no call matches.
  const std::string totals = statement(
      "SELECT COUNT(*) AS call_count, COALESCE(SUM(lc.prompt_tokens), 0) AS prompt_tokens, "
      "COALESCE(SUM(lc.completion_tokens), 0) AS completion_tokens, COALESCE(SUM(lc.cost_usd), 0.0) AS cost_usd, "
      "COUNT(*) FILTER (WHERE lc.status != 'ok') AS error_count",
      clauses.join, "");
  traces::LlmCostAggregate out;
  out.time_window = filter.time_window;
  // Reads one column under its own label ("by_model cost_usd").
  const auto read = [](std::string_view stmt, std::string_view name, auto v) {
    return column(std::move(v), fmt::format("{} {}", stmt, name));
  };
  auto ran = db.with_conn([&](store::SqliteConn& conn) -> std::expected<void, ReadError> {
    auto r = run(conn, by_model, clauses.params,
                 Labels{"agg_llm_costs by_model prepare", "agg_llm_costs by_model query", "agg_llm_costs by_model row"},
                 [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
                   auto k = read("by_model", "k", row.text("k"));
                   if (!k) return std::unexpected(k.error());
                   traces::ModelCost b;
                   // The first pair sets the element type of the list, and the bare braces after
                   // it are converted to that type. Each name serves as both the column to read
                   // and the error label, so it must match the alias in the SELECT.
                   for (auto [name, into] : {std::pair{"call_count", &b.call_count}, {"prompt_tokens", &b.prompt_tokens},
                                             {"completion_tokens", &b.completion_tokens}}) {
                     auto v = read("by_model", name, row.i64(name));
                     if (!v) return std::unexpected(v.error());
                     *into = *v;
                   }
                   // Read through `number` because a sum of costs stored as whole numbers comes
                   // back as an INTEGER.
                   auto cost = read("by_model", "cost_usd", number(row, "cost_usd"));
                   if (!cost) return std::unexpected(cost.error());
                   auto errors = read("by_model", "error_count", row.i64("error_count"));
                   if (!errors) return std::unexpected(errors.error());
                   b.cost_usd = *cost;
                   b.error_count = *errors;
                   out.by_model.emplace(std::move(*k), b);
                   return {};
                 });
    // Leaving here abandons what has been gathered in `out`; the caller sees the error alone.
    if (!r) return r;
    r = run(conn, by_agent, clauses.params,
            Labels{"agg_llm_costs by_agent prepare", "agg_llm_costs by_agent query", "agg_llm_costs by_agent row"},
            [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
              auto k = read("by_agent", "k", row.opt_text("k"));
              if (!k) return std::unexpected(k.error());
              auto name = read("by_agent", "agent_name", row.opt_text("agent_name"));
              if (!name) return std::unexpected(name.error());
              traces::AgentCost b;
              b.agent_name = std::move(*name);
              for (auto [col, into] : {std::pair{"call_count", &b.call_count}, {"prompt_tokens", &b.prompt_tokens},
                                       {"completion_tokens", &b.completion_tokens}}) {
                auto v = read("by_agent", col, row.i64(col));
                if (!v) return std::unexpected(v.error());
                *into = *v;
              }
              auto cost = read("by_agent", "cost_usd", number(row, "cost_usd"));
              if (!cost) return std::unexpected(cost.error());
              b.cost_usd = *cost;
              // The group of events without an agent id has no bucket of its own.
              if (*k) out.by_agent.emplace(std::move(**k), std::move(b));
              return {};
            });
    if (!r) return r;
    r = run(conn, by_domain, clauses.params,
            Labels{"agg_llm_costs by_domain prepare", "agg_llm_costs by_domain query", "agg_llm_costs by_domain row"},
            [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
              auto k = read("by_domain", "k", row.text("k"));
              if (!k) return std::unexpected(k.error());
              auto calls = read("by_domain", "call_count", row.i64("call_count"));
              if (!calls) return std::unexpected(calls.error());
              auto cost = read("by_domain", "cost_usd", number(row, "cost_usd"));
              if (!cost) return std::unexpected(cost.error());
              out.by_domain.emplace(std::move(*k), traces::DomainCost{*calls, *cost});
              return {};
            });
    if (!r) return r;
    constexpr std::string_view totals_label = "agg_llm_costs totals";
    // Tells a missing row from a row of zeros, which the totals by themselves could not show.
    bool seen = false;
    r = run(conn, totals, clauses.params, Labels{"agg_llm_costs totals prepare", totals_label, totals_label},
            [&](const codec::SqliteRow& row) -> std::expected<void, ReadError> {
              if (seen) return {};
              seen = true;
              auto& t = out.totals;
              for (auto [col, into] : {std::pair{"call_count", &t.call_count}, {"prompt_tokens", &t.prompt_tokens},
                                       {"completion_tokens", &t.completion_tokens}, {"error_count", &t.error_count}}) {
                auto v = column(row.i64(col), totals_label);
                if (!v) return std::unexpected(v.error());
                *into = *v;
              }
              auto cost = column(number(row, "cost_usd"), totals_label);
              if (!cost) return std::unexpected(cost.error());
              t.cost_usd = *cost;
              return {};
            });
    if (!r) return r;
    if (!seen) return std::unexpected(rd::backend_at(totals_label, "Query returned no rows"));
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return out;
}


// ---------------------------------------------------------------------------------------------
// Corpus shape

namespace {

// Takes one task id per trace and sorts it into classes by pattern. In LIKE a bare _ matches any
// character, so it is escaped: without that, 'qa_%' would also match 'qab1'. A NULL task id counts
// in total_traces alone, and 'real_user_web_1' goes to c_other. Classes can overlap:
// 'discord_wakeup_1' counts in both c_discord and c_wakeup. The counts therefore need not add up
// to the total.
constexpr std::string_view kShapeTotalsSql =
    "WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM trace_events {} GROUP BY trace_id ) SELECT "
    "COUNT(*) AS total_traces, COUNT(*) FILTER ( WHERE task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE "
    "'qa-eval%') AS c_qa, COUNT(*) FILTER ( WHERE task_id LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\') AS c_rud, "
    "COUNT(*) FILTER ( WHERE task_id LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\') AS c_ruc, COUNT(*) FILTER ( WHERE "
    "task_id LIKE 'real\\_user\\_api\\_%' ESCAPE '\\') AS c_rua, COUNT(*) FILTER ( WHERE instr(task_id, 'wakeup') > 0 "
    "AND task_id NOT LIKE 'real\\_user\\_%' ESCAPE '\\') AS c_wakeup, COUNT(*) FILTER ( WHERE task_id LIKE "
    "'discord\\_%' ESCAPE '\\') AS c_discord, COUNT(*) FILTER ( WHERE task_id IS NOT NULL AND task_id NOT LIKE "
    "'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\\_%' ESCAPE '\\' AND task_id "
    "NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\' AND "
    "task_id NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND instr(task_id, 'wakeup') = 0) AS c_other FROM traces";
// Has the same condition as c_qa in the totals statement, one row per trace. Change both together,
// or the breakdown will cover other traces than the class count.
constexpr std::string_view kShapeQaSql =
    "WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM trace_events {} GROUP BY trace_id ) SELECT "
    "task_id FROM traces WHERE task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%'";
// Joins three groupings into one result, with k telling them apart: 'an' for the agent name, 'av'
// for the template, 'dr' for the region. The column names k, v and n come from the first SELECT.
// NULLs are left out in each branch, which allows v to be read as required text.
constexpr std::string_view kShapeAgentSql =
    "WITH traces AS ( SELECT trace_id, MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, "
    "MAX(deployment_region) AS deployment_region FROM trace_events {} GROUP BY trace_id ) SELECT 'an' AS k, "
    "agent_name AS v, COUNT(*) AS n FROM traces WHERE agent_name IS NOT NULL GROUP BY agent_name UNION ALL SELECT "
    "'av', agent_template, COUNT(*) FROM traces WHERE agent_template IS NOT NULL GROUP BY agent_template UNION ALL "
    "SELECT 'dr', deployment_region, COUNT(*) FROM traces WHERE deployment_region IS NOT NULL GROUP BY "
    "deployment_region";
// Credits each trace to the one model it called most, with ties going to the first name in text
// order. A trace with 3 calls to m1 and 5 to m2 adds 1 to m2; with 4 calls each it adds 1 to m1.
// Traces that have no call with a model do not appear.
constexpr std::string_view kShapeModelSql =
    "WITH traces AS ( SELECT DISTINCT trace_id FROM trace_events {} ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) "
    "AS n_calls FROM trace_llm_calls lc JOIN traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP "
    "BY lc.trace_id, lc.model ), ranked AS ( SELECT trace_id, model, ROW_NUMBER() OVER ( PARTITION BY trace_id ORDER "
    "BY n_calls DESC, model ASC) AS rn FROM tm ) SELECT model AS k, COUNT(*) AS n FROM ranked WHERE rn = 1 GROUP BY "
    "model";

// The window, the filters present and the read scope; values always bound.
std::pair<std::string, std::vector<Param>> shape_where(const CorpusShapeFilter& filter, const CallerScope& scope) {
  // The window takes ?1 and ?2, so the first equality filter is ?3 and the scope follows the last
  // filter present.
  std::vector<Param> params{traces::sqlite_ts_text(filter.time_window.since),
                            traces::sqlite_ts_text(filter.time_window.until)};
  std::vector<std::string> parts{"ts >= ?1", "ts < ?2"};
  for (auto& [column, value] : corpus::equality_filters(filter)) {
    // The value is pushed first, so that the size of the list is its number in the condition made
    // next. Column names go into the text, since SQL cannot bind an identifier; they come from
    // `equality_filters`, and the value itself never enters the text.
    params.emplace_back(std::move(value));
    parts.push_back(fmt::format("{} = ?{}", column, params.size()));
  }
  auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", static_cast<int>(params.size()));
  append_scope(params, scoped);
  parts.push_back(std::move(scoped.fragment));
  return {fmt::format("WHERE {}", fmt::join(parts, " AND ")), std::move(params)};
}

}  // namespace

// Fills the shape from four statements that share one WHERE clause and one list of values, so they
// all describe the same set of events. Each must keep exactly one {} for that clause.
std::expected<CorpusShape, ReadError> corpus_shape(store::SqliteBackend& db, const CorpusShapeFilter& filter,
                                                   const CallerScope& scope) {
  const auto [where, params] = shape_where(filter, scope);
  CorpusShape shape;
  shape.window = filter.time_window;
  using Done = std::expected<void, ReadError>;
  auto ran = db.with_conn([&](store::SqliteConn& conn) -> Done {
    bool totals_read = false;
    auto totals = run(conn, fmt::format(fmt::runtime(kShapeTotalsSql), where), params,
                      Labels{"corpus_shape totals prepare", "corpus_shape totals", "corpus_shape totals"},
                      [&](const codec::SqliteRow& row) -> Done {
                        auto total = column(row.i64("total_traces"), "corpus_shape totals");
                        if (!total) return std::unexpected(std::move(total.error()));
                        shape.total_traces = *total;
                        // The column names in this table must match the c_ aliases in
                        // `kShapeTotalsSql`; a name without an alias fails the read.
                        for (const auto& c : corpus::CLASS_COLUMNS) {
                          auto n = column(row.i64(c.column), "corpus_shape totals");
                          if (!n) return std::unexpected(std::move(n.error()));
                          corpus::add_class_count(shape, c.task_class, *n);
                        }
                        totals_read = true;
                        return {};
                      });
    if (!totals) return totals;
    // Without this check a missing row would pass for an empty corpus with all counts at zero.
    if (!totals_read) return std::unexpected(rd::backend_at("corpus_shape totals", "no row"));

    auto qa = run(conn, fmt::format(fmt::runtime(kShapeQaSql), where), params,
                  Labels{"corpus_shape qa prepare", "corpus_shape qa query", "corpus_shape qa row"},
                  [&](const codec::SqliteRow& row) -> Done {
                    auto task_id = column(row.text("task_id"), "corpus_shape qa task_id");
                    if (!task_id) return std::unexpected(std::move(task_id.error()));
                    // An id that matches the SQL pattern but does not parse is passed over here,
                    // though it stays in the class count. The language counts can thus add up to
                    // less than c_qa, and the question counts to less again when an id has no
                    // question number.
                    if (auto parsed = parse_qa_task_id(*task_id)) {
                      // There is one row per trace, so adding one counts traces. A language seen
                      // for the first time starts from zero.
                      ++shape.by_qa_language[parsed->language];
                      if (parsed->question) ++shape.by_qa_question_num[*parsed->question];
                    }
                    return {};
                  });
    if (!qa) return qa;

    auto agents = run(conn, fmt::format(fmt::runtime(kShapeAgentSql), where), params,
                      Labels{"corpus_shape agent prepare", "corpus_shape agent query", "corpus_shape agent row"},
                      [&](const codec::SqliteRow& row) -> Done {
                        auto k = column(row.text("k"), "corpus_shape k");
                        if (!k) return std::unexpected(std::move(k.error()));
                        auto v = column(row.text("v"), "corpus_shape v");
                        if (!v) return std::unexpected(std::move(v.error()));
                        auto n = column(row.i64("n"), "corpus_shape n");
                        if (!n) return std::unexpected(std::move(n.error()));
                        // The tag k decides which of the three breakdowns receives the count.
                        corpus::add_agent_count(shape, *k, std::move(*v), *n);
                        return {};
                      });
    if (!agents) return agents;

    return run(conn, fmt::format(fmt::runtime(kShapeModelSql), where), params,
               Labels{"corpus_shape model prepare", "corpus_shape model query", "corpus_shape model row"},
               [&](const codec::SqliteRow& row) -> Done {
                 auto k = column(row.text("k"), "corpus_shape model k");
                 if (!k) return std::unexpected(std::move(k.error()));
                 auto n = column(row.i64("n"), "corpus_shape model n");
                 if (!n) return std::unexpected(std::move(n.error()));
                 // Plain assignment is enough, since the GROUP BY returns each model once.
                 shape.by_primary_model[std::move(*k)] = *n;
                 return {};
               });
  });
  // The shape may be partly filled at this point; it is dropped and only the error goes out.
  if (!ran) return std::unexpected(std::move(ran.error()));
  return shape;
}

}  // namespace rodad::analytics
