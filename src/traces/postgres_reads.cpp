// The trace reads and erasures on PostgreSQL: one pooled client at a time, taken with a single
// checkout; each erasure is one transaction on its client.
#include <charconv>

#include <fmt/format.h>

#include "crypto/uuid.h"
#include "federation/directory/postgres_store.h"
#include "federation/directory/rows.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "traces/factor_rollup.h"
#include "traces/filters.h"
#include "traces/reads.h"
#include "traces/store.h"

namespace rodad::traces {

namespace {

using codec::PgRow;
using errors::ReadError;
using errors::StoreError;
using store::PgConn;
using store::PgParams;
namespace rd = errors::read;

// Maps a failed checkout to the error type of the reads, so each read can pass it on unchanged.
// The client moves out to the caller, which keeps it in a local for all its statements.
std::expected<store::PooledClient, ReadError> client_of(store::PostgresBackend& db) {
  auto client = db.pool().get();
  if (!client) return std::unexpected(rd::Backend{fmt::format("pool: {}", client.error())});
  return std::move(*client);
}

// The values must land on the numbers the fragment was built with: call this when `params` holds
// exactly as many values as the count given to `bind_read_scope_pg`. With a trace id as $1 and a
// count of 1, the first scope value becomes $2. A list of strings travels as one array parameter,
// so its length never shifts the numbers after it.
void add_scope(PgParams& params, const scope::ScopeSql& scoped) {
  for (const auto& p : scoped.params) {
    if (const auto* s = std::get_if<std::string>(&p)) params.text(*s);
    else params.text_array(std::get<std::vector<std::string>>(p));
  }
}

// Runs `sql` and reads every row with `each`; a failed statement is `{label}: {}`.
template <class Each>
std::expected<void, ReadError> query_rows(PgConn& conn, const std::string& sql, const PgParams& params,
                                          std::string_view label, Each each) {
  auto result = store::pg_execute(conn, sql.c_str(), params);
  if (!result) return std::unexpected(rd::Backend{fmt::format("{}: {}", label, result.error().text())});
  // The first row that `each` refuses ends the read with its error. A result without rows is a
  // success in which `each` never runs, so callers start from an empty value and keep it when
  // nothing matches.
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i)
    if (auto r = each(PgRow{result->get(), i}); !r) return std::unexpected(r.error());
  return {};
}

// The scope is part of the WHERE clause, so a trace that does not exist and one whose rows the
// caller may not see give the same answer, nullopt. It takes a client of its own and gives it up
// on return: a caller that holds one already would use two at once.
std::expected<std::optional<TraceSummary>, ReadError> query_trace_summary_pg(store::PostgresBackend& db,
                                                                             const scope::CallerScope& caller,
                                                                             const std::string& trace_id) {
  auto client = client_of(db);
  if (!client) return std::unexpected(client.error());
  // One value, the trace id, comes before the scope's, so the fragment's placeholders start at $2.
  const auto scoped = scope::bind_read_scope_pg(caller, "cohort_target_id", 1);
  const std::string sql =
      fmt::format("SELECT {} FROM reruzuver.trace_events WHERE trace_id = $1 AND {} GROUP BY trace_id",
                  TRACE_SUMMARY_PROJECTION_PG, scoped.fragment);
  PgParams params;
  params.text(trace_id);
  add_scope(params, scoped);
  // Grouping by the one trace id of the WHERE clause leaves at most one row, so this is set once
  // or stays empty.
  std::optional<TraceSummary> out;
  auto r = query_rows(**client, sql, params, "get_trace_summary", [&](const PgRow& row) -> std::expected<void, ReadError> {
    auto s = trace_summary_from_pg_row(row);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// One transaction on one client: `body` gets the connection; a failure rolls back. A failure before
// the commit is told apart by whether the session ended under it (nothing stored, may pass) or the
// server refused a statement (it will refuse it again).
template <class T, class Body>
std::expected<T, ErasureFailure> in_transaction(store::PostgresBackend& db, std::string_view begin_label,
                                                std::string_view commit_label, Body body) {
  // `lost` is passed only where a session had been obtained; a failed checkout and a failed commit
  // keep the default false.
  auto fail = [](std::string text, bool lost = false) {
    return ErasureFailure{StoreError(errors::store::Backend{std::move(text)}), lost};
  };
  auto client = db.pool().get();
  if (!client) return std::unexpected(fail(fmt::format("pool: {}", client.error())));
  PgConn& conn = **client;
  // No ROLLBACK follows here, since no transaction was opened.
  if (auto b = conn.exec("START TRANSACTION"); !b)
    return std::unexpected(
        fail(fmt::format("{}: {}", begin_label, b.error().text()), store::pg_connection_lost(b.error(), conn.get())));
  auto r = body(conn);
  if (!r) {
    // Asked before the ROLLBACK, so the answer describes the session as `body` left it and not
    // what the ROLLBACK made of it.
    const bool lost = conn.is_closed();
    (void)conn.exec("ROLLBACK");
    return std::unexpected(fail(std::move(r.error()), lost));
  }
  if (auto c = conn.exec("COMMIT"); !c) {
    // The text is built first, from the error and the connection as the COMMIT left them; the
    // ROLLBACK after it could change the connection's state.
    auto failed = fail(store::pg_commit_statement_text(commit_label, c.error(), conn.get()));
    (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(failed));
  }
  return std::move(*r);
}

// Errors are plain text with the label in front, the form the transaction bodies return and
// `in_transaction` wraps. The count is the rows a statement changed; the full erasure also sends a
// SELECT through here and reads the count as the number of rows found.
std::expected<std::uint64_t, std::string> execute(PgConn& conn, const char* sql, const PgParams& params,
                                                  std::string_view label) {
  auto result = store::pg_execute(conn, sql, params);
  if (!result) return std::unexpected(fmt::format("{}: {}", label, result.error().text()));
  return store::pg_affected_rows(result->get());
}

// What the statements that other keys signed and a relay filed beside the erased keys (`keys`, a
// subquery of $1 to $3) are about once those keys go (`refiled_statement`): each with what its
// signer's own statement under the id it names by reference is about, the one that signs the id
// first, else one of the type the reference names, where the erasure keeps one.
std::expected<std::vector<RefiledStatement>, std::string> statements_to_refile(PgConn& conn, const std::string& keys,
                                                                                 const PgParams& judged) {
  // The pattern is tested inside the CASE, before the cast: a cast of text that is no uuid would
  // fail the statement and with it the whole erasure. Any other text, an upper-case id among them,
  // gives NULL, which equals no id, so such a reference names nothing. The pattern's braces stay
  // single because this text is an argument of the format call below, not its format string.
  static const std::string named_id =
      "CASE WHEN json_typeof(s.attestation_envelope -> 'references_attestation_id') = 'string' AND "
      "s.attestation_envelope ->> 'references_attestation_id' ~ "
      "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN "
      "(s.attestation_envelope ->> 'references_attestation_id')::uuid END";
  // True where the signed envelope itself carries an id. It serves twice below: as a condition,
  // and as a sort key, where DESC puts true before false.
  static constexpr const char* kStatesId =
      "(json_typeof(t.attestation_envelope) = 'object' AND t.attestation_envelope -> 'attestation_id' IS NOT NULL)";
  // A row answers to one id only: its stored id, or, where it has a sent id, that one. A row
  // stored as A and sent as B is found by a reference to B, not to A. The last sort key, the
  // stored id, makes the pick the same on each run. `judged` needs four values here: $1 to $3 for
  // `keys`, and $4, the key whose references to `holds_bytes:` statements of the erased keys set
  // `evicts_the_key`.
  const std::string sql = fmt::format(
      "SELECT s.*, (SELECT t.attested_key_id FROM reruzuver.federation_attestations t WHERE t.attesting_key_id = "
      "s.attesting_key_id AND t.attestation_id::text <> s.attestation_id AND t.attested_key_id NOT IN {1} AND "
      "((t.attestation_id = ({2}) AND t.sent_attestation_id IS NULL) OR t.sent_attestation_id = ({2})) AND ({3} OR "
      "t.attestation_type = s.attestation_envelope ->> 'references_attestation_type') ORDER BY {3} DESC, "
      "t.attestation_id LIMIT 1) AS named_subject, (s.attesting_key_id = $4 AND EXISTS (SELECT 1 FROM "
      "reruzuver.federation_attestations e WHERE e.attesting_key_id IN {1} AND e.attestation_type LIKE "
      "'holds_bytes:%' AND ((e.attestation_id = ({2}) AND e.sent_attestation_id IS NULL) OR e.sent_attestation_id = "
      "({2})))) AS evicts_the_key FROM ({0} WHERE attested_key_id IN {1} AND attesting_key_id NOT IN {1} AND "
      "scrub_key_id NOT IN {1}) s",
      federation::postgres_store::ATTESTATION_SELECT, keys, named_id, kStatesId);
  auto found = store::pg_execute(conn, sql.c_str(), judged);
  if (!found) return std::unexpected(fmt::format("delete federation_attestations: {}", found.error().text()));
  std::vector<RefiledStatement> out;
  for (int i = 0, n = PQntuples(found->get()); i < n; ++i) {
    const PgRow row{found->get(), i};
    auto decoded = federation::attestation_from_pg(row);
    if (!decoded) return std::unexpected(decoded.error());
    // Read apart from the decoded statement because the caller's UPDATE finds the row by the id it
    // is stored under.
    auto stored_id = codec::pg_value<std::string>(row, "attestation_id");
    if (!stored_id) return std::unexpected(stored_id.error());
    // Null when the signer has no statement that fits the reference, or when each one that fits is
    // about an erased key.
    auto named = codec::pg_value<std::optional<std::string>>(row, "named_subject");
    if (!named) return std::unexpected(named.error());
    auto evicts = codec::pg_value<bool>(row, "evicts_the_key");
    if (!evicts) return std::unexpected(evicts.error());
    // A row for which this gives nothing back is left out of the list, so the caller's UPDATE does
    // not move it off the erased keys.
    if (auto kept = refiled_statement(std::move(*decoded), std::move(*stored_id), *named, *evicts))
      out.push_back(std::move(*kept));
  }
  return out;
}

}  // namespace

// Pages by id, the cursor itself excluded: with ids 9, 11, 12 and 15, a cursor of 10 and a limit
// of 2 give 11 and 12, and 12 is the next cursor. Unlike the reads below it takes no caller scope;
// the agent is its only filter. One row that does not decode fails the whole page, so no event is
// skipped in silence.
std::expected<std::vector<StoredTraceEvent>, StoreError> fetch_trace_events_page(
    store::PostgresBackend& db, std::int64_t after_event_id, std::int64_t limit, const std::optional<std::string>& agent) {
  // Event ids are taken in commit order (the events insert holds a transaction lock from its
  // first id to its commit), so an id above the cursor never commits after a higher one was read.
  static const std::string plain = fmt::format(
      "SELECT {} FROM reruzuver.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2", TRACE_EVENT_READ_COLUMNS);
  // A statement of its own, because the agent takes $2 and moves the limit to $3.
  static const std::string by_agent = fmt::format(
      "SELECT {} FROM reruzuver.trace_events WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY event_id ASC LIMIT $3",
      TRACE_EVENT_READ_COLUMNS);
  auto fail = [](std::string text) { return StoreError(errors::store::Backend{std::move(text)}); };
  auto client = db.pool().get();
  if (!client) return std::unexpected(fail(fmt::format("pool: {}", client.error())));
  PgParams params;
  params.integer(after_event_id, store::pg_type::int8);
  // Pushed between cursor and limit to match the numbering of `by_agent`; without an agent the
  // limit becomes $2, as `plain` expects.
  if (agent) params.text(*agent);
  params.integer(limit, store::pg_type::int8);
  auto result = store::pg_execute(**client, (agent ? by_agent : plain).c_str(), params);
  if (!result) return std::unexpected(fail(fmt::format("fetch_trace_events_page: {}", result.error().text())));
  std::vector<StoredTraceEvent> out;
  out.reserve(static_cast<std::size_t>(PQntuples(result->get())));
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    auto e = trace_event_from_pg_row(PgRow{result->get(), i});
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<std::optional<TraceSummary>, ReadError> get_trace_summary(store::PostgresBackend& db,
                                                                       const std::string& trace_id,
                                                                       const scope::CallerScope& caller) {
  return query_trace_summary_pg(db, caller, trace_id);
}

// A trace counts once however many of its rows match: three matching rows of one trace and one of
// another give 2. The filter judges rows, so one matching row is enough for its trace.
std::expected<std::int64_t, ReadError> count_traces(store::PostgresBackend& db, const TraceFilter& filter,
                                                    const scope::CallerScope& caller) {
  auto client = client_of(db);
  if (!client) return std::unexpected(client.error());
  // The clause brings its own WHERE keyword and numbers its placeholders from $1, so its values
  // must be the first in the list.
  const auto where = trace_filter_where_pg(filter, caller);
  const std::string sql =
      fmt::format("SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM reruzuver.trace_events {}", where.where);
  PgParams params;
  append_pg_values(params, where.values);
  // An aggregate without GROUP BY returns one row even when nothing matches, so a count of zero
  // comes from the server and not from this default.
  std::int64_t n = 0;
  auto r = query_rows(**client, sql, params, "count_traces", [&](const PgRow& row) -> std::expected<void, ReadError> {
    auto v = codec::pg_column_vidi<std::int64_t>(row, "n");
    if (!v) return std::unexpected(v.error());
    n = *v;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return n;
}

std::expected<TraceListPage, ReadError> list_trace_summaries(store::PostgresBackend& db, const TraceFilter& filter,
                                                             const std::optional<TraceCursor>& cursor,
                                                             std::int64_t limit, const scope::CallerScope& caller) {
  // Checked before a client is taken, so a bad cursor or limit costs no connection.
  if (auto refused = check_trace_page_request(cursor, limit); !refused) return std::unexpected(refused.error());
  auto client = client_of(db);
  if (!client) return std::unexpected(client.error());
  // Not const: the cursor's two values are appended to the filter's, which keeps one list as the
  // source of all placeholder numbers but the limit's.
  auto where = trace_filter_where_pg(filter, caller);
  std::optional<std::pair<std::string, std::string>> after;
  if (cursor) {
    where.values.emplace_back(cursor->last_started_at);
    where.values.emplace_back(cursor->last_trace_id);
    // The numbers are read off after both values were added: with three filter values the cursor's
    // start time is $4 and its trace id $5.
    after.emplace(fmt::format("${}", where.values.size() - 1), fmt::format("${}", where.values.size()));
  }
  PgParams params;
  append_pg_values(params, where.values);
  params.integer(limit, store::pg_type::int8);
  // The limit is pushed into `params` alone, after everything in `where.values`, hence the size
  // plus one: $6 with three filter values and a cursor, $4 with the same filter and no cursor.
  const std::string sql = trace_page_sql("reruzuver.trace_events", TRACE_SUMMARY_PROJECTION_PG, where.where, after,
                                         fmt::format("${}", where.values.size() + 1));
  TraceListPage page;
  auto r = query_rows(**client, sql, params, "list_trace_summaries", [&](const PgRow& row) -> std::expected<void, ReadError> {
    auto s = trace_summary_from_pg_row(row);
    if (!s) return std::unexpected(s.error());
    page.items.push_back(std::move(*s));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // Comes after the read because it works on the finished page together with the limit that was
  // asked for.
  set_trace_next_cursor(page, limit);
  return page;
}

// Up to three separate reads with no transaction around them: summary, steps, then LLM calls. Each
// applies the caller's scope itself, so none relies on an earlier one for what may be shown.
std::expected<std::optional<TraceDetail>, ReadError> get_trace_detail(store::PostgresBackend& db,
                                                                     const std::string& trace_id,
                                                                     const scope::CallerScope& caller) {
  auto summary = query_trace_summary_pg(db, caller, trace_id);
  if (!summary) return std::unexpected(summary.error());
  // A missing trace and one outside the scope end here, before another client is taken.
  if (!*summary) return std::nullopt;
  // The client of the summary read was given up when that call returned, so this function holds
  // one client at a time.
  auto client = client_of(db);
  if (!client) return std::unexpected(client.error());
  // One binding serves both statements below: each has the trace id as $1 and the scope's values
  // from $2, so `params` is built once and sent twice.
  const auto scoped = scope::bind_read_scope_pg(caller, "cohort_target_id", 1);
  PgParams params;
  params.text(trace_id);
  add_scope(params, scoped);
  const std::string events_sql =
      fmt::format("SELECT {} FROM reruzuver.trace_events WHERE trace_id = $1 AND {} ORDER BY ts ASC",
                  TRACE_EVENT_READ_COLUMNS, scoped.fragment);
  TraceDetail d{std::move(**summary), {}, {}};
  auto events = query_rows(**client, events_sql, params, "get_trace_detail components",
                           [&](const PgRow& row) -> std::expected<void, ReadError> {
                             auto e = trace_event_from_pg_row(row);
                             // The row decoder fails with a store error, while this read returns
                             // read errors, so its message is wrapped anew.
                             if (!e) return std::unexpected(rd::Backend{fmt::format("event row decode: {}", e.error().message())});
                             // The decoder returns a pair and the detail keeps its second half
                             // only.
                             d.components.push_back(std::move(e->second));
                             return {};
                           });
  if (!events) return std::unexpected(events.error());
  // The rows may have been erased between the two reads. The trace is then reported as absent, not
  // as a summary without steps.
  if (d.components.empty()) return std::nullopt;
  // The same scope fragment is handed to the condition on the calls, which checks it against
  // `trace_events`; its placeholders keep their numbers there.
  const std::string calls_sql =
      fmt::format("SELECT {} FROM reruzuver.trace_llm_calls llm WHERE llm.trace_id = $1 AND {} ORDER BY llm.ts ASC",
                  LLM_CALL_COLUMN_LIST, llm_call_visible_condition("reruzuver.trace_events", "llm", scoped.fragment));
  auto calls = query_rows(**client, calls_sql, params, "get_trace_detail llm_calls",
                          [&](const PgRow& row) -> std::expected<void, ReadError> {
                            auto c = llm_call_from_pg_row(row);
                            if (!c) return std::unexpected(c.error());
                            d.llm_calls.push_back(std::move(*c));
                            return {};
                          });
  if (!calls) return std::unexpected(calls.error());
  return d;
}

// Two reads on one client: the first picks the page's tasks, the second fetches the traces of
// those tasks. The filter shapes the first read only. The second is bound by the task ids and the
// caller's scope, so a task on the page also brings traces the filter alone would not have
// matched.
std::expected<TaskListPage, ReadError> list_tasks(store::PostgresBackend& db, const TaskFilter& filter,
                                                  const std::optional<TaskCursor>& cursor, std::int64_t limit,
                                                  const scope::CallerScope& caller) {
  if (auto refused = check_task_page_limit(limit); !refused) return std::unexpected(refused.error());
  auto client = client_of(db);
  if (!client) return std::unexpected(client.error());
  auto where = task_filter_conditions(filter, true);
  PgParams params;
  // Values go in the order the conditions were built in, since the placeholders count on it. An
  // instant is sent as text but typed as timestamptz, so it is compared as a time.
  for (const auto& v : where.values) {
    if (const auto* t = std::get_if<Instant>(&v)) params.text(store::pg_time_text(*t), store::pg_type::timestamptz);
    else params.text(std::get<std::string>(v));
  }
  if (cursor && cursor->version != "v1")
    return std::unexpected(
        rd::InvalidCursor{fmt::format("TaskCursor version {} unsupported; v0.5.5 ships v1", cursor->version)});
  // Bound only once the filter's values are in, as their count sets where the scope's numbers
  // start: with two filter values the first scope value is $3. The fragment is added in any case,
  // so the WHERE clause below has a condition even for an empty filter.
  const auto scoped = scope::bind_read_scope_pg(caller, "cohort_target_id", static_cast<int>(params.size()));
  where.conditions.push_back(scoped.fragment);
  add_scope(params, scoped);
  std::string having;
  if (cursor) {
    // The pair is compared as a whole, in the sort order of the page. After a cursor of 10:00 and
    // task t5, task t4 at 10:00 follows and t6 at 10:00 does not, while any task that began at
    // 09:59 does. The task id is what keeps tasks with equal start times from being repeated or
    // dropped. The test sits in HAVING because the start is a MIN over the group.
    params.text(store::pg_time_text(cursor->last_earliest_at), store::pg_type::timestamptz);
    params.text(cursor->last_task_id);
    having = fmt::format("HAVING (MIN(ts), task_id) < (${}, ${})", params.size() - 1, params.size());
  }
  // Must be the last value pushed: the statement below takes the size of the list as the limit's
  // number.
  params.integer(limit, store::pg_type::int8);
  // A task id is not one agent's: the task's observation is taken from its own agent's steps, the
  // agent whose step of it was stored first, never from what another agent wrote under the id.
  const std::string page_sql = fmt::format(
      "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(payload->>'task_description') FILTER (WHERE "
      "event_type = 'THOUGHT_START' AND agent_id_hash IS NOT DISTINCT FROM task_agent) AS initial_observation FROM "
      "(SELECT task_id, ts, event_type, payload, agent_id_hash, FIRST_VALUE(agent_id_hash) OVER (PARTITION BY "
      "task_id ORDER BY event_id) AS task_agent FROM reruzuver.trace_events WHERE {}) AS task_events GROUP BY "
      "task_id {} ORDER BY earliest_at DESC, task_id DESC LIMIT ${}",
      fmt::join(where.conditions, " AND "), having, params.size());
  TaskListPage page;
  auto rows = query_rows(**client, page_sql, params, "list_tasks page", [&](const PgRow& row) -> std::expected<void, ReadError> {
    // The columns go in as they were read, errors included, and the check below covers a failure
    // in any of the four.
    auto item = task_list_item(codec::pg_column_vidi<std::string>(row, "task_id"),
                               codec::pg_column_vidi<Instant>(row, "earliest_at"),
                               codec::pg_column_vidi<Instant>(row, "latest_at"),
                               codec::pg_column_vidi<std::optional<std::string>>(row, "initial_observation"));
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
    return {};
  });
  if (!rows) return std::unexpected(rows.error());
  // An empty page needs no case of its own: an empty array matches no row, so the second read
  // returns nothing.
  std::vector<std::string> ids;
  for (const auto& item : page.items) ids.push_back(item.task_id);
  // Bound again and not reused, because the numbers differ: in this statement the id array is $1
  // and the scope starts at $2.
  const auto trace_scope = scope::bind_read_scope_pg(caller, "cohort_target_id", 1);
  PgParams trace_params;
  trace_params.text_array(ids);
  add_scope(trace_params, trace_scope);
  // Rows are grouped by trace, so the task id has to be an aggregate; a trace with steps under two
  // tasks of the page is listed under the greater id. Within a task the traces go by thought depth
  // and then by start. A trace without a THOUGHT_START step has no depth and comes last.
  const std::string traces_sql = fmt::format(
      "SELECT MAX(task_id) AS _tg_task_id, {}, MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = "
      "'THOUGHT_START') AS _tg_depth FROM reruzuver.trace_events WHERE task_id = ANY($1) AND {} GROUP BY trace_id "
      "ORDER BY _tg_task_id ASC, _tg_depth ASC NULLS LAST, started_at ASC",
      TRACE_SUMMARY_PROJECTION_PG, trace_scope.fragment);
  std::vector<std::pair<std::string, TraceSummary>> traces;
  auto r = query_rows(**client, traces_sql, trace_params, "list_tasks traces",
                      [&](const PgRow& row) -> std::expected<void, ReadError> {
                        auto task = codec::pg_column_vidi<std::string>(row, "_tg_task_id");
                        if (!task) return std::unexpected(task.error());
                        auto s = trace_summary_from_pg_row(row);
                        if (!s) return std::unexpected(s.error());
                        traces.emplace_back(std::move(*task), std::move(*s));
                        return {};
                      });
  if (!r) return std::unexpected(r.error());
  attach_task_traces(page, std::move(traces), limit);
  return page;
}

namespace {

// The hours of the roll-up that the agent's events signed under the key fall in, read before they
// go; none where the store has no roll-up.
std::expected<std::optional<std::vector<std::string>>, std::string> rollup_hours_of(PgConn& conn,
                                                                                     const PgParams& pair) {
  // Three answers: nullopt when there is no roll-up table, an empty list when no event matches,
  // else the hours. The table check rides on each row, so with no matching event the list is empty
  // whether or not the table exists. Hours are cut in UTC and written with a Z: an event at 13:47
  // UTC gives a text ending in T13:00:00Z, which reads back as the same instant whatever the
  // session's time zone. Events of scope self or family give no hour.
  auto r = store::pg_execute(
      conn,
      "SELECT DISTINCT to_char(date_trunc('hour', ts AT TIME ZONE 'UTC'), 'YYYY-MM-DD\"T\"HH24:00:00\"Z\"') AS h, "
      "to_regclass('reruzuver.trace_events_factor_rollup_1h') IS NOT NULL AS present FROM reruzuver.trace_events "
      "WHERE agent_id_hash = $1 AND signing_key_id = $2 AND cohort_scope NOT IN ('self','family')",
      pair);
  if (!r) return std::unexpected(fmt::format("read factor rollup hours: {}", r.error().text()));
  std::vector<std::string> hours;
  for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
    if (std::string_view(PQgetvalue(r->get(), i, 1)) != "t") return std::nullopt;
    hours.emplace_back(PQgetvalue(r->get(), i, 0));
  }
  return hours;
}

// The agent's rows of those hours, folded again from the events that stay: what an erasure took
// leaves no count behind, and what it left keeps its count.
std::expected<void, std::string> refold_rollup_hours(PgConn& conn, const std::string& agent_id_hash,
                                                     const std::vector<std::string>& hours) {
  // Shared by the delete and the fold, so $1 and $2 mean the agent and the hours in both.
  PgParams params;
  params.text(agent_id_hash).text_array(hours);
  // Deleted before the fold because the fold writes rows only for hours that still have events: an
  // hour whose last event is gone would otherwise keep its old count.
  if (auto gone = execute(conn,
                          "DELETE FROM reruzuver.trace_events_factor_rollup_1h WHERE agent_id_hash = $1 AND "
                          "bucket_start = ANY($2::text[]::timestamptz[])",
                          params, "delete factor rollup");
      !gone)
    return std::unexpected(gone.error());
  // The text opens with AND because it is added to a condition the fold already has. It repeats
  // the hour cut of `rollup_hours_of`; if the two differed, hours would be deleted and not folded
  // again.
  const std::string upsert = rollup_upsert_sql_pg(
      "AND te.agent_id_hash = $1 AND date_trunc('hour', te.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' = "
      "ANY($2::text[]::timestamptz[])");
  const PgParams none;
  // Set just before the fold and reset just after it, on the same connection, so the erasure's
  // later statements are planned as usual.
  if (auto planned = execute(conn, ROLLUP_SEEK_PLAN_PG, none, "refold factor rollup"); !planned)
    return std::unexpected(planned.error());
  if (auto refolded = execute(conn, upsert.c_str(), params, "refold factor rollup"); !refolded)
    return std::unexpected(refolded.error());
  if (auto reset = execute(conn, ROLLUP_SEEK_PLAN_RESET_PG, none, "refold factor rollup"); !reset)
    return std::unexpected(reset.error());
  return {};
}

}  // namespace

// The statements filed under the erased key ids that a copy under another key id of the signer's
// holds too stay, under that id (the least, for one answer whatever order the copies came in): the
// erasure takes the erased ids' copies alone. Each statement the erasure so leaves, and each one
// whose row stands under another id though a copy came under an erased one, is logged.
static std::expected<void, std::string> keep_statements_held_elsewhere(PgConn& conn, const std::string& keys,
                                                                       const PgParams& judged,
                                                                       std::string_view erased_key_id) {
  // The expression is written out twice in the query below, since a WHERE clause cannot use the
  // name `held_by` given in its own SELECT. Of the statements the erased ids signed, it takes
  // those about other keys and those a key made about itself; one erased id's statement about
  // another erased id is not among them.
  const std::string held_by = held_elsewhere_sql("reruzuver.", keys, "s");
  const std::string sql = fmt::format(
      "SELECT s.*, {0} AS held_by FROM ({1} WHERE attesting_key_id IN {2} AND (attested_key_id NOT IN {2} OR "
      "attested_key_id = attesting_key_id)) s WHERE {0} IS NOT NULL",
      held_by, federation::postgres_store::ATTESTATION_SELECT, keys);
  // Reads the rows `query` names and moves each beside the key id it stays under.
  const auto move_held = [&](const std::string& query) -> std::expected<void, std::string> {
    // Both queries given to this must return the attestation columns plus `held_by`, and use no
    // placeholder beyond the values in `judged`.
    auto found = store::pg_execute(conn, query.c_str(), judged);
    if (!found) return std::unexpected(fmt::format("delete federation_attestations: {}", found.error().text()));
    // Four parallel lists: position i in each belongs to the same row, and unnest puts them
    // together again. One push per list and row keeps them in step.
    std::vector<std::string> ids, key_ids, subjects, hashes;
    for (int i = 0, n = PQntuples(found->get()); i < n; ++i) {
      const PgRow row{found->get(), i};
      auto decoded = federation::attestation_from_pg(row);
      if (!decoded) return std::unexpected(decoded.error());
      auto stored_id = codec::pg_value<std::string>(row, "attestation_id");
      if (!stored_id) return std::unexpected(stored_id.error());
      auto key_id = codec::pg_value<std::string>(row, "held_by");
      if (!key_id) return std::unexpected(key_id.error());
      auto h = held_statement(std::move(*decoded), std::move(*stored_id), std::move(*key_id));
      // Has to come before the moves below, which empty the strings it reads.
      warn_statement_left(erased_key_id, h.stored_id, h.key_id);
      ids.push_back(std::move(h.stored_id));
      key_ids.push_back(std::move(h.key_id));
      subjects.push_back(std::move(h.attested_key_id));
      hashes.push_back(std::move(h.vazariv_row_hash));
    }
    if (ids.empty()) return {};
    PgParams moved;
    moved.text_array(ids).text_array(key_ids).text_array(subjects).text_array(hashes);
    // Signer, scrub key, subject and row hash change in one statement, so no row is left with a
    // hash that belongs to its former columns.
    auto n = execute(conn,
                     "UPDATE reruzuver.federation_attestations a SET attesting_key_id = u.key_id, scrub_key_id = "
                     "u.key_id, attested_key_id = u.subject, vazariv_row_hash = u.row_hash FROM unnest($1::text[], "
                     "$2::text[], $3::text[], $4::text[]) AS u(id, key_id, subject, row_hash) WHERE a.attestation_id "
                     "= u.id::uuid",
                     moved, "delete federation_attestations");
    if (!n) return std::unexpected(n.error());
    return {};
  };
  // Read before anything moves, while the statements about to be moved still stand under the
  // erased ids.
  const std::string left_sql = statements_left_sql("reruzuver.", keys, "r.attestation_id::text");
  auto left = store::pg_execute(conn, left_sql.c_str(), judged);
  if (!left) return std::unexpected(fmt::format("delete federation_attestations: {}", left.error().text()));
  for (int i = 0, n = PQntuples(left->get()); i < n; ++i)
    warn_statement_left(erased_key_id, PQgetvalue(left->get(), i, 0), PQgetvalue(left->get(), i, 1));
  // Runs before the retractions are looked for, so these are matched against statements that
  // already stand under the id they keep.
  if (auto done = move_held(sql); !done) return done;
  // The signer's retractions of what stays, filed under the erased ids, stay beside it.
  const std::string beside = retractions_of_held_sql(
      "reruzuver.", keys,
      "CASE WHEN json_typeof(w.attestation_envelope -> 'references_attestation_id') = 'string' AND "
      "w.attestation_envelope ->> 'references_attestation_id' ~ "
      "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN "
      "(w.attestation_envelope ->> 'references_attestation_id')::uuid END");
  // It returns the same columns as the first query, which lets `move_held` treat a retraction like
  // any other statement. Retractions without a `held_by` are not moved and stay under the erased
  // ids for the steps that follow.
  return move_held(fmt::format(
      "SELECT w.*, {0} AS held_by FROM ({1} WHERE attesting_key_id IN {2} AND attestation_type IN ('withdraws', "
      "'recants', 'supersedes')) w WHERE {0} IS NOT NULL",
      beside, federation::postgres_store::ATTESTATION_SELECT, keys));
}

// Erases what one agent signed under one key, and with `key_row` the key too, in a single
// transaction. The traces go first, then the key is judged. Everything about the key that is to
// outlive it is copied or moved before the deletes run, and the key row goes last.
std::expected<AgentKeyErasureResult, ErasureFailure> delete_traces_for_agent(store::PostgresBackend& db,
                                                                         const std::string& agent_id_hash,
                                                                         const std::string& signature_key_id,
                                                                         const std::optional<ErasableKeyRow>& key_row,
                                                                         const std::string& own_key) {
  const std::string calls_sql =
      fmt::format("DELETE FROM reruzuver.trace_llm_calls AS llm WHERE {}",
                  erasure_llm_call_condition("reruzuver.trace_events", "agent_id_hash = $1 AND signing_key_id = $2"));
  auto r = in_transaction<AgentKeyErasureResult>(
      db, "begin tx", "commit dsar tx", [&](PgConn& conn) -> std::expected<AgentKeyErasureResult, std::string> {
        AgentKeyErasureResult out;
        PgParams pair;
        pair.text(agent_id_hash).text(signature_key_id);
        // As in the full erasure: no refresh that read the events before they go folds them back.
        PgParams rollup_lock;
        rollup_lock.integer(ROLLUP_REFRESH_LOCK_ID, store::pg_type::int8);
        if (auto locked = execute(conn, "SELECT pg_advisory_xact_lock($1)", rollup_lock, "lock factor rollup");
            !locked)
          return std::unexpected(locked.error());
        // Goes before the events, since its condition finds the calls through `trace_events` and
        // would match none once those rows were deleted.
        auto calls = execute(conn, calls_sql.c_str(), pair, "delete trace_llm_calls");
        if (!calls) return std::unexpected(calls.error());
        out.trace_llm_calls_deleted = *calls;
        // Read while the events are still there; afterwards nothing tells which hours they had
        // counted in.
        auto hours = rollup_hours_of(conn, pair);
        if (!hours) return std::unexpected(hours.error());
        auto events = execute(conn, "DELETE FROM reruzuver.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2",
                              pair, "delete trace_events");
        if (!events) return std::unexpected(events.error());
        // Two cases skip the fold: no roll-up table, and no event that counted in an hour. It runs
        // after the delete, so the erased events are not counted in again.
        if (*hours && !(*hours)->empty())
          if (auto refolded = refold_rollup_hours(conn, agent_id_hash, **hours); !refolded)
            return std::unexpected(refolded.error());
        out.trace_events_deleted = *events;
        // Without a key row the erasure ends here with the traces gone, and the key counts keep
        // their initial values.
        if (!key_row) return out;
        // The rows about the key go with it; revocations the key issued stay, since dropping them
        // would make the keys they revoke valid again (the key row then cannot go either). The key
        // is the agent's only where its signed registration says so: the row's identity columns
        // may hold what a relay put beside the envelope, and an erasure steered by them would take
        // a stranger's key and everything said by or about it. The envelope names the agent, and
        // its identity type, where it states one, is "agent"; its signer was judged before the
        // transaction, and the row counts only while it is the row judged.
        const std::string erased = fmt::format(
            "(SELECT key_id FROM reruzuver.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND "
            "key_id = $2 AND vazariv_row_hash = $3 AND json_typeof({0} -> 'identity_ref') = 'string' AND {0} ->> 'identity_ref' = $1 AND "
            "(json_typeof({0} -> 'identity_type') IS NULL OR (json_typeof({0} -> 'identity_type') = 'string' AND "
            "{0} ->> 'identity_type' = 'agent')))",
            "registration_envelope");
        // Each later statement looks the keys up again through this subquery, which reads
        // `federation_keys`. If the key row has changed since it was judged, its hash no longer
        // equals $3 and the inner select finds no key.
        const std::string keys = erased_key_ids_sql("reruzuver.", erased, key_row->takes_the_key);
        // That the key was revoked outlives its row (`federation_erased_key_revocations`). The
        // row's id may be one an earlier erasure keeps another key's revocation under (the id was
        // free again once that row went): it is kept beside that one, under an id of the store's
        // own, reading as the id it was sent under. Only the same statement kept already is not
        // kept twice.
        std::uint64_t kept = 0, kept_withdrawals = 0, kept_copies = 0;
        // The order matters. Revocations are copied before they are deleted, and the copy fills in
        // the revoked public key from the key row when the revocation lacks it. The key row goes
        // last because `keys` is read from that table: once it is gone, any step after it would
        // find no key to work on.
        const std::tuple<std::string, std::string_view, std::uint64_t*> steps[] = {
            {fmt::format("INSERT INTO reruzuver.federation_erased_key_revocations ({0}, revoked_pubkey_ed25519_base64) "
                         "SELECT CASE WHEN EXISTS ({1}) THEN gen_random_uuid() ELSE r.revocation_id END, "
                         "r.revoked_key_id, r.revoking_key_id, r.reason, r.revoked_at, r.effective_at, "
                         "r.revocation_envelope, r.original_content_hash, r.scrub_signature_classical, "
                         "r.scrub_signature_pqc, r.scrub_key_id, r.scrub_timestamp, r.pqc_completed_at, "
                         "r.observed_region, r.vazariv_row_hash, CASE WHEN EXISTS ({1}) THEN "
                         "coalesce(r.sent_revocation_id, r.revocation_id) ELSE r.sent_revocation_id END, "
                         "COALESCE(r.revoked_pubkey_ed25519_base64, (SELECT k.pubkey_ed25519_base64 FROM "
                         "reruzuver.federation_keys k WHERE k.key_id = r.revoked_key_id)) FROM "
                         "reruzuver.federation_revocations r WHERE r.revoked_key_id IN {2} AND NOT EXISTS (SELECT 1 "
                         "FROM reruzuver.federation_erased_key_revocations e WHERE coalesce(e.sent_revocation_id, "
                         "e.revocation_id) = coalesce(r.sent_revocation_id, r.revocation_id) AND e.revoked_key_id = "
                         "r.revoked_key_id AND e.revoking_key_id = r.revoking_key_id AND e.original_content_hash = "
                         "r.original_content_hash) ON CONFLICT (revocation_id) DO NOTHING",
                         federation::REVOCATION_READ_COLUMNS,
                         "SELECT 1 FROM reruzuver.federation_erased_key_revocations e WHERE e.revocation_id = "
                         "r.revocation_id",
                         keys),
             "delete federation_revocations", &kept},
            {fmt::format("DELETE FROM reruzuver.federation_revocations WHERE revoked_key_id IN {}", keys),
             "delete federation_revocations", &out.federation_revocations_deleted},
            {erased_attestations_sql("reruzuver.", keys, key_row->takes_the_key), "delete federation_attestations",
             &out.federation_attestations_deleted},
            // Its kept withdrawals are its data too, and would end statements once their targets came.
            {kept_withdrawals_held_elsewhere_sql(
                 "reruzuver.", keys, key_row->takes_the_key,
                 "encode(h.original_content_hash, 'hex') = lower(w.attestation_record->>'original_content_hash')",
                 "jsonb_set(jsonb_set(jsonb_set(w.attestation_record::jsonb, '{{attesting_key_id}}', to_jsonb({held}::text)), "
                 "'{{scrub_key_id}}', to_jsonb({held}::text)), '{{attested_key_id}}', to_jsonb(CASE WHEN "
                 "w.attestation_record->>'attested_key_id' = w.attesting_key_id THEN {held}::text ELSE "
                 "w.attestation_record->>'attested_key_id' END))::json"),
             "delete federation_attestations", &kept_withdrawals},
            {erased_kept_withdrawals_sql("reruzuver.", keys, key_row->takes_the_key), "delete federation_attestations",
             &kept_withdrawals},
            {erased_statement_key_ids_sql("reruzuver.", keys, key_row->takes_the_key), "delete federation_keys",
             &kept_copies},
            {fmt::format("DELETE FROM reruzuver.federation_keys WHERE key_id IN {}", keys), "delete federation_keys",
             &out.federation_keys_deleted},
        };
        // The numbers are fixed by the `erased` subquery: agent as $1, key id as $2, hash of the
        // judged row as $3. The blockers query and all steps share this list.
        PgParams judged;
        judged.text(agent_id_hash).text(signature_key_id).text(key_row->vazariv_row_hash);
        const std::string blockers_sql = key_erasure_blockers_sql("reruzuver.", keys);
        auto blockers = store::pg_execute(conn, blockers_sql.c_str(), judged);
        if (!blockers) return std::unexpected(fmt::format("dsar tx: {}", blockers.error().text()));
        std::vector<std::pair<std::size_t, std::uint64_t>> counts;
        const auto number = [&](int row, int col) {
          // Stays 0 when the field is no number, since from_chars then leaves it untouched; "12"
          // gives 12 and an empty text gives 0.
          std::uint64_t v = 0;
          const std::string_view text = PQgetvalue(blockers->get(), row, col);
          std::from_chars(text.data(), text.data() + text.size(), v);
          return v;
        };
        for (int i = 0, n = PQntuples(blockers->get()); i < n; ++i)
          counts.emplace_back(static_cast<std::size_t>(number(i, 0)), number(i, 1));
        // A refusal here also undoes the trace deletes above, because the error makes
        // `in_transaction` roll back: the caller gets the whole erasure or none of it.
        if (auto refused = key_erasure_refusal(signature_key_id, counts))
          return std::unexpected(fmt::format("dsar tx: {}", *refused));
        // Must run before the steps, which delete the attestations of the erased ids; a statement
        // that is to stay has to be under its other id by then.
        if (!key_row->takes_the_key)
          if (auto kept = keep_statements_held_elsewhere(conn, keys, judged, signature_key_id); !kept)
            return std::unexpected(kept.error());
        // What another key signed stays its signer's word: moved off the key, it outlives it.
        PgParams with_own;
        // A list of its own, since only the refiling query reads a fourth value. The first three
        // keep their order because `keys` is part of that query too.
        with_own.text(agent_id_hash).text(signature_key_id).text(key_row->vazariv_row_hash).text(own_key);
        auto refiled = statements_to_refile(conn, keys, with_own);
        if (!refiled) return std::unexpected(refiled.error());
        if (!refiled->empty()) {
          // Parallel lists again: the row's id, the key id it is to be about from now on, and the
          // hash that goes with that.
          std::vector<std::string> ids, beside, hashes;
          for (auto& r : *refiled) {
            ids.push_back(std::move(r.stored_id));
            beside.push_back(std::move(r.attested_key_id));
            hashes.push_back(std::move(r.vazariv_row_hash));
          }
          PgParams moved;
          moved.text_array(ids).text_array(beside).text_array(hashes);
          // Only the subject and the hash change, the signer stays. It comes before the steps so
          // that the delete of attestations finds these rows already moved off the erased keys.
          auto n = execute(conn,
                           "UPDATE reruzuver.federation_attestations a SET attested_key_id = u.beside, "
                           "vazariv_row_hash = u.row_hash FROM unnest($1::text[], $2::text[], $3::text[]) AS "
                           "u(id, beside, row_hash) WHERE a.attestation_id = u.id::uuid",
                           moved, "delete federation_attestations");
          if (!n) return std::unexpected(n.error());
        }
        // Runs the steps as listed and stops at the first failure, which rolls back the earlier
        // ones as well. The counts that point into `out` reach the caller; the three local ones
        // only give the other steps somewhere to write.
        for (const auto& [sql, label, count] : steps) {
          auto n = execute(conn, sql.c_str(), judged, label);
          if (!n) return std::unexpected(n.error());
          *count = *n;
        }
        return out;
      });
  // Set once the commit has succeeded, so a failed erasure carries no time of deletion.
  if (r) r->deleted_at = time::now();
  return r;
}

// Erases the agent's traces under every key that signed them and leaves the key rows alone.
// Detections are blanked, not deleted. `erased_at` comes from the caller and goes unchanged into
// the result, the tombstones and the audit row, so the three agree.
std::expected<AgentErasureResult, ErasureFailure> delete_traces_for_agent_id_hash(store::PostgresBackend& db,
                                                                              const std::string& agent_id_hash,
                                                                              Instant erased_at) {
  const std::string calls_sql = fmt::format("DELETE FROM reruzuver.trace_llm_calls AS llm WHERE {}",
                                            erasure_llm_call_condition("reruzuver.trace_events", "agent_id_hash = $1"));
  // The row stays but loses its trace id, body hash and bytes. Rows that already have an
  // `erased_at` are passed over, so a second erasure neither changes the first one's time nor
  // counts them again.
  const std::string tombstone_sql = fmt::format(
      "UPDATE dudaravid_aradevu.detection_events AS detection SET trace_id = NULL, body_sha256 = NULL, "
      "canonical_bytes = NULL, erased_at = $2 WHERE {} AND erased_at IS NULL",
      erasure_detection_condition("reruzuver.trace_events", "reruzuver.federation_keys", "detection",
                                  "agent_id_hash = $1"));
  return in_transaction<AgentErasureResult>(
      db, "begin erasure tx", "commit erasure tx", [&](PgConn& conn) -> std::expected<AgentErasureResult, std::string> {
        AgentErasureResult out;
        out.erased_at = erased_at;
        PgParams rollup_lock;
        // Waits for a roll-up refresh that holds this lock and keeps the next one out until the
        // transaction ends. Without it, a refresh that had read the events earlier could write the
        // agent's counts back after they were deleted here.
        rollup_lock.integer(ROLLUP_REFRESH_LOCK_ID, store::pg_type::int8);
        if (auto locked = execute(conn, "SELECT pg_advisory_xact_lock($1)", rollup_lock, "lock factor rollup");
            !locked)
          return std::unexpected(locked.error());
        PgParams agent;
        agent.text(agent_id_hash);
        PgParams tombstone;
        tombstone.text(agent_id_hash).text(store::pg_time_text(erased_at), store::pg_type::timestamptz);
        // First of the deletes and updates, because its condition looks at `trace_events` to tell
        // which detections belong to the agent.
        auto tombstoned = execute(conn, tombstone_sql.c_str(), tombstone, "tombstone detection_events");
        if (!tombstoned) return std::unexpected(tombstoned.error());
        out.detection_events_tombstoned = *tombstoned;
        // Likewise before the events, through which the calls are found.
        auto calls = execute(conn, calls_sql.c_str(), agent, "delete trace_llm_calls");
        if (!calls) return std::unexpected(calls.error());
        out.trace_llm_calls = *calls;
        auto events = execute(conn, "DELETE FROM reruzuver.trace_events WHERE agent_id_hash = $1", agent,
                              "delete trace_events");
        if (!events) return std::unexpected(events.error());
        out.trace_events = *events;
        // to_regclass gives NULL for a table that does not exist, where naming the table in a
        // DELETE would fail and end the transaction. The count is therefore 1 with a roll-up and 0
        // without.
        auto rollup = execute(conn,
                              "SELECT 1 WHERE to_regclass('reruzuver.trace_events_factor_rollup_1h') IS NOT NULL",
                              PgParams{}, "delete factor rollup");
        if (!rollup) return std::unexpected(rollup.error());
        if (*rollup) {
          // No fold follows, unlike in the erasure by key: none of the agent's events stay, so no
          // hour has a count left to restore.
          auto gone = execute(conn, "DELETE FROM reruzuver.trace_events_factor_rollup_1h WHERE agent_id_hash = $1",
                              agent, "delete factor rollup");
          if (!gone) return std::unexpected(gone.error());
        }
        // An erasure that found nothing leaves no audit row, so repeating a finished one adds no
        // second entry. Deleted roll-up rows alone do not count, as they are derived from events.
        if (out.trace_events || out.trace_llm_calls || out.detection_events_tombstoned) {
          PgParams hard_case;
          // A new random id for each erasure. The agent's hash fills the target column, and the
          // subject column is null, typed as text so the server need not infer it.
          hard_case.text(crypto::uuid_to_string(crypto::uuid_v4()))
              .text("trace_erasure")
              .text(agent_id_hash)
              .null(store::pg_type::text)
              .text(trace_erasure_detail_json(agent_id_hash, out), store::pg_type::jsonb)
              .text(store::pg_time_text(erased_at), store::pg_type::timestamptz);
          // Written in the same transaction as the deletes: the audit row exists exactly when the
          // erasure was committed, and a failure to write it undoes the erasure.
          auto inserted = execute(conn,
                                  "INSERT INTO reruzuver.hard_case_events (event_id, kind, target_key_id, "
                                  "subject_key_id, detail, emitted_at) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT "
                                  "(event_id) DO NOTHING",
                                  hard_case, "emit trace_erasure audit");
          if (!inserted) return std::unexpected(inserted.error());
        }
        return out;
      });
}

}  // namespace rodad::traces
