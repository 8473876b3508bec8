#include "errors/render.h"

#include <charconv>
#include <cmath>

#include "logging/quote.h"

namespace rodad::errors {

void append_quoted(std::string& out, std::string_view text) { out += rodad::quoted(text); }

void append_quoted_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, items[i]);
  }
  out += ']';
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form ("-1.25e+02"); they are
  // then laid out positionally, since messages never show an exponent.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // The exponent is "e+NN" or "e-NN"; from_chars takes no plus sign.
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (sci[e + 1] == '-') exponent = -exponent;
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void append_utc(std::string& out, UtcTime t) { out += time::format_utc_display(t); }

namespace {

// `whole` units and `frac` of `frac_digits` decimal places, trailing zeros of the fraction dropped.
void append_compact(std::string& out, std::uint64_t whole, std::int64_t frac, int frac_digits,
                    std::string_view unit) {
  fmt::format_to(std::back_inserter(out), "{}", whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, frac_digits);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
}

}  // namespace

void append_duration(std::string& out, Duration d) {
  std::int64_t ns = d.count();
  if (ns < 0) {
    out += '-';
    if (ns == INT64_MIN) {  // its magnitude does not fit; print it digit for digit
      out += "9223372036.854775808s";
      return;
    }
    ns = -ns;
  }
  append_duration(out, LongDuration{static_cast<std::uint64_t>(ns / 1'000'000'000),
                                    static_cast<std::uint32_t>(ns % 1'000'000'000)});
}

void append_duration(std::string& out, LongDuration d) {
  const std::int64_t ns = d.nanos;
  if (d.secs > 0) append_compact(out, d.secs, ns, 9, "s");
  else if (ns >= 1'000'000) append_compact(out, static_cast<std::uint64_t>(ns / 1'000'000), ns % 1'000'000, 6, "ms");
  else if (ns >= 1'000) append_compact(out, static_cast<std::uint64_t>(ns / 1'000), ns % 1'000, 3, "µs");
  else append_compact(out, static_cast<std::uint64_t>(ns), 0, 0, "ns");
}

void append_json_failure(std::string& out, const JsonFailure& failure) {
  out += failure.text;
  if (failure.position)
    fmt::format_to(std::back_inserter(out), " at line {} column {}", failure.position->line,
                   failure.position->column);
}

}  // namespace rodad::errors
