// The bound hybrid check over raw signature material: an Ed25519 signature and an ML-DSA-65
// signature given as bytes, against two public keys given as bytes. The ML-DSA-65 half covers
// the message followed by the Ed25519 signature bytes, as every hybrid signature of the system
// does. Both halves are required; there is no Ed25519-only acceptance.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace rodad::verify {

enum class BoundHybridVerdict {
  BothValid,
  ClassicalInvalid,    // the Ed25519 half did not verify, or its primitive refused it
  PqcInvalid,          // ML-DSA-65 signature or key missing, or that half did not verify
  ClassicalKeyLength,  // the Ed25519 public key is not 32 bytes (nothing else is examined)
};

BoundHybridVerdict verify_bound_hybrid(crypto::ByteView message, crypto::ByteView ed25519_signature,
                                       std::optional<crypto::ByteView> mldsa65_signature,
                                       crypto::ByteView ed25519_public_key, crypto::ByteView mldsa65_public_key);

}  // namespace rodad::verify
