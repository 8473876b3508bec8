// SQLite conditions on JSON columns that take a caller's object key as data. A key is never
// spliced into a JSON path: SQLite's path syntax reads "." and "[" as steps and a leading double
// quote as a label, and its quoted labels cannot hold a quote, so a key such as "a.b" would name
// the member b of a, and "a[" would fail the statement on every row. Walking the object's members
// and comparing each decoded key with the bound text names exactly that one top-level key, as
// PostgreSQL's containment does.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace rodad::store {

// True where the JSON object in `column` has the top-level key bound at ?key_number with a value
// equal, as SQLite reads JSON values, to the JSON text bound at ?value_number read at its root (a
// number matches the equal number, true and false are 1 and 0, an array or object its minified
// text, null nothing). A column holding no object has no such member.
inline std::string sqlite_member_equals(std::string_view column, std::size_t key_number, std::size_t value_number) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM json_each({0}) AS member WHERE member.key = ?{1} AND member.value = "
      "json_extract(?{2}, '$'))",
      column, key_number, value_number);
}

}  // namespace rodad::store
