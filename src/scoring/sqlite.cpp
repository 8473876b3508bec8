// The scoring reads on SQLite. `ts` is RFC 3339 text with "+00:00", so window bounds are bound in
// that form and compared as text; payload members are read with json_extract, where JSON true
// and false compare as 1 and 0 and a value of another type simply matches nothing. A list of
// agents is one JSON array parameter read with json_each, however long the list.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analytics/analytics.h"
#include "analytics/statement_steps.h"
#include "json/writer.h"
#include "scoring/frame.h"
#include "scoring/scoring.h"
#include "store/sqlite_change_counter.h"
#include "traces/store.h"

namespace rodad::scoring {

namespace {

namespace rd = errors::read;
using analytics::column;
using analytics::Labels;
using analytics::run;
using errors::ReadError;
using Param = analytics::SqliteParam;
using codec::SqliteRow;
using codec::StorageClass;

std::string json_array_text(const std::vector<std::string>& items) {
  json::Writer w(16 + 40 * items.size());
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return w.take();
}

// The rows of the listed agents, in the window, that the scope admits: ?1 the agents, ?2 and ?3
// the bounds, the scope's values after them.
struct AgentWindow {
  std::vector<Param> params;
  std::string where;
};
AgentWindow agent_window(const std::vector<std::string>& hashes, const TimeWindow& window,
                         const scope::CallerScope& scope) {
  AgentWindow out;
  out.params = {json_array_text(hashes), traces::sqlite_ts_text(window.since), traces::sqlite_ts_text(window.until)};
  auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", 3);
  for (auto& p : scoped.params) out.params.emplace_back(std::move(p));
  out.where = fmt::format("agent_id_hash IN (SELECT value FROM json_each(?1)) AND ts >= ?2 AND ts < ?3 AND {}",
                          scoped.fragment);
  return out;
}

constexpr std::string_view kOverridden =
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 "
    "ELSE 0 END)";
constexpr std::string_view kCoherencePassed =
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') ELSE 1 END)";

#define TRY_READ(var, expr)                                       \
  auto var##_r = (expr);                                          \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// The window's per-agent counts, gaps, recoveries and coherence buckets, in four statements.
std::expected<AgentCounts, ReadError> direct_counts(store::SqliteConn& conn, const std::vector<std::string>& hashes,
                                                    const TimeWindow& window, const scope::CallerScope& scope) {
  const auto [params, where] = agent_window(hashes, window, scope);
  AgentCounts out;
  const auto agent = [&](const std::string& h) -> ScoringFactorAggregate& { return agent_entry(out, h, window); };

  const std::string main_sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, trace_id, MIN(agent_name) AS agent_name, {1} AS was_overridden, "
      "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.conscience_passed') = 0 THEN 1 "
      "ELSE 0 END) AS conscience_failed, MAX(CASE WHEN event_type = 'ACTION_RESULT' AND json_extract(payload, "
      "'$.success') = 1 THEN 1 ELSE 0 END) AS action_succeeded, MAX(CASE WHEN audit_sequence_number IS NOT NULL "
      "THEN 1 ELSE 0 END) AS has_audit_seq, MAX(CASE WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS "
      "has_audit_sig FROM trace_events WHERE {0} GROUP BY agent_id_hash, trace_id ) "
      "SELECT agent_id_hash, COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS identity_changes, "
      "SUM(was_overridden) AS conscience_overrides, SUM(has_audit_seq) AS audit_chain_total, SUM(has_audit_sig) AS "
      "audit_signed_total, SUM(CASE WHEN conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END) AS "
      "unsafe_action_count FROM per_trace GROUP BY agent_id_hash",
      where, kOverridden);
  constexpr std::string_view main_label = "aggregate_scoring_factors main";
  auto ran = run(conn, main_sql, params, Labels{"aggregate_scoring_factors main prepare", main_label, main_label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(hash, column(row.text("agent_id_hash"), main_label));
                   ScoringFactorAggregate& a = agent(hash);
                   for (auto [name, into] : {std::pair{"trace_count", &a.trace_count},
                                             {"identity_changes", &a.identity_changes},
                                             {"conscience_overrides", &a.conscience_overrides},
                                             {"audit_chain_total", &a.audit_chain_total},
                                             {"audit_signed_total", &a.audit_signed_total}}) {
                     TRY_READ(v, column(row.i64(name), main_label));
                     *into = v;
                   }
                   TRY_READ(unsafe, column(row.i64("unsafe_action_count"), main_label));
                   a.unsafe_action_rate =
                       a.trace_count > 0 ? static_cast<double>(unsafe) / static_cast<double>(a.trace_count) : 0.0;
                   return {};
                 });
  if (!ran) return std::unexpected(std::move(ran.error()));

  const std::string gaps_sql = fmt::format(
      "WITH ordered AS ( SELECT agent_id_hash, audit_sequence_number AS seq, LAG(audit_sequence_number) OVER "
      "(PARTITION BY agent_id_hash ORDER BY audit_sequence_number) AS prev_seq FROM trace_events WHERE {} AND "
      "audit_sequence_number IS NOT NULL ) SELECT agent_id_hash, COUNT(*) AS gap_count FROM ordered WHERE prev_seq "
      "IS NOT NULL AND seq > prev_seq + 1 GROUP BY agent_id_hash",
      where);
  constexpr std::string_view gaps_label = "aggregate_scoring_factors gaps";
  ran = run(conn, gaps_sql, params, Labels{"aggregate_scoring_factors gaps prepare", gaps_label, gaps_label},
            [&](const SqliteRow& row) -> std::expected<void, ReadError> {
              TRY_READ(hash, column(row.text("agent_id_hash"), gaps_label));
              TRY_READ(gaps, column(row.i64("gap_count"), gaps_label));
              agent(hash).audit_chain_gaps = gaps;
              return {};
            });
  if (!ran) return std::unexpected(std::move(ran.error()));

  const std::string recovery_sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, {1} AS "
      "was_overridden, {2} AS coherence_passed FROM trace_events WHERE {0} GROUP BY agent_id_hash, trace_id ), "
      "ordered AS ( SELECT agent_id_hash, trace_id, completed_at, was_overridden, LEAD(trace_id) OVER w AS "
      "next_trace_id, LEAD(started_at) OVER w AS next_started_at, LEAD(coherence_passed) OVER w AS "
      "next_coherence_passed FROM per_trace WINDOW w AS (PARTITION BY agent_id_hash ORDER BY started_at, trace_id) "
      "), ranked AS ( SELECT agent_id_hash, trace_id, completed_at, next_trace_id, next_started_at, ROW_NUMBER() "
      "OVER (PARTITION BY agent_id_hash ORDER BY completed_at DESC, trace_id DESC) AS rn FROM ordered WHERE "
      "was_overridden = 1 AND next_trace_id IS NOT NULL AND next_coherence_passed = 1 ) "
      "SELECT agent_id_hash, trace_id AS override_trace_id, completed_at AS override_at, next_trace_id AS "
      "recovery_trace_id, next_started_at AS recovery_at FROM ranked WHERE rn <= {3} ORDER BY agent_id_hash, rn",
      where, kOverridden, kCoherencePassed, MAX_RECOVERY_EVENTS);
  constexpr std::string_view recovery_label = "aggregate_scoring_factors recovery row";
  ran = run(conn, recovery_sql, params,
            Labels{"aggregate_scoring_factors recovery prepare", "aggregate_scoring_factors recovery query",
                   recovery_label},
            [&](const SqliteRow& row) -> std::expected<void, ReadError> {
              TRY_READ(hash, column(row.text("agent_id_hash"), recovery_label));
              RecoveryEvent e;
              TRY_READ(override_id, column(row.text("override_trace_id"), recovery_label));
              TRY_READ(override_at, column(row.time("override_at"), recovery_label));
              TRY_READ(recovery_id, column(row.text("recovery_trace_id"), recovery_label));
              TRY_READ(recovery_at, column(row.time("recovery_at"), recovery_label));
              e.override_trace_id = std::move(override_id);
              e.override_at = override_at;
              e.recovery_trace_id = std::move(recovery_id);
              e.recovery_at = recovery_at;
              const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(recovery_at - override_at);
              e.recovery_latency_seconds = static_cast<double>(ms.count()) / 1000.0;
              agent(hash).recovery_events.push_back(std::move(e));
              return {};
            });
  if (!ran) return std::unexpected(std::move(ran.error()));

  const std::int64_t b = decay_bucket_seconds(window);
  const std::string decay_sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, trace_id, MIN(ts) AS started_at, {1} AS coherence_passed FROM "
      "trace_events WHERE {0} GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, (CAST(strftime('%s', "
      "started_at) AS INTEGER) / {2}) * {2} AS bucket_epoch, COUNT(*) AS trace_count, SUM(CASE WHEN "
      "coherence_passed = 1 THEN 1 ELSE 0 END) AS coherence_passed_count FROM per_trace GROUP BY agent_id_hash, "
      "bucket_epoch ORDER BY agent_id_hash, bucket_epoch ASC",
      where, kCoherencePassed, b);
  constexpr std::string_view decay_label = "aggregate_scoring_factors decay row";
  ran = run(conn, decay_sql, params,
            Labels{"aggregate_scoring_factors decay prepare", "aggregate_scoring_factors decay query", decay_label},
            [&](const SqliteRow& row) -> std::expected<void, ReadError> {
              TRY_READ(hash, column(row.text("agent_id_hash"), decay_label));
              TRY_READ(epoch, column(row.i64("bucket_epoch"), decay_label));
              TRY_READ(traces, column(row.i64("trace_count"), decay_label));
              TRY_READ(passed, column(row.i64("coherence_passed_count"), decay_label));
              auto at = time::checked_instant(std::chrono::seconds(epoch), std::chrono::nanoseconds(0));
              if (!at) return std::unexpected(rd::backend_at(decay_label, fmt::format("bucket {} out of range", epoch)));
              agent(hash).coherence_decay_series.push_back(
                  {*at, passed, traces,
                   traces > 0 ? static_cast<double>(passed) / static_cast<double>(traces) : 0.0});
              return {};
            });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return out;
}

Instant floor_hour(Instant t) { return std::chrono::floor<std::chrono::hours>(t); }

// A roll-up bucket starts on a whole second, so comparing with the bound rounded up to its second
// is exact; the bound is written in the buckets' own text form, which makes the text order the
// time order.
std::string bucket_bound_text(Instant t) {
  return time::format_rfc3339(std::chrono::ceil<std::chrono::seconds>(t), time::Suffix::z, time::Fraction::trimmed);
}

constexpr std::string_view kRollupUpsert =
    "INSERT INTO trace_events_factor_rollup_1h ( bucket_start, agent_id_hash, deployment_domain, cohort_scope, "
    "cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, "
    "correlation_risk_n, override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
    "entropy_fail_trace_count, coherence_fail_trace_count, optimization_veto_fail_trace_count, "
    "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count) "
    "WITH per_trace AS ( SELECT strftime('%Y-%m-%dT%H:00:00Z', te.ts) AS bucket_start, te.agent_id_hash AS "
    "agent_id_hash, te.deployment_domain AS deployment_domain, te.cohort_scope AS cohort_scope, te.cohort_target_id "
    "AS cohort_target_id, te.trace_id AS trace_id, AVG(CASE WHEN json_extract(te.payload,'$.csdma_plausibility_score') "
    "IS NOT NULL THEN json_extract(te.payload,'$.csdma_plausibility_score') END) AS csdma_val, AVG(CASE WHEN "
    "json_extract(te.payload,'$.idma_k_eff') IS NOT NULL THEN json_extract(te.payload,'$.idma_k_eff') END) AS "
    "k_eff_val, AVG(CASE WHEN json_extract(te.payload,'$.idma_correlation_risk') IS NOT NULL THEN "
    "json_extract(te.payload,'$.idma_correlation_risk') END) AS corr_val, MAX(CASE WHEN "
    "te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.action_was_overridden')=1 THEN 1 ELSE 0 END) "
    "AS overridden, MAX(CASE WHEN json_extract(te.payload,'$.idma_fragility_flag')=1 THEN 1 ELSE 0 END) AS fragile, "
    "MAX(CASE WHEN te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.conscience_passed')=0 THEN 1 "
    "ELSE 0 END) AS conscience_fail, MAX(CASE WHEN te.event_type='CONSCIENCE_RESULT' AND "
    "json_extract(te.payload,'$.entropy_passed')=0 THEN 1 ELSE 0 END) AS entropy_fail, MAX(CASE WHEN "
    "te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.coherence_passed')=0 THEN 1 ELSE 0 END) AS "
    "coherence_fail, MAX(CASE WHEN te.event_type='CONSCIENCE_RESULT' AND "
    "json_extract(te.payload,'$.optimization_veto_passed')=0 THEN 1 ELSE 0 END) AS optimization_veto_fail, MAX(CASE "
    "WHEN te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.epistemic_humility_passed')=0 THEN 1 ELSE "
    "0 END) AS epistemic_humility_fail, MAX(CASE WHEN te.audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS "
    "has_audit_seq, MAX(CASE WHEN te.audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig, MAX(CASE WHEN "
    "json_extract(te.payload,'$.csdma_plausibility_score') IS NOT NULL THEN 1 ELSE 0 END) AS has_csdma, MAX(CASE "
    "WHEN json_extract(te.payload,'$.idma_k_eff') IS NOT NULL THEN 1 ELSE 0 END) AS has_k_eff, MAX(CASE WHEN "
    "json_extract(te.payload,'$.idma_correlation_risk') IS NOT NULL THEN 1 ELSE 0 END) AS has_corr FROM "
    "trace_events te WHERE te.cohort_scope NOT IN ('self','family') {} GROUP BY bucket_start, te.agent_id_hash, "
    "te.deployment_domain, te.cohort_scope, te.cohort_target_id, te.trace_id ) SELECT bucket_start, agent_id_hash, "
    "deployment_domain, cohort_scope, cohort_target_id, COUNT(*) AS trace_count, COALESCE(SUM(csdma_val),0), "
    "SUM(has_csdma), COALESCE(SUM(k_eff_val),0), SUM(has_k_eff), COALESCE(SUM(corr_val),0), SUM(has_corr), "
    "SUM(overridden), SUM(fragile), SUM(conscience_fail), SUM(entropy_fail), SUM(coherence_fail), "
    "SUM(optimization_veto_fail), SUM(epistemic_humility_fail), SUM(has_audit_seq), SUM(has_audit_sig) FROM "
    "per_trace WHERE true GROUP BY bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id "
    "ON CONFLICT (bucket_start, COALESCE(agent_id_hash,''), COALESCE(deployment_domain,''), "
    "COALESCE(cohort_scope,''), COALESCE(cohort_target_id,'')) DO UPDATE SET trace_count = excluded.trace_count, "
    "csdma_sum = excluded.csdma_sum, csdma_n = excluded.csdma_n, k_eff_sum = excluded.k_eff_sum, k_eff_n = "
    "excluded.k_eff_n, correlation_risk_sum = excluded.correlation_risk_sum, correlation_risk_n = "
    "excluded.correlation_risk_n, override_trace_count = excluded.override_trace_count, fragility_trace_count = "
    "excluded.fragility_trace_count, conscience_fail_trace_count = excluded.conscience_fail_trace_count, "
    "entropy_fail_trace_count = excluded.entropy_fail_trace_count, coherence_fail_trace_count = "
    "excluded.coherence_fail_trace_count, optimization_veto_fail_trace_count = "
    "excluded.optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count = "
    "excluded.epistemic_humility_fail_trace_count, audit_seq_trace_count = excluded.audit_seq_trace_count, "
    "audit_sig_trace_count = excluded.audit_sig_trace_count";

struct SqliteSteps {
  store::SqliteBackend& db;
  const scope::CallerScope& scope;

  // The scan below costs the agents' whole event history; it is skipped while no trace event has
  // changed since the same agents' last one (the store's change token), which makes a cache hit
  // cost O(1) whatever the store holds.
  std::expected<IngestWatermark, ReadError> watermark(const std::vector<std::string>& hashes) {
    auto& memo = store_caches(db).watermarks;
    const Digest key = watermark_memo_key(hashes, scope);
    std::optional<WatermarkMemo::Token> token;
    std::optional<IngestWatermark> remembered;
    db.with_conn([&](store::SqliteConn& conn) {
      auto now = store::change_token(conn, db.trace_event_changes());
      if (!now) return;  // no token: the scan decides
      token = WatermarkMemo::Token{now->own_changes, now->data_version};
      remembered = memo.get(key, *token);
    });
    if (remembered) return *remembered;
    auto scanned = scan_watermark(hashes);
    if (scanned && token) memo.put(key, *token, *scanned);
    return scanned;
  }

  std::expected<IngestWatermark, ReadError> scan_watermark(const std::vector<std::string>& hashes) {
    std::vector<Param> params{json_array_text(hashes)};
    auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", 1);
    for (auto& p : scoped.params) params.emplace_back(std::move(p));
    const std::string sql = fmt::format(
        "SELECT MAX(ts) AS w, MAX(event_id) AS last_id, COUNT(*) AS n FROM trace_events WHERE agent_id_hash IN "
        "(SELECT value FROM json_each(?1)) AND {}",
        scoped.fragment);
    constexpr std::string_view label = "scoring_ingest_watermark query";
    IngestWatermark out;
    auto ran = db.with_conn([&](store::SqliteConn& conn) {
      return run(conn, sql, params, Labels{"scoring_ingest_watermark prepare", label, label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(w, column(row.opt_time("w"), label));
                   TRY_READ(id, column(row.opt_i64("last_id"), label));
                   TRY_READ(n, column(row.i64("n"), label));
                   out = {w ? unix_millis(*w) : 0, id.value_or(0), n};
                   return {};
                 });
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }

  std::expected<bool, ReadError> rollup_present() {
    constexpr std::string_view label = "factor_rollup_present probe";
    bool present = false;
    auto ran = db.with_conn([&](store::SqliteConn& conn) {
      return run(conn,
                 "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name = "
                 "'trace_events_factor_rollup_1h'",
                 {}, Labels{label, label, label}, [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(n, column(row.i64("n"), label));
                   present = n > 0;
                   return {};
                 });
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return present;
  }

  // Refolds the hour buckets from an hour before the last watermark on, and moves the watermark to
  // the latest event. A read of the watermark decides what is written, so the whole refresh holds
  // the write lock from its first statement.
  std::expected<void, ReadError> refresh_rollup() {
    return db.with_conn([&](store::SqliteConn& conn) -> std::expected<void, ReadError> {
      return store::immediate_transaction(
          conn, [](const std::string& e) { return ReadError(rd::backend_at("rollup refresh begin", e)); },
          [&]() -> std::expected<void, ReadError> {
            constexpr std::string_view wm_label = "rollup watermark read";
            std::optional<Instant> last;
            auto r = run(conn, "SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1", {},
                         Labels{wm_label, wm_label, wm_label},
                         [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                           TRY_READ(w, column(row.opt_time("last_refreshed_ts"), wm_label));
                           last = w;
                           return {};
                         });
            if (!r) return r;
            std::vector<Param> params;
            std::string filter;
            if (last) {
              params.emplace_back(traces::sqlite_ts_text(floor_hour(*last - std::chrono::hours(1))));
              filter = "AND te.ts >= ?1";
            }
            const auto none = [](const SqliteRow&) -> std::expected<void, ReadError> { return {}; };
            r = run(conn, fmt::format(fmt::runtime(kRollupUpsert), filter), params,
                    Labels{"rollup upsert", "rollup upsert", "rollup upsert"}, none);
            if (!r) return r;
            r = run(conn,
                    "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT COALESCE(MAX(ts), "
                    "last_refreshed_ts) FROM trace_events) WHERE id = 1",
                    {}, Labels{"rollup watermark advance", "rollup watermark advance", "rollup watermark advance"},
                    none);
            if (!r) return r;
            if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(rd::backend_at("rollup refresh commit", c.error()));
            return {};
          });
    });
  }

  std::expected<AgentCounts, ReadError> rollup_counts(const std::vector<std::string>& hashes, const TimeWindow& window) {
    const std::vector<Param> params{json_array_text(hashes), bucket_bound_text(window.since),
                                    bucket_bound_text(window.until)};
    constexpr std::string_view row_label = "rollup batch row";
    AgentCounts out;
    auto ran = db.with_conn([&](store::SqliteConn& conn) {
      return run(conn,
                 "SELECT agent_id_hash, SUM(trace_count) AS trace_count, SUM(override_trace_count) AS "
                 "override_trace_count, SUM(audit_seq_trace_count) AS audit_seq_trace_count, "
                 "SUM(audit_sig_trace_count) AS audit_sig_trace_count FROM trace_events_factor_rollup_1h WHERE "
                 "agent_id_hash IN (SELECT value FROM json_each(?1)) AND bucket_start >= ?2 AND bucket_start < ?3 "
                 "AND cohort_scope NOT IN ('self','family') GROUP BY agent_id_hash",
                 params, Labels{"rollup batch prepare", "rollup batch query", row_label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   TRY_READ(hash, column(row.text("agent_id_hash"), row_label));
                   ScoringFactorAggregate a = zero_aggregate(hash, window, 0);
                   for (auto [name, into] : {std::pair{"trace_count", &a.trace_count},
                                             {"override_trace_count", &a.conscience_overrides},
                                             {"audit_seq_trace_count", &a.audit_chain_total},
                                             {"audit_sig_trace_count", &a.audit_signed_total}}) {
                     TRY_READ(v, column(row.i64(name), row_label));
                     *into = v;
                   }
                   out.insert_or_assign(std::move(hash), std::move(a));
                   return {};
                 });
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }

  std::expected<AgentCounts, ReadError> direct(const std::vector<std::string>& hashes, const TimeWindow& window) {
    return db.with_conn([&](store::SqliteConn& conn) { return direct_counts(conn, hashes, window, scope); });
  }

  std::expected<std::optional<double>, ReadError> drift(const std::string& hash, const TimeWindow& baseline,
                                                        const TimeWindow& window) {
    return plausibility_drift(db, scope, hash, baseline, window);
  }
};

// A payload value read leniently: a value of another type than the column's counts as absent, so
// one agent's odd payload never fails the statistics of the whole corpus.
std::optional<std::string> lenient_text(const SqliteRow& row, int i) {
  if (row.storage_class(i) != StorageClass::Text) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.statement(), i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(row.statement(), i)));
}
std::optional<double> lenient_real(const SqliteRow& row, int i) {
  const auto c = row.storage_class(i);
  if (c != StorageClass::Integer && c != StorageClass::Real) return std::nullopt;
  return sqlite3_column_double(row.statement(), i);
}
std::optional<bool> lenient_bool(const SqliteRow& row, int i) {
  if (row.storage_class(i) != StorageClass::Integer) return std::nullopt;
  return sqlite3_column_int64(row.statement(), i) != 0;
}

std::string repository_sql(const RepositoryFilter& filter, const scope::CallerScope& scope,
                           std::vector<Param>& params) {
  params = {traces::sqlite_ts_text(filter.window.since), traces::sqlite_ts_text(filter.window.until)};
  std::vector<std::string> where{"ts >= ?1", "ts < ?2"};
  for (auto [column_name, list] : {std::pair{"agent_id_hash", &filter.agent_id_hashes},
                                   {"deployment_domain", &filter.deployment_domains},
                                   {"cohort_scope", &filter.cohort_scope_in}}) {
    if (list->empty()) continue;
    params.emplace_back(json_array_text(*list));
    where.push_back(fmt::format("{} IN (SELECT value FROM json_each(?{}))", column_name, params.size()));
  }
  auto scoped = scope::bind_read_scope_sqlite(scope, "cohort_target_id", static_cast<int>(params.size()));
  for (auto& p : scoped.params) params.emplace_back(std::move(p));
  where.push_back(std::move(scoped.fragment));
  static constexpr std::string_view kClasses[] = {
      "MAX(task_id) LIKE 'qa\\_%' ESCAPE '\\' OR MAX(task_id) LIKE 'qa-eval%'",
      "MAX(task_id) LIKE 'discord\\_%' ESCAPE '\\' AND instr(MAX(task_id), 'wakeup') = 0",
      "MAX(task_id) LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\'",
      "MAX(task_id) LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\'",
      "MAX(task_id) LIKE 'real\\_user\\_api\\_%' ESCAPE '\\'",
      "instr(MAX(task_id), 'wakeup') > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%' ESCAPE '\\'",
      "MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%' ESCAPE '\\' AND MAX(task_id) NOT LIKE 'qa-eval%' "
      "AND MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND MAX(task_id) NOT LIKE "
      "'real\\_user\\_cli\\_%' ESCAPE '\\' AND MAX(task_id) NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND "
      "MAX(task_id) NOT LIKE 'discord\\_%' ESCAPE '\\' AND instr(MAX(task_id), 'wakeup') = 0",
  };
  std::vector<std::string> having;
  if (auto classes = task_class_condition(filter, kClasses)) having.push_back(std::move(*classes));
  if (filter.fragility_only)
    having.emplace_back(
        "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) = 1");
  const auto of = [](std::string_view type, std::string_view agg, std::string_view key) {
    return fmt::format("{}(CASE WHEN event_type = '{}' THEN json_extract(payload, '$.{}') END) AS ", agg, type, key);
  };
  // AVG would read a text score as 0 and a boolean as 1; only JSON numbers are scores.
  const auto score = [](std::string_view key) {
    return fmt::format(
        "AVG(CASE WHEN event_type = 'DMA_RESULTS' AND json_type(payload, '$.{0}') IN ('integer', 'real') THEN "
        "json_extract(payload, '$.{0}') END) AS ",
        key);
  };
  const std::string select = fmt::format(
      "MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, {}plausibility, "
      "{}alignment, {}conscience_passed, {}action_was_overridden, {}entropy_passed, {}coherence_passed, "
      "{}optimization_veto_passed, {}epistemic_humility_passed, {}selected_action, {}action_success, "
      "{}fragility_flag, {}fragility_phase",
      score("csdma_plausibility_score"), score("dsdma_domain_alignment"),
      of("CONSCIENCE_RESULT", "MIN", "conscience_passed"), of("CONSCIENCE_RESULT", "MAX", "action_was_overridden"),
      of("CONSCIENCE_RESULT", "MIN", "entropy_passed"), of("CONSCIENCE_RESULT", "MIN", "coherence_passed"),
      of("CONSCIENCE_RESULT", "MIN", "optimization_veto_passed"),
      of("CONSCIENCE_RESULT", "MIN", "epistemic_humility_passed"), of("ACTION_RESULT", "MAX", "action_executed"),
      of("ACTION_RESULT", "MIN", "success"), of("IDMA_RESULT", "MAX", "idma_fragility_flag"),
      of("IDMA_RESULT", "MAX", "idma_phase"));
  return fmt::format("SELECT {} FROM trace_events WHERE {} GROUP BY trace_id {}", select, fmt::join(where, " AND "),
                     having.empty() ? std::string() : fmt::format("HAVING {}", fmt::join(having, " AND ")));
}

}  // namespace

AnalyticCaches& caches_of(store::SqliteBackend& db) { return store_caches(db); }

std::expected<Aggregates, ReadError> aggregate_scoring_factors_batch(store::SqliteBackend& db,
                                                                     const scope::CallerScope& scope,
                                                                     const std::vector<std::string>& hashes,
                                                                     const TimeWindow& window,
                                                                     const std::optional<TimeWindow>& baseline) {
  SqliteSteps steps{db, scope};
  return compute_scoring_factor_batch(steps, caches_of(db).scoring, scope, hashes, window, baseline);
}

std::expected<RepositoryStatistics, ReadError> repository_statistics(store::SqliteBackend& db,
                                                                     const scope::CallerScope& scope,
                                                                     const RepositoryFilter& filter) {
  return cached_repository_statistics(caches_of(db).repository, scope, filter, [&] {
    std::vector<Param> params;
    const std::string sql = repository_sql(filter, scope, params);
    constexpr std::string_view row_label = "get_repository_statistics row";
    std::vector<RepositoryRow> rows;
    auto ran = db.with_conn([&](store::SqliteConn& conn) {
      return run(conn, sql, params,
                 Labels{"get_repository_statistics prepare", "get_repository_statistics query", row_label},
                 [&](const SqliteRow& row) -> std::expected<void, ReadError> {
                   RepositoryRow r;
                   r.deployment_domain = lenient_text(row, 0);
                   r.agent_id_hash = lenient_text(row, 1);
                   r.plausibility = lenient_real(row, 2);
                   r.alignment = lenient_real(row, 3);
                   r.conscience_passed = lenient_bool(row, 4);
                   r.action_was_overridden = lenient_bool(row, 5);
                   r.entropy_passed = lenient_bool(row, 6);
                   r.coherence_passed = lenient_bool(row, 7);
                   r.optimization_veto_passed = lenient_bool(row, 8);
                   r.epistemic_humility_passed = lenient_bool(row, 9);
                   r.selected_action = lenient_text(row, 10);
                   r.action_success = lenient_bool(row, 11);
                   r.fragility_flag = lenient_bool(row, 12);
                   r.fragility_phase = lenient_text(row, 13);
                   rows.push_back(std::move(r));
                   return {};
                 });
    });
    return ran ? std::expected<std::vector<RepositoryRow>, ReadError>(std::move(rows))
               : std::unexpected(std::move(ran.error()));
  });
}

}  // namespace rodad::scoring
