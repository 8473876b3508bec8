/*
 * Checks two signatures in a fixed order: Ed25519 over the message, then ML-DSA-65 over the
 * message joined with the Ed25519 signature bytes. Both verifiers build that second input with
 * bound_message and reach it only after the first signature has passed. One folds every refusal
 * into a verdict; the other keeps a signature that does not verify (false) apart from input it
 * could not process (an error).
 */
#include "verify_core/bound_hybrid.h"

#include <algorithm>

#include "crypto/encoding.h"
#include "crypto/pqc/ml_dsa_65.h"

namespace rodad::verify_core {

// No length or separator marks the seam: a 100-byte message and a 64-byte signature give 164
// bytes, so signer and verifier must join them in this same order.
crypto::Bytes bound_message(crypto::ByteView message, crypto::ByteView classical_signature) {
  crypto::Bytes m2;
  m2.reserve(message.size() + classical_signature.size());
  m2.insert(m2.end(), message.begin(), message.end());
  m2.insert(m2.end(), classical_signature.begin(), classical_signature.end());
  return m2;
}

crypto::CryptoError to_crypto_error(const crypto::PqcError& e) {
  using K = crypto::PqcError::Kind;
  using C = crypto::CryptoErrorKind;
  // The chain ends in Serialization, so a kind that is not named here is reported as Serialization
  // too.
  const C kind = e.kind == K::InvalidSignature    ? C::InvalidSignature
                 : e.kind == K::InvalidPublicKey  ? C::InvalidPublicKey
                 : e.kind == K::InvalidPrivateKey ? C::InvalidPrivateKey
                                                  : C::Serialization;
  return crypto::CryptoError::with_message(kind, e.message);
}

BoundHybridVerdict verify_bound_hybrid(crypto::ByteView message, crypto::ByteView ed25519_signature,
                                       std::optional<crypto::ByteView> ml_dsa_65_signature,
                                       crypto::ByteView ed25519_public_key, crypto::ByteView ml_dsa_65_public_key) {
  // Tested first so that a key of the wrong length gets its own verdict; the next check answers
  // ClassicalInvalid for an error and for a plain mismatch alike.
  if (ed25519_public_key.size() != crypto::ED25519_PUBLIC_KEY_LEN) return BoundHybridVerdict::ClassicalKeyLength;
  const auto classical = crypto::ed25519_verify(ed25519_public_key, message, ed25519_signature);
  if (!classical || !*classical) return BoundHybridVerdict::ClassicalInvalid;
  // Has to come before the optional signature is dereferenced below.
  if (!ml_dsa_65_signature || ml_dsa_65_public_key.empty()) return BoundHybridVerdict::PqcInvalid;
  const auto pqc = crypto::ml_dsa65_verify(ml_dsa_65_public_key, bound_message(message, ed25519_signature),
                                           *ml_dsa_65_signature);
  if (!pqc || !*pqc) return BoundHybridVerdict::PqcInvalid;
  return BoundHybridVerdict::BothValid;
}

std::expected<bool, VerifyCoreError> verify_hybrid_signature_b64(crypto::ByteView message,
                                                                 const HybridSignatureB64& signature,
                                                                 const crypto::Ed25519PublicKey& ed25519_public_key,
                                                                 crypto::ByteView ml_dsa_65_public_key) {
  auto classical = crypto::base64_decode(signature.classical);
  if (!classical)
    return std::unexpected(
        VerifyCoreError::integrity("Invalid classical signature base64: " + classical.error().to_string()));
  auto ed = crypto::ed25519_verify(ed25519_public_key, message, *classical);
  if (!ed) return std::unexpected(VerifyCoreError::integrity("Ed25519 verification error: " + ed.error().to_string()));
  if (!*ed) return false;
  auto pqc = crypto::base64_decode(signature.pqc);
  if (!pqc)
    return std::unexpected(VerifyCoreError::integrity("Invalid PQC signature base64: " + pqc.error().to_string()));
  // Binds the decoded signature, 64 bytes, and not its base64 text of 88 characters.
  auto ml = crypto::ml_dsa65_verify(ml_dsa_65_public_key, bound_message(message, *classical), *pqc);
  if (!ml) return std::unexpected(VerifyCoreError::integrity("ML-DSA-65 verification error: " + ml.error().to_string()));
  return *ml;
}

}  // namespace rodad::verify_core
