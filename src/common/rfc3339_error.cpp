#include "common/rfc3339_error.h"

#include <chrono>
#include <optional>

#include "common/rfc3339_offset.h"

namespace rodad::time {

namespace {

constexpr std::string_view PREMATURE_END = "premature end of input";
constexpr std::string_view INVALID_CHARACTERS = "input contains invalid characters";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view TRAILING_INPUT = "trailing input";
// A complete date and time without an offset: what a naive datetime's isoformat() writes.
constexpr std::string_view MISSING_OFFSET =
    "premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)";

// Walks the grammar field by field; the first field that fails names the reason.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  std::optional<std::string_view> number(int digits, int lo, int hi, int* out = nullptr) {
    int v = 0;
    for (int k = 0; k < digits; ++k, ++i_) {
      if (i_ >= s_.size()) return PREMATURE_END;
      if (s_[i_] < '0' || s_[i_] > '9') return INVALID_CHARACTERS;
      v = v * 10 + (s_[i_] - '0');
    }
    if (v < lo || v > hi) return OUT_OF_RANGE;
    if (out) *out = v;
    return std::nullopt;
  }

  std::optional<std::string_view> one_of(std::string_view allowed) {
    if (i_ >= s_.size()) return PREMATURE_END;
    if (allowed.find(s_[i_]) == std::string_view::npos) return INVALID_CHARACTERS;
    ++i_;
    return std::nullopt;
  }

  bool next_is(char c) const { return i_ < s_.size() && s_[i_] == c; }
  std::string_view rest() const { return s_.substr(i_); }
  void skip_spaces() {
    while (i_ < s_.size() && offset::is_space(s_[i_])) ++i_;
  }
  void skip(size_t n) { i_ += n; }
  bool at_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void skip() { ++i_; }
  bool done() const { return i_ >= s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The digits of a signed year at the start of `s` as the engine writes one (a plus sign and five
// or more digits, a minus sign and four or more), 0 when there is none.
size_t signed_year_digits(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n - 1 >= (s[0] == '+' ? 5u : 4u) ? n - 1 : 0;
}

}  // namespace

std::string rfc3339_error_text(std::string_view text, Rfc3339Grammar grammar) {
  const bool relaxed = grammar == Rfc3339Grammar::relaxed;
  Scan scan(text);
  int year = 0, month = 0, day = 0;
  const auto first_fault = [&]() -> std::optional<std::string_view> {
    // A year outside 0000 to 9999 in the engine's own form, which only stored text may have.
    if (grammar == Rfc3339Grammar::stored && (scan.next_is('+') || scan.next_is('-'))) {
      const size_t digits = signed_year_digits(scan.rest());
      if (digits == 0) return INVALID_CHARACTERS;
      scan.skip(1 + digits);
      year = 2000;  // leap as any signed year may be; the parser checks the day itself
    } else if (auto e = scan.number(4, 0, 9999, &year)) {
      return e;
    }
    if (auto e = scan.one_of("-")) return e;
    if (auto e = scan.number(2, 1, 12, &month)) return e;
    if (auto e = scan.one_of("-")) return e;
    if (auto e = scan.number(2, 1, 31, &day)) return e;
    if (auto e = scan.one_of("Tt ")) return e;
    if (auto e = scan.number(2, 0, 23)) return e;
    if (auto e = scan.one_of(":")) return e;
    if (auto e = scan.number(2, 0, 59)) return e;
    if (auto e = scan.one_of(":")) return e;
    if (auto e = scan.number(2, 0, 60)) return e;
    if (scan.next_is('.')) {
      scan.skip();
      if (scan.done()) return PREMATURE_END;
      if (!scan.at_digit()) return INVALID_CHARACTERS;
      while (scan.at_digit()) scan.skip();
    }
    if (relaxed) scan.skip_spaces();
    // A caller's time is told what it lacks; a stored text keeps the grammar's own word.
    if (scan.done()) return grammar == Rfc3339Grammar::stored ? PREMATURE_END : MISSING_OFFSET;
    if (scan.next_is('Z') || scan.next_is('z')) {
      scan.skip();
    } else if (relaxed && offset::starts_with_utc(scan.rest())) {
      scan.skip(3);
    } else {
      if (const size_t minus = offset::minus_sign_length(scan.rest()); relaxed && minus > 1) {
        scan.skip(minus);
      } else if (auto e = scan.one_of("+-")) {
        return e;
      }
      if (auto e = scan.number(2, 0, 23)) return e;
      if (!(relaxed && scan.at_digit()))
        if (auto e = scan.one_of(":")) return e;
      if (auto e = scan.number(2, 0, 59)) return e;
    }
    if (relaxed) scan.skip_spaces();
    if (!scan.done()) return TRAILING_INPUT;
    using namespace std::chrono;
    if (!year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}}.ok())
      return OUT_OF_RANGE;
    return std::nullopt;
  }();
  // A text that passes every field still failed the parser: its instant lies beyond the span of
  // the grammar (for a caller, a year 0000 or an offset that carries it out of 0001 to 9999).
  return std::string(first_fault.value_or(OUT_OF_RANGE));
}

}  // namespace rodad::time
