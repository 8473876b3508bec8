// Where accepted traces are stored: the trace-event rows, deduplicated by their shard key and
// dedup tuple, and the LLM-call rows. One body per back-end (sqlite.cpp, postgres.cpp) behind the
// same two functions; the column values are computed once, here, for both.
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
inline constexpr int LLM_CALL_COLUMNS = 26;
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

// Failures are the back-end's text with the failing step ("insert trace_events: {}").
std::expected<InsertedEvents, std::string> insert_trace_events(store::SqliteBackend& db,
                                                               const std::vector<TraceEventRow>& rows);
std::expected<InsertedEvents, std::string> insert_trace_events(store::PostgresBackend& db,
                                                               const std::vector<TraceEventRow>& rows);
std::expected<std::uint64_t, std::string> insert_trace_llm_calls(store::SqliteBackend& db,
                                                                 const std::vector<LlmCallRow>& rows);
std::expected<std::uint64_t, std::string> insert_trace_llm_calls(store::PostgresBackend& db,
                                                                 const std::vector<LlmCallRow>& rows);

// For the diagnostics of a signer missing from the key directory: how many keys are usable now
// and the first five of their ids in byte order.
struct KeySample {
  std::int64_t count = 0;
  std::vector<std::string> first_ids;
};
std::expected<KeySample, std::string> sample_public_keys(store::SqliteBackend& db);
std::expected<KeySample, std::string> sample_public_keys(store::PostgresBackend& db);

}  // namespace rodad::traces
