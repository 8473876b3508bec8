#include "json/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace rodad::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a JSON number text, as offsets into it.
struct NumberParts {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;  // empty when there is no fraction
  bool has_exponent = false;
  std::int64_t exponent = 0;     // saturated far beyond any double's range
};

std::optional<NumberParts> split_number(std::string_view s) {
  NumberParts p;
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') {
    p.negative = true;
    ++i;
  }
  const size_t int_start = i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (i < n && s[i] >= '1' && s[i] <= '9') {
    while (i < n && is_digit(s[i])) ++i;
  } else {
    return std::nullopt;
  }
  p.int_digits = s.substr(int_start, i - int_start);
  if (i < n && s[i] == '.') {
    const size_t start = ++i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return std::nullopt;
    p.frac_digits = s.substr(start, i - start);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    p.has_exponent = true;
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    const size_t start = i;
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    while (i < n && is_digit(s[i])) {
      if (p.exponent < cap) p.exponent = p.exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (neg) p.exponent = -p.exponent;
  }
  if (i != n) return std::nullopt;
  return p;
}

// Power of ten of the first significant digit; nullopt for a zero value.
std::optional<std::int64_t> leading_exponent(const NumberParts& p) {
  for (size_t k = 0; k < p.int_digits.size(); ++k)
    if (p.int_digits[k] != '0')
      return static_cast<std::int64_t>(p.int_digits.size() - 1 - k) + p.exponent;
  for (size_t k = 0; k < p.frac_digits.size(); ++k)
    if (p.frac_digits[k] != '0') return -static_cast<std::int64_t>(k + 1) + p.exponent;
  return std::nullopt;
}

// Shortest round-trip digits of a finite, non-zero magnitude and the power of ten of the first.
struct Digits {
  std::string digits;  // no leading or trailing zeros
  int exponent;
};

Digits shortest_digits(double magnitude) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e))
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  d.exponent = exp;
  return d;
}

// `d[.ddd]e±x`, the exponent form both layouts share.
void append_exponent_form(std::string& out, const Digits& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
}

// Plain notation of digits whose first has power of ten `exponent`; whole numbers get no point.
void append_plain_form(std::string& out, const Digits& d) {
  const int k = static_cast<int>(d.digits.size());
  const int n = d.exponent + 1;  // digits before the point
  if (n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += d.digits;
  } else if (n >= k) {
    out += d.digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(d.digits, static_cast<size_t>(n));
  }
}

}  // namespace

bool is_number_text(std::string_view text) { return split_number(text).has_value(); }

bool is_integer_text(std::string_view text) {
  const auto p = split_number(text);
  return p && p->frac_digits.empty() && !p->has_exponent;
}

std::expected<double, NumberReadError> read_double(std::string_view text) {
  const auto parts = split_number(text);
  if (!parts) return std::unexpected(NumberReadError::not_a_number);
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::unexpected(NumberReadError::not_a_number);
  // Out of range either way: a value of at least 1 overflowed, a smaller one underflowed.
  const auto e = leading_exponent(*parts);
  if (e && *e >= 0) return std::unexpected(NumberReadError::overflow);
  return parts->negative ? -0.0 : 0.0;
}

std::optional<std::int64_t> read_int64(std::string_view text) {
  if (!is_integer_text(text)) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_uint64(std::string_view text) {
  if (!is_integer_text(text) || text.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string format_double(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string out;
  if (d < 0) out += '-';
  const Digits digits = shortest_digits(std::fabs(d));
  if (digits.exponent < -5 || digits.exponent > 15) {
    append_exponent_form(out, digits);
  } else {
    append_plain_form(out, digits);
    if (static_cast<int>(digits.digits.size()) <= digits.exponent + 1) out += ".0";
  }
  return out;
}

std::string format_ecmascript(double d) {
  if (d == 0) return "0";  // negative zero included
  std::string out;
  if (d < 0) out += '-';
  const Digits digits = shortest_digits(std::fabs(d));
  // ECMAScript switches to exponent form for n > 21 or n <= -6 (n = exponent + 1).
  if (digits.exponent >= 21 || digits.exponent < -6)
    append_exponent_form(out, digits);
  else
    append_plain_form(out, digits);
  return out;
}

}  // namespace rodad::json
