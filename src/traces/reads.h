// The trace reads and erasures: the raw event page for streaming consumers, a trace's summary
// and detail, counts and pages of trace summaries, the task list, and the two erasures of a data
// subject's traces. One body per back-end (sqlite_reads.cpp, postgres_reads.cpp); the records,
// their JSON forms and the dialect-free steps are here and in reads.cpp.
//
// Every read that takes a caller applies the caller's read scope to each event row it returns or
// folds, so a trace id shared by rows of two writers never shows the rows the caller may not see;
// LLM-call rows are judged through the event they belong to.
//
// Thread-safety: the SQLite bodies hold the connection lock for their statements (the erasures
// for their whole transaction); the PostgreSQL bodies take one pooled client at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "codec/vocabulary.h"
#include "errors/read_error.h"
#include "errors/store_error.h"
#include "scope/scope.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "traces/read_records.h"

namespace rodad::federation {
class FederationDirectory;
}

namespace rodad::traces {

inline constexpr std::int64_t MAX_PAGE_LIMIT = 10000;

// ---------------------------------------------------------------------------------------------
// Raw event page

std::expected<std::vector<StoredTraceEvent>, errors::StoreError> fetch_trace_events_page(
    store::SqliteBackend& db, std::int64_t after_event_id, std::int64_t limit, const std::optional<std::string>& agent);
std::expected<std::vector<StoredTraceEvent>, errors::StoreError> fetch_trace_events_page(
    store::PostgresBackend& db, std::int64_t after_event_id, std::int64_t limit, const std::optional<std::string>& agent);

// ---------------------------------------------------------------------------------------------
// Summaries, counts, lists

std::expected<std::optional<TraceSummary>, errors::ReadError> get_trace_summary(store::SqliteBackend& db,
                                                                               const std::string& trace_id,
                                                                               const scope::CallerScope& caller);
std::expected<std::optional<TraceSummary>, errors::ReadError> get_trace_summary(store::PostgresBackend& db,
                                                                               const std::string& trace_id,
                                                                               const scope::CallerScope& caller);

std::expected<std::int64_t, errors::ReadError> count_traces(store::SqliteBackend& db, const TraceFilter& filter,
                                                            const scope::CallerScope& caller);
std::expected<std::int64_t, errors::ReadError> count_traces(store::PostgresBackend& db, const TraceFilter& filter,
                                                            const scope::CallerScope& caller);

struct TraceCursor {
  std::string version;
  Instant last_started_at{};
  std::string last_trace_id;
};
std::expected<TraceCursor, json::DecodeError> deserialize_trace_cursor(std::string_view text);

struct TraceListPage {
  std::vector<TraceSummary> items;
  std::optional<TraceCursor> next_cursor;
};
std::string write_trace_list_page_json(const TraceListPage& page);

// The limit (1 to 10000) and the cursor version are checked here.
std::expected<TraceListPage, errors::ReadError> list_trace_summaries(store::SqliteBackend& db, const TraceFilter& filter,
                                                                     const std::optional<TraceCursor>& cursor,
                                                                     std::int64_t limit,
                                                                     const scope::CallerScope& caller);
std::expected<TraceListPage, errors::ReadError> list_trace_summaries(store::PostgresBackend& db,
                                                                     const TraceFilter& filter,
                                                                     const std::optional<TraceCursor>& cursor,
                                                                     std::int64_t limit,
                                                                     const scope::CallerScope& caller);

// ---------------------------------------------------------------------------------------------
// Detail

struct TraceDetail {
  TraceSummary summary;
  std::vector<TraceEventRow> components;  // ts ascending; the envelope is the first one's
  std::vector<LlmCallRow> llm_calls;
};
std::string write_trace_detail_json(const TraceDetail& d);

std::expected<std::optional<TraceDetail>, errors::ReadError> get_trace_detail(store::SqliteBackend& db,
                                                                             const std::string& trace_id,
                                                                             const scope::CallerScope& caller);
std::expected<std::optional<TraceDetail>, errors::ReadError> get_trace_detail(store::PostgresBackend& db,
                                                                             const std::string& trace_id,
                                                                             const scope::CallerScope& caller);

// ---------------------------------------------------------------------------------------------
// Task list

using codec::TaskClass;
TaskClass task_class_from_task_id(std::string_view task_id);

struct TaskFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash, agent_name, deployment_domain;
  std::optional<TaskClass> task_class;
};
struct TaskCursor {
  std::string version;
  Instant last_earliest_at{};
  std::string last_task_id;
};
std::expected<TaskFilter, json::DecodeError> deserialize_task_filter(std::string_view text);
std::expected<TaskCursor, json::DecodeError> deserialize_task_cursor(std::string_view text);

struct TaskListItem {
  std::string task_id;
  std::optional<std::string> initial_observation;
  TaskClass task_class = TaskClass::other;
  Instant earliest_at{}, latest_at{};
  std::vector<TraceSummary> traces;
};
struct TaskListPage {
  std::vector<TaskListItem> items;
  std::optional<TaskCursor> next_cursor;
};
std::string write_task_list_page_json(const TaskListPage& page);

std::expected<TaskListPage, errors::ReadError> list_tasks(store::SqliteBackend& db, const TaskFilter& filter,
                                                          const std::optional<TaskCursor>& cursor, std::int64_t limit,
                                                          const scope::CallerScope& caller);
std::expected<TaskListPage, errors::ReadError> list_tasks(store::PostgresBackend& db, const TaskFilter& filter,
                                                          const std::optional<TaskCursor>& cursor, std::int64_t limit,
                                                          const scope::CallerScope& caller);

// ---------------------------------------------------------------------------------------------
// Erasures

// A failed erasure: the store's error, and whether the session to the store ended under it before
// its commit was sent, so that nothing of it is stored and a call again may pass. Any other
// failure (a table gone, a row the erasure keeps naming the key) will not pass by itself.
struct ErasureFailure {
  errors::StoreError error;
  bool connection_lost = false;
};

struct AgentKeyErasureResult {
  std::uint64_t trace_events_deleted = 0, trace_llm_calls_deleted = 0, federation_keys_deleted = 0,
                federation_attestations_deleted = 0, federation_revocations_deleted = 0;
  Instant deleted_at{};
};
// The key row a per-key erasure may take, decided before its transaction: the stored row hash of
// `key_id`'s row where it is the key's standing: its registration is its holder's word or the
// roster's anchor (`registration_signer`), and the erasure takes the key, or another key vouched
// for it and its holder stands behind no other row (an operator's agent), and the erasure takes
// that row and what was filed under it; none otherwise. A row another key filed under the id with
// the public halves of a key whose holder stands behind a row of its own speaks for the voucher
// alone, so the erasure never reaches that key or what it signed.
struct ErasableKeyRow {
  std::string vazariv_row_hash;
  // The erasure takes the key: every row holding its keys that nothing it keeps names, and what
  // the key signed under any of them. Else the named row alone and what was filed under its id:
  // the engine cannot tell an operator's row from a stranger's holding the same key, so no row
  // another key id holds, nor what was filed under it, goes with it.
  bool takes_the_key = true;
};
std::expected<std::optional<ErasableKeyRow>, errors::StoreError> erasable_key_row(
    federation::FederationDirectory& dir, std::string_view key_id);
// With `key_row` (from `erasable_key_row`), also the key row while it still holds that hash,
// where its registration names the agent, with the attestations and revocations about it.
// `own_key` is the key this engine holds blobs under, whose evictions of the key's claims go too.
std::expected<AgentKeyErasureResult, ErasureFailure> delete_traces_for_agent(
    store::SqliteBackend& db, const std::string& agent_id_hash, const std::string& signature_key_id,
    const std::optional<ErasableKeyRow>& key_row, const std::string& own_key);
std::expected<AgentKeyErasureResult, ErasureFailure> delete_traces_for_agent(
    store::PostgresBackend& db, const std::string& agent_id_hash, const std::string& signature_key_id,
    const std::optional<ErasableKeyRow>& key_row, const std::string& own_key);

// A statement another key signed that a relay filed beside the key an erasure takes, as the
// erasure keeps it: the row under its stored id, now beside `attested_key_id`, with the row hash
// of the row so changed.
struct RefiledStatement {
  std::string stored_id;
  std::string attested_key_id;
  std::string vazariv_row_hash;
};
// `row`, read as stored (under the id it was sent under), is filed beside a key being erased and
// was signed by another key. Its signed bytes name that key as their subject: none, it goes with
// the key. Else the key's erasure takes nothing the signer said: a retraction by reference goes
// beside what its signer's own statement under the id it names is about (`named_subject`, where
// the erasure keeps one), any other row, or one whose statement is not kept, beside its signer.
// The engine's eviction of the key's claim under the id it names (`evicts_the_key`) is about that
// claim, which goes with the key: beside the engine's key it would withdraw the engine's own claim
// under that id, so it goes too.
std::optional<RefiledStatement> refiled_statement(codec::Attestation row, std::string stored_id,
                                                  const std::optional<std::string>& named_subject,
                                                  bool evicts_the_key);

// A statement filed under a key id an erasure takes, that a copy sent under another key id of its
// signer's holds too: the erasure takes the erased id's copy, and the row, under its stored id, goes
// on under `key_id` (its attester and scrub key, and its subject where it was about its attester),
// with the row hash of the row so changed.
struct HeldStatement {
  std::string stored_id;
  std::string key_id;
  std::string attested_key_id;
  std::string vazariv_row_hash;
};
HeldStatement held_statement(codec::Attestation row, std::string stored_id, std::string key_id);
// The least key id (not among `keys`, still registered) under which a copy of the statement of the
// row `row` (an alias) was sent besides the row's own, or NULL: an expression of the row.
std::string held_elsewhere_sql(std::string_view schema, std::string_view keys, std::string_view row);
// The statements an erasure of `keys` leaves because their rows stand under another key id, though
// a copy was sent under one of `keys`: their stored ids (column 0, as text) and the key id each row
// stands under (column 1). Sought from the erased ids' copies, so it reads what they hold alone.
std::string statements_left_sql(std::string_view schema, std::string_view keys, std::string_view id_text);
// The retractions by reference (withdrawals, recantations, supersessions) filed under the erased
// key ids whose signer's statement they name stays under another key id, each with that id
// (an expression of the retraction `w`, given its reference `named`): they stay beside it, so the
// erasure ends no retraction of what it leaves. A statement is named by every id a copy of it came
// under. Read once the statements it leaves were moved.
std::string retractions_of_held_sql(std::string_view schema, std::string_view keys, std::string_view named);
// The erased key ids' copies; where the erasure takes the key, every copy of what the key signed.
std::string erased_statement_key_ids_sql(std::string_view schema, std::string_view keys, bool takes_the_key);
// The warning that an erasure of `key_id` left a statement another key id's copy holds.
void warn_statement_left(std::string_view key_id, std::string_view stored_id, std::string_view held_by);

struct AgentErasureResult {
  std::uint64_t trace_events = 0, trace_llm_calls = 0, detection_events_tombstoned = 0;
  Instant erased_at{};
};
// The advisory-lock key that the hourly factor roll-up's refresh holds on PostgreSQL: the bytes
// of "rnuvrlup", most significant first. The full erasure holds it too, so that a refresh that
// read the agent's events before the erasure cannot fold them back after it.
inline constexpr std::int64_t ROLLUP_REFRESH_LOCK_ID = 0x726e7576726c7570;
// The full erasure also removes the agent's rows of the hourly factor roll-up (counts derived from
// its events alone, one grouping key per agent), in its transaction; where the store has no
// roll-up table there is nothing to remove.
std::expected<AgentErasureResult, ErasureFailure> delete_traces_for_agent_id_hash(store::SqliteBackend& db,
                                                                                      const std::string& agent_id_hash,
                                                                                      Instant erased_at);
std::expected<AgentErasureResult, ErasureFailure> delete_traces_for_agent_id_hash(store::PostgresBackend& db,
                                                                                      const std::string& agent_id_hash,
                                                                                      Instant erased_at);

// ---------------------------------------------------------------------------------------------
// Shared by the two bodies

// The limit (1 to 10000) and cursor version of a summary page request.
std::expected<void, errors::ReadError> check_trace_page_request(const std::optional<TraceCursor>& cursor,
                                                                std::int64_t limit);
// The task list's limit (1 to 10000).
std::expected<void, errors::ReadError> check_task_page_limit(std::int64_t limit);
// The statement of one page of summaries over `table`: `where` is the scoped filter clause
// ("WHERE ..." on the unqualified event columns), `after` the cursor's two placeholders (the
// last page's started_at and trace_id) or empty, `limit` the limit's placeholder. A trace's place
// is its earliest matching event; the page's traces are found by walking the matching events
// newest first on the (ts, trace_id) index and keeping each trace's earliest one, so a page costs
// what its traces hold, not what the table holds; their summaries are then folded as before.
std::string trace_page_sql(std::string_view table, std::string_view projection, std::string_view where,
                           std::optional<std::pair<std::string, std::string>> after, std::string_view limit);
// A full page names its last trace as the next page's start.
void set_trace_next_cursor(TraceListPage& page, std::int64_t limit);
// The erasures' condition on LLM-call rows (alias `llm`), to be run before the events go: the
// call is of a trace with an event matching `owner` (a condition on the unqualified event
// columns), and it belongs to such an event or its trace holds no other writer's event; the calls
// of another writer who shares the trace id stay.
std::string erasure_llm_call_condition(std::string_view events_table, std::string_view owner);
// The full erasure's condition on detection events (alias `detection`), to be run before the
// events go: the detection names a trace with an event matching `owner`, and it was signed by the
// signer (the public key, `keys_table` holding the key rows) of such an event or the trace holds
// no other signer's event. A detection another signer made about its own steps under a shared
// trace id is that signer's and stays.
std::string erasure_detection_condition(std::string_view events_table, std::string_view keys_table,
                                        std::string_view detection, std::string_view owner);
// What keeps a key row from a per-key erasure: the rows of other tables that name the key
// through a reference the schema does not cascade, which the erasure leaves in place (a trust
// grant to the key, revoked or not, a queued message, a revocation the key issued, …). One
// statement over the key ids of `keys` (a subquery) counting each kind, one row per kind: its
// index (column 0) and its count (column 1). `schema` prefixes every table ("reruzuver." or "").
std::string key_erasure_blockers_sql(std::string_view schema, std::string_view keys);
// The key ids an erasure of the key `erased` (a subquery naming its row) takes: its own, and, where
// it takes the key (`ErasableKeyRow::takes_the_key`), every other row holding its keys (its Ed25519
// key, beside the same ML-DSA-65 key or none) that nothing the erasure keeps names, whoever filed
// it, so no row is left under which the erased key's statements could be filed again. A row that
// such a reference names stays, as before: a stranger's grant to it must not stop the erasure.
std::string erased_key_ids_sql(std::string_view schema, std::string_view erased, bool takes_the_key);
// The attestations an erasure of the key ids `keys` (from above) deletes: those filed under them,
// by them or about them, and, where it takes the key, what the key signed under any key id.
std::string erased_attestations_sql(std::string_view schema, std::string_view keys, bool takes_the_key);
// The erased key's kept withdrawals: under the erased key ids, and, where it takes the key, under
// any key id holding its keys (`keys` from above, while the key rows are still stored).
// The kept withdrawals filed under the erased key ids that a copy sent under another key id of the
// signer's holds too (the least still registered): they stay, kept under that id, the record naming
// it, so the erasure takes the erased ids' copies alone; where the erasure takes the key, none.
// `same_bytes` tells a copy `h` of the kept record `w` by its signed bytes, and `moved_record` is
// the record under the id `{held}`, each in the back-end's own dialect.
std::string kept_withdrawals_held_elsewhere_sql(std::string_view schema, std::string_view keys, bool takes_the_key,
                                                std::string_view same_bytes, std::string_view moved_record);
std::string erased_kept_withdrawals_sql(std::string_view schema, std::string_view keys, bool takes_the_key);
// The refusal of the erasure of `key_id` from the counts read by that statement (index, count),
// naming each kind that holds rows; none when nothing blocks.
std::optional<std::string> key_erasure_refusal(std::string_view key_id,
                                               const std::vector<std::pair<std::size_t, std::uint64_t>>& counts);
// The hard-case detail of a full erasure: compact JSON, keys in byte order.
std::string trace_erasure_detail_json(const std::string& agent_id_hash, const AgentErasureResult& r);
// The task filter's conditions with `placeholder(n)` for the n-th value; the scope comes after.
struct TaskWhere {
  std::vector<std::string> conditions;
  std::vector<std::variant<std::string, Instant>> values;
};
TaskWhere task_filter_conditions(const TaskFilter& f, bool postgres);
void attach_task_traces(TaskListPage& page, std::vector<std::pair<std::string, TraceSummary>> traces,
                        std::int64_t limit);
// A row of the task page from its four columns as the dialect read them (task_id, earliest_at,
// latest_at, initial_observation); the first that did not read is the row's failure.
template <class E>
std::expected<TaskListItem, E> task_list_item(std::expected<std::string, E> id, std::expected<Instant, E> earliest,
                                              std::expected<Instant, E> latest,
                                              std::expected<std::optional<std::string>, E> observation) {
  if (!id) return std::unexpected(std::move(id.error()));
  if (!earliest) return std::unexpected(std::move(earliest.error()));
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!observation) return std::unexpected(std::move(observation.error()));
  TaskListItem item;
  item.task_id = std::move(*id);
  item.earliest_at = *earliest;
  item.latest_at = *latest;
  item.initial_observation = std::move(*observation);
  return item;
}

}  // namespace rodad::traces
