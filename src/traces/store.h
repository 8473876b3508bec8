// Where accepted traces are stored: the trace-event rows, deduplicated by their shard key and
// dedup tuple, each trace id held to one signer, and the LLM-call rows of the steps newly stored,
// all in one transaction. The rows
// arrive trace by trace while the transaction is open, so the store of the first traces overlaps
// the work that readies the rest. One body per back-end (sqlite.cpp, postgres.cpp) behind the
// same function; the column values and the choice of calls are computed once, here, for both.
//
// Thread-safety: the functions take the back-end's own lock (SQLite) or one pooled client
// (PostgreSQL) for their whole transaction; any thread. `next` is called on the calling thread
// and must not reach the same back-end (it would wait for the lock or a second client).
#pragma once

#include <cstdint>
#include <array>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "store/trace_shard.h"
#include "traces/rows.h"

namespace rodad::traces {

// One column value: NULL, text, integer, real, boolean or time.
using Cell = std::variant<std::monostate, std::string, std::int64_t, double, bool, codec::Instant>;

inline constexpr int TRACE_EVENT_COLUMNS = 40;
inline constexpr int LLM_CALL_COLUMNS = 27;
extern const char* const TRACE_EVENT_COLUMN_LIST;
extern const char* const LLM_CALL_COLUMN_LIST;

// A time as SQLite stores it in the trace tables ("+00:00", 0, 3, 6 or 9 fraction digits); text
// comparisons against stored times hold because every row is written in this one form.
std::string sqlite_ts_text(codec::Instant t);

// A payload as the trace-event table stores it: compact, keys in byte order, text unescaped.
std::string stored_payload_text(const json::Value& payload);
// A column value that borrows its text from the row (or from CellScratch) rather than copying it.
using CellView = std::variant<std::monostate, std::string_view, std::int64_t, double, bool, codec::Instant>;
using TraceEventCells = std::array<CellView, TRACE_EVENT_COLUMNS>;
// What a row's cells may borrow besides the row itself: the values computed from its payload.
struct CellScratch {
  AuditColumns audit;
  std::string payload_text;
};
// The cells stay valid while `row` and `scratch` are neither changed nor destroyed.
void trace_event_cells(const TraceEventRow& row, CellScratch& scratch, TraceEventCells& out);
std::vector<Cell> llm_call_cells(const LlmCallRow& row);

// The id each row was stored under; none for a row that an earlier one (stored before or in
// this call) already holds.
struct InsertedEvents {
  std::vector<std::optional<std::int64_t>> event_ids;
  std::uint64_t inserted = 0;
  std::uint64_t conflicted = 0;
};

struct StoredRows {
  InsertedEvents events;
  std::uint64_t llm_calls_inserted = 0;
};

// The calls to store with the events `inserted` reports: those whose own step is newly stored,
// each bound to that step (its writer) and to its parent step where the batch stored one. A
// call whose step was already stored was stored with it, in the same transaction.
std::vector<LlmCallRow> calls_of_new_steps(std::vector<LlmCallRow> calls, const InsertedEvents& inserted);

// The traces the rows belong to, each once, in first-seen order.
std::vector<std::string> trace_ids_of(const std::vector<TraceEventRow>& rows);

// The rows of one batch as the store takes them inside its transaction: each call answers the next
// trace's rows (the store moves them out), nullptr once every trace was given, or Abandoned to
// give the batch up, which is then rolled back whole and the store answers ABANDONED.
struct Abandoned {};
using NextTraceRows = std::function<std::expected<TraceRows*, Abandoned>()>;
inline constexpr std::string_view ABANDONED = "abandoned by the caller";

// Rows stored before the shard column existed and not yet backfilled must collide with a resent
// copy of themselves: while the backfill is `pending` they get their shard first, in the ingest's
// own transaction, before the trace's events are stored.
template <class Conn>
std::expected<void, std::string> shard_stored_rows_first(Conn& conn, bool pending, const std::vector<TraceEventRow>& rows) {
  if (!pending) return {};
  if (auto sharded = store::shard_stored_rows_of_traces(conn, trace_ids_of(rows)); !sharded)
    return std::unexpected("insert trace_events: " + sharded.error());
  return {};
}

// A trace of schema "2.7.legacy" is signed over its components and trace level only, not over its
// ids or its agent: sent again under another `trace_id`, `thought_id` or `agent_id_hash` it is the
// one signed statement already stored (or already in this batch), and stores nothing more. Sent
// again under its own ids it is an ordinary resend, which the dedup key answers. The signer is its
// public key, not the key id beside it: under another key id of that key it is the one statement
// too. `elsewhere(row)` asks the store, in the batch's transaction and under a lock on the
// statement, whether it holds the statement of `row` under other ids.
inline constexpr std::string_view LEGACY_TRACE_SCHEMA_VERSION = "2.7.legacy";

class LegacyStatements {
 public:
  template <class Elsewhere>
  std::expected<bool, std::string> is_new(const std::vector<TraceEventRow>& events, Elsewhere elsewhere) {
    if (events.empty()) return true;
    const TraceEventRow& row = events.front();
    if (row.schema_version != LEGACY_TRACE_SCHEMA_VERSION || row.signature.empty()) return true;
    const auto ids = std::make_tuple(row.trace_id, row.thought_id, row.agent_id_hash);
    // The signature verified under the row's key: the same text under another key id is that key's.
    auto [at, first] = seen_.try_emplace(row.signature, ids);
    if (!first) return at->second == ids;
    auto stored = elsewhere(row);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return !*stored;
  }

 private:
  std::map<std::string, std::tuple<std::string, std::string, std::string>> seen_;
};

// A trace id names one signer's trace: steps under a trace id whose stored steps another signer
// holds would be read, summed and erased as that signer's, and counted as conflicts they would
// read as a resend of the caller's own trace, so the batch that brings them is given up whole,
// whichever of the two arrives second: the store answers `held_trace_id_failure(id)`, which rolls
// everything back. The signer is its public key, not the key id beside it: under another key id
// of the same key the steps are that signer's own. SQLite asks its store per trace, in the
// batch's transaction, which holds the database's write lock from its start; PostgreSQL asks in
// each insert of steps, under the lock every batch holds from its first insert to its commit
// (SIGNER_CONFLICT_SQL), so two batches racing on one trace id never both store.
// TraceSigners holds the batch's own traces for SQLite, whose inserts wait for more rows before
// they go: `same_signer(a, b)` asks the store whether two key ids hold one public key.
inline constexpr std::string_view HELD_TRACE_ID = "insert trace_events: trace id held by another signer: ";
inline std::string held_trace_id_failure(std::string_view trace_id) {
  return std::string(HELD_TRACE_ID) + std::string(trace_id);
}
// The trace id a store failure names as another signer's, if that is why it failed.
inline std::optional<std::string_view> held_trace_id_of(std::string_view failure) {
  if (!failure.starts_with(HELD_TRACE_ID)) return std::nullopt;
  return failure.substr(HELD_TRACE_ID.size());
}

class TraceSigners {
 public:
  template <class SameSigner>
  std::expected<bool, std::string> is_own(const std::vector<TraceEventRow>& events, SameSigner same_signer) const {
    if (events.empty()) return true;
    const TraceEventRow& row = events.front();
    const auto at = signer_of_.find(row.trace_id);
    if (at == signer_of_.end() || at->second == row.signing_key_id) return true;
    return same_signer(at->second, row.signing_key_id);
  }
  // The trace is stored: its id is its signer's for the rest of the batch.
  void claim(const std::vector<TraceEventRow>& events) {
    if (!events.empty()) signer_of_.try_emplace(events.front().trace_id, events.front().signing_key_id);
  }

 private:
  std::map<std::string, std::string> signer_of_;
};

// Two key rows `a` and `b` hold one public key: both its halves. A row with another's Ed25519 key
// beside its own ML-DSA-65 key is another signer, or whoever came to hold the Ed25519 half alone
// would write as its holder.
#define RODAD_TRACES_ONE_PUBLIC_KEY                                                                            \
  "a.pubkey_ed25519_base64 = b.pubkey_ed25519_base64 AND (a.pubkey_ml_dsa_65_base64 = b.pubkey_ml_dsa_65_base64 " \
  "OR (a.pubkey_ml_dsa_65_base64 IS NULL AND b.pubkey_ml_dsa_65_base64 IS NULL))"
// Whether the stored steps of trace id `{trace}` hold a signer other than key id `{key}`: a step
// under another key id that is not the same public key. `{events}` and `{keys}` are the two tables.
inline constexpr std::string_view SIGNER_CONFLICT_SQL =
    "EXISTS (SELECT 1 FROM {events} held WHERE held.trace_id = {trace} AND COALESCE(held.signing_key_id, '') <> {key} "
    "AND NOT EXISTS (SELECT 1 FROM {keys} a JOIN {keys} b ON " RODAD_TRACES_ONE_PUBLIC_KEY
    " WHERE a.key_id = held.signing_key_id AND b.key_id = {key}))";
// Whether key ids {a} and {b} hold one public key.
inline constexpr std::string_view SAME_SIGNER_SQL =
    "SELECT 1 FROM {keys} a JOIN {keys} b ON " RODAD_TRACES_ONE_PUBLIC_KEY " WHERE a.key_id = {a} AND b.key_id = {b}";
#undef RODAD_TRACES_ONE_PUBLIC_KEY

// What both bodies run inside their one transaction: the events as they come, each trace's calls
// renumbered to the batch's rows, then the calls of the new events. `before_trace(events)` runs on
// each trace's events as they arrive, before any of them is stored, and answers whether the trace
// is stored at all. `add_events(events, inserted, last)` stores what it chooses of the events
// `inserted` does not cover yet, and all of them when `last` is set.
template <class BeforeTrace, class AddEvents, class InsertCalls>
std::expected<StoredRows, std::string> store_events_then_calls(const NextTraceRows& next, BeforeTrace before_trace,
                                                               AddEvents add_events, InsertCalls insert_calls) {
  std::vector<TraceEventRow> events;
  std::vector<LlmCallRow> calls;
  StoredRows out;
  for (;;) {
    auto rows = next();
    if (!rows) return std::unexpected(std::string(ABANDONED));
    TraceRows* trace = *rows;
    if (trace) {
      auto keep = before_trace(trace->events);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) {
        out.events.conflicted += trace->events.size();
        trace = nullptr;
      }
    }
    if (trace) {
      const std::size_t offset = events.size();
      std::move(trace->events.begin(), trace->events.end(), std::back_inserter(events));
      for (auto& call : trace->llm_calls) {
        call.own_event_row += offset;
        if (call.parent_event_row) *call.parent_event_row += offset;
        calls.push_back(std::move(call));
      }
    }
    const bool last = !*rows;
    if (auto added = add_events(events, out.events, last); !added) return std::unexpected(std::move(added.error()));
    if (last) break;
  }
  auto stored = insert_calls(calls_of_new_steps(std::move(calls), out.events));
  if (!stored) return std::unexpected(std::move(stored.error()));
  out.llm_calls_inserted = *stored;
  return out;
}

// Stores the event rows `next` hands over, then the calls of the new ones, in one transaction: a
// failure anywhere (or an abandoned batch) leaves nothing behind, so a resend stores every call
// exactly once. Failures are the back-end's text with the failing step ("insert trace_events:
// {}", "insert trace_llm_calls: {}").
std::expected<StoredRows, std::string> insert_trace_rows(store::SqliteBackend& db, const NextTraceRows& next);
std::expected<StoredRows, std::string> insert_trace_rows(store::PostgresBackend& db, const NextTraceRows& next);

// For the diagnostics of a signer missing from the key directory: how many keys are usable now
// and the first five of their ids in byte order.
struct KeySample {
  std::int64_t count = 0;
  std::vector<std::string> first_ids;
};
std::expected<KeySample, std::string> sample_public_keys(store::SqliteBackend& db);
std::expected<KeySample, std::string> sample_public_keys(store::PostgresBackend& db);

}  // namespace rodad::traces
