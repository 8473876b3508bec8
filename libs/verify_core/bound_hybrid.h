// Hybrid checks over raw signature material: an Ed25519 signature and an ML-DSA-65 signature
// bound together, the ML-DSA-65 half signing the message followed by the 64 raw Ed25519 bytes,
// so that neither half can be paired with another signer's or another message's.
//
// `verify_bound_hybrid` answers a verdict and never fails; `verify_hybrid_signature_b64` checks
// a base64 signature block and fails only on text that does not decode or on a primitive's
// refusal of malformed material.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"
#include "crypto/ed25519.h"
#include "crypto/pqc/pqc_error.h"
#include "verify_core/verify_core_error.h"

namespace rodad::verify_core {

// The message the ML-DSA-65 half signs: the message, then the classical signature bytes.
crypto::Bytes bound_message(crypto::ByteView message, crypto::ByteView classical_signature);

// The post-quantum error in the crypto library's vocabulary (same variants, same texts).
crypto::CryptoError to_crypto_error(const crypto::PqcError& e);

enum class BoundHybridVerdict : std::uint8_t { BothValid, ClassicalInvalid, PqcInvalid, ClassicalKeyLength };

// No Ed25519-only acceptance: a missing ML-DSA-65 signature or an empty ML-DSA-65 key is
// `PqcInvalid`.
BoundHybridVerdict verify_bound_hybrid(crypto::ByteView message, crypto::ByteView ed25519_signature,
                                       std::optional<crypto::ByteView> ml_dsa_65_signature,
                                       crypto::ByteView ed25519_public_key, crypto::ByteView ml_dsa_65_public_key);

// The two members of a signature block, both standard base64.
struct HybridSignatureB64 {
  std::string_view classical;
  std::string_view pqc;
};

// True when both halves verify, false when either does not; the PQC member is not even decoded
// after a failed Ed25519 half. Errors (integrity kind): "Invalid classical signature base64: {}",
// "Ed25519 verification error: {}", "Invalid PQC signature base64: {}", "ML-DSA-65 verification
// error: {}".
std::expected<bool, VerifyCoreError> verify_hybrid_signature_b64(crypto::ByteView message,
                                                                 const HybridSignatureB64& signature,
                                                                 const crypto::Ed25519PublicKey& ed25519_public_key,
                                                                 crypto::ByteView ml_dsa_65_public_key);

}  // namespace rodad::verify_core
