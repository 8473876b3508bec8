#include "common/time.h"

#include <fmt/format.h>

#include "common/rfc3339_offset.h"

namespace rodad::time {

using namespace std::chrono;

Instant now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(Instant t, Suffix suffix, Fraction fraction) {
  const auto second = floor<seconds>(t);
  return format_rfc3339(sys_seconds{second}, t - second, suffix, fraction);
}

std::string format_rfc3339(sys_seconds second, nanoseconds subsecond, Suffix suffix, Fraction fraction) {
  const auto day = floor<days>(second);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{second - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  const auto ns = subsecond.count();
  if (fraction == Fraction::micros) {
    out += fmt::format(".{:06}", ns / 1'000);
  } else if (ns != 0) {
    std::string digits = fmt::format("{:09}", ns);
    if (fraction == Fraction::trimmed) {
      while (digits.back() == '0') digits.pop_back();
    } else if (ns % 1'000'000 == 0) {
      digits.resize(3);
    } else if (ns % 1'000 == 0) {
      digits.resize(6);
    }
    out += '.';
    out += digits;
  }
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
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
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
  return checked_instant(sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{se} - utc_offset,
                         nanoseconds{ns});
}

std::optional<Instant> checked_instant(std::chrono::seconds since_epoch, std::chrono::nanoseconds fraction) {
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a time beyond would wrap into a
  // wrong one (9999-12-31 into 1816), so it is refused instead.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(since_epoch.count(), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, fraction.count(), &ns))
    return std::nullopt;
  return Instant{nanoseconds{ns}};
}

}  // namespace rodad::time
