// The inputs from which the engine writes an attestation itself: `EmitAttestationInput` (the
// engine signs and stores a federation-tier attestation; the producer is always the engine's own
// key, so the input has no member naming it and a caller's `attesting_key_id` is ignored) and
// `LocalAttestationInput` (a local-tier attestation of the producer named in it). Read only.
//
// Their field orders differ from each other and from `Attestation`, and so do their defaults:
// `cohort_scope` is "federation" for an emit input and "self" for a local one.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/timestamp.h"
#include "codec/record_json.h"

namespace rodad::federation {

struct EmitAttestationInput {
  std::string attestation_type;
  std::optional<std::string> attested_key_id;  // none: about the engine's own key
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope = "federation";
  std::optional<codec::Instant> expires_at;
  std::optional<double> weight;
  friend bool operator==(const EmitAttestationInput&, const EmitAttestationInput&) = default;
};

struct LocalAttestationInput {
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;  // none: a self-attestation
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<codec::Instant> expires_at;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope = "self";
  // The producer's own hybrid signature over the envelope, when it supplies one.
  std::optional<std::string> scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  friend bool operator==(const LocalAttestationInput&, const LocalAttestationInput&) = default;
};

template <>
Decoded<EmitAttestationInput> decode<EmitAttestationInput>(const json::Value& v, Origin origin);
template <>
Decoded<LocalAttestationInput> decode<LocalAttestationInput>(const json::Value& v, Origin origin);

}  // namespace rodad::federation
