// Numbers PostgreSQL's numeric type cannot hold. SQLite keeps any number text while jsonb (and
// every numeric cast) refuses one beyond numeric's range, so a JSON value holding one would be
// stored on one back-end and fail on the other; the engine refuses it before any store sees it,
// and these find it and name where it sits for that refusal.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace rodad::json {

// Whether a JSON number's text denotes a value numeric holds: at most 131072 digits before the
// point and 16383 after it (counting the digits the text gives, as PostgreSQL's parser does), and
// an exponent that parser reads.
bool storable_number(std::string_view text);

// False when no number of the JSON text can fail `storable_number`, decided by one pass over the
// text (string contents skipped) without parsing it; true means a parse must tell.
bool may_hold_unstorable_number(std::string_view text);

// How a path names the place of a member in an array.
enum class ArrayPositions { shown, left_out };

// The path of the first number under `v` that `storable_number` refuses, in document order: after
// `prefix`, object keys joined by a dot and array positions as "[i]" where they are `shown`.
std::optional<std::string> unstorable_number_path(const Value& v, std::string_view prefix,
                                                  ArrayPositions positions);

// "{field} holds a number of more than 131072 integer or 16383 fraction digits", the detail of
// every refusal of such a value.
std::string unstorable_number_detail(std::string_view field);

}  // namespace rodad::json
