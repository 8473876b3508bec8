// The trace filter clause: the WHERE text and parameter values that a `TraceFilter` and the
// caller's read scope become, for the trace counts, the summary lists and the analytics over
// trace events. Conditions come in one fixed order (window start, window end, agent id hash,
// agent name, domain, type, level, signature flag, schema version, cognitive state), each with
// one placeholder numbered by its value's place in the list; the scope predicate on
// `cohort_target_id` follows, numbered after them. Only fixed fragments and placeholder numbers
// are formatted into the text; every value is bound.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "scope/scope.h"
#include "store/pg_statement.h"
#include "store/sqlite_conn.h"
#include "traces/read_records.h"

namespace rodad::traces {

// A PostgreSQL value: text, a time (sent as TIMESTAMPTZ), a boolean, or a text array (scope sets).
using PgFilterValue = std::variant<std::string, Instant, bool, std::vector<std::string>>;
// A SQLite value: text (times as stored, "+00:00") or an integer (the signature flag as 1 or 0).
using SqliteFilterValue = std::variant<std::string, std::int64_t>;

struct PgWhere {
  std::string where;
  std::vector<PgFilterValue> values;
};
struct SqliteWhere {
  std::string where;  // empty when there is no condition
  std::vector<SqliteFilterValue> values;
};

// "WHERE <conditions> AND <scope>", or "WHERE <scope>" alone; placeholders from $1.
PgWhere trace_filter_where_pg(const TraceFilter& filter, const scope::CallerScope& caller);
// The filter's conditions alone ("WHERE ..." or empty), placeholders from ?1.
SqliteWhere trace_filter_where_sqlite(const TraceFilter& filter);
// The filter's conditions followed by the scope predicate, placeholders from ?1.
SqliteWhere trace_scoped_where_sqlite(const TraceFilter& filter, const scope::CallerScope& caller);

// The condition that keeps an LLM-call row (table alias `call`) only when the trace event it
// belongs to passes `event_condition` (a scope predicate on the unqualified event columns): its
// parent step where the row names one, else its own LLM_CALL step. Both are rows of the writer who
// stored the call; one trace id may hold the rows of several writers, so no other row of the
// trace decides. A call bound to no step is visible to no one.
std::string llm_call_visible_condition(std::string_view events_table, std::string_view call,
                                       std::string_view event_condition);
// The event row an LLM-call row (alias `call`) belongs to, as an expression on its columns: the
// join key of the reads that take an agent or a domain from it.
std::string llm_call_event_id(std::string_view call);

void append_pg_values(store::PgParams& params, std::span<const PgFilterValue> values);
// Binds the values as ?first, ?first+1, ...
void bind_sqlite_values(store::SqliteStmt& stmt, std::span<const SqliteFilterValue> values, int first = 1);

}  // namespace rodad::traces
