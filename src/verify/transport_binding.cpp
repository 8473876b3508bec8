/*
 * Decodes transport bindings and their signatures from JSON and judges a binding against a pinned
 * roster. `check_transport_binding` goes from field shapes to signer lookup, key separation,
 * signature and finally destination hash, and the first failing step sets the reason. The
 * signature step borrows `verify_threshold` with a roster of one seat, and the last step is
 * `reticulum_destination_matches`, which can also be called alone and therefore decodes its fields
 * itself.
 */
#include "verify/transport_binding.h"

#include <algorithm>
#include <array>

#include "crypto/encoding.h"
#include "crypto/hash.h"

namespace rodad::verify {

namespace {

using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;

const std::array<Field<OccurrenceTransportBinding>, 5> kBindingFields{{
    {"reticulum_x25519_pubkey_base64", true,
     json::read_text_into<&OccurrenceTransportBinding::reticulum_x25519_pubkey_base64, OccurrenceTransportBinding>},
    {"reticulum_ed25519_pubkey_base64", true,
     json::read_text_into<&OccurrenceTransportBinding::reticulum_ed25519_pubkey_base64, OccurrenceTransportBinding>},
    {"destination_hash_base64", true,
     json::read_text_into<&OccurrenceTransportBinding::destination_hash_base64, OccurrenceTransportBinding>},
    {"app_name", true, json::read_text_into<&OccurrenceTransportBinding::app_name, OccurrenceTransportBinding>},
    {"aspects", true,
     [](const Value& v, Origin o, OccurrenceTransportBinding& b) {
       // List order is significant, since the aspects are joined in this order into the name that
       // gets hashed.
       return json::read_into<&OccurrenceTransportBinding::aspects>(
           v, o, b, [](const Value& x, Origin y) { return json::read_list(x, y, json::read_string); });
     }},
}};

const std::array<Field<TransportBindingSignature>, 2> kSignatureFields{{
    {"ed25519_signature_base64", true,
     json::read_text_into<&TransportBindingSignature::ed25519_signature_base64, TransportBindingSignature>},
    {"mldsa65_signature_base64", false,
     [](const Value& v, Origin o, TransportBindingSignature& s) {
       return json::read_into<&TransportBindingSignature::mldsa65_signature_base64>(
           v, o, s, [](const Value& x, Origin y) { return json::read_optional(x, y, json::read_string); });
     }},
}};

// Bad base64 and a wrong length both give nothing. Later comparisons rely on the exact length,
// above all the one that ends `reticulum_destination_matches`.
std::optional<crypto::Bytes> decode_exact(std::string_view b64, std::size_t length) {
  auto bytes = crypto::base64_decode(b64);
  if (!bytes || bytes->size() != length) return std::nullopt;
  return std::move(*bytes);
}

// `authentic` is derived from the reason, so the two cannot disagree. The default destination
// value serves the verdicts reached before the hash is computed.
TransportBindingVerdict verdict(TransportBindingReason reason,
                                DestinationHashCheck destination = DestinationHashCheck::not_checked) {
  return {reason, reason == TransportBindingReason::Verified, destination};
}

}  // namespace

std::expected<OccurrenceTransportBinding, DecodeError> decode_transport_binding(const Value& v, Origin origin) {
  return json::decode_struct<OccurrenceTransportBinding>(v, "OccurrenceTransportBinding", kBindingFields, origin);
}

std::expected<TransportBindingSignature, DecodeError> decode_transport_binding_signature(const Value& v,
                                                                                        Origin origin) {
  return json::decode_struct<TransportBindingSignature>(v, "TransportBindingSignature", kSignatureFields, origin);
}

std::string_view transport_binding_reason_name(TransportBindingReason reason) {
  switch (reason) {
    case TransportBindingReason::Verified: return "Verified";
    case TransportBindingReason::DestinationHashMismatch: return "DestinationHashMismatch";
    case TransportBindingReason::SignatureInvalid: return "SignatureInvalid";
    case TransportBindingReason::KeySeparationViolation: return "KeySeparationViolation";
    case TransportBindingReason::UnknownSigner: return "UnknownSigner";
    case TransportBindingReason::Malformed: return "Malformed";
  }
  // Reached only for a value outside the enumerators. Leaving out a `default` lets compilers warn
  // when a new reason has no case.
  return "";
}

std::expected<TransportBindingVerdict, json::JcsError> check_transport_binding(const TransportBindingInput& input,
                                                                              std::span<const ThresholdMember> roster) {
  using R = TransportBindingReason;
  const auto& b = input.binding;
  const auto transport_ed = decode_exact(b.reticulum_ed25519_pubkey_base64, 32);
  const auto transport_x = decode_exact(b.reticulum_x25519_pubkey_base64, 32);
  const auto destination = decode_exact(b.destination_hash_base64, 16);
  // Shape comes before the signer, so a malformed binding from an unknown signer is reported as
  // `Malformed`.
  if (!transport_ed || !transport_x || !destination) return verdict(R::Malformed);

  const auto entry = std::find_if(roster.begin(), roster.end(),
                                  [&](const ThresholdMember& m) { return m.member_id == input.attesting_key_id; });
  if (entry == roster.end()) return verdict(R::UnknownSigner);
  const auto identity_ed = decode_exact(entry->ed25519_public_key_base64, 32);
  // A pinned entry whose Ed25519 key does not decode to 32 bytes offers no identity to check
  // against, so it is treated like a missing one.
  if (!identity_ed) return verdict(R::UnknownSigner);
  if (*identity_ed == *transport_ed) return verdict(R::KeySeparationViolation);
  // An occurrence without an encryption key skips this test, but one that is declared must be well
  // formed.
  if (input.encryption_x25519_pubkey_base64) {
    const auto encryption_x = decode_exact(*input.encryption_x25519_pubkey_base64, 32);
    if (!encryption_x) return verdict(R::Malformed);
    if (*encryption_x == *transport_x) return verdict(R::KeySeparationViolation);
  }

  // The signature is checked over the canonical bytes, so member order and spacing in the received
  // JSON do not affect it. This is the only step that returns an error instead of a verdict.
  const auto bytes = json::jcs_canonicalize(input.payload);
  if (!bytes) return std::unexpected(bytes.error());
  const ThresholdSignature sig{input.attesting_key_id, input.signature.ed25519_signature_base64,
                               input.signature.mldsa65_signature_base64};
  // The signature carries the attesting key id as its member id, so it matches the single seat
  // passed in. With one seat and a threshold of 1, the only possible error is `Insufficient`,
  // which also covers a seat or signature lacking its ML-DSA-65 half.
  if (!verify_threshold(crypto::as_bytes(*bytes), std::span(&*entry, 1), std::span(&sig, 1), 1))
    return verdict(R::SignatureInvalid);

  // The hash comes last, so `DestinationHashMismatch` implies that the signature verified.
  const DestinationHashCheck match = reticulum_destination_matches(b);
  return verdict(match == DestinationHashCheck::matched ? R::Verified : R::DestinationHashMismatch, match);
}

DestinationHashCheck reticulum_destination_matches(const OccurrenceTransportBinding& binding) {
  const auto x = decode_exact(binding.reticulum_x25519_pubkey_base64, 32);
  const auto ed = decode_exact(binding.reticulum_ed25519_pubkey_base64, 32);
  const auto declared = decode_exact(binding.destination_hash_base64, 16);
  if (!x || !ed || !declared) return DestinationHashCheck::mismatched;

  // App name `chat` with aspects `relay` and `v1` gives `chat.relay.v1`; with no aspects the name
  // is just `chat`, without a trailing dot.
  std::string full_name = binding.app_name;
  for (const auto& aspect : binding.aspects) {
    // A dot inside an aspect would blur the list: `b.c` as one aspect and `b`, `c` as two would
    // yield the same name and hash.
    if (aspect.find('.') != std::string::npos) return DestinationHashCheck::mismatched;
    full_name += '.';
    full_name += aspect;
  }
  const auto name_hash = crypto::sha256(crypto::as_bytes(full_name));
  // The X25519 key goes first and the Ed25519 key second, 64 bytes together; swapping them changes
  // the hash.
  crypto::Bytes identity_keys(x->begin(), x->end());
  identity_keys.insert(identity_keys.end(), ed->begin(), ed->end());
  const auto identity_hash = crypto::sha256(identity_keys);

  // The hashed material is 26 bytes: the first 10 of the name hash, then the first 16 of the
  // identity hash.
  crypto::Bytes material(name_hash.begin(), name_hash.begin() + 10);
  material.insert(material.end(), identity_hash.begin(), identity_hash.begin() + 16);
  const auto destination = crypto::sha256(material);
  // Only as many bytes as `declared` holds are compared, against the start of a 32-byte digest.
  // The exact length of 16 matters here, because a shorter value would match on a mere prefix.
  return std::equal(declared->begin(), declared->end(), destination.begin()) ? DestinationHashCheck::matched
                                                                             : DestinationHashCheck::mismatched;
}

}  // namespace rodad::verify
