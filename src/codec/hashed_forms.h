// The forms a caller's signed or row-hashed record must use for the values that enter its hash:
// both back-ends give a time back to the microsecond and a UUID as lowercase hyphenated text, so
// a record that hashes any other form would be stored with a hash (or signature) that the row
// read back no longer reproduces. Such a record is refused, never quietly normalised.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codec/timestamp.h"

namespace rodad::codec {

// "{field} has digits below the microsecond", or nullopt for a time the store keeps whole.
std::optional<std::string> sub_microsecond_refusal(std::string_view field, Instant t);

// A record's hashed times by field name, an absent one none.
using NamedTimes = std::span<const std::pair<std::string_view, std::optional<Instant>>>;
// The refusal of the first of `times` with digits below the microsecond, or nullopt.
std::optional<std::string> sub_microsecond_refusal(NamedTimes times);

// "{field} must be lowercase hyphenated UUID text (got {text})", or nullopt for that form.
std::optional<std::string> uuid_form_refusal(std::string_view field, std::string_view text);

}  // namespace rodad::codec
