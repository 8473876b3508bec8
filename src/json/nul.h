// Where U+0000 sits in a JSON text or value. PostgreSQL cannot hold the character in text (nor
// `\u0000` in jsonb) while SQLite can, so the engine refuses it before any store sees it; these
// find it and name the member that holds it for that refusal.
//
// A field is named by the dotted path of object keys down to the string or key that holds the
// NUL, array positions left out; the value itself is the empty path.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/json.h"

namespace rodad::json {

// Whether a JSON text writes U+0000 as an escape. A raw NUL is a control character the reader
// refuses by itself, so only a text for which this holds can decode to a string holding one.
bool escapes_nul(std::string_view text);

// The path of the first string or object key holding U+0000, in document order, each path written
// after `prefix` (joined by a dot); none when no string holds one.
std::optional<std::string> nul_path(const Value& v, std::string_view prefix = {});

// The paths of every string or object key holding U+0000, in document order (a path as often as
// it holds one).
std::vector<std::string> nul_paths(const Value& v, std::string_view prefix = {});

// A copy of `v` with U+0000 taken out of every string and key, so that what a NUL alone kept from
// reading as a record reads, and its members can be told from the ones no record knows.
Value without_nul(const Value& v);

// The path of every object member of `v`, written as `nul_path` writes them.
std::unordered_set<std::string> member_paths(const Value& v, std::string_view prefix = {});

// "{field} holds a NUL byte", the detail of every refusal of such a text; a field holding a
// control character, a quote or a backslash (a key of the caller's) is written quoted.
std::string nul_refusal_detail(std::string_view field);

}  // namespace rodad::json
