// Key revocations as JSON: `Revocation`, its one-key wrapper `SignedRevocation`, the filter and
// cursor of the revocation listing, and `RevokeSpec`,
// with which the cohort methods remove a member from a roster (it leads to a membership
// revocation, not to a key revocation, and shares only two member names with `Revocation`).
//
// `observed_region` is held as text so that a value outside {us, eu, apac} survives decoding and
// encoding; the stores refuse it. The default "us" is left out when written, so a revocation from
// before regions existed encodes, and hashes, as it did then.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/federation_records.h"
#include "codec/record_json.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

struct SignedRevocation {
  codec::Revocation revocation;
  friend bool operator==(const SignedRevocation&, const SignedRevocation&) = default;
};

// What `list_revocations` narrows by; an absent or null member sets no condition.
struct RevocationFilter {
  std::optional<std::string> revoked_key_id;
  std::optional<std::string> revoking_key_id;
  std::optional<bool> pqc_completed;
  friend bool operator==(const RevocationFilter&, const RevocationFilter&) = default;
};

using verify::RevocationCursor;

struct RevokeSpec {
  codec::Instant effective_at{};  // may lie in the future
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;  // the vouch set, as given
  friend bool operator==(const RevokeSpec&, const RevokeSpec&) = default;
};

template <>
Decoded<codec::Revocation> decode<codec::Revocation>(const json::Value& v, Origin origin);
template <>
Decoded<SignedRevocation> decode<SignedRevocation>(const json::Value& v, Origin origin);
template <>
Decoded<RevokeSpec> decode<RevokeSpec>(const json::Value& v, Origin origin);
// In its positional form every one of the three members must be given (null for none).
template <>
Decoded<RevocationFilter> decode<RevocationFilter>(const json::Value& v, Origin origin);
// Any `version` text; the list operation accepts only "v1".
template <>
Decoded<RevocationCursor> decode<RevocationCursor>(const json::Value& v, Origin origin);

template <>
void encode<codec::Revocation>(json::Writer& w, const codec::Revocation& r);
// All three members, always.
template <>
void encode<RevocationCursor>(json::Writer& w, const RevocationCursor& c);

// The array `revocations_for` returns and a revocation page carries as `items`.
std::string write_revocations_json(const std::vector<codec::Revocation>& revocations);

}  // namespace rodad::federation
