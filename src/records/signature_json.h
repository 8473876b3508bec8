// Signature records and the small records of verification and key exchange, as JSON.
//
// `HybridSignature` (codec/hybrid_signature.h) is stored as its JSON text in the signature blobs
// of tree heads and delivery receipts, and nested in `SignedTreeHead` and `WitnessSignature`. Its
// `public_key` halves are carried, never trusted: whoever verifies one checks it against the
// directory's key for the signer the row names, so a record cannot vouch for itself.
//
// `HybridPolicy` (verify/hybrid.h) is read from the `policy` of a directory operation;
// `SessionKeyB64` and `TimeWindow` are only written.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <string>

#include "codec/hybrid_signature.h"
#include "records/record_forms.h"
#include "verify/hybrid.h"

namespace rodad::records {

using codec::HybridSignature;
using codec::TaggedClassicalSignature;
using codec::TaggedPqcSignature;

// The time range the analytic results echo.
struct TimeWindow {
  Instant since{};
  Instant until{};
};

// {"session_key_b64":"..."} from the 32 agreed key bytes.
std::string session_key_b64_json(crypto::ByteView session_key);

// The stored signature blob: exactly one record, whitespace around it allowed.
Decoded<HybridSignature> hybrid_signature_from_json(std::string_view text);
std::string hybrid_signature_to_json(const HybridSignature& s);

}  // namespace rodad::records

namespace rodad::federation {
template <>
Decoded<codec::TaggedClassicalSignature> decode<codec::TaggedClassicalSignature>(const json::Value& v, Origin origin);
template <>
Decoded<codec::TaggedPqcSignature> decode<codec::TaggedPqcSignature>(const json::Value& v, Origin origin);
template <>
Decoded<codec::HybridSignature> decode<codec::HybridSignature>(const json::Value& v, Origin origin);
template <>
void encode<codec::HybridSignature>(json::Writer& w, const codec::HybridSignature& s);
// `Strict`, `Ed25519Fallback` or `{"SoftFreshness":{"window":{"secs":..,"nanos":..}}}`.
template <>
Decoded<verify::HybridPolicy> decode<verify::HybridPolicy>(const json::Value& v, Origin origin);
template <>
void encode<records::TimeWindow>(json::Writer& w, const records::TimeWindow& t);
}  // namespace rodad::federation
