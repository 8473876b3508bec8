// `HybridSignature`: the self-describing record of one hybrid signature (suite tag, classical
// half, post-quantum half, signing mode), its JSON form and its two-half check.
//
// The JSON form is stored in rows and held by peers, so it is byte-exact: members in record
// order, no whitespace, bytes as arrays of decimal integers, the suite tag as four integers.
//
// The check always verifies the classical half with Ed25519 and the post-quantum half with
// ML-DSA-65 over the message followed by the classical signature; the algorithm members only
// name the failing half in the error.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <expected>
#include <optional>

#include "crypto/algorithm.h"
#include "crypto/bytes.h"
#include "crypto/crypto_error.h"
#include "json/writer.h"

namespace rodad::verify {

// The engine's hybrid suite: Ed25519 + ML-DSA-65, the ASCII bytes "NUV1".
inline constexpr crypto::CryptoKind NUV1 = {'N', 'U', 'V', '1'};

enum class SigningMode : std::uint8_t { ClassicalOnly, HybridRequired, PqcOnly };

struct TaggedClassicalSignature {
  crypto::ClassicalAlgorithm algorithm = crypto::ClassicalAlgorithm::Ed25519;
  crypto::Bytes signature;
  crypto::Bytes public_key;
};

struct TaggedPqcSignature {
  crypto::PqcAlgorithm algorithm = crypto::PqcAlgorithm::MlDsa65;
  crypto::Bytes signature;
  crypto::Bytes public_key;
};

struct HybridSignature {
  crypto::CryptoKind crypto_kind = NUV1;
  TaggedClassicalSignature classical;
  TaggedPqcSignature pqc;
  SigningMode mode = SigningMode::HybridRequired;
};

// Writes the record as one JSON value at the writer's position.
void serialize_hybrid_signature(json::Writer& w, const HybridSignature& signature);

// Checks the record over `message`. A tag other than the expected one, a half that does not
// verify or a primitive's refusal of malformed material is an error; success is always true.
std::expected<bool, crypto::CryptoError> verify_hybrid_signature_record(
    const std::optional<crypto::CryptoKind>& expected_kind, crypto::ByteView message,
    const HybridSignature& signature);

}  // namespace rodad::verify
