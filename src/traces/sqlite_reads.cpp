// The trace reads and erasures on SQLite: each read prepares its statements afresh under the
// connection lock; each erasure is one BEGIN IMMEDIATE transaction, so nothing another writer
// commits can fall between what it selects and what it deletes.
#include <fmt/format.h>

#include "crypto/uuid.h"
#include "federation/directory/rows.h"
#include "federation/directory/sqlite_store.h"
#include "store/sqlite_conn.h"
#include "traces/factor_rollup.h"
#include "traces/filters.h"
#include "traces/reads.h"
#include "traces/store.h"

namespace rodad::traces {

namespace {

using codec::SqliteError;
using codec::SqliteRow;
using errors::ReadError;
using errors::StoreError;
using store::SqliteConn;
using store::SqliteStmt;
namespace rd = errors::read;

ReadError backend(std::string_view label, std::string_view text) { return rd::backend_at(label, text); }

// Prepares `sql`, binds `values` from ?1 and steps every row through `each`.
template <class Each>
std::expected<void, ReadError> query_rows(SqliteConn& conn, const std::string& sql,
                                          std::span<const SqliteFilterValue> values, std::string_view label,
                                          Each each) {
  // A statement that can't be prepared is reported under `<label> prepare`. Failures while
  // stepping or decoding come back under `<label> row`, so the text tells a bad query from a bad
  // row.
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(backend(fmt::format("{} prepare", label), stmt.error()));
  bind_sqlite_values(*stmt, values);
  // The loop ends at SQLITE_DONE or at the first error. What `each` gathered before an error stays
  // in the caller's variables, so callers test the result before they use what was gathered.
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(backend(fmt::format("{} row", label), conn.errmsg()));
    // The row reads from the statement at its current position, so `each` has to take what it
    // needs before the next step moves on. An error from `each` ends the query at that row.
    if (auto r = each(SqliteRow(stmt->get())); !r)
      return std::unexpected(backend(fmt::format("{} row", label), r.error().message()));
  }
}

// A value's place in the vector is its placeholder number, so the scope's parameters have to
// follow `head` with nothing in between. The number given to bind_read_scope_sqlite is the size of
// `head`: with the trace id alone as ?1, the scope's first parameter is ?2.
std::vector<SqliteFilterValue> scoped_values(std::vector<SqliteFilterValue> head, const scope::ScopeSqlText& scoped) {
  for (const auto& p : scoped.params) head.emplace_back(p);
  return head;
}

// Takes the connection and not the backend, so that get_trace_detail can call it while it already
// holds the connection. A trace id with no rows, and one whose rows the caller's scope hides, both
// give an empty optional and no error.
std::expected<std::optional<TraceSummary>, ReadError> summary_locked(SqliteConn& conn, const std::string& trace_id,
                                                                     const scope::CallerScope& caller,
                                                                     std::string_view label) {
  const auto scoped = scope::bind_read_scope_sqlite(caller, "cohort_target_id", 1);
  // GROUP BY keeps "no such trace" apart from an empty summary: with no matching row there is no
  // group and so no result row, where a bare aggregate would still return one.
  const std::string sql = fmt::format("SELECT {} FROM trace_events WHERE trace_id = ?1 AND {} GROUP BY trace_id",
                                      TRACE_SUMMARY_PROJECTION_SQLITE, scoped.fragment);
  std::optional<TraceSummary> out;
  // The WHERE clause fixes the trace id, so at most one group comes back and `out` is set at most
  // once.
  auto r = query_rows(conn, sql, scoped_values({trace_id}, scoped), label,
                      [&](const SqliteRow& row) -> std::expected<void, SqliteError> {
                        auto s = trace_summary_from_sqlite_row(row);
                        if (!s) return std::unexpected(s.error());
                        out = std::move(*s);
                        return {};
                      });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Runs `body` in one BEGIN IMMEDIATE transaction, committing when it succeeds; every failure is
// `label: {}` and leaves nothing behind. The store is a file this process holds, with no session
// to lose.
template <class T, class Body>
std::expected<T, ErasureFailure> erasure_tx(SqliteConn& conn, std::string_view label, Body body) {
  // One wrapper serves the transaction's own failures, the body's and the commit's, so they all
  // carry the same label.
  auto fail = [&](std::string_view text) { return StoreError(errors::store::Backend{fmt::format("{}: {}", label, text)}); };
  auto r = store::immediate_transaction(conn, fail, [&]() -> std::expected<T, StoreError> {
    auto r = body();
    if (!r) return std::unexpected(fail(r.error()));
    // COMMIT runs inside the callback, so a commit that fails is returned the same way as a body
    // that fails, and the result is handed over only once the commit has gone through.
    if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(fail(c.error()));
    return std::move(*r);
  });
  if (!r) return std::unexpected(ErasureFailure{std::move(r.error())});
  return std::move(*r);
}

// Runs one statement with text parameters; the changed-row count.
std::expected<std::uint64_t, std::string> execute(SqliteConn& conn, std::string_view sql,
                                                  std::span<const std::string> params) {
  // The text is prepared, run once and dropped. Parameters are bound in order from ?1, and a
  // placeholder used several times in the text, such as ?1 in the key subquery, takes one entry in
  // `params`.
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  int i = 1;
  for (const auto& p : params) stmt->bind(i++, std::string_view(p));
  int rc;
  // Result rows are dropped, but the statement still has to be stepped until SQLITE_DONE: before
  // that its work may be unfinished and its change count not yet set.
  while ((rc = stmt->step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(conn.errmsg());
  // SQLite sets this count when an INSERT, UPDATE or DELETE completes and leaves it alone for
  // other statements, so the number means something only for those three. Rows skipped by ON
  // CONFLICT DO NOTHING, and rows changed by triggers or foreign key actions, are not in it.
  return static_cast<std::uint64_t>(sqlite3_changes(conn.get()));
}

// The hours of the roll-up that the agent's events signed under the key fall in (a JSON array of
// bucket texts), read before they go; none where the store has no roll-up.
std::expected<std::optional<std::string>, std::string> rollup_hours_of(SqliteConn& conn,
                                                                        std::span<const std::string> pair) {
  // The roll-up's name stands here as a string and not as a table, so the statement also prepares
  // in a store without it; the CASE has no ELSE and then gives NULL. Hours are distinct: events at
  // 09:05 and 09:50 of one day give the single bucket text ending in T09:00:00Z. An hour in which
  // the pair has only 'self' or 'family' events is not listed.
  auto stmt = SqliteStmt::prepare(
      conn,
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
      "'trace_events_factor_rollup_1h') THEN (SELECT json_group_array(DISTINCT strftime('%Y-%m-%dT%H:00:00Z', ts)) "
      "FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2 AND cohort_scope NOT IN ('self','family')) "
      "END");
  if (!stmt) return std::unexpected(stmt.error());
  // `pair` has to hold two entries, the agent's hash and then the signing key's id; neither its
  // size nor its order is checked here.
  stmt->bind(1, std::string_view(pair[0]));
  stmt->bind(2, std::string_view(pair[1]));
  // A SELECT without FROM gives exactly one row, so any other result is a failure.
  if (stmt->step() != SQLITE_ROW) return std::unexpected(conn.errmsg());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  // NULL means there is no roll-up table. A roll-up with no hours to refold gives the text []
  // instead, which is returned as a value and makes the refolding that follows match nothing.
  if (!text) return std::nullopt;
  return std::string(text);
}

// The agent's rows of those hours, folded again from the events that stay: what an erasure took
// leaves no count behind, and what it left keeps its count.
std::expected<void, std::string> refold_rollup_hours(SqliteConn& conn, const std::string& agent_id_hash,
                                                     const std::string& hours) {
  // This has to run after the events are deleted, or the fold would count them again. The old rows
  // go first because an hour with no events left gets no row from the upsert, and its old row
  // would otherwise stay. With three events under the erased key and two under another in one
  // hour, the row is dropped and rebuilt from the two.
  const std::vector<std::string> params{agent_id_hash, hours};
  if (auto gone = execute(conn,
                          "DELETE FROM trace_events_factor_rollup_1h WHERE agent_id_hash = ?1 AND bucket_start IN "
                          "(SELECT value FROM json_each(?2))",
                          params);
      !gone)
    return std::unexpected(gone.error());
  // The condition is spliced into the upsert and uses the same ?1 and ?2 as the DELETE. Hours are
  // compared as text, so the strftime format here has to stay the same as the one in
  // rollup_hours_of.
  auto refolded = execute(conn,
                          rollup_upsert_sql_sqlite("AND te.agent_id_hash = ?1 AND strftime('%Y-%m-%dT%H:00:00Z', te.ts) "
                                                   "IN (SELECT value FROM json_each(?2))"),
                          params);
  if (!refolded) return std::unexpected(refolded.error());
  return {};
}

// What the statements that other keys signed and a relay filed beside the erased keys (`keys`, a
// subquery of ?1 to ?3) are about once those keys go (`refiled_statement`): each with what its
// signer's own statement under the id it names by reference is about, the one that signs the id
// first, else one of the type the reference names, where the erasure keeps one.
std::expected<std::vector<RefiledStatement>, std::string> statements_to_refile(SqliteConn& conn,
                                                                                 const std::string& keys,
                                                                                 std::span<const std::string> judged) {
// SQL for a text member of a row's envelope, or NULL where the envelope is not JSON or the member
// is missing or not a string. The nested CASE fixes the order of the tests: json_type and
// json_extract raise an error on malformed JSON, which would fail the whole query, so json_valid
// has to be settled first.
#define MEMBER(row, name)                                                                                     \
  "CASE WHEN json_valid(" row ".attestation_envelope) THEN CASE WHEN json_type(" row ".attestation_envelope, " \
  "'$." name "') = 'text' THEN json_extract(" row ".attestation_envelope, '$." name "') END END"
  // Whether the envelope itself states an attestation id. The query uses it twice: as a condition
  // that makes the type comparison unnecessary, and as the first sort key, where DESC puts the
  // rows that state their id ahead of the others.
  static constexpr const char* kStatesId =
      "(json_valid(t.attestation_envelope) AND json_type(t.attestation_envelope, '$.attestation_id') IS NOT NULL)";
  // Picks rows about an erased key whose signer and scrub key are both not erased. A row goes by
  // its sent id where it has one and by its stored id otherwise: a row stored as X but sent as A
  // is found by a reference to A, not to X. A missing or non-text reference is NULL, matches
  // nothing and leaves named_subject NULL. evicts_the_key is true where ?4 signed the row and it
  // refers to a holds_bytes statement of an erased key.
  const std::string sql = fmt::format(
      "SELECT {0}, attestation_id AS stored_id, (SELECT t.attested_key_id FROM federation_attestations t WHERE "
      "t.attesting_key_id = r.attesting_key_id AND t.attestation_id <> r.attestation_id AND t.attested_key_id NOT IN "
      "{1} AND ((t.attestation_id = ({2}) AND t.sent_attestation_id IS NULL) OR t.sent_attestation_id = ({2})) AND "
      "({3} OR t.attestation_type = ({4})) ORDER BY {3} DESC, t.attestation_id LIMIT 1) AS named_subject, "
      "(r.attesting_key_id = ?4 AND EXISTS (SELECT 1 FROM federation_attestations e WHERE e.attesting_key_id IN {1} "
      "AND e.attestation_type LIKE 'holds_bytes:%' AND ((e.attestation_id = ({2}) AND e.sent_attestation_id IS NULL) "
      "OR e.sent_attestation_id = ({2})))) AS evicts_the_key FROM federation_attestations r WHERE r.attested_key_id "
      "IN {1} AND r.attesting_key_id NOT IN {1} AND r.scrub_key_id NOT IN {1}",
      federation::sqlite_store::attestation_columns(), keys, MEMBER("r", "references_attestation_id"), kStatesId,
      MEMBER("r", "references_attestation_type"));
#undef MEMBER
  auto stmt = SqliteStmt::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  int i = 1;
  // Four values are expected: ?1 to ?3 belong to the `keys` subquery and ?4 is the own key that
  // evicts_the_key compares with.
  for (const auto& p : judged) stmt->bind(i++, std::string_view(p));
  // The rows are gathered before the caller updates any of them. SQLite leaves it undefined
  // whether a row changed during an open SELECT on the same table shows up again.
  std::vector<RefiledStatement> out;
  for (int rc; (rc = stmt->step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return std::unexpected(conn.errmsg());
    const SqliteRow row(stmt->get());
    auto decoded = federation::attestation_from_sqlite(row);
    if (!decoded) return std::unexpected(decoded.error());
    // The stored id is what the caller's UPDATE finds the row by, so it is read under its own
    // alias beside the decoded statement.
    auto stored_id = row.text("stored_id");
    if (!stored_id) return std::unexpected(stored_id.error().message());
    auto named = row.opt_text("named_subject");
    if (!named) return std::unexpected(named.error().message());
    // Read by position, as the last column: evicts_the_key has to stay at the end of the SELECT
    // list. A NULL reads as 0 and so counts as false.
    const bool evicts = sqlite3_column_int(stmt->get(), sqlite3_column_count(stmt->get()) - 1) != 0;
    // refiled_statement decides whether the row gets a new subject. When it returns nothing the
    // row is left out of the list and is not moved.
    if (auto kept = refiled_statement(std::move(*decoded), std::move(*stored_id), *named, evicts))
      out.push_back(std::move(*kept));
  }
  return out;
}

}  // namespace

// Pages by event id: the bound is exclusive, so a caller passes the last id it has seen to get the
// next rows in ascending order. No caller scope is applied here, and the limit is passed on as
// given, so 0 gives no rows and, by SQLite's rule, a negative limit gives them all.
std::expected<std::vector<StoredTraceEvent>, StoreError> fetch_trace_events_page(
    store::SqliteBackend& db, std::int64_t after_event_id, std::int64_t limit, const std::optional<std::string>& agent) {
  const std::string sql =
      agent ? fmt::format("SELECT {} FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id "
                          "ASC LIMIT ?3",
                          TRACE_EVENT_READ_COLUMNS)
            : fmt::format("SELECT {} FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2",
                          TRACE_EVENT_READ_COLUMNS);
  using Result = std::expected<std::vector<StoredTraceEvent>, StoreError>;
  return db.with_conn([&](SqliteConn& conn) -> Result {
    auto fail = [](std::string_view step, std::string_view text) {
      return StoreError(errors::store::Backend{fmt::format("{}: {}", step, text)});
    };
    auto stmt = SqliteStmt::prepare(conn, sql);
    if (!stmt) return std::unexpected(fail("prepare", stmt.error()));
    // The running index has to follow the two SQL texts above: with an agent the limit is ?3,
    // without one it is ?2.
    int i = 1;
    stmt->bind(i++, after_event_id);
    if (agent) stmt->bind(i++, std::string_view(*agent));
    stmt->bind(i, limit);
    auto rows = collect_trace_event_rows_sqlite(stmt->get());
    if (!rows) return std::unexpected(fail("row map", rows.error().message()));
    return std::move(*rows);
  });
}

// An empty optional stands both for a trace that isn't stored and for one the caller's scope
// hides, so the answer does not tell the two apart.
std::expected<std::optional<TraceSummary>, ReadError> get_trace_summary(store::SqliteBackend& db,
                                                                       const std::string& trace_id,
                                                                       const scope::CallerScope& caller) {
  return db.with_conn([&](SqliteConn& conn) { return summary_locked(conn, trace_id, caller, "get_trace_summary"); });
}

// A trace has several event rows, so distinct trace ids are counted, not rows: a trace with five
// matching events counts once, and one matching event is enough.
std::expected<std::int64_t, ReadError> count_traces(store::SqliteBackend& db, const TraceFilter& filter,
                                                    const scope::CallerScope& caller) {
  const auto where = trace_scoped_where_sqlite(filter, caller);
  const std::string sql = fmt::format("SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events {}", where.where);
  return db.with_conn([&](SqliteConn& conn) -> std::expected<std::int64_t, ReadError> {
    // COUNT without GROUP BY gives one row even when nothing matches, so `n` is set by that row
    // and is 0 for an empty result.
    std::int64_t n = 0;
    auto r = query_rows(conn, sql, where.values, "count_traces", [&](const SqliteRow& row) -> std::expected<void, SqliteError> {
      auto v = row.i64("n");
      if (!v) return std::unexpected(v.error());
      n = *v;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return n;
  });
}

std::expected<TraceListPage, ReadError> list_trace_summaries(store::SqliteBackend& db, const TraceFilter& filter,
                                                             const std::optional<TraceCursor>& cursor,
                                                             std::int64_t limit, const scope::CallerScope& caller) {
  // Refuses a bad cursor or limit before any SQL is built and before the connection is taken.
  if (auto refused = check_trace_page_request(cursor, limit); !refused) return std::unexpected(refused.error());
  auto where = trace_scoped_where_sqlite(filter, caller);
  std::optional<std::pair<std::string, std::string>> after;
  if (cursor) {
    where.values.emplace_back(sqlite_ts_text(cursor->last_started_at));
    where.values.emplace_back(cursor->last_trace_id);
    // The placeholder numbers come from the vector's size right after the two pushes. With three
    // filter and scope values the cursor's time is ?4 and its trace id ?5, and the limit pushed
    // next is ?6. Pushing anything in between would shift the numbers away from their values.
    after.emplace(fmt::format("?{}", where.values.size() - 1), fmt::format("?{}", where.values.size()));
  }
  where.values.emplace_back(limit);
  const std::string sql = trace_page_sql("trace_events", TRACE_SUMMARY_PROJECTION_SQLITE, where.where, after,
                                         fmt::format("?{}", where.values.size()));
  return db.with_conn([&](SqliteConn& conn) -> std::expected<TraceListPage, ReadError> {
    TraceListPage page;
    auto r = query_rows(conn, sql, where.values, "list_trace_summaries",
                        [&](const SqliteRow& row) -> std::expected<void, SqliteError> {
                          auto s = trace_summary_from_sqlite_row(row);
                          if (!s) return std::unexpected(s.error());
                          page.items.push_back(std::move(*s));
                          return {};
                        });
    if (!r) return std::unexpected(r.error());
    set_trace_next_cursor(page, limit);
    return page;
  });
}

// The summary, the events and the model calls are read in that order under one hold of the
// connection. The first two can each end the call with an empty optional, so the calls are read
// only for a trace that has something to show.
std::expected<std::optional<TraceDetail>, ReadError> get_trace_detail(store::SqliteBackend& db,
                                                                     const std::string& trace_id,
                                                                     const scope::CallerScope& caller) {
  const auto scoped = scope::bind_read_scope_sqlite(caller, "cohort_target_id", 1);
  // One list serves both queries below: each has the trace id as ?1 and the same scope fragment
  // numbered from ?2. A value added for one of them would have to fit the other too.
  const auto values = scoped_values({trace_id}, scoped);
  const std::string events_sql = fmt::format("SELECT {} FROM trace_events WHERE trace_id = ?1 AND {} ORDER BY ts ASC",
                                             TRACE_EVENT_READ_COLUMNS, scoped.fragment);
  // A model call is selected through a condition built on trace_events and the same scope
  // fragment, so the caller's scope over the events also governs which calls are returned.
  const std::string calls_sql =
      fmt::format("SELECT {} FROM trace_llm_calls llm WHERE llm.trace_id = ?1 AND {} ORDER BY llm.ts ASC",
                  LLM_CALL_COLUMN_LIST, llm_call_visible_condition("trace_events", "llm", scoped.fragment));
  using Result = std::expected<std::optional<TraceDetail>, ReadError>;
  return db.with_conn([&](SqliteConn& conn) -> Result {
    auto summary = summary_locked(conn, trace_id, caller, "get_trace_detail summary");
    if (!summary) return std::unexpected(summary.error());
    if (!*summary) return std::nullopt;
    TraceDetail d{std::move(**summary), {}, {}};
    auto events = query_rows(conn, events_sql, values, "get_trace_detail components",
                             [&](const SqliteRow& row) -> std::expected<void, SqliteError> {
                               auto e = trace_event_from_sqlite_row(row);
                               if (!e) return std::unexpected(e.error());
                               d.components.push_back(std::move(e->second));
                               return {};
                             });
    if (!events) return std::unexpected(events.error());
    // A trace that yields a summary but no event rows is reported as absent, not as a detail with
    // an empty component list.
    if (d.components.empty()) return std::nullopt;
    auto calls = query_rows(conn, calls_sql, values, "get_trace_detail llm",
                            [&](const SqliteRow& row) -> std::expected<void, SqliteError> {
                              auto c = llm_call_from_sqlite_row(row);
                              if (!c) return std::unexpected(c.error());
                              d.llm_calls.push_back(std::move(*c));
                              return {};
                            });
    if (!calls) return std::unexpected(calls.error());
    return d;
  });
}

// Works in two queries: the first finds one page of tasks, the second reads the traces of just
// those tasks, and attach_task_traces joins the two. The filter applies to the first query alone,
// so a listed task also shows visible traces that did not match the filter themselves.
std::expected<TaskListPage, ReadError> list_tasks(store::SqliteBackend& db, const TaskFilter& filter,
                                                  const std::optional<TaskCursor>& cursor, std::int64_t limit,
                                                  const scope::CallerScope& caller) {
  if (auto refused = check_task_page_limit(limit); !refused) return std::unexpected(refused.error());
  // A cursor of another version is refused outright, since its fields would otherwise be compared
  // as if they meant what v1 means by them.
  if (cursor && cursor->version != "v1")
    return std::unexpected(rd::InvalidCursor{fmt::format("TaskCursor version {} unsupported; v1 only", cursor->version)});
  auto where = task_filter_conditions(filter, false);
  std::vector<SqliteFilterValue> values;
  for (const auto& v : where.values) {
    // Instants are bound in the text form the events' times are stored in, because SQLite compares
    // these times as text and another shape would sort wrongly.
    if (const auto* t = std::get_if<Instant>(&v)) values.emplace_back(sqlite_ts_text(*t));
    else values.emplace_back(std::get<std::string>(v));
  }
  // The scope's parameters are numbered after the filter's: with two filter values they start at
  // ?3. The count is taken before scoped_values appends them.
  const auto scoped = scope::bind_read_scope_sqlite(caller, "cohort_target_id", static_cast<int>(values.size()));
  where.conditions.push_back(scoped.fragment);
  values = scoped_values(std::move(values), scoped);
  std::string having;
  if (cursor) {
    values.emplace_back(sqlite_ts_text(cursor->last_earliest_at));
    values.emplace_back(cursor->last_task_id);
    // The start time is an aggregate, so the cursor goes into HAVING and not WHERE. The pair is
    // compared in the order the page is sorted: after a cursor of 10:00 and task b come the tasks
    // that start before 10:00, and of those starting at 10:00 the ones whose id sorts below b.
    having = fmt::format("HAVING (MIN(ts), task_id) < (?{}, ?{})", values.size() - 1, values.size());
  }
  // The limit goes last because the page query takes its number from the final size: with two
  // filter values, one scope parameter and a cursor (?4 and ?5), the limit is ?6. The conditions
  // stand inside the sub-select, so a task's first agent, start and end are worked out from the
  // rows that pass the filter and the scope.
  values.emplace_back(limit);
  // A task id is not one agent's: the task's observation is taken from its own agent's steps, the
  // agent whose step of it was stored first, never from what another agent wrote under the id.
  const std::string page_sql = fmt::format(
      "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(CASE WHEN event_type = 'THOUGHT_START' AND "
      "agent_id_hash IS task_agent THEN json_extract(payload, '$.task_description') END) AS initial_observation FROM "
      "(SELECT task_id, ts, event_type, payload, agent_id_hash, FIRST_VALUE(agent_id_hash) OVER (PARTITION BY "
      "task_id ORDER BY event_id) AS task_agent FROM trace_events WHERE {}) GROUP BY task_id {} ORDER BY earliest_at "
      "DESC, task_id DESC LIMIT ?{}",
      fmt::join(where.conditions, " AND "), having, values.size());
  return db.with_conn([&](SqliteConn& conn) -> std::expected<TaskListPage, ReadError> {
    TaskListPage page;
    auto rows = query_rows(conn, page_sql, values, "list_tasks page",
                           [&](const SqliteRow& row) -> std::expected<void, SqliteError> {
                             // The column reads are passed on unopened; task_list_item takes the
                             // four results and returns an error if it can't build the item.
                             auto item = task_list_item(row.text("task_id"), row.time("earliest_at"),
                                                        row.time("latest_at"), row.opt_text("initial_observation"));
                             if (!item) return std::unexpected(item.error());
                             page.items.push_back(std::move(*item));
                             return {};
                           });
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::pair<std::string, TraceSummary>> traces;
    // A page without tasks has no ids to look up, so the second query is skipped and
    // attach_task_traces gets an empty list.
    if (!page.items.empty()) {
      std::vector<SqliteFilterValue> ids;
      std::vector<std::string> placeholders;
      for (const auto& item : page.items) {
        ids.emplace_back(item.task_id);
        placeholders.push_back(fmt::format("?{}", ids.size()));
      }
      // The scope is bound a second time because its fragment carries placeholder numbers: in this
      // statement the task ids come first, so with 20 tasks the scope starts at ?21, and the
      // fragment made for the page query would point at the wrong values.
      const auto trace_scope = scope::bind_read_scope_sqlite(caller, "cohort_target_id", static_cast<int>(ids.size()));
      // Grouping is by trace, so MAX(task_id) settles on one task for a trace whose events name
      // several. SQLite sorts NULL first in ascending order, so the extra IS NULL key is what puts
      // traces without a depth last: depths 0, 1 and NULL come out in that order.
      const std::string traces_sql = fmt::format(
          "SELECT MAX(task_id) AS _tg_task_id, {}, MAX(CASE WHEN event_type = 'THOUGHT_START' THEN "
          "json_extract(payload, '$.thought_depth') END) AS _tg_depth FROM trace_events WHERE task_id IN ({}) AND {} "
          "GROUP BY trace_id ORDER BY _tg_task_id ASC, (_tg_depth IS NULL) ASC, _tg_depth ASC, started_at ASC",
          TRACE_SUMMARY_PROJECTION_SQLITE, fmt::join(placeholders, ","), trace_scope.fragment);
      auto r = query_rows(conn, traces_sql, scoped_values(std::move(ids), trace_scope), "list_tasks traces",
                          [&](const SqliteRow& row) -> std::expected<void, SqliteError> {
                            auto task = row.text("_tg_task_id");
                            if (!task) return std::unexpected(task.error());
                            auto s = trace_summary_from_sqlite_row(row);
                            if (!s) return std::unexpected(s.error());
                            traces.emplace_back(std::move(*task), std::move(*s));
                            return {};
                          });
      if (!r) return std::unexpected(r.error());
    }
    attach_task_traces(page, std::move(traces), limit);
    return page;
  });
}

// The statements filed under the erased key ids that a copy under another key id of the signer's
// holds too stay, under that id (the least, for one answer whatever order the copies came in): the
// erasure takes the erased ids' copies alone. Each statement the erasure so leaves, and each one
// whose row stands under another id though a copy came under an erased one, is logged.
static std::expected<void, std::string> keep_statements_held_elsewhere(SqliteConn& conn, const std::string& keys,
                                                                       std::span<const std::string> judged,
                                                                       std::string_view erased_key_id) {
  // An SQL expression for a row `r` that gives the other key id holding the statement, or NULL
  // where there is none. The query uses it both as a column and as the filter.
  const std::string held_by = held_elsewhere_sql("", keys, "r");
  // Takes what the erased ids signed about keys that stay, and what each of them signed about
  // itself. With A and B erased, A's statements about C and about A qualify, while A's statement
  // about B does not.
  const std::string sql = fmt::format(
      "SELECT {0}, attestation_id AS stored_id, {1} AS held_by FROM federation_attestations r WHERE "
      "r.attesting_key_id IN {2} AND (r.attested_key_id NOT IN {2} OR r.attested_key_id = r.attesting_key_id) AND "
      "{1} IS NOT NULL",
      federation::sqlite_store::attestation_columns(), held_by, keys);
  // Each statement bound through this contains the `keys` subquery, whose ?1 to ?3 are the judged
  // values in this order.
  const auto bound = [&](SqliteStmt& stmt) {
    int i = 1;
    for (const auto& p : judged) stmt.bind(i++, std::string_view(p));
  };
  // Shared by the two queries below, which is why both name their extra columns stored_id and
  // held_by. The rows are all read before any is moved, since a move changes attesting_key_id, the
  // column the queries select by.
  const auto read_held = [&](const std::string& query) -> std::expected<std::vector<HeldStatement>, std::string> {
    auto stmt = SqliteStmt::prepare(conn, query);
    if (!stmt) return std::unexpected(stmt.error());
    bound(*stmt);
    std::vector<HeldStatement> rows;
    for (int rc; (rc = stmt->step()) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return std::unexpected(conn.errmsg());
      const SqliteRow row(stmt->get());
      auto decoded = federation::attestation_from_sqlite(row);
      if (!decoded) return std::unexpected(decoded.error());
      auto stored_id = row.text("stored_id");
      if (!stored_id) return std::unexpected(stored_id.error().message());
      auto key_id = row.text("held_by");
      if (!key_id) return std::unexpected(key_id.error().message());
      rows.push_back(held_statement(std::move(*decoded), std::move(*stored_id), std::move(*key_id)));
    }
    return rows;
  };
  auto held = read_held(sql);
  if (!held) return std::unexpected(held.error());
  // Read and logged before the moves, so it reports on the rows as they were filed before this
  // function changed any of them. The moved rows are logged one by one in `moved`.
  auto left = SqliteStmt::prepare(conn, statements_left_sql("", keys, "r.attestation_id"));
  if (!left) return std::unexpected(left.error());
  bound(*left);
  for (int rc; (rc = left->step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return std::unexpected(conn.errmsg());
    warn_statement_left(erased_key_id, left->text(0), left->text(1));
  }
  // Signer and scrub key both become the holding id, and the row hash is replaced in the same
  // UPDATE, so a row is at no point stored with new ids and its old hash.
  auto move = SqliteStmt::prepare(
      conn, "UPDATE federation_attestations SET attesting_key_id = ?1, scrub_key_id = ?1, attested_key_id = ?2, "
            "vazariv_row_hash = ?3 WHERE attestation_id = ?4");
  if (!move) return std::unexpected(move.error());
  const auto moved = [&](const std::vector<HeldStatement>& rows) -> std::expected<void, std::string> {
    for (const auto& h : rows) {
      move->bind(1, std::string_view(h.key_id));
      move->bind(2, std::string_view(h.attested_key_id));
      move->bind(3, std::string_view(h.vazariv_row_hash));
      move->bind(4, std::string_view(h.stored_id));
      if (move->step() != SQLITE_DONE) return std::unexpected(conn.errmsg());
      // The statement is reused for each row, and SQLite refuses to bind to one that has been
      // stepped and not reset.
      move->reset();
      warn_statement_left(erased_key_id, h.stored_id, h.key_id);
    }
    return {};
  };
  // These moves come before the retractions are looked up, so that query already sees the
  // statements under the ids they were moved to.
  if (auto done = moved(*held); !done) return done;
  // The signer's retractions of what stays, filed under the erased ids, stay beside it.
  const std::string beside = retractions_of_held_sql(
      "", keys,
      "CASE WHEN json_valid(w.attestation_envelope) THEN CASE WHEN json_type(w.attestation_envelope, "
      "'$.references_attestation_id') = 'text' THEN json_extract(w.attestation_envelope, "
      "'$.references_attestation_id') END END");
  auto retractions = read_held(fmt::format(
      "SELECT {0}, attestation_id AS stored_id, {1} AS held_by FROM federation_attestations w WHERE "
      "w.attesting_key_id IN {2} AND w.attestation_type IN ('withdraws', 'recants', 'supersedes') AND {1} IS NOT "
      "NULL",
      federation::sqlite_store::attestation_columns(), beside, keys));
  if (!retractions) return std::unexpected(retractions.error());
  return moved(*retractions);
}

// Deletes what the agent's events signed under one key left behind and, when `key_row` is given,
// the key with the rows about it. It is all one transaction: a refusal or failure in the key part
// also brings back the trace rows deleted before it.
std::expected<AgentKeyErasureResult, ErasureFailure> delete_traces_for_agent(store::SqliteBackend& db,
                                                                         const std::string& agent_id_hash,
                                                                         const std::string& signature_key_id,
                                                                         const std::optional<ErasableKeyRow>& key_row,
                                                                         const std::string& own_key) {
  const std::string owner = "agent_id_hash = ?1 AND signing_key_id = ?2";
  const std::string calls_sql =
      fmt::format("DELETE FROM trace_llm_calls AS llm WHERE {}", erasure_llm_call_condition("trace_events", owner));
  const std::vector<std::string> pair{agent_id_hash, signature_key_id};
  return db.with_conn([&](SqliteConn& conn) {
    auto r = erasure_tx<AgentKeyErasureResult>(conn, "dsar tx", [&]() -> std::expected<AgentKeyErasureResult, std::string> {
      AgentKeyErasureResult out;
      // The calls go before the events because the condition that picks them looks at
      // trace_events; once the events were gone, the agent's calls could no longer be found.
      auto calls = execute(conn, calls_sql, pair);
      if (!calls) return std::unexpected(calls.error());
      out.trace_llm_calls_deleted = *calls;
      // The hours come from the very events deleted next, and the refolding has to see the table
      // without them, so the order is fixed: read hours, delete events, refold.
      auto hours = rollup_hours_of(conn, pair);
      if (!hours) return std::unexpected(hours.error());
      auto events = execute(conn, "DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2", pair);
      if (!events) return std::unexpected(events.error());
      if (*hours)
        if (auto refolded = refold_rollup_hours(conn, agent_id_hash, **hours); !refolded)
          return std::unexpected(refolded.error());
      out.trace_events_deleted = *events;
      // Without a key row the erasure ends with the traces, and the federation counts in the
      // result are left as they were created.
      if (key_row) {
        // The rows about the key go with it; revocations the key issued stay, since dropping them
        // would make the keys they revoke valid again (the key row then cannot go either). The key
        // is the agent's only where its signed registration says so: the row's identity columns
        // may hold what a relay put beside the envelope, and an erasure steered by them would take
        // a stranger's key and everything said by or about it. The envelope names the agent, and
        // its identity type, where it states one, is "agent"; its signer was judged before the
        // transaction, and the row counts only while it is the row judged.
        const std::string erased = fmt::format(
            "(SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND key_id = ?2 "
            "AND vazariv_row_hash = ?3 "
            "AND json_type({0}, '$.identity_ref') = 'text' AND json_extract({0}, '$.identity_ref') = ?1 AND "
            "(json_type({0}, '$.identity_type') IS NULL OR (json_type({0}, '$.identity_type') = 'text' AND "
            "json_extract({0}, '$.identity_type') = 'agent')))",
            "CASE WHEN json_valid(registration_envelope) THEN registration_envelope END");
        // A subquery text and not a list of ids: each statement that contains it evaluates it anew
        // against federation_keys. If the key's row has changed since it was judged, its hash no
        // longer equals ?3 and `erased` selects nothing.
        const std::string keys = erased_key_ids_sql("", erased, key_row->takes_the_key);
        // That the key was revoked outlives its row (`federation_erased_key_revocations`). The
        // row's id may be one an earlier erasure keeps another key's revocation under (the id was
        // free again once that row went): it is kept beside that one, under an id of the store's
        // own, reading as the id it was sent under. Only the same statement kept already is not
        // kept twice.
        std::uint64_t kept = 0, kept_withdrawals = 0, kept_copies = 0;
        // The steps run in this order. Revocations are copied to the kept table before they are
        // deleted, and federation_keys comes last because the steps before it find their rows
        // through that table: with the key's row gone, `keys` could no longer name it. The three
        // kept counters only give those steps somewhere to write; the result does not report them.
        const std::pair<std::string, std::uint64_t*> steps[] = {
            {fmt::format("INSERT INTO federation_erased_key_revocations ({0}, revoked_pubkey_ed25519_base64) "
                         "SELECT CASE WHEN EXISTS ({1}) THEN {2} ELSE r.revocation_id END, r.revoked_key_id, "
                         "r.revoking_key_id, r.reason, r.revoked_at, r.effective_at, r.revocation_envelope, "
                         "r.original_content_hash, r.scrub_signature_classical, r.scrub_signature_pqc, r.scrub_key_id, "
                         "r.scrub_timestamp, r.pqc_completed_at, r.observed_region, r.vazariv_row_hash, CASE WHEN "
                         "EXISTS ({1}) THEN coalesce(r.sent_revocation_id, r.revocation_id) ELSE r.sent_revocation_id "
                         "END, COALESCE(r.revoked_pubkey_ed25519_base64, (SELECT k.pubkey_ed25519_base64 FROM "
                         "federation_keys k WHERE k.key_id = r.revoked_key_id)) FROM federation_revocations r WHERE "
                         "r.revoked_key_id IN {3} AND NOT EXISTS (SELECT 1 FROM federation_erased_key_revocations e "
                         "WHERE coalesce(e.sent_revocation_id, e.revocation_id) = coalesce(r.sent_revocation_id, "
                         "r.revocation_id) AND e.revoked_key_id = r.revoked_key_id AND e.revoking_key_id = "
                         "r.revoking_key_id AND e.original_content_hash = r.original_content_hash) ON CONFLICT "
                         "(revocation_id) DO NOTHING",
                         federation::REVOCATION_READ_COLUMNS,
                         "SELECT 1 FROM federation_erased_key_revocations e WHERE e.revocation_id = r.revocation_id",
                         // A version 4 UUID, as the store's own ids are.
                         "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), "
                         "2) || '-' || substr('89ab', 1 + abs(random() % 4), 1) || substr(hex(randomblob(2)), 2) || "
                         "'-' || hex(randomblob(6)))",
                         keys),
             &kept},
            {fmt::format("DELETE FROM federation_revocations WHERE revoked_key_id IN {}", keys),
             &out.federation_revocations_deleted},
            {erased_attestations_sql("", keys, key_row->takes_the_key), &out.federation_attestations_deleted},
            // Its kept withdrawals are its data too, and would end statements once their targets came.
            {kept_withdrawals_held_elsewhere_sql(
                 "", keys, key_row->takes_the_key,
                 "json_valid(w.attestation_record) AND hex(h.original_content_hash) = "
                 "upper(json_extract(w.attestation_record, '$.original_content_hash'))",
                 "json_set(w.attestation_record, '$.attesting_key_id', {held}, '$.scrub_key_id', {held}, "
                 "'$.attested_key_id', CASE WHEN json_extract(w.attestation_record, '$.attested_key_id') = "
                 "w.attesting_key_id THEN {held} ELSE json_extract(w.attestation_record, '$.attested_key_id') END)"),
             &kept_withdrawals},
            {erased_kept_withdrawals_sql("", keys, key_row->takes_the_key), &kept_withdrawals},
            {erased_statement_key_ids_sql("", keys, key_row->takes_the_key), &kept_copies},
            {fmt::format("DELETE FROM federation_keys WHERE key_id IN {}", keys), &out.federation_keys_deleted},
        };
        // The ?1 to ?3 of the `keys` subquery. The third is the hash of the row as it was judged
        // before the transaction, which ties the deletion to that exact row.
        const std::vector<std::string> judged{agent_id_hash, signature_key_id, key_row->vazariv_row_hash};
        // Asked before any federation row is changed. Each result row pairs a number that
        // key_erasure_refusal understands with a count.
        auto blockers = SqliteStmt::prepare(conn, key_erasure_blockers_sql("", keys));
        if (!blockers) return std::unexpected(blockers.error());
        int i = 1;
        for (const auto& p : judged) blockers->bind(i++, std::string_view(p));
        std::vector<std::pair<std::size_t, std::uint64_t>> counts;
        int rc;
        while ((rc = blockers->step()) == SQLITE_ROW)
          counts.emplace_back(static_cast<std::size_t>(blockers->int64(0)),
                              static_cast<std::uint64_t>(blockers->int64(1)));
        if (rc != SQLITE_DONE) return std::unexpected(conn.errmsg());
        // A refusal is returned as an error, so the transaction is undone and the trace and
        // roll-up changes made above are undone with it.
        if (auto refused = key_erasure_refusal(signature_key_id, counts)) return std::unexpected(std::move(*refused));
        // Has to come before the deletion steps, which remove attestations filed under the erased
        // ids. It is skipped when the erasure takes the key itself.
        if (!key_row->takes_the_key)
          if (auto kept = keep_statements_held_elsewhere(conn, keys, judged, signature_key_id); !kept)
            return std::unexpected(kept.error());
        // What another key signed stays its signer's word: moved off the key, it outlives it.
        const std::vector<std::string> with_own{agent_id_hash, signature_key_id, key_row->vazariv_row_hash, own_key};
        // Also has to run before the steps: the query looks for the erased key's own holds_bytes
        // statements and for rows about the key, and the steps delete attestations. The own key is
        // added as ?4, which the other statements here don't use.
        auto refiled = statements_to_refile(conn, keys, with_own);
        if (!refiled) return std::unexpected(refiled.error());
        if (!refiled->empty()) {
          // Changes the subject and the row hash and leaves the signer's columns alone, since the
          // statement is still its signer's.
          auto move = SqliteStmt::prepare(
              conn, "UPDATE federation_attestations SET attested_key_id = ?1, vazariv_row_hash = ?2 WHERE "
                    "attestation_id = ?3");
          if (!move) return std::unexpected(move.error());
          for (const auto& r : *refiled) {
            move->bind(1, std::string_view(r.attested_key_id));
            move->bind(2, std::string_view(r.vazariv_row_hash));
            move->bind(3, std::string_view(r.stored_id));
            if (move->step() != SQLITE_DONE) return std::unexpected(conn.errmsg());
            move->reset();
          }
        }
        for (const auto& [sql, count] : steps) {
          // The same three values fit each step because each contains the `keys` subquery. The
          // first failure ends the loop, and the steps already run are rolled back.
          auto n = execute(conn, sql, judged);
          if (!n) return std::unexpected(n.error());
          *count = *n;
        }
      }
      return out;
    });
    // Stamped after the commit and only on success, so the time is never earlier than the moment
    // the deletion took effect.
    if (r) r->deleted_at = time::now();
    return r;
  });
}

// Erases by agent alone, whatever key signed the events, and leaves the federation keys in place.
// The detection rows and the calls are handled while the agent's events are still there, because
// the conditions that pick them look at trace_events.
std::expected<AgentErasureResult, ErasureFailure> delete_traces_for_agent_id_hash(store::SqliteBackend& db,
                                                                              const std::string& agent_id_hash,
                                                                              Instant erased_at) {
  // The same instant goes into the tombstones, the recorded event and the result, so the three can
  // be matched.
  const std::string erased_text = sqlite_ts_text(erased_at);
  const std::string owner = "agent_id_hash = ?1";
  const std::string calls_sql =
      fmt::format("DELETE FROM trace_llm_calls AS llm WHERE {}", erasure_llm_call_condition("trace_events", owner));
  // Detection rows are kept and emptied, not deleted. The erased_at IS NULL test leaves rows from
  // an earlier erasure alone, so they keep their first time and are not counted again.
  const std::string tombstone_sql = fmt::format(
      "UPDATE dudaravid_aradevu_detection_events AS detection SET trace_id = NULL, body_sha256 = NULL, "
      "canonical_bytes = NULL, erased_at = ?2 WHERE {} AND erased_at IS NULL",
      erasure_detection_condition("trace_events", "federation_keys", "detection", owner));
  const std::vector<std::string> agent{agent_id_hash};
  return db.with_conn([&](SqliteConn& conn) {
    return erasure_tx<AgentErasureResult>(conn, "erasure tx", [&]() -> std::expected<AgentErasureResult, std::string> {
      AgentErasureResult out;
      out.erased_at = erased_at;
      // Only the tombstone statement has a ?2; the deletions below take the agent's hash alone.
      const std::vector<std::string> tombstone_params{agent_id_hash, erased_text};
      auto tombstoned = execute(conn, tombstone_sql, tombstone_params);
      if (!tombstoned) return std::unexpected(tombstoned.error());
      out.detection_events_tombstoned = *tombstoned;
      auto calls = execute(conn, calls_sql, agent);
      if (!calls) return std::unexpected(calls.error());
      out.trace_llm_calls = *calls;
      auto events = execute(conn, "DELETE FROM trace_events WHERE agent_id_hash = ?1", agent);
      if (!events) return std::unexpected(events.error());
      out.trace_events = *events;
      // The roll-up table may be absent, and preparing a DELETE on a missing table is an error
      // that would undo the whole erasure, so its presence is checked first. The inner block ends
      // the probe's statement before the DELETE runs.
      int probed;
      {
        auto rollup = SqliteStmt::prepare(
            conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'trace_events_factor_rollup_1h'");
        if (!rollup) return std::unexpected(rollup.error());
        probed = rollup->step();
        if (probed != SQLITE_ROW && probed != SQLITE_DONE) return std::unexpected(conn.errmsg());
      }
      if (probed == SQLITE_ROW) {
        // Nothing has to be folded again here, unlike in delete_traces_for_agent: none of the
        // agent's events remain, so its roll-up rows simply go.
        if (auto gone = execute(conn, "DELETE FROM trace_events_factor_rollup_1h WHERE agent_id_hash = ?1", agent);
            !gone)
          return std::unexpected(gone.error());
      }
      // An erasure that found nothing, such as a repeat or an unknown agent, records no event.
      // Roll-up rows are not counted, so removing only those records nothing either.
      if (out.trace_events || out.trace_llm_calls || out.detection_events_tombstoned) {
        // Built after the deletions because the detail text is made from the counts in `out`. The
        // entries follow the placeholders ?1 to ?5, with the agent's hash going into
        // target_key_id.
        const std::vector<std::string> hard_case{crypto::uuid_to_string(crypto::uuid_v4()), "trace_erasure",
                                                 agent_id_hash, trace_erasure_detail_json(agent_id_hash, out),
                                                 erased_text};
        // Written in the same transaction as the deletions, so the record exists exactly when the
        // erasure was committed, and failing to write it undoes the erasure.
        auto inserted = execute(conn,
                                "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, "
                                "emitted_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5) ON CONFLICT(event_id) DO NOTHING",
                                hard_case);
        if (!inserted) return std::unexpected(inserted.error());
      }
      return out;
    });
  });
}

}  // namespace rodad::traces
