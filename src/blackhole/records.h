// The operator's deny-list of transport identities: one rule per 16-byte Reticulum identity hash,
// with an optional expiry, an optional reason, the instant it was first added, a hit counter and
// its row hash. This file holds what both back-ends share: the record, its JSON form, the row hash,
// the identity-length check, the stored text of an instant on SQLite, and the reading of the
// instants callers pass in.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/timestamp.h"
#include "crypto/bytes.h"
#include "errors/federation_error.h"

namespace rodad::blackhole {

using codec::Instant;
using errors::FederationError;

inline constexpr std::size_t IDENTITY_HASH_LEN = 16;

struct BlackholeRecord {
  crypto::Bytes identity_hash;
  std::optional<Instant> until;  // absent: permanent
  std::optional<std::string> reason;
  Instant added_at{};
  std::int64_t hits = 0;
  std::string vazariv_row_hash;
};

// The rules as one compact JSON array, each object's keys in the record's order; `until` and
// `reason` are left out when absent.
std::string blackhole_list_json(const std::vector<BlackholeRecord>& rules);

// SHA-256 over the sorted-key canonical JSON of `added_at`, `identity_hash` (base64) and, when
// present, `reason` and `until`; `hits` stays out so that counting leaves the hash valid.
std::string blackhole_row_hash(crypto::ByteView identity_hash, const std::optional<Instant>& until,
                               const std::optional<std::string>& reason, Instant added_at);

// Refuses any identity hash that is not exactly 16 bytes, before any database work.
std::expected<void, FederationError> check_identity_hash(crypto::ByteView identity_hash);

// PostgreSQL cannot carry a NUL byte in a text parameter; the reason is refused on both back-ends
// alike so that a rule means the same wherever it is stored.
std::expected<void, FederationError> check_reason(const std::optional<std::string>& reason);

// How SQLite keeps an instant: RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits. Between two such texts text order is time order, which the expiry sweep relies on.
std::string sqlite_time_text(Instant t);

// An instant a caller passes as text: RFC 3339 with a mandatory offset ('T', 't' or a blank
// between date and time; 'Z', 'z' or ±HH:MM, where `unicode_minus` also lets U+2212 stand for the
// minus sign), converted to UTC. The error is the date-time reader's reason ("premature end of
// input", "input contains invalid characters", "input is out of range", "trailing input").
std::expected<Instant, std::string> parse_instant_arg(std::string_view text, bool unicode_minus);

}  // namespace rodad::blackhole
