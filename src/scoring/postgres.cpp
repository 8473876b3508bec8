// The scoring reads on PostgreSQL. A list of agents is one text-array parameter. Payload members
// are JSON the agents wrote, so every cast of one is guarded by the member's JSON type (or goes
// through reruzuver.payload_float8): a string where a flag or a number belongs counts as absent,
// as it does on SQLite, instead of failing the statement for the whole fleet.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <set>
#include <thread>

#include "analytics/analytics.h"
#include "analytics/statement_steps.h"
#include "codec/pg_column.h"
#include "scoring/frame.h"
#include "scoring/scoring.h"
#include "store/commit_outcome.h"
#include "store/pg_float_sum.h"
#include "traces/factor_rollup.h"
#include "traces/reads.h"

namespace rodad::scoring {

namespace {

namespace rd = errors::read;
using analytics::append_scope;
using analytics::checkout;
using analytics::query;
using analytics::timestamp;
using codec::pg_column_vidi;
using codec::PgRow;
using errors::ReadError;

// How long a fleet call waits for another connection's refresh or erasure of the roll-up before it
// reads the raw rows instead.
constexpr auto ROLLUP_LOCK_WAIT = std::chrono::seconds(5);

// Reads `expr` into a new local named `var`, or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced block and cannot be the lone body of an
// `if`. The helper `var_r` stays in that block as well, so two reads in one block need different
// names. Inside a lambda the return leaves only the lambda, which `refresh_rollup` relies on to
// reach its ROLLBACK.
#define TRY_READ(var, expr)                                         \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// Both helpers give back SQL text to splice into a statement; no value is read here. The
// expression is NULL for an absent member, so the aggregates around it have to say what NULL means
// for them.
std::string flag(std::string_view key, std::string_view alias = "") { return traces::pg_payload_flag(key, alias); }
std::string number(std::string_view key, std::string_view alias = "") { return traces::pg_payload_number(key, alias); }
// A payload text; NULL when missing or not a string.
std::string text(std::string_view key) {
  // A missing member makes json_typeof NULL and the CASE has no ELSE, so both a missing member and
  // one of another type end as NULL: a payload with `action_executed` set to 3 has type 'number'
  // and yields NULL, not '3'. The key goes between the quotes as it is, so callers pass plain
  // literals.
  return fmt::format("(CASE WHEN json_typeof(payload->'{0}') = 'string' THEN payload->>'{0}' END)", key);
}

// Only a NULL becomes 0. A column that cannot be read is still an error and is passed on.
std::expected<std::int64_t, ReadError> count_or_zero(const PgRow& row, std::string_view name) {
  auto v = pg_column_vidi<std::optional<std::int64_t>>(row, name);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0);
}

// Runs four statements on one client and merges their rows by agent into one map. Each statement
// first folds or orders the events it needs inside SQL, so only small per-agent results travel. An
// agent for which no statement returns a row has no entry in the result; the caller cannot count
// on finding every hash it asked for.
std::expected<AgentCounts, ReadError> direct_counts(store::PooledClient& client, const std::vector<std::string>& hashes,
                                                    const TimeWindow& window, const scope::CallerScope& scope) {
  store::PgParams params;
  params.text_array(hashes);
  timestamp(params, window.since);
  timestamp(params, window.until);
  // The number of parameters bound so far: $1 the hashes, $2 and $3 the window. The scope fragment
  // is numbered from the next one, so this must change together with the bindings above.
  const int fixed = 3;
  // Copied before the scope's own parameters are appended, because the decay statement needs the
  // bucket width as $4. Its scope parameters therefore start at $5, while those of the other three
  // statements start at $4; the two fragments are not interchangeable.
  store::PgParams decay_params = params;
  const std::int64_t b = decay_bucket_seconds(window);
  decay_params.integer(b, store::pg_type::int8);
  auto scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", fixed);
  append_scope(params, scoped);
  auto decay_scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", fixed + 1);
  append_scope(decay_params, decay_scoped);
  // The window is half-open: an event exactly at `until` belongs to the next window, so adjoining
  // windows neither share nor lose one.
  const auto where = [](const std::string& predicate) {
    return fmt::format("agent_id_hash = ANY($1) AND ts >= $2 AND ts < $3 AND {}", predicate);
  };
  const std::string overridden = fmt::format("event_type = 'CONSCIENCE_RESULT' AND {}", flag("action_was_overridden"));
  // True when no conscience event of the trace failed its coherence check. Other events count as
  // TRUE and BOOL_AND skips NULL, so a trace without conscience events passes, and one with the
  // flags true, absent, false does not. A trace whose only events are conscience events lacking
  // the flag gives NULL, which the recovery and decay statements both treat as not passed.
  const std::string coherence = fmt::format(
      "BOOL_AND( CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN {} ELSE TRUE END )", flag("coherence_passed"));

  AgentCounts out;
  // Finds or creates the agent's entry. Each statement's loop goes through it, so none depends on
  // an earlier one having returned a row for that agent.
  const auto agent = [&](const std::string& h) -> ScoringFactorAggregate& { return agent_entry(out, h, window); };

  // Events are folded to one row per trace first, so a trace with five overridden events counts as
  // one override. A trace stands for its smallest agent name: three traces named a, b, a give two
  // distinct names and so 2 - 1 = 1 identity change. With no names at all the count would be -1,
  // which GREATEST lifts to 0. A missing `conscience_passed` compares to NULL and is not a
  // failure; an unsafe action needs an explicit false and an explicit success in the same trace.
  const std::string main_sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, trace_id, MIN(agent_name) AS agent_name, COALESCE(BOOL_OR({1}), "
      "false) AS was_overridden, COALESCE(BOOL_OR( event_type = 'CONSCIENCE_RESULT' AND {2} = false ), false) AS "
      "conscience_failed, COALESCE(BOOL_OR( event_type = 'ACTION_RESULT' AND {3} = true ), false) AS "
      "action_succeeded, BOOL_OR(audit_sequence_number IS NOT NULL) AS has_audit_seq, BOOL_OR(audit_signature IS "
      "NOT NULL) AS has_audit_sig FROM reruzuver.trace_events WHERE {0} GROUP BY agent_id_hash, trace_id ) "
      "SELECT agent_id_hash, COUNT(*)::bigint AS trace_count, GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint "
      "AS identity_changes, SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END)::bigint AS conscience_overrides, "
      "SUM(CASE WHEN has_audit_seq THEN 1 ELSE 0 END)::bigint AS audit_chain_total, SUM(CASE WHEN has_audit_sig "
      "THEN 1 ELSE 0 END)::bigint AS audit_signed_total, SUM(CASE WHEN conscience_failed AND action_succeeded THEN 1 "
      "ELSE 0 END)::bigint AS unsafe_action_count FROM per_trace GROUP BY agent_id_hash",
      where(scoped.fragment), overridden, flag("conscience_passed"), flag("success"));
  auto main = query(client, main_sql, params, "aggregate_scoring_factors main");
  if (!main) return std::unexpected(std::move(main.error()));
  for (int i = 0, n = PQntuples(main->get()); i < n; ++i) {
    const PgRow row{main->get(), i};
    TRY_READ(hash, pg_column_vidi<std::string>(row, "agent_id_hash"));
    ScoringFactorAggregate& a = agent(hash);
    TRY_READ(traces, pg_column_vidi<std::int64_t>(row, "trace_count"));
    TRY_READ(changes, pg_column_vidi<std::int64_t>(row, "identity_changes"));
    a.trace_count = traces;
    a.identity_changes = changes;
    for (auto [name, into] : {std::pair{"conscience_overrides", &a.conscience_overrides},
                              {"audit_chain_total", &a.audit_chain_total},
                              {"audit_signed_total", &a.audit_signed_total}}) {
      TRY_READ(v, count_or_zero(row, name));
      *into = v;
    }
    TRY_READ(unsafe, count_or_zero(row, "unsafe_action_count"));
    // The share of traces whose conscience check failed and whose action still succeeded: 2 of 8
    // traces give 0.25. The guard keeps a zero count from dividing.
    a.unsafe_action_rate = traces > 0 ? static_cast<double>(unsafe) / static_cast<double>(traces) : 0.0;
  }

  // Counts the breaks in each agent's audit sequence, not the numbers missing from it: 5, 6, 9, 9,
  // 12 has two breaks, 6 to 9 and 9 to 12, and the repeated 9 is none. The window and scope filter
  // applies before LAG, so the first row in the window has no predecessor and a break across the
  // window's start is not seen.
  const std::string gaps_sql = fmt::format(
      "WITH ordered AS ( SELECT agent_id_hash, audit_sequence_number AS seq, LAG(audit_sequence_number) OVER "
      "(PARTITION BY agent_id_hash ORDER BY audit_sequence_number) AS prev_seq FROM reruzuver.trace_events WHERE {} "
      "AND audit_sequence_number IS NOT NULL ) SELECT agent_id_hash, COUNT(*)::bigint AS gap_count FROM ordered "
      "WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 GROUP BY agent_id_hash",
      where(scoped.fragment));
  auto gaps = query(client, gaps_sql, params, "audit_chain_gaps count");
  if (!gaps) return std::unexpected(std::move(gaps.error()));
  for (int i = 0, n = PQntuples(gaps->get()); i < n; ++i) {
    const PgRow row{gaps->get(), i};
    TRY_READ(hash, pg_column_vidi<std::string>(row, "agent_id_hash"));
    TRY_READ(count, pg_column_vidi<std::int64_t>(row, "gap_count"));
    // The statement returns no row for an agent without breaks, so the entry then keeps the value
    // it was created with.
    agent(hash).audit_chain_gaps = count;
  }

  // A recovery is an overridden trace whose very next trace of the same agent, by start time,
  // passed coherence. LEAD runs over all traces before the override filter, so a failed trace in
  // between rules the recovery out even if a later one passes. An override ending at 10:05
  // followed by a passing trace that starts at 10:06 has a latency of 60 seconds. ROW_NUMBER keeps
  // the latest MAX_RECOVERY_EVENTS of each agent; an agent's last trace has no successor and
  // cannot be one.
  const std::string recovery_sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, "
      "COALESCE(BOOL_OR({1}), false) AS was_overridden, {2} AS coherence_passed FROM reruzuver.trace_events WHERE "
      "{0} GROUP BY agent_id_hash, trace_id ), ordered AS ( SELECT agent_id_hash, trace_id, completed_at, "
      "was_overridden, LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
      "LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (PARTITION BY "
      "agent_id_hash ORDER BY started_at, trace_id) ), ranked AS ( SELECT agent_id_hash, trace_id, completed_at, "
      "next_trace_id, next_started_at, ROW_NUMBER() OVER (PARTITION BY agent_id_hash ORDER BY completed_at DESC, "
      "trace_id DESC) AS rn FROM ordered WHERE was_overridden = TRUE AND next_trace_id IS NOT NULL AND "
      "next_coherence_passed = TRUE ) SELECT agent_id_hash, trace_id AS override_trace_id, completed_at AS "
      "override_at, next_trace_id AS recovery_trace_id, next_started_at AS recovery_at, EXTRACT(EPOCH FROM "
      "(next_started_at - completed_at))::float8 AS recovery_latency_seconds FROM ranked WHERE rn <= {3} ORDER BY "
      "agent_id_hash, rn",
      where(scoped.fragment), overridden, coherence, MAX_RECOVERY_EVENTS);
  auto recovery = query(client, recovery_sql, params, "recovery_events");
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  for (int i = 0, n = PQntuples(recovery->get()); i < n; ++i) {
    const PgRow row{recovery->get(), i};
    TRY_READ(hash, pg_column_vidi<std::string>(row, "agent_id_hash"));
    TRY_READ(override_id, pg_column_vidi<std::string>(row, "override_trace_id"));
    TRY_READ(override_at, pg_column_vidi<Instant>(row, "override_at"));
    TRY_READ(recovery_id, pg_column_vidi<std::string>(row, "recovery_trace_id"));
    TRY_READ(recovery_at, pg_column_vidi<Instant>(row, "recovery_at"));
    TRY_READ(latency, pg_column_vidi<double>(row, "recovery_latency_seconds"));
    // Rows arrive ordered by rank, so each agent's list runs from its latest override to older
    // ones.
    agent(hash).recovery_events.push_back(
        {std::move(override_id), override_at, std::move(recovery_id), recovery_at, latency});
  }

  // A trace falls whole into the bucket of its first event in the window. Integer division aligns
  // buckets to the epoch, not to the window: with a width of 3600, a start at second 7300 gives
  // 7300 / 3600 = 2 and the bucket 7200. The first bucket can thus begin before `since`. A bucket
  // without traces gives no row, so the series may have holes.
  const std::string decay_sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, trace_id, MIN(ts) AS started_at, {1} AS coherence_passed FROM "
      "reruzuver.trace_events WHERE {0} GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, to_timestamp( "
      "(floor(EXTRACT(EPOCH FROM started_at))::bigint / $4::bigint) * $4::bigint ) AS bucket_at, COUNT(*)::bigint AS "
      "trace_count, SUM(CASE WHEN coherence_passed THEN 1 ELSE 0 END)::bigint AS coherence_passed_count FROM "
      "per_trace GROUP BY agent_id_hash, bucket_at ORDER BY agent_id_hash, bucket_at ASC",
      where(decay_scoped.fragment), coherence);
  auto decay = query(client, decay_sql, decay_params, "coherence_decay");
  if (!decay) return std::unexpected(std::move(decay.error()));
  for (int i = 0, n = PQntuples(decay->get()); i < n; ++i) {
    const PgRow row{decay->get(), i};
    TRY_READ(hash, pg_column_vidi<std::string>(row, "agent_id_hash"));
    TRY_READ(at, pg_column_vidi<Instant>(row, "bucket_at"));
    TRY_READ(traces, pg_column_vidi<std::int64_t>(row, "trace_count"));
    TRY_READ(passed, pg_column_vidi<std::int64_t>(row, "coherence_passed_count"));
    // Passed traces over all traces of the bucket, 3 of 4 being 0.75. The ORDER BY makes each
    // agent's series ascend in time, and appending keeps that order.
    agent(hash).coherence_decay_series.push_back(
        {at, passed, traces, traces > 0 ? static_cast<double>(passed) / static_cast<double>(traces) : 0.0});
  }
  return out;
}

// An agent's record as the roll-up serves it, from a row holding its four sums under the roll-up's
// column names.
std::expected<ScoringFactorAggregate, ReadError> light_record(const PgRow& row, const TimeWindow& window) {
  TRY_READ(hash, pg_column_vidi<std::string>(row, "agent_id_hash"));
  // The fields beyond the four sums stay as `zero_aggregate` sets them, because the roll-up has no
  // column for them. `row_counts` gives its sums the same column names so that its rows can be
  // decoded here too.
  ScoringFactorAggregate a = zero_aggregate(hash, window, 0);
  for (auto [name, into] : {std::pair{"trace_count", &a.trace_count},
                            {"override_trace_count", &a.conscience_overrides},
                            {"audit_seq_trace_count", &a.audit_chain_total},
                            {"audit_sig_trace_count", &a.audit_signed_total}}) {
    TRY_READ(v, pg_column_vidi<std::int64_t>(row, name));
    *into = v;
  }
  return a;
}

// The PostgreSQL reads that `compute_scoring_factor_batch` and `rollup_answer` are given to work
// with. It holds references and a changing `snapshot` pointer, so an instance must not outlive the
// backend and scope it was built from, and belongs to one call at a time.
struct PostgresSteps {
  store::PostgresBackend& db;
  const scope::CallerScope& scope;
  // The client whose transaction the fleet answer's reads share: `rollup_fleet` sets it for
  // `rollup_answer`, the only caller of `rollup_counts`, `row_counts` and `traces_across`.
  store::PooledClient* snapshot = nullptr;

  // The count of changes is its row's and the commits' that found the row held (V281), read in one
  // snapshot with the rows.
  std::expected<IngestWatermark, ReadError> watermark(const std::vector<std::string>& hashes) {
    // Tells whether an answer computed earlier for these agents may still hold. Time, id and row
    // count cover the agents' own events in the caller's scope. The change count is not filtered
    // by agent, so a counted change to any agent's events moves it for all.
    auto client = checkout(db);
    if (!client) return std::unexpected(std::move(client.error()));
    store::PgParams params;
    params.text_array(hashes);
    auto scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", 1);
    append_scope(params, scoped);
    auto result = query(*client,
                        fmt::format("SELECT MAX(ts) AS w, MAX(event_id) AS last_id, COUNT(*)::bigint AS n, "
                                    "COALESCE((SELECT changes FROM reruzuver.trace_events_changes WHERE id = TRUE), 0) "
                                    "+ (SELECT COUNT(*) FROM reruzuver.trace_events_changes_held) AS changes FROM "
                                    "reruzuver.trace_events WHERE agent_id_hash = ANY($1) AND {}",
                                    scoped.fragment),
                        params, "scoring_ingest_watermark");
    if (!result) return std::unexpected(std::move(result.error()));
    // Aggregates without GROUP BY give exactly one row even when no event matches, so any other
    // number means something went wrong and is not an empty answer.
    if (PQntuples(result->get()) != 1)
      return std::unexpected(rd::Backend{"scoring_ingest_watermark: expected one row"});
    const PgRow row{result->get(), 0};
    TRY_READ(w, pg_column_vidi<std::optional<Instant>>(row, "w"));
    TRY_READ(id, pg_column_vidi<std::optional<std::int64_t>>(row, "last_id"));
    TRY_READ(n, pg_column_vidi<std::int64_t>(row, "n"));
    TRY_READ(changes, pg_column_vidi<std::optional<std::int64_t>>(row, "changes"));
    // With no matching event both MAX values are NULL and become 0 and the count is 0, leaving
    // only the change count to tell two such watermarks apart.
    return IngestWatermark{w ? unix_millis(*w) : 0, id.value_or(0), n, changes.value_or(0)};
  }

  std::expected<bool, ReadError> rollup_present() {
    auto client = checkout(db);
    if (!client) return std::unexpected(std::move(client.error()));
    // to_regclass gives NULL for a relation that does not exist, where naming it in a query would
    // fail. The statement therefore returns one boolean row in either case.
    auto result = query(*client, "SELECT to_regclass('reruzuver.trace_events_factor_rollup_1h') IS NOT NULL AS present",
                        {}, "factor_rollup probe");
    if (!result) return std::unexpected(std::move(result.error()));
    return pg_column_vidi<bool>(PgRow{result->get(), 0}, "present");
  }

  // Refolds the hour buckets from an hour before the last watermark on, under a transaction-scoped
  // lock that every refresh and erasure holds. The roll-up another connection holds it for is half
  // built (empty before its first refresh, missing an erasure's refold), so this call waits for it,
  // a bounded while: a refresh that follows another folds in little. Past the wait it answers
  // false and the caller reads the raw rows.
  std::expected<bool, ReadError> refresh_rollup(const std::vector<std::string>& distinct) {
    auto client = checkout(db);
    if (!client) return std::unexpected(std::move(client.error()));
    // The lock is scoped to the transaction, so it has to be taken after BEGIN and goes with the
    // COMMIT or ROLLBACK; no path needs to unlock it.
    auto begun = query(*client, "BEGIN", {}, "rollup refresh begin");
    if (!begun) return std::unexpected(std::move(begun.error()));
    // The work sits in a lambda so that every early return, whether an error or a lock not
    // obtained in time, comes out at one place that rolls back.
    auto body = [&]() -> std::expected<bool, ReadError> {
      store::PgParams lock_params;
      lock_params.integer(traces::ROLLUP_REFRESH_LOCK_ID, store::pg_type::int8);
      const auto deadline = std::chrono::steady_clock::now() + ROLLUP_LOCK_WAIT;
      for (;;) {
        // The trying form returns at once, which lets the loop set its own limit. A blocking lock
        // would wait as long as the other holder takes.
        auto lock = query(*client, "SELECT pg_try_advisory_xact_lock($1) AS l", lock_params, "rollup refresh lock");
        if (!lock) return std::unexpected(std::move(lock.error()));
        TRY_READ(locked, pg_column_vidi<bool>(PgRow{lock->get(), 0}, "l"));
        if (locked) break;
        // Checked after an attempt, so the lock is tried at least once and once more after the
        // last sleep. The wait can exceed ROLLUP_LOCK_WAIT by about one sleep.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Read once the lock is held, so no other refresh that takes the lock can move the watermark
      // between this read and the update below.
      auto wm = query(*client, "SELECT last_refreshed_ts FROM reruzuver.trace_events_factor_rollup_meta WHERE id = TRUE",
                      {}, "rollup watermark read");
      if (!wm) return std::unexpected(std::move(wm.error()));
      if (PQntuples(wm->get()) != 1) return std::unexpected(rd::Backend{"rollup watermark read: no watermark row"});
      // Only whether it is set matters here: NULL means the roll-up was never folded and has to be
      // built whole. The hours to fold again come from the marks, not from this time.
      TRY_READ(last, pg_column_vidi<std::optional<Instant>>(PgRow{wm->get(), 0}, "last_refreshed_ts"));
      // The fold and the watermark's advance share the transaction, so the watermark cannot claim
      // a fold that was rolled back.
      if (auto folded = fold_stale_hours(*client, distinct, last.has_value()); !folded)
        return std::unexpected(std::move(folded.error()));
      // The fallbacks keep the column from staying NULL: with an empty events table the first
      // refresh stores NOW(), and the next one takes the marks' path instead of rebuilding
      // everything.
      auto advance = query(*client,
                           "UPDATE reruzuver.trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT "
                           "COALESCE(MAX(ts), last_refreshed_ts, NOW()) FROM reruzuver.trace_events) WHERE id = TRUE",
                           {}, "rollup watermark advance");
      if (!advance) return std::unexpected(std::move(advance.error()));
      return true;
    };
    auto refreshed = body();
    // The lock timeout is not an error but leaves a transaction open all the same, so both cases
    // roll back. The outcome of the ROLLBACK is ignored because the answer is already settled.
    if (!refreshed || !*refreshed) {
      (void)store::pg_execute(**client, "ROLLBACK");
      if (!refreshed) return std::unexpected(std::move(refreshed.error()));
      return false;
    }
    constexpr std::string_view kCommit = "rollup refresh commit";
    auto committed = store::pg_execute(**client, "COMMIT");
    // A COMMIT that got no answer may or may not have taken effect, so it is reported in its own
    // words. A COMMIT the server refused is reported as an ordinary backend error.
    if (!committed && store::pg_commit_unanswered(committed.error(), (*client)->get()))
      return std::unexpected(errors::read::Backend{store::lost_commit_text(kCommit, committed.error().text())});
    if (!committed) return std::unexpected(errors::read::backend_at(kCommit, committed.error().message));
    return true;
  }

  // Folds again every hour whose events changed since the last fold (every hour before the first
  // one), and only those (traces/factor_rollup.h says why that is enough). A mark a writer commits after the marks are
  // taken stays for the next refresh.
  std::expected<void, ReadError> fold_stale_hours(store::PooledClient& client, const std::vector<std::string>& distinct,
                                                  bool folded_before) {
    // The planner settings cover only the fold's own statements. They are put back before the
    // watermark's advance, which runs in the same transaction. If the fold fails the reset is
    // skipped, since the error makes `refresh_rollup` roll the transaction back.
    auto planned = query(client, traces::ROLLUP_SEEK_PLAN_PG, {}, "rollup fold plan");
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto folded = fold_stale_hours_seeking(client, distinct, folded_before);
    if (!folded) return folded;
    auto reset = query(client, traces::ROLLUP_SEEK_PLAN_RESET_PG, {}, "rollup fold plan");
    if (!reset) return std::unexpected(std::move(reset.error()));
    return {};
  }

  // A writer's trigger that finds a mark of its hour locks it until the writer commits (V195), and
  // one statement of a writer's locks the marks of many hours in the order of its rows. The fold
  // never waits for such a mark, which would close a cycle with a writer waiting for a mark the
  // fold took: it takes the marks no writer holds, and the marks it leaves (and any a writer
  // commits meanwhile) are read by the answer's reads, so that the hours they name are read from
  // the events until a later fold takes them. A writer that meets a mark the fold took waits for
  // the fold alone.
  std::expected<void, ReadError> fold_stale_hours_seeking(store::PooledClient& client,
                                                          const std::vector<std::string>& distinct,
                                                          bool folded_before) {
    constexpr std::string_view upsert_label = "rollup upsert", stale_label = "rollup stale hours";
    // Collects the marks a DELETE returned as pairs of agent and hour, the shape `agent_hour_runs`
    // takes.
    const auto read_marks = [&](const store::PgResult& result,
                                std::vector<std::pair<std::string, Instant>>& into) -> std::expected<void, ReadError> {
      for (int i = 0, n = PQntuples(result.get()); i < n; ++i) {
        const PgRow row{result.get(), i};
        TRY_READ(h, pg_column_vidi<Instant>(row, "bucket_start"));
        TRY_READ(agent, pg_column_vidi<std::string>(row, "agent_id_hash"));
        into.emplace_back(std::move(agent), h);
      }
      return {};
    };
    store::PgParams agents;
    agents.text_array(distinct);
    if (!folded_before) {
      // The first fold has no condition on agents: it clears and rebuilds the roll-up for the
      // whole fleet, not just for `distinct`, because the watermark it leads to is one for all
      // agents.
      auto gone = query(client, "DELETE FROM reruzuver.trace_events_factor_rollup_1h", {}, upsert_label);
      if (!gone) return std::unexpected(std::move(gone.error()));
      // The marks go before the events are read. A mark committed after this statement survives it
      // and leads to another fold; deleting marks after the upsert could drop one whose events the
      // upsert had not seen.
      auto taken = query(client,
                         "DELETE FROM reruzuver.trace_events_factor_rollup_stale WHERE ctid = ANY(ARRAY(SELECT ctid "
                         "FROM reruzuver.trace_events_factor_rollup_stale FOR UPDATE SKIP LOCKED))",
                         {}, stale_label);
      if (!taken) return std::unexpected(std::move(taken.error()));
      auto upsert = query(client, traces::rollup_upsert_sql_pg(""), {}, upsert_label);
      if (!upsert) return std::unexpected(std::move(upsert.error()));
      return {};
    }
    std::vector<std::pair<std::string, Instant>> marks;
    // The inner SELECT runs once, locks the marks it can get and passes over the locked ones, and
    // the DELETE then removes exactly those rows. RETURNING tells which hours to fold. Marks of
    // agents outside `distinct` stay until a call asks for those agents.
    auto taken = query(client,
                       "DELETE FROM reruzuver.trace_events_factor_rollup_stale WHERE ctid = ANY(ARRAY(SELECT ctid FROM "
                       "reruzuver.trace_events_factor_rollup_stale WHERE agent_id_hash = ANY($1) FOR UPDATE SKIP "
                       "LOCKED)) RETURNING bucket_start, agent_id_hash",
                       agents, stale_label);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (auto read = read_marks(*taken, marks); !read) return read;
    // Nothing changed for these agents since their last fold, or the marks are held by writers.
    // Either way the stored rows stand, and the refresh goes on to advance the watermark.
    if (marks.empty()) return {};
    // bound per run of an agent's hours: the agent, then the run's bounds
    const auto run_params = [](const std::vector<AgentHours>& runs, std::size_t at, std::size_t n) {
      store::PgParams params;
      for (std::size_t i = 0; i < n; ++i) {
        params.text(runs[at + i].agent);
        timestamp(params, runs[at + i].hours.since);
        timestamp(params, runs[at + i].hours.until);
      }
      return params;
    };
    // Marks become spans of hours per agent, so neighbouring hours need not cost a condition each.
    const auto runs = agent_hour_runs(std::move(marks));
    // The runs are split so that no statement carries more than WINDOWS_PER_STATEMENT of them; the
    // last one takes what is left. If the limit were 2, five runs would make statements of 2, 2
    // and 1.
    for (std::size_t at = 0; at < runs.size(); at += WINDOWS_PER_STATEMENT) {
      const std::size_t n = std::min(WINDOWS_PER_STATEMENT, runs.size() - at);
      const store::PgParams params = run_params(runs, at, n);
      // a bucket whose events are all gone keeps no row
      auto gone = query(client,
                        fmt::format("DELETE FROM reruzuver.trace_events_factor_rollup_1h WHERE {}",
                                    agent_hours_condition("agent_id_hash", "bucket_start", '$', 1, n)),
                        params, upsert_label);
      if (!gone) return std::unexpected(std::move(gone.error()));
      // The same parameters serve both statements: the DELETE matches them against a bucket's
      // start, the upsert against the events' times, so the hours rebuilt are the hours just
      // cleared.
      auto upsert = query(client,
                          traces::rollup_upsert_sql_pg("AND " + agent_hours_condition("te.agent_id_hash", "te.ts", '$', 1, n)),
                          params, upsert_label);
      if (!upsert) return std::unexpected(std::move(upsert.error()));
    }
    return {};
  }

  // Answers for the fleet from the roll-up in two transactions: the first brings it up to date and
  // commits, the second reads it. An empty optional means that the refresh did not get its lock in
  // time and that the caller has to read the raw rows.
  std::expected<std::optional<AgentCounts>, ReadError> rollup_fleet(const std::vector<std::string>& distinct,
                                                                    const TimeWindow& window) {
    // Runs first and on a client of its own, which is returned before the next checkout. The
    // snapshot taken below then includes the committed fold, and the call holds one connection at
    // a time.
    auto refreshed = refresh_rollup(distinct);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    if (!*refreshed) return std::nullopt;
    // The answer's reads share one snapshot, in which the marks a writer committed since the fold
    // are read beside the roll-up and the events: a step the events show is then either in the
    // roll-up or in an hour read from the events. Each in a snapshot of its own, a step committed
    // between two of them was counted in one part and its trace's other step missed in another.
    auto client = checkout(db);
    if (!client) return std::unexpected(std::move(client.error()));
    // REPEATABLE READ makes all later statements see the state of the first one. At the default
    // level each statement would see commits that came in between.
    auto begun = query(*client, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, "rollup reads begin");
    if (!begun) return std::unexpected(std::move(begun.error()));
    snapshot = &*client;
    auto counts = rollup_answer(*this, distinct, window);
    // Cleared before any return, because `client` is a local and the pointer would outlive it.
    snapshot = nullptr;
    if (!counts) return std::unexpected(std::move(counts.error()));  // the client's return rolls it back
    auto ended = query(*client, "COMMIT", {}, "rollup reads end");
    if (!ended) return std::unexpected(std::move(ended.error()));
    return std::optional(std::move(*counts));
  }

  // Sums the hourly buckets per agent. Buckets are matched by their start alone, so `hours` must
  // lie on whole hours: 10:00 to 12:00 takes the buckets 10:00 and 11:00. The rows admitted are
  // those of public scope, not of the caller's scope. `spanning` collects the agents whose sums
  // cannot be used as they are.
  std::expected<RollupSums, ReadError> rollup_counts(const std::vector<std::string>& hashes, const TimeWindow& hours) {
    store::PooledClient& client = *snapshot;
    store::PgParams params;
    params.text_array(hashes);
    timestamp(params, hours.since);
    timestamp(params, hours.until);
    auto result = query(client,
                        fmt::format("SELECT agent_id_hash, SUM(trace_count)::bigint AS trace_count, "
                                    "SUM(override_trace_count)::bigint AS override_trace_count, "
                                    "SUM(audit_seq_trace_count)::bigint AS audit_seq_trace_count, "
                                    "SUM(audit_sig_trace_count)::bigint AS audit_sig_trace_count, "
                                    "({})::bigint AS spanning FROM "
                                    "reruzuver.trace_events_factor_rollup_1h WHERE agent_id_hash = ANY($1) AND "
                                    "bucket_start >= $2 AND bucket_start < $3 AND {} GROUP BY agent_id_hash",
                                    traces::rollup_spanning_sql(), scope::public_scope_sql("cohort_scope")),
                        params, "aggregate_scoring_factors rollup");
    if (!result) return std::unexpected(std::move(result.error()));
    RollupSums out;
    for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
      const PgRow row{result->get(), i};
      TRY_READ(a, light_record(row, hours));
      TRY_READ(spanning, pg_column_vidi<std::int64_t>(row, "spanning"));
      // Buckets count a trace once per hour, so adding the hours counts a trace that reaches into
      // two of them twice. Such an agent is set aside rather than corrected.
      if (spanning > 0) out.spanning.insert(a.agent_id_hash);
      out.counts.insert_or_assign(a.agent_id_hash, std::move(a));
    }
    // The hours marked since they were folded (a writer's, or one the fold left) hold steps the
    // roll-up does not: their agents are read from the events.
    auto marked = query(client,
                        "SELECT DISTINCT agent_id_hash FROM reruzuver.trace_events_factor_rollup_stale WHERE "
                        "agent_id_hash = ANY($1) AND bucket_start >= $2 AND bucket_start < $3",
                        params, "aggregate_scoring_factors rollup marks");
    if (!marked) return std::unexpected(std::move(marked.error()));
    // An agent may be added here without an entry in `counts`, when its marked hours have no
    // roll-up row yet.
    for (int i = 0, n = PQntuples(marked->get()); i < n; ++i) {
      TRY_READ(agent, pg_column_vidi<std::string>(PgRow{marked->get(), i}, "agent_id_hash"));
      out.spanning.insert(std::move(agent));
    }
    return out;
  }

  // The traces of the listed agents with an event the scope admits in any of the windows.
  std::expected<AgentCounts, ReadError> row_counts(const std::vector<std::string>& hashes,
                                                   const std::vector<TimeWindow>& windows) {
    store::PooledClient& client = *snapshot;
    store::PgParams params;
    params.text_array(hashes);
    // The windows follow the hashes as pairs: the first is $2 and $3, the second $4 and $5.
    // `windows_condition` is told to start at 2 for this reason.
    for (const auto& w : windows) {
      timestamp(params, w.since);
      timestamp(params, w.until);
    }
    // The scope is numbered after however many windows were bound: two windows make five
    // parameters, so its first one is $6.
    auto scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", static_cast<int>(params.size()));
    append_scope(params, scoped);
    // All windows go into one statement so that the inner GROUP BY sees a trace's events from each
    // of them together. A trace with events in two windows counts once, where one statement per
    // window would count it twice.
    auto result = query(
        client,
        fmt::format("SELECT agent_id_hash, COUNT(*)::bigint AS trace_count, SUM(CASE WHEN overridden THEN 1 ELSE 0 "
                    "END)::bigint AS override_trace_count, SUM(CASE WHEN has_seq THEN 1 ELSE 0 END)::bigint AS "
                    "audit_seq_trace_count, SUM(CASE WHEN has_sig THEN 1 ELSE 0 END)::bigint AS "
                    "audit_sig_trace_count FROM ( SELECT agent_id_hash, "
                    "trace_id, COALESCE(BOOL_OR(event_type = 'CONSCIENCE_RESULT' AND {}), false) AS overridden, "
                    "BOOL_OR(audit_sequence_number IS NOT NULL) AS has_seq, BOOL_OR(audit_signature IS NOT NULL) AS "
                    "has_sig FROM reruzuver.trace_events WHERE agent_id_hash = ANY($1) AND {} AND {} GROUP BY "
                    "agent_id_hash, trace_id ) per_trace GROUP BY agent_id_hash",
                    flag("action_was_overridden"), windows_condition("ts", '$', 2, windows.size()), scoped.fragment),
        params, "aggregate_scoring_factors main");
    if (!result) return std::unexpected(std::move(result.error()));
    AgentCounts out;
    for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
      const PgRow row{result->get(), i};
      // The counts may come from several windows, so the record carries an empty one; its window
      // fields say nothing about the range read.
      TRY_READ(a, light_record(row, TimeWindow{}));
      out.insert_or_assign(a.agent_id_hash, std::move(a));
    }
    return out;
  }

  // Finds the agents with a trace that has events both in the edge windows and in the whole hours.
  // `rollup_counts` and `row_counts` would each count such a trace: with hours from 10:00, one
  // with steps at 09:58 and 10:01 appears in both, and adding the two parts gives 2 for 1.
  std::expected<std::set<std::string, std::less<>>, ReadError> traces_across(const std::vector<std::string>& hashes,
                                                                             const std::vector<TimeWindow>& windows,
                                                                             const TimeWindow& hours) {
    store::PooledClient& client = *snapshot;
    // The whole hours are $2 and $3 and the edge windows start at $4, matching the numbers written
    // into the statement below. The scope conditions here are of the public scope and bind no
    // parameter.
    store::PgParams params;
    params.text_array(hashes);
    timestamp(params, hours.since);
    timestamp(params, hours.until);
    for (const auto& w : windows) {
      timestamp(params, w.since);
      timestamp(params, w.until);
    }
    // Each trace of the edges once, one seek of the (trace_id, agent_id_hash, ts) index from the
    // whole hours' start that stops at the first row it admits: a scalar subquery ordered along
    // that index with LIMIT 1, which stays a seek per trace, where an EXISTS is made a semi-join
    // whose side the planner picks on its estimates (a hash over every event of the hours, or a
    // bitmap of every index entry of the trace in them). The seek passes no step another agent
    // hash holds under the trace id. Its plan is fixed as the fold's is (traces/factor_rollup.h),
    // for this read alone, under a savepoint of the answer's snapshot.
    const std::string sql = fmt::format(
        "SELECT DISTINCT c.a AS agent_id_hash FROM ( SELECT DISTINCT te.agent_id_hash AS a, te.trace_id AS id FROM "
        "reruzuver.trace_events te WHERE te.agent_id_hash = ANY($1) AND {} AND {} ) c WHERE (SELECT true FROM "
        "reruzuver.trace_events o WHERE o.trace_id = c.id AND o.agent_id_hash = c.a AND o.ts >= $2 AND o.ts < $3 "
        "AND {} ORDER BY o.trace_id, o.agent_id_hash, o.ts LIMIT 1)",
        scope::public_scope_sql("te.cohort_scope"), windows_condition("te.ts", '$', 4, windows.size()),
        scope::public_scope_sql("o.cohort_scope"));
    // Two statements in one string, which PostgreSQL accepts only without bound parameters; hence
    // the plain `exec` and not `query`. The savepoint comes first so that rolling back to it also
    // undoes the plan settings.
    if (auto begun = (*client).exec(fmt::format("SAVEPOINT traces_across; {}", traces::ROLLUP_SEEK_PLAN_PG)); !begun)
      return std::unexpected(errors::read::backend_at("traces across begin", begun.error().message));
    auto result = query(client, sql, params, "aggregate_scoring_factors main");
    // Runs before the result is looked at. A failed read leaves the transaction aborted until this
    // rollback, and a successful one must not pass its plan settings on to the answer's other
    // reads. The rows are already held by the client, so the rollback does not lose them.
    auto ended = query(client, "ROLLBACK TO SAVEPOINT traces_across", {}, "traces across end");
    // The read's own error is reported ahead of the rollback's, since it is the earlier cause.
    if (!result) return std::unexpected(std::move(result.error()));
    if (!ended) return std::unexpected(std::move(ended.error()));
    std::set<std::string, std::less<>> out;
    for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
      TRY_READ(hash, pg_column_vidi<std::string>(PgRow{result->get(), i}, "agent_id_hash"));
      out.insert(std::move(hash));
    }
    return out;
  }

  // Reads everything from the events in the caller's own scope, including the gaps, recoveries and
  // decay series that the roll-up cannot supply. It takes its own client and does not touch
  // `snapshot`.
  std::expected<AgentCounts, ReadError> direct(const std::vector<std::string>& hashes, const TimeWindow& window) {
    auto client = checkout(db);
    if (!client) return std::unexpected(std::move(client.error()));
    return direct_counts(*client, hashes, window, scope);
  }

  std::expected<std::optional<double>, ReadError> drift(const std::string& hash, const TimeWindow& baseline,
                                                        const TimeWindow& window) {
    return plausibility_drift(db, scope, hash, baseline, window);
  }
};

// Builds the statement that reduces each trace to one row and binds its parameters in the same
// pass. `params` must come in empty, because the window is written as $1 and $2.
std::string repository_sql(const RepositoryFilter& filter, const scope::CallerScope& scope, store::PgParams& params) {
  timestamp(params, filter.window.since);
  timestamp(params, filter.window.until);
  std::vector<std::string> where{"ts >= $1", "ts < $2"};
  for (auto [column_name, list] : {std::pair{"agent_id_hash", &filter.agent_id_hashes},
                                   {"deployment_domain", &filter.deployment_domains},
                                   {"cohort_scope", &filter.cohort_scope_in}}) {
    // An empty list means no filter on that column, not one that matches nothing. The next
    // placeholder is the size after binding: with only domains and cohort scopes given, they
    // become $3 and $4 and the caller's scope starts at $5.
    if (list->empty()) continue;
    params.text_array(*list);
    where.push_back(fmt::format("{} = ANY(${})", column_name, params.size()));
  }
  auto scoped = scope::bind_read_scope_pg(scope, "cohort_target_id", static_cast<int>(params.size()));
  append_scope(params, scoped);
  where.push_back(std::move(scoped.fragment));
  // Conditions on a whole trace, so they test MAX(task_id) and go into HAVING. The backslash makes
  // the underscore literal: 'qa\_%' matches qa_1 but not qax1. The last one is the catch-all and
  // repeats the others' patterns negated, so a new class needs its exclusion there as well. A
  // trace without a task id fits none of them: comparisons with NULL are not true, and the last
  // asks for NOT NULL.
  static constexpr std::string_view kClasses[] = {
      "MAX(task_id) LIKE 'qa\\_%' OR MAX(task_id) LIKE 'qa-eval%'",
      "MAX(task_id) LIKE 'discord\\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0",
      "MAX(task_id) LIKE 'real\\_user\\_discord\\_%'",
      "MAX(task_id) LIKE 'real\\_user\\_cli\\_%'",
      "MAX(task_id) LIKE 'real\\_user\\_api\\_%'",
      "POSITION('wakeup' IN MAX(task_id)) > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%'",
      "MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%' AND MAX(task_id) NOT LIKE 'qa-eval%' AND "
      "MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%' AND MAX(task_id) NOT LIKE 'real\\_user\\_cli\\_%' AND "
      "MAX(task_id) NOT LIKE 'real\\_user\\_api\\_%' AND MAX(task_id) NOT LIKE 'discord\\_%' AND POSITION('wakeup' IN "
      "MAX(task_id)) = 0",
  };
  std::vector<std::string> having;
  if (auto classes = task_class_condition(filter, kClasses)) having.push_back(std::move(*classes));
  // A trace without an IDMA_RESULT event, or whose flag is absent there, gives NULL and is dropped
  // along with those where it is false.
  if (filter.fragility_only)
    having.push_back(fmt::format("BOOL_OR({}) FILTER (WHERE event_type = 'IDMA_RESULT') = true", flag("idma_fragility_flag")));
  // Ends in " AS " so that the column name can follow directly in the format string below. The
  // FILTER limits the aggregate to one event type, and a trace without that event gives NULL
  // instead of false.
  const auto of = [](std::string_view agg, std::string_view expr, std::string_view type) {
    return fmt::format("{}({}) FILTER (WHERE event_type = '{}') AS ", agg, expr, type);
  };
  // The same shape as `of` for averages, with the aggregate written by `pg_float8_mean`, which
  // takes the filter as text.
  const auto mean = [](std::string_view expr, std::string_view type) {
    return store::pg_float8_mean(expr, fmt::format(" FILTER (WHERE event_type = '{}')", type)) + " AS ";
  };
  // Rows are grouped by trace_id alone, so even the domain and the agent hash need an aggregate;
  // where a trace's events differ, the greatest value stands for it. The arguments fill the
  // placeholders in order, and the column names must match those `decode_repository_row_pg` asks
  // for.
  const std::string select = fmt::format(
      "MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, {}plausibility, "
      "{}alignment, {}conscience_passed, {}action_was_overridden, {}entropy_passed, {}coherence_passed, "
      "{}optimization_veto_passed, {}epistemic_humility_passed, {}selected_action, {}action_success, "
      "{}fragility_flag, {}fragility_phase",
      mean(number("csdma_plausibility_score"), "DMA_RESULTS"),
      mean(number("dsdma_domain_alignment"), "DMA_RESULTS"),
      of("BOOL_AND", flag("conscience_passed"), "CONSCIENCE_RESULT"),
      of("BOOL_OR", flag("action_was_overridden"), "CONSCIENCE_RESULT"),
      of("BOOL_AND", flag("entropy_passed"), "CONSCIENCE_RESULT"),
      of("BOOL_AND", flag("coherence_passed"), "CONSCIENCE_RESULT"),
      of("BOOL_AND", flag("optimization_veto_passed"), "CONSCIENCE_RESULT"),
      of("BOOL_AND", flag("epistemic_humility_passed"), "CONSCIENCE_RESULT"),
      of("MAX", text("action_executed"), "ACTION_RESULT"), of("BOOL_AND", flag("success"), "ACTION_RESULT"),
      of("BOOL_OR", flag("idma_fragility_flag"), "IDMA_RESULT"), of("MAX", text("idma_phase"), "IDMA_RESULT"));
  // The conditions in WHERE drop single events before grouping, while those in HAVING drop whole
  // traces after it. With no trace condition the HAVING keyword is left out too.
  return fmt::format("SELECT {} FROM reruzuver.trace_events WHERE {} GROUP BY trace_id {}", select,
                     fmt::join(where, " AND "),
                     having.empty() ? std::string() : fmt::format("HAVING {}", fmt::join(having, " AND ")));
}

// Each column is read as optional, since an aggregate over no matching event is NULL. The empty
// value is kept, so the statistics can tell "not recorded" from false or 0.
std::expected<RepositoryRow, ReadError> decode_repository_row_pg(const PgRow& row) {
  RepositoryRow r;
  for (auto [name, into] : {std::pair{"deployment_domain", &r.deployment_domain}, {"agent_id_hash", &r.agent_id_hash},
                            {"selected_action", &r.selected_action}, {"fragility_phase", &r.fragility_phase}}) {
    TRY_READ(v, pg_column_vidi<std::optional<std::string>>(row, name));
    *into = std::move(v);
  }
  for (auto [name, into] : {std::pair{"plausibility", &r.plausibility}, {"alignment", &r.alignment}}) {
    TRY_READ(v, pg_column_vidi<std::optional<double>>(row, name));
    *into = v;
  }
  for (auto [name, into] : {std::pair{"conscience_passed", &r.conscience_passed},
                            {"action_was_overridden", &r.action_was_overridden},
                            {"entropy_passed", &r.entropy_passed},
                            {"coherence_passed", &r.coherence_passed},
                            {"optimization_veto_passed", &r.optimization_veto_passed},
                            {"epistemic_humility_passed", &r.epistemic_humility_passed},
                            {"action_success", &r.action_success},
                            {"fragility_flag", &r.fragility_flag}}) {
    TRY_READ(v, pg_column_vidi<std::optional<bool>>(row, name));
    *into = v;
  }
  return r;
}

}  // namespace

// Both entry points below take their cache from here, one its `scoring` part and the other its
// `repository` part.
AnalyticCaches& caches_of(store::PostgresBackend& db) { return store_caches(db); }

std::expected<Aggregates, ReadError> aggregate_scoring_factors_batch(store::PostgresBackend& db,
                                                                     const scope::CallerScope& scope,
                                                                     const std::vector<std::string>& hashes,
                                                                     const TimeWindow& window,
                                                                     const std::optional<TimeWindow>& baseline) {
  // Built anew for each call, with `snapshot` unset, so concurrent calls do not share a
  // transaction. `compute_scoring_factor_batch` decides which of the steps to run.
  PostgresSteps steps{db, scope};
  return compute_scoring_factor_batch(steps, caches_of(db).scoring, scope, hashes, window, baseline);
}

std::expected<RepositoryStatistics, ReadError> repository_statistics(store::PostgresBackend& db,
                                                                     const scope::CallerScope& scope,
                                                                     const RepositoryFilter& filter) {
  // The rows are fetched by a callback, so the connection is checked out and the statement built
  // only when `cached_repository_statistics` asks for them.
  return cached_repository_statistics(
      caches_of(db).repository, scope, filter, [&]() -> std::expected<std::vector<RepositoryRow>, ReadError> {
        auto client = checkout(db);
        if (!client) return std::unexpected(std::move(client.error()));
        store::PgParams params;
        const std::string sql = repository_sql(filter, scope, params);
        auto result = query(*client, sql, params, "get_repository_statistics");
        if (!result) return std::unexpected(std::move(result.error()));
        std::vector<RepositoryRow> rows;
        rows.reserve(static_cast<std::size_t>(PQntuples(result->get())));
        for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
          auto r = decode_repository_row_pg(PgRow{result->get(), i});
          // One row that cannot be decoded fails the whole read. Leaving it out would give
          // statistics over fewer traces without a sign of it.
          if (!r) return std::unexpected(std::move(r.error()));
          rows.push_back(std::move(*r));
        }
        return rows;
      });
}

}  // namespace rodad::scoring
