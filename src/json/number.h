// Number text: checking it, reading it as a double, and the two ways the engine writes a double.
//
// Both layouts start from the shortest digit string that reads back to the same double
// (std::to_chars) and differ only in where they switch to exponent form and in how they mark a
// whole number; keeping them side by side keeps that difference visible.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rodad::json {

// Whether `text` is exactly one JSON number (RFC 8259 grammar, nothing around it).
bool is_number_text(std::string_view text);

// Whether a JSON number text has neither fraction nor exponent.
bool is_integer_text(std::string_view text);

enum class NumberReadError {
  not_a_number,  // the text is not a JSON number
  overflow,      // its magnitude is beyond the largest double
};

// The nearest double (ties to even). A magnitude below the smallest subnormal reads as a signed
// zero, as IEEE 754 rounding gives it; only a magnitude beyond the largest double is refused.
std::expected<double, NumberReadError> read_double(std::string_view text);

std::optional<std::int64_t> read_int64(std::string_view text);
std::optional<std::uint64_t> read_uint64(std::string_view text);

// The engine's layout for doubles it places into values: plain notation when the power of ten of
// the first significant digit lies in [-5, 15], with ".0" on whole numbers (`100.0`, `0.00001`),
// else `d.ddde±x` (`1e+16`, `1.5e-7`); zero is `0.0`, negative zero `-0.0`. `d` must be finite.
std::string format_double(double d);

// ECMAScript Number::toString, the number form of RFC 8785: `1`, `0.1`, `1e+21`, `1e-7`, `-0` as
// `0`. `d` must be finite.
std::string format_ecmascript(double d);

}  // namespace rodad::json
