/*
 * Converts between instants and their text, with one way of writing and three of reading. JSON
 * input is parsed under the relaxed grammar and stored text under the stored one. On failure the
 * reason comes from a second call over the same text, which must be given the same grammar to
 * explain the right refusal.
 */
#include "codec/timestamp.h"

#include "common/rfc3339_error.h"
#include "logging/log.h"

namespace rodad::codec {

namespace {
constexpr std::string_view kLogTarget = "rodad_ovizara::codec";
constexpr std::string_view EXPECTED_DATE_TIME = "an RFC 3339 formatted date and time string";
}  // namespace

std::string timestamp_text(Instant t) {
  return time::format_rfc3339(t, time::Suffix::z, time::Fraction::grouped);
}

json::Value timestamp_value(Instant t) { return json::Value::from_string(timestamp_text(t)); }

Instant truncate_to_micros(Instant t) {
  // Floor rounds towards the past on both sides of the epoch: one nanosecond before it becomes one
  // microsecond before it, where a plain cast would give the epoch itself.
  return std::chrono::floor<std::chrono::microseconds>(t);
}

std::expected<Instant, json::DecodeError> read_timestamp(const json::Value& v, json::Origin origin) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, EXPECTED_DATE_TIME, origin));
  constexpr auto grammar = time::Rfc3339Grammar::relaxed;
  if (auto t = time::parse_rfc3339(v.as_string(), grammar)) return *t;
  return std::unexpected(
      json::DecodeError(time::rfc3339_error_text(v.as_string(), grammar), json::type_error_position(v, origin)));
}

std::expected<Instant, std::string> parse_sqlite_datetime_store(std::string_view raw) {
  std::string text(raw);
  // Without a 'T', "2024-01-02 03:04:05" becomes "2024-01-02T03:04:05+00:00". The edits are made
  // on a copy, so the error can quote the text as stored.
  if (text.find('T') == std::string::npos) {
    if (const size_t blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
    text += "+00:00";
  }
  constexpr auto stored = time::Rfc3339Grammar::stored;
  if (auto t = time::parse_rfc3339(text, stored)) return *t;
  return std::unexpected("datetime parse: " + time::rfc3339_error_text(text, stored) + " (raw=" + std::string(raw) +
                         ")");
}

std::expected<Instant, std::string> parse_stored_time(std::string_view text, std::string_view column) {
  constexpr auto stored = time::Rfc3339Grammar::stored;
  if (auto t = time::parse_rfc3339(text, stored)) return *t;
  const std::string reason = time::rfc3339_error_text(text, stored);
  log::warn(kLogTarget, "nuvra-persist: stored time does not parse",
            {{"column", column}, {"value", text}, {"reason", reason}});
  return std::unexpected("stored time in column " + std::string(column) + " does not parse: " + reason);
}

}  // namespace rodad::codec
