// The two-half check of a `HybridSignature` record (codec/hybrid_signature.h).
//
// The check always verifies the classical half with Ed25519 and the post-quantum half with
// ML-DSA-65 over the message followed by the classical signature; the algorithm members only
// name the failing half in the error.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <expected>
#include <optional>

#include "codec/hybrid_signature.h"
#include "crypto/algorithm.h"
#include "crypto/bytes.h"
#include "crypto/crypto_error.h"

namespace rodad::verify {

// The record and its JSON form are shared records of the codec layer.
using codec::HybridSignature;
using codec::NUV1;
using codec::serialize_hybrid_signature;
using codec::SigningMode;
using codec::TaggedClassicalSignature;
using codec::TaggedPqcSignature;

// Checks the record over `message`. A tag other than the expected one, a half that does not
// verify or a primitive's refusal of malformed material is an error; success is always true.
std::expected<bool, crypto::CryptoError> verify_hybrid_signature_record(
    const std::optional<crypto::CryptoKind>& expected_kind, crypto::ByteView message,
    const HybridSignature& signature);

}  // namespace rodad::verify
