// The records the trace reads and analytics share: the selections callers send (a time window, a
// trace filter, an LLM-call filter), the per-trace summary and its JSON form, and the decoders that
// turn stored trace-event, LLM-call and summary rows back into records on either back-end.
//
// Selection readers take the caller's whole JSON text: an object (unknown keys skipped, a known
// key twice refused by name, null meaning absent in the filters) or an array of every field in
// declared order; errors end " at line {} column {}".
//
// Row decoders find every column by name, so a statement may select them in any order or under a
// table alias. A stored time that does not parse is a read error naming the column, never "now".
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/pg_column.h"
#include "codec/sqlite_row.h"
#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "errors/read_error.h"
#include "errors/store_error.h"
#include "json/decode.h"
#include "json/writer.h"
#include "records/signature_json.h"
#include "traces/rows.h"

namespace rodad::traces {

using codec::Instant;
using codec::TraceLevel;
using records::TimeWindow;

// ---------------------------------------------------------------------------------------------
// Selections

struct TraceFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash, agent_name, deployment_domain, deployment_type;
  std::optional<TraceLevel> trace_level;
  std::optional<bool> signature_verified;
  std::optional<std::string> schema_version, cognitive_state;
};

struct LlmCallFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash, agent_name, deployment_domain, model;
  std::optional<LlmCallStatus> status;
  std::optional<std::string> trace_id, thought_id;
};

// A window inside a parsed document (a member of a larger record).
std::expected<TimeWindow, json::DecodeError> time_window_from_value(const json::Value& v, json::Origin origin);
// A whole `window_json`-style text: one window, then only whitespace.
std::expected<TimeWindow, json::DecodeError> deserialize_time_window(std::string_view text);
std::expected<TraceFilter, json::DecodeError> deserialize_trace_filter(std::string_view text);
std::expected<LlmCallFilter, json::DecodeError> deserialize_llm_call_filter(std::string_view text);

// {"since":"...Z","until":"...Z"} as a member value.
void write_time_window_json(json::Writer& w, const TimeWindow& t);

// ---------------------------------------------------------------------------------------------
// Trace summary

struct TraceSummary {
  std::string trace_id, thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::optional<std::string> agent_name, agent_role, deployment_domain, deployment_type;
  Instant started_at{}, completed_at{};
  TraceLevel trace_level = TraceLevel::generic;
  std::string schema_version;
  bool signature_verified = false;
  std::optional<std::string> cognitive_state, thought_type;
  std::optional<std::int32_t> thought_depth;
  std::optional<double> csdma_plausibility_score, dsdma_domain_alignment;
  std::optional<std::string> dsdma_domain;
  std::optional<double> idma_k_eff, idma_correlation_risk;
  std::optional<bool> idma_fragility_flag;
  std::optional<std::string> idma_phase;
  std::optional<bool> conscience_passed, action_was_overridden, entropy_passed, coherence_passed,
      optimization_veto_passed, epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<std::int32_t> llm_calls, tokens_total;
  std::optional<double> cost_usd;
};

// The aggregates that fold a trace's event rows into its summary, one per field, each aliased to
// the field's name; a statement selecting one groups by trace_id. Payload-derived fields look only
// at the events of their one type.
extern const char* const TRACE_SUMMARY_PROJECTION_PG;
extern const char* const TRACE_SUMMARY_PROJECTION_SQLITE;

// The 34 keys in field order, every one always written.
void write_trace_summary_json(json::Writer& w, const TraceSummary& s);
std::string trace_summary_json(const TraceSummary& s);

// The summary row of the summary queries, every aggregate aliased to its field's name.
std::expected<TraceSummary, codec::SqliteError> trace_summary_from_sqlite_row(const codec::SqliteRow& row);
std::expected<TraceSummary, errors::ReadError> trace_summary_from_pg_row(const codec::PgRow& row);

// ---------------------------------------------------------------------------------------------
// Stored trace events

// The select list of every reader of whole events.
extern const char* const TRACE_EVENT_READ_COLUMNS;

std::optional<codec::TraceEventType> parse_event_type(std::string_view text);
std::optional<VerificationSource> parse_verification_source(std::string_view text);
std::string_view verification_source_token(VerificationSource s);

using StoredTraceEvent = std::pair<std::int64_t, TraceEventRow>;

std::expected<StoredTraceEvent, errors::StoreError> trace_event_from_pg_row(const codec::PgRow& row);
std::expected<StoredTraceEvent, codec::SqliteError> trace_event_from_sqlite_row(const codec::SqliteRow& row);
// Steps a prepared statement to its end; the first step or decode failure drops every row read.
std::expected<std::vector<StoredTraceEvent>, codec::SqliteError> collect_trace_event_rows_sqlite(sqlite3_stmt* stmt);

// ---------------------------------------------------------------------------------------------
// Stored LLM calls (the select list is LLM_CALL_COLUMN_LIST of store.h)

std::expected<LlmCallRow, errors::ReadError> llm_call_from_pg_row(const codec::PgRow& row);
std::expected<LlmCallRow, codec::SqliteError> llm_call_from_sqlite_row(const codec::SqliteRow& row);
std::expected<std::vector<LlmCallRow>, codec::SqliteError> collect_llm_call_rows_sqlite(sqlite3_stmt* stmt);

// The member `name` whose value is the array of the rows' JSON objects (26 members each).
void serialize_llm_call_summaries(json::Writer& w, std::string_view name, const std::vector<LlmCallRow>& rows);
void write_llm_call_json(json::Writer& w, const LlmCallRow& row);
void serialize_parent_event_type(json::Writer& w, std::string_view name, codec::TraceEventType t);

}  // namespace rodad::traces
