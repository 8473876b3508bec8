/*
 * Checks the Ed25519 half first, then the ML-DSA-65 half, and returns at the first failure, so
 * PqcInvalid also tells that the Ed25519 half verified.
 */
#include "verify/bound_hybrid.h"

#include "crypto/ed25519.h"
#include "crypto/pqc/ml_dsa_65.h"

namespace rodad::verify {

BoundHybridVerdict verify_bound_hybrid(crypto::ByteView message, crypto::ByteView ed25519_signature,
                                       std::optional<crypto::ByteView> mldsa65_signature,
                                       crypto::ByteView ed25519_public_key, crypto::ByteView mldsa65_public_key) {
  if (ed25519_public_key.size() != crypto::ED25519_PUBLIC_KEY_LEN) return BoundHybridVerdict::ClassicalKeyLength;
  const auto classical = crypto::ed25519_verify(ed25519_public_key, message, ed25519_signature);
  if (!classical || !*classical) return BoundHybridVerdict::ClassicalInvalid;
  if (!mldsa65_signature || mldsa65_public_key.empty()) return BoundHybridVerdict::PqcInvalid;
  // The second signature covers the first: a 100-byte message with a 64-byte Ed25519 signature
  // gives 164 bytes to verify, so swapping the Ed25519 signature breaks this half too.
  crypto::Bytes bound(message.begin(), message.end());
  bound.insert(bound.end(), ed25519_signature.begin(), ed25519_signature.end());
  const auto pqc = crypto::ml_dsa65_verify(mldsa65_public_key, bound, *mldsa65_signature);
  if (!pqc || !*pqc) return BoundHybridVerdict::PqcInvalid;
  return BoundHybridVerdict::BothValid;
}

}  // namespace rodad::verify
