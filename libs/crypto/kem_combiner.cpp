/*
 * Builds one 32-byte key from an X25519 agreement, alone or joined with an ML-KEM-768 secret. The
 * shared secrets become the HKDF input key material, and the public values of the exchange become
 * the salt, which binds the key to that exchange. Sender and recipient functions come in pairs
 * that must concatenate the same parts in the same order; a change on one side alone gives
 * different keys with no error.
 */
#include "crypto/kem_combiner.h"

#include <algorithm>

#include "crypto/kdf.h"
#include "crypto/pqc/ml_kem_768.h"

namespace rodad::crypto {
namespace {

// The ML-KEM errors carry the same variants and texts as the library's own error.
CryptoError from_pqc(const PqcError& e) {
  switch (e.kind) {
    case PqcError::Kind::InvalidSignature: return CryptoError::invalid_signature(e.message);
    case PqcError::Kind::InvalidPublicKey: return CryptoError::invalid_public_key(e.message);
    case PqcError::Kind::InvalidPrivateKey: return CryptoError::invalid_private_key(e.message);
    case PqcError::Kind::Serialization: return CryptoError::serialization(e.message);
  }
  // Reached only if kind holds a value outside the enumerators.
  return CryptoError::serialization(e.message);
}

// HKDF-SHA256 to 32 bytes; the input key material is wiped afterwards.
std::expected<Key32, CryptoError> derive(Bytes& ikm, const Bytes& salt, std::string_view info) {
  auto okm = hkdf_sha256(salt, ikm, as_bytes(info), Key32{}.size());
  // Wiping comes before the result is checked, so the input is cleared on failure too. Callers
  // must not use ikm after this call.
  secure_zero(ikm);
  if (!okm) return std::unexpected(okm.error());
  Key32 key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  secure_zero(*okm);
  return key;
}

// Adds no lengths or separators, so the order and sizes of the parts alone fix the meaning of the
// result.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

std::expected<ClassicalSenderKey, CryptoError> classical_sender_key(X25519KeyView recipient_public,
                                                                    std::string_view info) {
  auto eph = x25519_ephemeral_agree_contributory(recipient_public);
  if (!eph) return std::unexpected(eph.error());
  Bytes ikm(eph->shared_secret.begin(), eph->shared_secret.end());
  secure_zero(eph->shared_secret);
  // The salt is the ephemeral key followed by the recipient's key, 64 bytes, in the order
  // classical_recipient_key repeats.
  auto key = derive(ikm, concat({eph->ephemeral_public, recipient_public}), info);
  if (!key) return std::unexpected(key.error());
  return ClassicalSenderKey{eph->ephemeral_public, *key};
}

std::expected<Key32, CryptoError> classical_recipient_key(X25519KeyView recipient_private,
                                                          X25519KeyView ephemeral_public,
                                                          std::string_view info) {
  // The sender put this public key in its salt, so the recipient needs it as well. Computing it
  // from the private key means the two cannot disagree.
  const X25519Key recipient_public = x25519_public_from_private(recipient_private);
  auto shared = x25519_agree_contributory(recipient_private, ephemeral_public);
  if (!shared) return std::unexpected(shared.error());
  Bytes ikm(shared->begin(), shared->end());
  secure_zero(*shared);
  return derive(ikm, concat({ephemeral_public, recipient_public}), info);
}

std::expected<HybridSenderKey, CryptoError> hybrid_sender_key(X25519KeyView recipient_x25519_public,
                                                              ByteView recipient_mlkem_public,
                                                              std::string_view info) {
  auto eph = x25519_ephemeral_agree_contributory(recipient_x25519_public);
  if (!eph) return std::unexpected(eph.error());
  auto encap = mlkem768_encapsulate(recipient_mlkem_public);
  if (!encap) {
    // The X25519 secret already exists when encapsulation fails, so this early return has to clear
    // it itself.
    secure_zero(eph->shared_secret);
    return std::unexpected(from_pqc(encap.error()));
  }
  // The X25519 secret comes first and the ML-KEM secret second, 32 bytes each;
  // hybrid_recipient_key must keep that order.
  Bytes ikm = concat({eph->shared_secret, encap->shared_secret});
  secure_zero(eph->shared_secret);
  secure_zero(encap->shared_secret);
  auto key = derive(ikm,
                    concat({eph->ephemeral_public, recipient_x25519_public, encap->ciphertext,
                            recipient_mlkem_public}),
                    info);
  if (!key) return std::unexpected(key.error());
  return HybridSenderKey{eph->ephemeral_public,
                         Bytes(encap->ciphertext.begin(), encap->ciphertext.end()), *key};
}

std::expected<Key32, CryptoError> hybrid_recipient_key(X25519KeyView recipient_x25519_private,
                                                       ByteView recipient_mlkem_private,
                                                       ByteView recipient_mlkem_public,
                                                       X25519KeyView ephemeral_public,
                                                       ByteView mlkem_ciphertext,
                                                       std::string_view info) {
  const X25519Key recipient_public = x25519_public_from_private(recipient_x25519_private);
  auto shared_x = x25519_agree_contributory(recipient_x25519_private, ephemeral_public);
  if (!shared_x) return std::unexpected(shared_x.error());
  // ML-KEM answers an altered ciphertext of the right size with an unrelated secret and no error.
  // A returned key therefore does not prove that the sender holds the same one.
  auto shared_k = mlkem768_decapsulate(recipient_mlkem_private, mlkem_ciphertext);
  if (!shared_k) {
    secure_zero(*shared_x);
    return std::unexpected(from_pqc(shared_k.error()));
  }
  Bytes ikm = concat({*shared_x, *shared_k});
  secure_zero(*shared_x);
  secure_zero(*shared_k);
  // With a 1088-byte ciphertext and a 1184-byte ML-KEM public key, the salt is 32 + 32 + 1088 +
  // 1184 = 2336 bytes.
  return derive(ikm,
                concat({ephemeral_public, recipient_public, mlkem_ciphertext, recipient_mlkem_public}),
                info);
}

}  // namespace rodad::crypto
