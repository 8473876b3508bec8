// Times as the shared records carry them: written as RFC 3339 UTC with "Z" and the fewest of 0, 3,
// 6 or 9 fraction digits that hold the value (the form every row hash and signature covers), read
// from JSON strings with any offset, and read back from stored text strictly.
//
// A stored time that does not parse is a read error naming its column, never "the time of the
// read": a made-up time would let an expired key read as valid, keep a lease from ever going
// stale, or get a row re-hashed over data nobody wrote.
//
// Thread-safety: pure functions; the stored-time reader logs through the thread-safe log.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/time.h"
#include "json/decode.h"
#include "json/json.h"

namespace rodad::codec {

using Instant = time::Instant;

// "2024-01-02T03:04:05.500Z"; no fraction on a whole second.
std::string timestamp_text(Instant t);
json::Value timestamp_value(Instant t);

// Times the engine makes itself are cut to whole microseconds before they are hashed or signed,
// because both back-ends store no finer and a row must hash the same after it is read back.
Instant truncate_to_micros(Instant t);

// A JSON string holding an RFC 3339 date-time with any offset, converted to UTC; peers write
// their own forms, so it takes the relaxed grammar of common/time.h ("... 03:04:05 UTC"). A malformed
// string fails with the date-time parser's reason ("input contains invalid characters", ...);
// anything else with "invalid type: {}, expected an RFC 3339 formatted date and time string".
std::expected<Instant, json::DecodeError> read_timestamp(const json::Value& v, json::Origin origin);

// A time read back from SQLite text: RFC 3339 when it holds a 'T', else the "date time" form that
// SQLite's own functions and column defaults write, read as UTC. The error is the detail
// "datetime parse: {} (raw={})".
std::expected<Instant, std::string> parse_sqlite_datetime(std::string_view text);

// A time stored as RFC 3339 text. On failure logs a WARN naming the column and returns
// "stored time in column {} does not parse: {}".
std::expected<Instant, std::string> parse_stored_time(std::string_view text, std::string_view column);

}  // namespace rodad::codec
