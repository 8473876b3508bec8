// The canonical-form rules an envelope must follow before it is signed or verified: timestamps in
// one fixed shape (`YYYY-MM-DDTHH:MM:SS.sssZ`), hexadecimal in lowercase whole bytes, and a
// `signed_at` no more than 300 seconds ahead of now.
//
// Opt-in: nothing in the engine validates on its own; canonicalisation never does. The walk is
// depth first with object members in byte order of their keys, and only the first violation is
// reported, so a document always reports the same one. Callers match on the kind's token.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "json/json.h"
#include "verify/envelope.h"

namespace rodad::verify {

// Seconds `signed_at` may lie ahead of now; exactly this much still passes.
inline constexpr std::int64_t MAX_SIGNED_AT_AHEAD_SECONDS = 300;
// Longest offending value shown whole, in bytes; longer ones are cut to this many characters.
inline constexpr size_t SHOWN_VALUE_LIMIT = 128;

struct CanonicalViolation {
  enum class Kind { timestamp, hex, future };
  Kind kind;
  std::string shown;   // the offending value as shown (cut when long)
  std::string detail;  // which check failed (timestamp and hex kinds)
  std::int64_t seconds_ahead = 0;  // future kind: whole seconds ahead, truncated toward zero

  // `canonicalization_timestamp`, `canonicalization_hex`, `signed_at_in_future`.
  std::string_view token() const;
  // "ZDT §0.5 invalid datetime: {} — {}" and its two siblings.
  std::string display() const;
  // "{token}: {display}", the whole message callers see.
  std::string message() const;
};

// The first violation in `envelope`, or nullopt when it follows the rules.
std::optional<CanonicalViolation> find_canonical_violation(const json::Value& envelope, time::Instant now);

// The entry behind `Engine.validate_envelope_canonical_form`: decodes the envelope, reads `now_iso`
// (any RFC 3339 offset and precision; the system clock when absent) and reports the first
// violation as an error of kind `violation`.
std::expected<void, VerifyError> validate_envelope_canonical_form(std::string_view envelope_json,
                                                                  std::optional<std::string_view> now_iso);

}  // namespace rodad::verify
