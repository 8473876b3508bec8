// How the fields of error messages print: the one place that fixes the quoted form of texts,
// lists and optional values, the decimal form of floating-point numbers, the display form of UTC
// instants and the compact form of durations, so that every error type prints them alike.
//
// A message template names a field `{}` (plain) or `{:?}` (quoted form); the error types wrap
// each field in `Shown<T>`, whose formatter picks the rendering below. Integers print as {fmt}
// prints them (plain decimal, minus sign for negatives only).
//
// Thread-safety: pure functions and value types; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/time.h"

namespace rodad::errors {

using UtcTime = time::Instant;
using Duration = std::chrono::nanoseconds;

// A span given by a caller as float seconds (a freshness window, a row's age): whole seconds as
// an unsigned 64-bit number and nanoseconds, since such spans may exceed the 292 years that
// std::chrono::nanoseconds holds.
struct LongDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999
  friend constexpr auto operator<=>(const LongDuration&, const LongDuration&) = default;
};

// A fixed text chosen by the code that raises an error (field names, invariant names, reasons);
// it can only be built from a constant, so caller input can never land in such a field.
class StaticText {
 public:
  consteval StaticText(const char* text) : text_(text) {}
  consteval StaticText(std::string_view text) : text_(text) {}
  constexpr std::string_view view() const { return text_; }
  friend constexpr bool operator==(StaticText a, StaticText b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

// A failure of the JSON reader as errors carry it: the reader's own text and, when known, where
// in the input it happened.
struct JsonFailure {
  struct Position {
    std::uint64_t line;
    std::uint64_t column;
  };
  std::string text;
  std::optional<Position> position;
};

// A one-field tuple struct in its debug form, `Name("text")`; some errors print identifiers that
// travel as such wrappers.
struct Tagged {
  std::string_view tag;
  std::string_view text;
};

// Renderings, each appending to `out`.
void append_quoted(std::string& out, std::string_view text);
void append_quoted_list(std::string& out, const std::vector<std::string>& items);
// The shortest decimal that reads back to the same double, never with an exponent, whole numbers
// without ".0"; NaN, inf and -inf for the special values.
void append_float(std::string& out, double value);
// "2024-05-01 12:00:00 UTC", with 3, 6 or 9 fraction digits when the sub-second part is not zero.
void append_utc(std::string& out, UtcTime t);
// "86400s", "1.5s", "250ms", "40µs", "7ns".
void append_duration(std::string& out, Duration d);
void append_duration(std::string& out, LongDuration d);
void append_json_failure(std::string& out, const JsonFailure& failure);

// Picks the rendering of one field; `quoted` is true for a `{:?}` placeholder.
inline void append_field(std::string& out, std::string_view v, bool quoted) {
  if (quoted) append_quoted(out, v);
  else out += v;
}
inline void append_field(std::string& out, StaticText v, bool quoted) {
  append_field(out, v.view(), quoted);
}
inline void append_field(std::string& out, const std::vector<std::string>& v, bool) {
  append_quoted_list(out, v);
}
inline void append_field(std::string& out, double v, bool) { append_float(out, v); }
inline void append_field(std::string& out, UtcTime v, bool) { append_utc(out, v); }
inline void append_field(std::string& out, Duration v, bool) { append_duration(out, v); }
inline void append_field(std::string& out, LongDuration v, bool) { append_duration(out, v); }
inline void append_field(std::string& out, const JsonFailure& v, bool) {
  append_json_failure(out, v);
}
inline void append_field(std::string& out, const Tagged& v, bool) {
  out += v.tag;
  out += '(';
  append_quoted(out, v.text);
  out += ')';
}
// An optional prints as None, or as Some( its value in quoted form ).
template <class T>
void append_field(std::string& out, const std::optional<T>& v, bool) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_field(out, *v, true);
  out += ')';
}

template <class T>
struct Shown {
  const T& value;
};

}  // namespace rodad::errors

template <class T>
struct fmt::formatter<rodad::errors::Shown<T>> {
  bool quoted = false;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      quoted = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("error fields take {} or {:?}");
    return it;
  }

  template <class Ctx>
  auto format(const rodad::errors::Shown<T>& s, Ctx& ctx) const {
    std::string text;
    rodad::errors::append_field(text, s.value, quoted);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
