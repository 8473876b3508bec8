// Keyset paging as the agent-record listings run it: a page is the rows under a filter, newest
// first by (time, id), strictly below the pair of the previous page's last row, at most `limit`
// of them; never an offset. The domain decides which of its filter conditions apply; each
// back-end names them in its own dialect and this builds the numbered WHERE text and the values
// in parameter order, so the numbering is written once.
//
// Times bind as the store keeps them: on SQLite the fixed-width text YYYY-MM-DDTHH:MM:SS.ffffffZ
// (so text comparison is time comparison), on PostgreSQL a TIMESTAMPTZ cut to the microsecond.
//
// Thread-safety: pure functions; the statements belong to the thread that binds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/time.h"
#include "store/pg_statement.h"
#include "store/sqlite_conn.h"

namespace rodad::store {

// A truth value binds as 1 or 0 on SQLite and as BOOLEAN on PostgreSQL.
using ListValue = std::variant<std::string, time::Instant, std::int64_t, bool>;

struct KeysetQuery {
  // The conditions in the order they enter the query: an index into the dialect's condition
  // texts and the value it compares with.
  std::vector<std::pair<std::size_t, ListValue>> filters;
  // The (time, id) pair of the previous page's last row.
  std::optional<std::pair<time::Instant, std::string>> after;
  std::int64_t limit = 0;

  // Adds the condition `index` (an enumerator of the domain's conditions) when `value` is set.
  template <class Index, class T>
  void filter(Index index, const std::optional<T>& value) {
    if (value) filters.emplace_back(static_cast<std::size_t>(index), ListValue(*value));
  }
  // The page: below the cursor's (last_ts, last_id) when there is one, at most `max_rows` rows.
  template <class Cursor>
  void page(const std::optional<Cursor>& cursor, std::int64_t max_rows) {
    if (cursor) after.emplace(cursor->last_ts, cursor->last_id);
    limit = max_rows;
  }
  // The time window the task and thought listings offer alike (`Condition` the domain's
  // enumeration, `f` its filter, both with members of these names), in this order, then the page.
  template <class Condition, class Filter, class Cursor>
  void time_window_and_page(const Filter& f, const std::optional<Cursor>& cursor, std::int64_t max_rows) {
    filter(Condition::updated_after, f.updated_after);
    filter(Condition::updated_before, f.updated_before);
    filter(Condition::created_before, f.created_before);
    filter(Condition::created_after, f.created_after);
    page(cursor, max_rows);
  }
};

// One dialect's texts: each condition with one "{}" where its parameter number goes, the cursor
// condition with two, and the clause used when no condition applies.
struct KeysetDialect {
  std::span<const std::string_view> conditions;
  std::string_view after;
  std::string_view none;
};

struct KeysetWhere {
  std::string where;
  std::vector<ListValue> values;  // in parameter order, the limit last
  int limit_number = 0;           // the limit's parameter number
};

KeysetWhere keyset_where(const KeysetQuery& query, const KeysetDialect& dialect);

// The SQLite text of a stored time.
std::string sqlite_time_text(time::Instant t);

// SQL that makes a SQLite time text of the engine's comparable as the instant it stands for, for
// a column that may hold one the engine computed past the year 9999 (a long time to live): the
// plus-signed text "+10000-…" sorts below every four-digit year as it stands, so it is moved above
// them, and a longer year above a shorter one. Texts of the years 0000 to 9999 stay as they are.
#define SQLITE_TIME_ORDER(column)                                                                      \
  "(CASE WHEN substr(" column ", 1, 1) = '+' THEN '~' || printf('%02d', instr(" column ", '-')) || " \
  column " ELSE " column " END)"

// The text a TIMESTAMPTZ parameter, array element or cast is sent as, cut (not rounded, as the
// server would) to the microsecond, in the form PostgreSQL reads (`pg_timestamptz_text`).
std::string pg_time_text(time::Instant t);

// Binds the values as ?1, ?2, ...
void bind_list_values(SqliteStmt& stmt, std::span<const ListValue> values);
// The same values as PostgreSQL parameters.
PgParams pg_list_params(std::span<const ListValue> values);

}  // namespace rodad::store
