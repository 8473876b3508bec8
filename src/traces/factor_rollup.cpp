#include "traces/factor_rollup.h"

#include <fmt/format.h>

#include "scope/scope.h"
#include "store/pg_float_sum.h"

namespace rodad::traces {

namespace {

constexpr std::string_view kSqliteUpsert =
    "INSERT INTO trace_events_factor_rollup_1h ( bucket_start, agent_id_hash, deployment_domain, cohort_scope, "
    "cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, "
    "correlation_risk_n, override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
    "entropy_fail_trace_count, coherence_fail_trace_count, optimization_veto_fail_trace_count, "
    "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count, spanning_trace_count, "
    "fold_version) WITH per_trace AS ( SELECT strftime('%Y-%m-%dT%H:00:00Z', te.ts) AS bucket_start, te.agent_id_hash AS "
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
    "json_extract(te.payload,'$.idma_correlation_risk') IS NOT NULL THEN 1 ELSE 0 END) AS has_corr, EXISTS (SELECT 1 "
    "FROM trace_events o INDEXED BY trace_events_trace_agent_ts WHERE o.trace_id = te.trace_id AND o.agent_id_hash IS "
    "te.agent_id_hash AND {0} AND "
    "(strftime('%Y-%m-%dT%H:00:00Z', o.ts) IS NOT strftime('%Y-%m-%dT%H:00:00Z', te.ts) OR o.deployment_domain IS "
    "NOT te.deployment_domain OR o.cohort_scope IS NOT te.cohort_scope OR o.cohort_target_id IS NOT "
    "te.cohort_target_id)) AS spans FROM trace_events te {4} WHERE {1} {2} GROUP BY bucket_start, te.agent_id_hash, "
    "te.deployment_domain, te.cohort_scope, te.cohort_target_id, te.trace_id ) SELECT bucket_start, agent_id_hash, "
    "deployment_domain, cohort_scope, cohort_target_id, COUNT(*) AS trace_count, COALESCE(SUM(csdma_val),0), "
    "SUM(has_csdma), COALESCE(SUM(k_eff_val),0), SUM(has_k_eff), COALESCE(SUM(corr_val),0), SUM(has_corr), "
    "SUM(overridden), SUM(fragile), SUM(conscience_fail), SUM(entropy_fail), SUM(coherence_fail), "
    "SUM(optimization_veto_fail), SUM(epistemic_humility_fail), SUM(has_audit_seq), SUM(has_audit_sig), SUM(spans), {3} FROM "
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
    "audit_sig_trace_count = excluded.audit_sig_trace_count, spanning_trace_count = excluded.spanning_trace_count, "
    "fold_version = excluded.fold_version";

}  // namespace

std::string rollup_upsert_sql_sqlite(std::string_view filter) {
  // Every filter names the agent, whose rows its index gives in time order; the rebuild reads them all.
  return fmt::format(fmt::runtime(kSqliteUpsert), scope::public_scope_sql("o.cohort_scope"),
                     scope::public_scope_sql("te.cohort_scope"), filter, ROLLUP_FOLD_VERSION,
                     filter.empty() ? "" : "INDEXED BY trace_events_agenthash_ts");
}

std::string rollup_spanning_sql() {
  return fmt::format("SUM(CASE WHEN fold_version < {0} THEN 1 ELSE spanning_trace_count END)", ROLLUP_FOLD_VERSION);
}

std::string pg_payload_flag(std::string_view key, std::string_view alias) {
  return fmt::format(
      "(CASE json_typeof({0}payload->'{1}') WHEN 'boolean' THEN ({0}payload->>'{1}')::bool WHEN 'number' THEN "
      "({0}payload->>'{1}')::numeric = 1 END)",
      alias, key);
}
namespace {

// A JSON number as SQLite reads it: one beyond a double is ±Infinity, one below the smallest
// is 0, so one such value neither fails a statement nor goes uncounted.
std::string json_number_as_double(std::string_view key, std::string_view alias) {
  return fmt::format(
      "COALESCE(reruzuver.payload_float8({0}payload, '{1}'), CASE WHEN abs(({0}payload->>'{1}')::numeric) < 1 "
      "THEN 0::float8 ELSE sign(({0}payload->>'{1}')::numeric)::float8 * 'Infinity'::float8 END)",
      alias, key);
}

}  // namespace

std::string pg_payload_number(std::string_view key, std::string_view alias) {
  return fmt::format("(CASE WHEN json_typeof({0}payload->'{1}') = 'number' THEN {2} END)", alias, key,
                     json_number_as_double(key, alias));
}

std::string pg_payload_real(std::string_view key, std::string_view alias) {
  return fmt::format(
      "(CASE WHEN json_typeof({0}payload->'{1}') = 'number' THEN {2} ELSE reruzuver.payload_float8({0}payload, "
      "'{1}') END)",
      alias, key, json_number_as_double(key, alias));
}

std::string rollup_upsert_sql_pg(std::string_view filter) {
  const std::string hour = "date_trunc('hour', te.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'";
  // The traces of each bucket row that have events in another hour or grouping. Another grouping
  // in the same hour is among the rows folded (`filter` takes whole hours of an agent); another
  // hour is looked for on either side of the bucket, one seek of the (trace_id, agent_id_hash, ts)
  // index each that walks from the bucket's edge outwards and stops at the first row it admits: a
  // long trace costs the hours folded, not its length, and the steps other agent hashes hold under
  // the trace id are not in the seek's way. The seek is a scalar subquery ordered along that index
  // with LIMIT 1, not an EXISTS, whose ORDER BY and LIMIT the planner drops; it runs under
  // ROLLUP_SEEK_PLAN_PG, which leaves the planner no path but the seek (factor_rollup.h). A row
  // without an agent finds no other hour: no fleet read asks for such rows.
  const auto elsewhere = [&](std::string_view side, std::string_view order) {
    return fmt::format(
        "(SELECT true FROM reruzuver.trace_events o WHERE o.trace_id = c.id AND o.agent_id_hash = c.a AND {0} AND {1} "
        "ORDER BY o.trace_id {2}, o.agent_id_hash {2}, o.ts {2} LIMIT 1)",
        side, scope::public_scope_sql("o.cohort_scope"), order);
  };
  const std::string spans = fmt::format(
      "WITH spans AS ( SELECT c.b, c.a, c.d, c.s, c.t, COUNT(*)::bigint AS n FROM ( SELECT g.*, COUNT(*) OVER "
      "(PARTITION BY g.b, g.a, g.id) AS groupings FROM ( SELECT DISTINCT {1} AS b, te.agent_id_hash AS a, "
      "te.deployment_domain AS d, te.cohort_scope AS s, te.cohort_target_id AS t, te.trace_id AS id FROM "
      "reruzuver.trace_events te WHERE {0} {2} ) g ) c WHERE c.groupings > 1 OR {3} OR {4} GROUP BY c.b, c.a, c.d, "
      "c.s, c.t ) ",
      scope::public_scope_sql("te.cohort_scope"), hour, filter, elsewhere("o.ts < c.b", "DESC"),
      elsewhere("o.ts >= c.b + interval '1 hour'", "ASC"));
  const auto fails = [](std::string_view key) {
    return fmt::format(
        "COUNT(DISTINCT te.trace_id) FILTER ( WHERE te.event_type = 'CONSCIENCE_RESULT' AND {} = false)::bigint",
        pg_payload_flag(key, "te."));
  };
  // Each bucket row's count of spanning traces is set beside it by a window over the bucket rows
  // and the spans rows together, not by a join of the two: on an estimate of a row or two each the
  // planner joins them in a loop, or merges them on the hour alone, either costing the product of
  // the rows. A spans row has the grouping of exactly one bucket row (both group the same events).
  return spans + fmt::format(
      "INSERT INTO reruzuver.trace_events_factor_rollup_1h ( bucket_start, agent_id_hash, deployment_domain, "
      "cohort_scope, cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, "
      "correlation_risk_n, override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
      "entropy_fail_trace_count, coherence_fail_trace_count, optimization_veto_fail_trace_count, "
      "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count, spanning_trace_count, "
      "fold_version) SELECT w.b, w.a, w.d, w.s, w.t, w.m1, w.m2, w.m3, w.m4, w.m5, w.m6, w.m7, w.m8, w.m9, w.m10, "
      "w.m11, w.m12, w.m13, w.m14, w.m15, w.m16, COALESCE(w.spanning, 0), {16} FROM ( SELECT u.*, MAX(u.n) OVER "
      "(PARTITION BY u.b, u.a, u.d, u.s, u.t) AS spanning FROM ( SELECT {12} AS b, te.agent_id_hash AS a, "
      "te.deployment_domain AS d, te.cohort_scope AS s, te.cohort_target_id AS t, "
      "COUNT(DISTINCT te.trace_id)::bigint AS m1, COALESCE({13},0)::float8 AS m2, COUNT({2})::bigint AS m3, "
      "COALESCE({14},0)::float8 AS m4, COUNT({3})::bigint AS m5, COALESCE({15},0)::float8 AS m6, COUNT({4})::bigint "
      "AS m7, COUNT(DISTINCT te.trace_id) FILTER ( WHERE te.event_type = 'CONSCIENCE_RESULT' AND {5})::bigint AS m8, "
      "COUNT(DISTINCT te.trace_id) FILTER ( WHERE {6})::bigint AS m9, {7} AS m10, {8} AS m11, {9} AS m12, {10} AS "
      "m13, {11} AS m14, COUNT(DISTINCT te.trace_id) FILTER ( WHERE te.audit_sequence_number IS NOT NULL)::bigint AS "
      "m15, COUNT(DISTINCT te.trace_id) FILTER ( WHERE te.audit_signature IS NOT NULL)::bigint AS m16, NULL::bigint "
      "AS n FROM reruzuver.trace_events te WHERE {1} {0} GROUP BY {12}, te.agent_id_hash, te.deployment_domain, "
      "te.cohort_scope, te.cohort_target_id UNION ALL SELECT sp.b, sp.a, sp.d, sp.s, sp.t, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, sp.n FROM spans sp ) u ) w WHERE w.n "
      "IS NULL ON "
      "CONFLICT (bucket_start, COALESCE(agent_id_hash,''), COALESCE(deployment_domain,''), "
      "COALESCE(cohort_scope,''), COALESCE(cohort_target_id,'')) DO UPDATE SET trace_count = EXCLUDED.trace_count, "
      "csdma_sum = EXCLUDED.csdma_sum, csdma_n = EXCLUDED.csdma_n, k_eff_sum = EXCLUDED.k_eff_sum, k_eff_n = "
      "EXCLUDED.k_eff_n, correlation_risk_sum = EXCLUDED.correlation_risk_sum, correlation_risk_n = "
      "EXCLUDED.correlation_risk_n, override_trace_count = EXCLUDED.override_trace_count, fragility_trace_count = "
      "EXCLUDED.fragility_trace_count, conscience_fail_trace_count = EXCLUDED.conscience_fail_trace_count, "
      "entropy_fail_trace_count = EXCLUDED.entropy_fail_trace_count, coherence_fail_trace_count = "
      "EXCLUDED.coherence_fail_trace_count, optimization_veto_fail_trace_count = "
      "EXCLUDED.optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count = "
      "EXCLUDED.epistemic_humility_fail_trace_count, audit_seq_trace_count = EXCLUDED.audit_seq_trace_count, "
      "audit_sig_trace_count = EXCLUDED.audit_sig_trace_count, spanning_trace_count = EXCLUDED.spanning_trace_count, "
      "fold_version = EXCLUDED.fold_version",
      filter, scope::public_scope_sql("te.cohort_scope"), pg_payload_number("csdma_plausibility_score", "te."),
      pg_payload_number("idma_k_eff", "te."), pg_payload_number("idma_correlation_risk", "te."),
      pg_payload_flag("action_was_overridden", "te."), pg_payload_flag("idma_fragility_flag", "te."),
      fails("conscience_passed"), fails("entropy_passed"), fails("coherence_passed"), fails("optimization_veto_passed"),
      fails("epistemic_humility_passed"), hour,
      store::pg_float8_sum(pg_payload_number("csdma_plausibility_score", "te.")),
      store::pg_float8_sum(pg_payload_number("idma_k_eff", "te.")),
      store::pg_float8_sum(pg_payload_number("idma_correlation_risk", "te.")), ROLLUP_FOLD_VERSION);
}

}  // namespace rodad::traces
