// UTC instants and their RFC 3339 text, written and read in one place each.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rodad::time {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

Instant now();

enum class Suffix { z, plus_zero };  // "Z" or "+00:00"
enum class Fraction {
  trimmed,   // nanoseconds with trailing zeros removed, none when zero
  grouped,   // the fewest of 3, 6 or 9 digits that is exact, none when zero
};

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (or "+00:00"); a year outside 0000-9999 is written with its sign
// and at least four digits ("+10000", "-0001").
std::string format_rfc3339(Instant t, Suffix suffix = Suffix::z, Fraction fraction = Fraction::trimmed);

// Accepts "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|z|±HH:MM)", 'T' or 't' or ' ' as separator.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace rodad::time
