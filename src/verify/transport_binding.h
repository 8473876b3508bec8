// Whether an identity occurrence's declared Reticulum transport binding is authentic: signed by
// the attesting key with a whole hybrid signature, using transport keys distinct from the
// identity's own signing and encryption keys, and naming the destination hash that those keys
// and names really produce.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "json/decode.h"
#include "json/jcs.h"
#include "json/json.h"
#include "verify/threshold.h"

namespace rodad::verify {

// The shared records of an identity occurrence, which the codecs write.
using OccurrenceTransportBinding = codec::OccurrenceTransportBinding;
using TransportBindingSignature = codec::TransportBindingSignature;

std::expected<OccurrenceTransportBinding, json::DecodeError> decode_transport_binding(const json::Value& v,
                                                                                      json::Origin origin);
std::expected<TransportBindingSignature, json::DecodeError> decode_transport_binding_signature(const json::Value& v,
                                                                                              json::Origin origin);

struct TransportBindingInput {
  std::string attesting_key_id;
  OccurrenceTransportBinding binding;
  TransportBindingSignature signature;
  // The occurrence's content-encryption X25519 key (standard base64), when it declares one.
  std::optional<std::string> encryption_x25519_pubkey_base64;
  // The JSON value that was signed.
  json::Value payload;
};

enum class TransportBindingReason {
  Verified,
  DestinationHashMismatch,
  SignatureInvalid,
  KeySeparationViolation,
  UnknownSigner,
  Malformed,
};

// The names callers show.
std::string_view transport_binding_reason_name(TransportBindingReason reason);

enum class DestinationHashCheck { matched, mismatched, not_checked };

struct TransportBindingVerdict {
  TransportBindingReason reason;
  bool authentic = false;
  DestinationHashCheck destination_hash = DestinationHashCheck::not_checked;
};

// The verdict, or the canonicaliser's error when the payload has no RFC 8785 form.
std::expected<TransportBindingVerdict, json::JcsError> check_transport_binding(const TransportBindingInput& input,
                                                                              std::span<const ThresholdMember> roster);

// The Reticulum destination hash of the binding's keys, app name and aspects, compared with the
// declared one: SHA-256(name hash (10 bytes) || identity hash (16 bytes)), first 16 bytes.
// Malformed keys or hash, or an aspect holding a dot, never match.
DestinationHashCheck reticulum_destination_matches(const OccurrenceTransportBinding& binding);

}  // namespace rodad::verify
