// The LLM-call analytics: the filter conditions an `LlmCallFilter` becomes, the keyset cursor and
// the page of the listing, and the cost roll-up. A call counts only when its owner event (its
// parent event, else its own LLM_CALL event) is one the caller's read scope admits; LLM-call rows
// carry no scope of their own. The statements are in sqlite.cpp and postgres.cpp.
//
// Thread-safety: pure functions and plain values; the queries as in analytics.h.
#pragma once

#include "analytics/analytics.h"
#include "traces/filters.h"
#include "traces/read_records.h"
#include "traces/result_forms.h"

namespace rodad::analytics {

using traces::LlmCallFilter;

// The join to the parent trace event (alias `e`, only when the filter reads the event) and the
// WHERE text of the filter's conditions, placeholders numbered from 1 in a fixed key order.
struct LlmCallWherePg {
  std::string join, where;
  std::vector<traces::PgFilterValue> values;
};
struct LlmCallWhereSqlite {
  std::string join, where;
  std::vector<traces::SqliteFilterValue> values;
};
LlmCallWherePg llm_call_filter_where_pg(const LlmCallFilter& filter);
// The join to the event row a call belongs to (alias `e`), for the reads that take the agent or
// the domain of a call from it.
std::string llm_call_event_join(std::string_view events_table);
LlmCallWhereSqlite llm_call_filter_where_sqlite(const LlmCallFilter& filter);

// Where a page of calls ended. `last_call_id` breaks ties among calls that share the other three;
// a cursor written before it existed has none and continues below the whole tie.
struct LlmCallCursor {
  std::string version;
  Instant last_ts{};
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;
  std::optional<std::int64_t> last_call_id;
};
std::expected<LlmCallCursor, json::DecodeError> deserialize_llm_call_cursor(std::string_view text);

// The columns a listed call is read from, the call table named `lc`: one list, since both
// dialects hand the row to the one decoder.
inline constexpr std::string_view LLM_CALL_COLUMNS =
    "lc.call_id, lc.trace_id, lc.thought_id, lc.task_id, lc.parent_event_id, lc.parent_event_type, "
    "lc.parent_attempt_index, lc.attempt_index, lc.ts, lc.duration_ms, lc.handler_name, lc.service_name, lc.model, "
    "lc.base_url, lc.response_model, lc.prompt_tokens, lc.completion_tokens, lc.prompt_bytes, lc.completion_bytes, "
    "lc.cost_usd, lc.status, lc.error_class, lc.attempt_count, lc.retry_count, lc.prompt_hash, lc.prompt, "
    "lc.response_text";

struct LlmCallPageRow {
  std::int64_t call_id = 0;
  traces::LlmCallRow call;
};
// {"items":[...],"next_cursor":{...} or null}; a cursor when the page is full.
std::string llm_call_page_json(const std::vector<LlmCallPageRow>& rows, std::int64_t limit);

inline constexpr std::int64_t MAX_LLM_CALL_PAGE = 10000;

std::expected<std::vector<LlmCallPageRow>, errors::ReadError> list_llm_calls(
    store::SqliteBackend& db, const LlmCallFilter& filter, const std::optional<LlmCallCursor>& cursor,
    std::int64_t limit, const CallerScope& scope);
std::expected<std::vector<LlmCallPageRow>, errors::ReadError> list_llm_calls(
    store::PostgresBackend& db, const LlmCallFilter& filter, const std::optional<LlmCallCursor>& cursor,
    std::int64_t limit, const CallerScope& scope);

std::expected<traces::LlmCostAggregate, errors::ReadError> aggregate_llm_costs(store::SqliteBackend& db,
                                                                               const LlmCallFilter& filter,
                                                                               const CallerScope& scope);
std::expected<traces::LlmCostAggregate, errors::ReadError> aggregate_llm_costs(store::PostgresBackend& db,
                                                                               const LlmCallFilter& filter,
                                                                               const CallerScope& scope);

}  // namespace rodad::analytics
