#include "common/time.h"

#include "common/rfc3339_offset.h"

namespace rodad::time {

using namespace std::chrono;

std::string to_string(Nanos n) {
  auto v = static_cast<__int128>(n);
  const bool negative = v < 0;
  std::string digits;
  do {
    const int digit = static_cast<int>(v % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    v /= 10;
  } while (v != 0);
  return negative ? '-' + digits : digits;
}

Instant now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(Instant t, Suffix suffix, Fraction fraction) {
  const auto second = floor<seconds>(t);
  return format_rfc3339(sys_seconds{second}, duration_cast<nanoseconds>(t - second), suffix, fraction);
}

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date of a count of days since 1970-01-01 (the inverse of days_from_civil).
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// `v` in decimal with at least `width` digits, zeros in front. Times are written by the thousand
// in every answer that lists them, so this takes no format string to parse.
void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

// The date and time of day of a whole second; the years 0000 to 9999 with four digits, any other
// with its sign and at least four digits.
void append_date_time(std::string& out, sys_seconds second) {
  const auto day = floor<days>(second);
  const Civil c = civil_from_days(day.time_since_epoch().count());
  const hh_mm_ss<seconds> hms{second - day};
  if (c.year < 0) out += '-';
  else if (c.year > 9999) out += '+';
  append_padded(out, static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  out += '-';
  append_padded(out, c.month, 2);
  out += '-';
  append_padded(out, c.day, 2);
  out += 'T';
  append_padded(out, static_cast<std::uint64_t>(hms.hours().count()), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(hms.minutes().count()), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(hms.seconds().count()), 2);
}

void append_fraction(std::string& out, nanoseconds subsecond, Fraction fraction) {
  const auto ns = static_cast<std::uint64_t>(subsecond.count());
  if (fraction == Fraction::micros) {
    out += '.';
    append_padded(out, ns / 1'000, 6);
    return;
  }
  if (ns == 0) return;
  out += '.';
  const std::size_t start = out.size();
  append_padded(out, ns, 9);
  if (fraction == Fraction::trimmed) {
    while (out.back() == '0') out.pop_back();
  } else if (ns % 1'000'000 == 0) {
    out.resize(start + 3);
  } else if (ns % 1'000 == 0) {
    out.resize(start + 6);
  }
}

}  // namespace

std::string format_rfc3339(sys_seconds second, nanoseconds subsecond, Suffix suffix, Fraction fraction) {
  const auto whole = floor<seconds>(subsecond);
  second += whole;
  subsecond -= whole;
  std::string out;
  out.reserve(40);
  append_date_time(out, second);
  append_fraction(out, subsecond, fraction);
  out += suffix == Suffix::z ? "Z" : "+00:00";
  return out;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s, Rfc3339Grammar grammar) {
  const bool relaxed = grammar == Rfc3339Grammar::relaxed;
  std::int64_t y = 0;
  int mo, d, h, mi, se;
  // The engine writes a year above 9999 with a plus sign and five or more digits, one below 0000
  // with a minus sign and four or more; the text after it has the fixed widths of the four-digit
  // form.
  if (grammar == Rfc3339Grammar::stored && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool negative = s[0] == '-';
    size_t n = 1;
    while (n < s.size() && n <= 9 && s[n] >= '0' && s[n] <= '9') y = y * 10 + (s[n++] - '0');
    if (negative ? (n - 1 < 4 || y == 0) : (n - 1 < 5 || y <= 9999)) return std::nullopt;
    if (negative) y = -y;
    s.remove_prefix(n - 4);  // keep four characters for the year field below
  } else {
    int four;
    if (!digits(s, 0, 4, four)) return std::nullopt;
    y = four;
  }
  if (s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  if (!valid_date(y, unsigned(mo), unsigned(d)) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 9; ++i) ns *= 10;
  }
  if (relaxed)
    while (pos < s.size() && offset::is_space(s[pos])) ++pos;
  if (pos >= s.size()) return std::nullopt;
  minutes utc_offset{0};
  const size_t minus = relaxed ? offset::minus_sign_length(s.substr(pos)) : (s[pos] == '-' ? 1 : 0);
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (relaxed && offset::starts_with_utc(s.substr(pos))) {
    pos += 3;
  } else if (s[pos] == '+' || minus) {
    const size_t at = pos + (minus ? minus : 1);
    int oh, om;
    if (!digits(s, at, 2, oh)) return std::nullopt;
    size_t at_minutes = at + 2;
    // Record JSON also takes a numeric offset without its colon ("+0200"); the strict form needs it.
    if (at_minutes < s.size() && s[at_minutes] == ':') ++at_minutes;
    else if (!relaxed) return std::nullopt;
    if (!digits(s, at_minutes, 2, om) || oh > 23 || om > 59) return std::nullopt;
    utc_offset = hours{oh} + minutes{om};
    if (minus) utc_offset = -utc_offset;
    pos = at_minutes + 2;
  } else {
    return std::nullopt;
  }
  if (relaxed)
    while (pos < s.size() && offset::is_space(s[pos])) ++pos;
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last instant of its minute plus one second, like most parsers.
  const auto t = checked_instant(
      days{days_from_civil(y, unsigned(mo), unsigned(d))} + hours{h} + minutes{mi} + seconds{se} - utc_offset,
      nanoseconds{ns});
  if (t && grammar != Rfc3339Grammar::stored && !in_given_range(*t)) return std::nullopt;
  return t;
}

std::string format_utc_display(Instant t) {
  std::string text = format_rfc3339(t, Suffix::z, Fraction::grouped);
  // The date ends where the time begins, wherever a signed year puts it.
  text[text.find('T')] = ' ';
  text.pop_back();
  return text + " UTC";
}

std::optional<Instant> checked_instant(std::chrono::seconds since_epoch, std::chrono::nanoseconds fraction) {
  // 64-bit seconds in nanoseconds fit 128 bits; only the engine's span can be left.
  const Instant t{Duration{Nanos(since_epoch.count()) * Nanos(1'000'000'000) + Nanos(fraction.count())}};
  if (!in_range(t)) return std::nullopt;
  return t;
}

}  // namespace rodad::time
