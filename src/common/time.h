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
  micros,    // always six digits, anything below the microsecond dropped (a fixed width, so text
             // order is time order)
};

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (or "+00:00").
std::string format_rfc3339(Instant t, Suffix suffix = Suffix::z, Fraction fraction = Fraction::trimmed);
// The same for a whole second and the nanoseconds past it, for instants beyond Instant's range
// of about 292 years either side of 1970; meant for the years 1 to 9999 that RFC 3339 writes.
std::string format_rfc3339(std::chrono::sys_seconds second, std::chrono::nanoseconds subsecond,
                           Suffix suffix = Suffix::z, Fraction fraction = Fraction::trimmed);

// Which texts `parse_rfc3339` takes.
enum class Rfc3339Grammar {
  // "YYYY-MM-DDTHH:MM:SS[.f+](Z|z|±HH:MM)", 'T' or 't' or ' ' as separator; digits of the
  // fraction beyond the ninth are read and dropped.
  strict,
  // What record JSON takes besides: white space before and after the offset, the offset "UTC" in any
  // case, U+2212 as the minus sign of a numeric offset, and a numeric offset without its colon.
  relaxed,
};

// The instant in UTC. An Instant spans the years 1677 to 2262; a time outside them is refused.
std::optional<Instant> parse_rfc3339(std::string_view text, Rfc3339Grammar grammar = Rfc3339Grammar::strict);

// Whole seconds since 1970 plus a fraction below one second, or none beyond what an Instant holds.
std::optional<Instant> checked_instant(std::chrono::seconds since_epoch, std::chrono::nanoseconds fraction);

}  // namespace rodad::time
