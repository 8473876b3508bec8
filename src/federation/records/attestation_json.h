// Attestations as JSON: the stored record `Attestation`, its one-key wrapper `SignedAttestation`
// in which `put_attestation` and the capsules hand one in, `AttestationFilter`, the conditions of
// the bulk listing, and `AttestationCursor`, where the next page of an attestation list starts.
//
// The encoded attestation leaves out what its defaults say (an empty `subject_key_ids`, a
// `cohort_scope` or `tier` of "federation", every optional member that is none), so an attestation
// written before those fields existed encodes, and hashes, as it did then.
//
// Thread-safety: pure functions.
#pragma once

#include "codec/federation_records.h"
#include "codec/record_json.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

struct SignedAttestation {
  codec::Attestation attestation;
  friend bool operator==(const SignedAttestation&, const SignedAttestation&) = default;
};

using verify::AttestationCursor;

// Every condition that is present must hold; none present lets every row through. A member given
// as null counts as absent, except `dimension_prefixes`, which must be an array when present.
struct AttestationFilter {
  std::optional<std::string> attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::optional<std::string> attestation_type;
  std::optional<bool> pqc_completed;
  std::vector<std::string> dimension_prefixes;  // the envelope's dimension begins with one of them
  std::optional<codec::Instant> valid_at;
  std::optional<double> confidence_floor;
  std::optional<std::string> subject_key_id;
  friend bool operator==(const AttestationFilter&, const AttestationFilter&) = default;
};

template <>
Decoded<codec::Attestation> decode<codec::Attestation>(const json::Value& v, Origin origin);
template <>
Decoded<SignedAttestation> decode<SignedAttestation>(const json::Value& v, Origin origin);
template <>
Decoded<AttestationFilter> decode<AttestationFilter>(const json::Value& v, Origin origin);
// Any `version` text; the list operations accept only "v1".
template <>
Decoded<AttestationCursor> decode<AttestationCursor>(const json::Value& v, Origin origin);

template <>
void encode<codec::Attestation>(json::Writer& w, const codec::Attestation& a);
// All three members, always.
template <>
void encode<AttestationCursor>(json::Writer& w, const AttestationCursor& c);

}  // namespace rodad::federation
