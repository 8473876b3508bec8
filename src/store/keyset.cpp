/*
 * Builds a listing's numbered WHERE text with its values, and hands those values to SQLite or
 * PostgreSQL. The order of the values is the contract between the halves: the n-th value belongs
 * to parameter number n, and both binders walk the list from its start.
 */
#include "store/keyset.h"

#include <chrono>

namespace rodad::store {
namespace {

// Replaces each "{}" of `format` with the next parameter number.
void append_numbered(std::string& out, std::string_view format, int& next) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      out += std::to_string(next++);
      ++i;
    } else {
      out += format[i];
    }
  }
}

}  // namespace

// With one filter and a cursor, the filter takes number 1, the cursor's time and id 2 and 3, and
// the limit 4. Each text must hold as many "{}" as values are pushed for it, or every later number
// is off.
KeysetWhere keyset_where(const KeysetQuery& query, const KeysetDialect& dialect) {
  KeysetWhere out;
  int next = 1;
  const auto add = [&](std::string_view condition) {
    if (!out.where.empty()) out.where += " AND ";
    append_numbered(out.where, condition, next);
  };
  for (const auto& [index, value] : query.filters) {
    // The index is not checked here; it must lie within the dialect's conditions.
    add(dialect.conditions[index]);
    out.values.push_back(value);
  }
  if (query.after) {
    add(dialect.after);
    out.values.emplace_back(query.after->first);
    out.values.emplace_back(query.after->second);
  }
  // Takes no parameter number, so the limit is then number 1.
  if (out.where.empty()) out.where = dialect.none;
  out.values.emplace_back(query.limit);
  out.limit_number = next;
  return out;
}

std::string sqlite_time_text(time::Instant t) {
  return time::format_rfc3339(t, time::Suffix::z, time::Fraction::micros);
}

std::string pg_time_text(time::Instant t) {
  // Floor goes to the earlier microsecond on both sides of the epoch, where a plain cast would
  // move times before 1970 forward.
  return pg_timestamptz_text(
      time::format_rfc3339(std::chrono::floor<std::chrono::microseconds>(t), time::Suffix::z, time::Fraction::grouped));
}

void bind_list_values(SqliteStmt& stmt, std::span<const ListValue> values) {
  int n = 1;
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) stmt.bind(n, std::string_view(*s));
    else if (const auto* t = std::get_if<time::Instant>(&v)) stmt.bind(n, std::string_view(sqlite_time_text(*t)));
    else if (const auto* b = std::get_if<bool>(&v)) stmt.bind(n, std::int64_t{*b ? 1 : 0});
    else stmt.bind(n, std::get<std::int64_t>(v));
    // Advances once per value whatever its type, which keeps the positions in step with
    // keyset_where's numbers.
    ++n;
  }
}

PgParams pg_list_params(std::span<const ListValue> values) {
  PgParams params;
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) params.text(*s);
    else if (const auto* t = std::get_if<time::Instant>(&v)) params.text(pg_time_text(*t), pg_type::timestamptz);
    else if (const auto* b = std::get_if<bool>(&v)) params.boolean(*b);
    else params.integer(std::get<std::int64_t>(v), pg_type::int8);
  }
  return params;
}

}  // namespace rodad::store
