// Where accepted traces are stored: the trace-event rows, deduplicated by their shard key and
// dedup tuple, and the LLM-call rows of the steps newly stored, all in one transaction. One body
// per back-end (sqlite.cpp, postgres.cpp) behind the same function; the column values and the
// choice of calls are computed once, here, for both.
//
// Thread-safety: the functions take the back-end's own lock (SQLite) or one pooled client
// (PostgreSQL) for their whole transaction; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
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
std::vector<Cell> trace_event_cells(const TraceEventRow& row);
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

// What both bodies run inside their one transaction: the events, then the calls of the new ones.
template <class InsertEvents, class InsertCalls>
std::expected<StoredRows, std::string> store_events_then_calls(const std::vector<TraceEventRow>& events,
                                                               std::vector<LlmCallRow> calls,
                                                               InsertEvents insert_events, InsertCalls insert_calls) {
  StoredRows out;
  auto inserted = insert_events(events);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  out.events = std::move(*inserted);
  auto stored = insert_calls(calls_of_new_steps(std::move(calls), out.events));
  if (!stored) return std::unexpected(std::move(stored.error()));
  out.llm_calls_inserted = *stored;
  return out;
}

// Stores the event rows, then the calls of the new ones, in one transaction: a failure anywhere
// leaves nothing behind, so a resend stores every call exactly once. Failures are the back-end's
// text with the failing step ("insert trace_events: {}", "insert trace_llm_calls: {}").
std::expected<StoredRows, std::string> insert_trace_rows(store::SqliteBackend& db,
                                                         const std::vector<TraceEventRow>& events,
                                                         std::vector<LlmCallRow> calls);
std::expected<StoredRows, std::string> insert_trace_rows(store::PostgresBackend& db,
                                                         const std::vector<TraceEventRow>& events,
                                                         std::vector<LlmCallRow> calls);

// For the diagnostics of a signer missing from the key directory: how many keys are usable now
// and the first five of their ids in byte order.
struct KeySample {
  std::int64_t count = 0;
  std::vector<std::string> first_ids;
};
std::expected<KeySample, std::string> sample_public_keys(store::SqliteBackend& db);
std::expected<KeySample, std::string> sample_public_keys(store::PostgresBackend& db);

}  // namespace rodad::traces
