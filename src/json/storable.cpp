/*
 * Decides whether the numbers in JSON fit PostgreSQL's numeric range by counting digits in their
 * text, never by converting them. The raw-text scan is a cheap filter that may report a number
 * that does fit, so a true result has to be settled by the walk over a parsed `Value`, which
 * applies the exact test to each number it reaches. No state is kept between calls.
 */
#include "json/storable.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace rodad::json {
namespace {

// `unstorable_number_detail` spells these values out, and the safe sizes in
// `may_hold_unstorable_number` are chosen to stay under them, so all three change together.
constexpr std::int64_t MAX_WHOLE_DIGITS = 131072, MAX_FRACTION_DIGITS = 16383;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_number(char c) { return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

std::string joined(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

}  // namespace

bool storable_number(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Ten digits at most keep the sum below far from overflowing; leading zeros are already gone,
    // so padding does not count.
    if (digits.size() > 10) return false;
    for (char d : digits) exponent = exponent * 10 + (d - '0');
    // Tested before the sign is applied, so the bound holds for both directions.
    if (exponent >= std::numeric_limits<std::int32_t>::max() / 2) return false;
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // Trailing zeros count: "1.50e-3" needs 2 + 3 = 5 places. This comes before the zero test, so
  // "0e-20000" is refused too.
  if (static_cast<std::int64_t>(fraction.size()) - exponent > MAX_FRACTION_DIGITS) return false;
  std::size_t first = 0;  // the first non-zero digit, counted over the whole part then the fraction
  while (first < whole.size() + fraction.size() &&
         (first < whole.size() ? whole[first] : fraction[first - whole.size()]) == '0')
    ++first;
  if (first == whole.size() + fraction.size()) return true;  // zero
  // Digits before the point once the exponent has moved it: "0.001e5" gives 1 - 3 + 5 = 3, as in
  // 100. The casts are signed because `first` can exceed the whole part.
  return static_cast<std::int64_t>(whole.size()) - static_cast<std::int64_t>(first) + exponent <= MAX_WHOLE_DIGITS;
}

bool may_hold_unstorable_number(std::string_view text) {
  // A number text of at most this many characters whose exponent has at most four significant
  // digits moves its point by at most 9999 places: it stays within both limits.
  constexpr std::size_t SAFE_LENGTH = 6000, SAFE_EXPONENT_DIGITS = 4;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (!is_digit(c) && c != '-') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && in_number(text[i])) ++i;
    const std::string_view number = text.substr(start, i - start);
    if (number.size() > SAFE_LENGTH) return true;
    const std::size_t e = number.find_first_of("eE");
    if (e == std::string_view::npos) continue;
    std::string_view digits = number.substr(e + 1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    // At worst about 6000 fraction digits plus 9999 places, still under 16383.
    if (digits.size() > SAFE_EXPONENT_DIGITS) return true;
  }
  return false;
}

// Depth first, stopping at the first hit. For {"a":[1,{"b":1e200000}]} and an empty prefix the
// result is "a[1].b", or "a.b" with positions left out.
std::optional<std::string> unstorable_number_path(const Value& v, std::string_view prefix,
                                                  ArrayPositions positions) {
  switch (v.kind()) {
    case Kind::number:
      if (!storable_number(v.number_text())) return std::string(prefix);
      return std::nullopt;
    case Kind::array:
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        const std::string at =
            positions == ArrayPositions::shown ? fmt::format("{}[{}]", prefix, i) : std::string(prefix);
        if (auto found = unstorable_number_path(v.items()[i], at, positions)) return found;
      }
      return std::nullopt;
    case Kind::object:
      for (const auto& [key, member] : v.members())
        if (auto found = unstorable_number_path(member, joined(prefix, key), positions)) return found;
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string unstorable_number_detail(std::string_view field) {
  return fmt::format("{} holds a number of more than 131072 integer or 16383 fraction digits", field);
}

}  // namespace rodad::json
