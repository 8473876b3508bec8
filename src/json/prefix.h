// Reading a text as far as it is sound, for readers that must report the first fault in reading
// order, whether the grammar's or their own (a field of the wrong type before a syntax fault
// further on).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "json/json.h"

namespace rodad::json {

// `fault` is the text's first syntax fault (none for a sound text) and `value` what was read
// before it: an array or object the fault left open holds the items finished by then, the open
// container among them last, and its span ends one column after the fault, so that what a
// decoder reports at the end of an open container comes after the fault, and what it reports
// about a finished value comes before it (or at it, when the text ends right after that value).
// `value` is absent when no array, object or whole scalar was begun before the fault.
struct Prefix {
  std::optional<Value> value;
  std::optional<ParseError> fault;
};
Prefix parse_prefix(std::string_view text, Deep deep = Deep::refuse);

// Whether `a` comes before `b` in the text.
inline bool before(Position a, Position b) { return a.line != b.line ? a.line < b.line : a.column < b.column; }

}  // namespace rodad::json
