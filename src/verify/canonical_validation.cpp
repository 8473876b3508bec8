/*
 * Walks a decoded envelope and tests its string members by key name, stopping at the first broken
 * rule. walk hands string members to check_member, which picks the timestamp or hex test; the
 * fault functions return a detail text, or nullopt when the value passes. That text and the
 * shortened value travel up in a CanonicalViolation, whose message the envelope entry turns into a
 * VerifyError. The current time is passed down from the entry, so one walk judges against a single
 * instant.
 */
#include "verify/canonical_validation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/rfc3339_error.h"
#include "logging/quote.h"
#include "json/sorted_members.h"
#include "verify/envelope_decode.h"

namespace rodad::verify {

namespace {

using json::Value;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Long values are cut so one hostile member cannot blow up the message: whole up to the limit in
// bytes, else the first `SHOWN_VALUE_LIMIT` characters and "…". A value of few but wide
// characters is cut at the last character boundary within the byte limit, never inside one.
std::string shown_value(std::string_view v) {
  if (v.size() <= SHOWN_VALUE_LIMIT) return std::string(v);
  size_t end = 0, chars = 0;
  while (end < v.size() && chars < SHOWN_VALUE_LIMIT) {
    ++end;
    while (end < v.size() && is_continuation(v[end])) ++end;
    ++chars;
  }
  // The end was reached within 128 characters, so the value is too long only in bytes. For 50
  // three-byte characters (150 bytes) the cut starts at 128, inside the character at bytes 126 to
  // 128, and steps back to 126, leaving 42 characters.
  if (end == v.size()) {
    end = SHOWN_VALUE_LIMIT;
    while (end > 0 && is_continuation(v[end])) --end;
  }
  return std::string(v.substr(0, end)) + "\u2026";
}

// A byte shown as the character of the same code point, in single quotes, controls escaped.
std::string quoted_byte(unsigned char b) {
  std::string inner;
  switch (b) {
    case '\t': inner = "\\t"; break;
    case '\r': inner = "\\r"; break;
    case '\n': inner = "\\n"; break;
    case '\0': inner = "\\0"; break;
    case '\'': inner = "\\'"; break;
    case '\\': inner = "\\\\"; break;
    default:
      if (b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xAD) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
        inner = buf;
      } else if (b < 0x80) {
        inner = static_cast<char>(b);
      } else {
        // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
        inner += static_cast<char>(0xC0 | (b >> 6));
        inner += static_cast<char>(0x80 | (b & 0x3F));
      }
  }
  return "'" + inner + "'";
}

// Digits are tested before the length, so "abC" reports the uppercase digit at position 2, not the
// odd length 3. Positions are byte offsets from 0; an empty value passes.
std::optional<std::string> hex_fault(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    if (c >= 'A' && c <= 'F')
      return "uppercase digit " + quoted_byte(static_cast<unsigned char>(c)) + " at position " + std::to_string(i) +
             " (ZDT §0.6: hex MUST be lowercase)";
    return "non-hex character " + quoted_byte(static_cast<unsigned char>(c)) + " at position " + std::to_string(i);
  }
  if (v.size() % 2 != 0) return "odd hex length " + std::to_string(v.size()) + " (not a whole-byte sequence)";
  return std::nullopt;
}

// A timestamp of the one accepted shape, read by its fixed positions. Kept in days and
// milliseconds rather than nanoseconds so years far from now (up to 9999) cannot overflow.
struct FixedTimestamp {
  std::chrono::sys_days day;
  std::int64_t millis_of_day;
};

// Indexes up to position 22 without a length check, so the caller must have established the 24
// bytes first; the '.' and the final 'Z' are left to timestamp_fault.
std::optional<FixedTimestamp> read_fixed_shape(std::string_view v) {
  const auto num = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      out = out * 10 + (v[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, ms;
  if (!num(0, 4, y) || v[4] != '-' || !num(5, 2, mo) || v[7] != '-' || !num(8, 2, d) ||
      (v[10] != 'T' && v[10] != 't' && v[10] != ' ') || !num(11, 2, h) || v[13] != ':' || !num(14, 2, mi) ||
      v[16] != ':' || !num(17, 2, s) || !num(20, 3, ms))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                        std::chrono::day{unsigned(d)}};
  // Second 60 is a leap second, as RFC 3339 allows.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Second 60 simply runs on: 23:59:60.000 gives 86,400,000 ms, the same instant as the next
  // midnight.
  return FixedTimestamp{std::chrono::sys_days{ymd}, ((h * 60 + mi) * 60 + s) * std::int64_t{1000} + ms};
}

std::optional<std::string> timestamp_fault(std::string_view v) {
  // The length comes first because the checks below index fixed positions. Layout faults get their
  // own messages; calendar ones, such as February 30, surface in read_fixed_shape.
  if (v.size() != 24)
    return "length " + std::to_string(v.size()) + " != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)";
  if (v[23] != 'Z') return std::string("trailing character is not literal uppercase 'Z' (ZDT §0.5 forbids '+00:00' and 'z')");
  if (v[19] != '.') return std::string("expected '.' at position 19 (3 fractional digits required)");
  for (size_t i = 20; i <= 22; ++i)
    if (v[i] < '0' || v[i] > '9') return "non-digit at fractional position " + std::to_string(i);
  if (!read_fixed_shape(v)) return std::string("RFC3339 parse failed (invalid calendar values?)");
  return std::nullopt;
}

// Whole seconds `v` lies ahead of `now` when that is more than allowed. `v` passed the shape check.
std::optional<std::int64_t> seconds_too_far_ahead(std::string_view v, time::Instant now) {
  const auto t = read_fixed_shape(v);
  if (!t) return std::nullopt;
  // Nanoseconds for year 9999 are about 2.5e20, beyond 64 bits, hence the 128-bit arithmetic.
  constexpr __int128 NS_PER_MS = 1'000'000, NS_PER_S = 1'000'000'000;
  const __int128 value_ns =
      (static_cast<__int128>(t->day.time_since_epoch().count()) * 86'400'000 + t->millis_of_day) * NS_PER_MS;
  const __int128 ahead = value_ns - static_cast<__int128>(now.time_since_epoch().count());
  // A time in the past gives a negative difference and passes. 300.5 s ahead is refused but
  // reported as 300, since the fraction is cut.
  if (ahead <= MAX_SIGNED_AT_AHEAD_SECONDS * NS_PER_S) return std::nullopt;
  return static_cast<std::int64_t>(ahead / NS_PER_S);
}

std::optional<CanonicalViolation> check_member(std::string_view key, std::string_view value, time::Instant now) {
  const auto violation = [&](CanonicalViolation::Kind kind, std::string detail) {
    return CanonicalViolation{kind, shown_value(value), std::move(detail), 0};
  };
  // Tested before the "_at" suffix rule, which this key also matches; otherwise the future check
  // would be skipped.
  if (key == "signed_at") {
    if (auto fault = timestamp_fault(value)) return violation(CanonicalViolation::Kind::timestamp, *fault);
    if (auto ahead = seconds_too_far_ahead(value, now)) {
      auto v = violation(CanonicalViolation::Kind::future, "");
      v.seconds_ahead = *ahead;
      return v;
    }
    return std::nullopt;
  }
  if (key == "valid_from" || key == "valid_to" || key == "scrub_timestamp" || ends_with(key, "_at")) {
    if (auto fault = timestamp_fault(value)) return violation(CanonicalViolation::Kind::timestamp, *fault);
    return std::nullopt;
  }
  // A signature is hex-checked only when it looks like hex at all, so base64 ones pass untouched.
  const bool hex_signature = key == "signature" && !value.empty() &&
                             std::all_of(value.begin(), value.end(), is_hex_digit);
  // A signature made of hex digits with some in uppercase still counts as hex here, so hex_fault
  // refuses it.
  if (ends_with(key, "_hex") || key == "hash" || hex_signature) {
    if (auto fault = hex_fault(value)) return violation(CanonicalViolation::Kind::hex, *fault);
  }
  return std::nullopt;
}

// Sorting by key makes the report independent of the member order in the text: with a bad "x_at"
// and a bad "hash" inside "a", the one in "a" is found first. A string directly in an array has no
// key and is not tested; numbers, booleans and null end the descent.
std::optional<CanonicalViolation> walk(const Value& v, time::Instant now) {
  if (v.is_array()) {
    for (const auto& item : v.items())
      if (auto found = walk(item, now)) return found;
  } else if (v.is_object()) {
    const auto by_key_bytes = [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; };
    for (const auto* m : json::sorted_members(v, by_key_bytes)) {
      if (m->second.is_string()) {
        if (auto found = check_member(m->first, m->second.as_string(), now)) return found;
      } else if (auto found = walk(m->second, now)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view CanonicalViolation::token() const {
  switch (kind) {
    case Kind::timestamp: return "canonicalization_timestamp";
    case Kind::hex: return "canonicalization_hex";
    case Kind::future: return "signed_at_in_future";
  }
  // Reached only if kind holds a value outside the enum.
  return "";
}

std::string CanonicalViolation::display() const {
  const std::string quoted = rodad::quoted(shown);
  switch (kind) {
    case Kind::timestamp: return "ZDT §0.5 invalid datetime: " + quoted + " \u2014 " + detail;
    case Kind::hex: return "ZDT §0.6 invalid hex: " + quoted + " \u2014 " + detail;
    // The future kind carries its number in seconds_ahead and leaves detail empty.
    case Kind::future:
      return "ZDT §0.7 signed_at in future: " + quoted + " (" + std::to_string(seconds_ahead) + "s ahead of now)";
  }
  return "";
}

std::string CanonicalViolation::message() const { return std::string(token()) + ": " + display(); }

std::optional<CanonicalViolation> find_canonical_violation(const json::Value& envelope, time::Instant now) {
  return walk(envelope, now);
}

std::expected<void, VerifyError> validate_envelope_canonical_form(std::string_view envelope_json,
                                                                  std::optional<std::string_view> now_iso) {
  // The envelope is decoded before now_iso is read, so when both are malformed the envelope's
  // error is reported.
  auto envelope = decode_envelope(envelope_json);
  if (!envelope) return std::unexpected(envelope.error());
  // The system clock is only the default; a given now_iso replaces it, which makes the result
  // repeatable.
  time::Instant now = time::now();
  if (now_iso) {
    const auto parsed = time::parse_rfc3339(*now_iso);
    if (!parsed)
      return std::unexpected(VerifyError{VerifyError::Kind::now_parse,
                                         "validate_envelope_canonical_form now_iso parse: " +
                                             time::rfc3339_error_text(*now_iso)});
    now = *parsed;
  }
  if (auto violation = find_canonical_violation(*envelope, now))
    return std::unexpected(VerifyError{VerifyError::Kind::violation, violation->message()});
  return {};
}

}  // namespace rodad::verify
