// UTC instants and their RFC 3339 text, written and read in one place each.
//
// An Instant counts nanoseconds since 1970 in 128 bits, so any duration of 64-bit seconds or
// nanoseconds added to it is exact; an Instant holds the span a PostgreSQL timestamptz holds (4714
// BC to 294276 AD, less its last 30 years), so every instant the engine computes fits both
// back-ends alike. Arithmetic that may leave that span goes through `checked_add`.
//
// What a caller gives is narrower: text with a four-digit year whose instant, in UTC, lies in the
// years 0001 to 9999. Only there is the engine's own four-digit text an RFC 3339 date-time that
// PostgreSQL reads as it stands (it has no year 0) and whose fixed-width form sorts in time order
// in SQLite text comparisons; a caller's "+10000-…", "0000-…" or an offset that carries the instant
// out of those years is refused alike on both back-ends. Instants the engine computes past 9999
// (an expiry a long time to live gives) are written with a signed year and read back by the
// `stored` grammar.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <iosfwd>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace rodad::time {

// The representation of an Instant's count: a signed 128-bit integer. The standard library knows
// no 128-bit type under strict C++, so this wraps one; integers convert to it implicitly, it
// converts back only explicitly (a count that leaves 64 bits must not narrow by accident).
class Nanos;
std::string to_string(Nanos n);

class Nanos {
 public:
  constexpr Nanos() noexcept = default;
  template <std::integral I>
  constexpr Nanos(I v) noexcept : v_(v) {}
  constexpr Nanos(__int128 v) noexcept : v_(v) {}

  template <std::integral I>
  constexpr explicit operator I() const noexcept { return static_cast<I>(v_); }
  template <std::floating_point F>
  constexpr explicit operator F() const noexcept { return static_cast<F>(v_); }
  constexpr explicit operator __int128() const noexcept { return v_; }

  constexpr Nanos operator+() const noexcept { return *this; }
  constexpr Nanos operator-() const noexcept { return Nanos(-v_); }
  constexpr Nanos& operator++() noexcept { ++v_; return *this; }
  constexpr Nanos& operator--() noexcept { --v_; return *this; }
  constexpr Nanos operator++(int) noexcept { return Nanos(v_++); }
  constexpr Nanos operator--(int) noexcept { return Nanos(v_--); }
  constexpr Nanos& operator+=(Nanos o) noexcept { v_ += o.v_; return *this; }
  constexpr Nanos& operator-=(Nanos o) noexcept { v_ -= o.v_; return *this; }
  constexpr Nanos& operator*=(Nanos o) noexcept { v_ *= o.v_; return *this; }
  constexpr Nanos& operator/=(Nanos o) noexcept { v_ /= o.v_; return *this; }
  constexpr Nanos& operator%=(Nanos o) noexcept { v_ %= o.v_; return *this; }

  friend constexpr Nanos operator+(Nanos a, Nanos b) noexcept { return Nanos(a.v_ + b.v_); }
  friend constexpr Nanos operator-(Nanos a, Nanos b) noexcept { return Nanos(a.v_ - b.v_); }
  friend constexpr Nanos operator*(Nanos a, Nanos b) noexcept { return Nanos(a.v_ * b.v_); }
  friend constexpr Nanos operator/(Nanos a, Nanos b) noexcept { return Nanos(a.v_ / b.v_); }
  friend constexpr Nanos operator%(Nanos a, Nanos b) noexcept { return Nanos(a.v_ % b.v_); }
  friend constexpr bool operator==(Nanos a, Nanos b) noexcept { return a.v_ == b.v_; }
  friend constexpr std::strong_ordering operator<=>(Nanos a, Nanos b) noexcept { return a.v_ <=> b.v_; }
  template <class CharT, class Traits>
  friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os, Nanos n) {
    return os << to_string(n);
  }

 private:
  __int128 v_ = 0;
};

}  // namespace rodad::time

// What the standard library asks of a duration's representation, for the one above.
template <>
struct std::numeric_limits<rodad::time::Nanos> {
  static constexpr bool is_specialized = true;
  static constexpr bool is_signed = true;
  static constexpr bool is_integer = true;
  static constexpr bool is_exact = true;
  static constexpr int digits = 127;
  static constexpr rodad::time::Nanos min() noexcept { return rodad::time::Nanos(static_cast<__int128>(1) << 127); }
  static constexpr rodad::time::Nanos lowest() noexcept { return min(); }
  static constexpr rodad::time::Nanos max() noexcept { return rodad::time::Nanos(~(static_cast<__int128>(1) << 127)); }
};
template <std::floating_point F>
struct std::common_type<rodad::time::Nanos, F> { using type = F; };
template <std::floating_point F>
struct std::common_type<F, rodad::time::Nanos> { using type = F; };

namespace rodad::time {

// Days since 1970-01-01 of a proleptic Gregorian date, for any year a 64-bit count of days holds.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Whether month `m` of year `y` (proleptic Gregorian) has a day `d`.
constexpr bool valid_date(std::int64_t y, unsigned m, unsigned d) noexcept {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return d <= (m == 2 && leap ? 29u : kDays[m - 1]);
}

// The earliest and the latest instant the engine holds: 4714-11-24 BC (year -4713) at midnight,
// where a PostgreSQL timestamptz begins, and 294246-12-31T23:59:59.999999Z, the last whole year
// whose microseconds since 1970 still fit 64 bits (PostgreSQL itself ends 30 years later), so an
// instant cut to the microsecond never wraps.
inline constexpr Nanos kEarliestNanos =
    Nanos(days_from_civil(-4713, 11, 24)) * Nanos(86'400) * Nanos(1'000'000'000);
inline constexpr Nanos kLatestNanos =
    Nanos(days_from_civil(294247, 1, 1)) * Nanos(86'400) * Nanos(1'000'000'000) - Nanos(1'000);

// The first and the last instant a caller may give: 0001-01-01T00:00:00Z and
// 9999-12-31T23:59:59.999999999Z.
inline constexpr Nanos kEarliestGivenNanos = Nanos(days_from_civil(1, 1, 1)) * Nanos(86'400) * Nanos(1'000'000'000);
inline constexpr Nanos kLatestGivenNanos =
    Nanos(days_from_civil(10000, 1, 1)) * Nanos(86'400) * Nanos(1'000'000'000) - Nanos(1);

}  // namespace rodad::time

// An Instant's min() and max() are the engine's earliest and latest instant.
template <>
struct std::chrono::duration_values<rodad::time::Nanos> {
  static constexpr rodad::time::Nanos zero() noexcept { return rodad::time::Nanos(0); }
  static constexpr rodad::time::Nanos min() noexcept { return rodad::time::kEarliestNanos; }
  static constexpr rodad::time::Nanos max() noexcept { return rodad::time::kLatestNanos; }
};

namespace rodad::time {

using Duration = std::chrono::duration<Nanos, std::nano>;
using Instant = std::chrono::time_point<std::chrono::system_clock, Duration>;

Instant now();

// Whether `t` lies within Instant::min() .. Instant::max().
constexpr bool in_range(Instant t) noexcept { return t >= Instant::min() && t <= Instant::max(); }

// `t` moved by `d`, or none when that leaves the engine's span. Any duration of a 64-bit count
// converts to nanoseconds in 128 bits without overflow, so only the range needs checking.
template <class Rep, class Period>
constexpr std::optional<Instant> checked_add(Instant t, std::chrono::duration<Rep, Period> d) noexcept {
  const Instant r = t + std::chrono::duration_cast<Duration>(d);
  if (!in_range(r)) return std::nullopt;
  return r;
}

enum class Suffix { z, plus_zero };  // "Z" or "+00:00"
enum class Fraction {
  trimmed,   // nanoseconds with trailing zeros removed, none when zero
  grouped,   // the fewest of 3, 6 or 9 digits that is exact, none when zero
  micros,    // always six digits, anything below the microsecond dropped (a fixed width, so text
             // order is time order)
};

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (or "+00:00"). A year outside 0000 to 9999 is written with its
// sign and at least four digits ("+10000-01-01T00:00:00Z", "-0001-12-31T00:00:00Z"); the
// `stored` grammar reads every text written here back.
std::string format_rfc3339(Instant t, Suffix suffix = Suffix::z, Fraction fraction = Fraction::trimmed);
// The same for a whole second and the nanoseconds past it.
std::string format_rfc3339(std::chrono::sys_seconds second, std::chrono::nanoseconds subsecond,
                           Suffix suffix = Suffix::z, Fraction fraction = Fraction::trimmed);
// Which texts `parse_rfc3339` takes.
enum class Rfc3339Grammar {
  // What a caller gives: "YYYY-MM-DDTHH:MM:SS[.f+](Z|z|±HH:MM)", 'T' or 't' or ' ' as separator;
  // digits of the fraction beyond the ninth are read and dropped. The instant in UTC must lie
  // within the given span (`in_given_range`).
  strict,
  // What record JSON takes besides: white space before and after the offset, the offset "UTC" in any
  // case, U+2212 as the minus sign of a numeric offset, and a numeric offset without its colon.
  relaxed,
  // What the engine itself wrote and reads back: the strict grammar, and a year outside 0000 to
  // 9999 with its sign and four or more digits ("+10000-…", "-0001-…"), over Instant's whole span.
  stored,
};

// Whether `t` lies within what a caller may give (0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z).
constexpr bool in_given_range(Instant t) noexcept {
  return t.time_since_epoch().count() >= kEarliestGivenNanos && t.time_since_epoch().count() <= kLatestGivenNanos;
}

// The instant in UTC, or none for a text outside the grammar or outside the grammar's span.
std::optional<Instant> parse_rfc3339(std::string_view text, Rfc3339Grammar grammar = Rfc3339Grammar::strict);

// "YYYY-MM-DD HH:MM:SS[.fff] UTC", the form refusal texts show an instant in; the year as
// `format_rfc3339` writes it, so a signed year keeps every digit.
std::string format_utc_display(Instant t);

// Whole seconds since 1970 plus a fraction below one second, or none beyond the engine's span.
std::optional<Instant> checked_instant(std::chrono::seconds since_epoch, std::chrono::nanoseconds fraction);

}  // namespace rodad::time
