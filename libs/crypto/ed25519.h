// Ed25519 (RFC 8032): verification of peers' classical signatures, and the engine's local
// Ed25519 identity (a key pair derived from a 32-byte seed).
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"

namespace rodad::crypto {

inline constexpr std::size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;
inline constexpr std::size_t ED25519_SEED_LEN = 32;

using Ed25519Seed = std::span<const std::uint8_t, ED25519_SEED_LEN>;
using Ed25519PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_LEN>;
using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_LEN>;

// Checks, in order: the key is 32 bytes (`InvalidPublicKey` "Ed25519 public key must be 32
// bytes, got {}"); the key decodes as a compressed Edwards point (`InvalidPublicKey` "Cannot
// decompress Edwards point"); the signature is 64 bytes (`InvalidSignature` "Ed25519 signature
// must be 64 bytes, got {}"). A well-formed signature that does not verify, a non-canonical S
// included, is `false`, not an error. Small-order keys and R values are not refused on their own.
std::expected<bool, CryptoError> ed25519_verify(ByteView public_key, ByteView message,
                                                ByteView signature);

// `ed25519_verify` with the stricter rules that leave a signature no room to be re-shaped or to
// verify for every message: beyond the equation, `false` when S is not below the group order, or
// when R or the public key is a point of small order (order 1, 2, 4 or 8) in any of its
// encodings. Such a key verifies forged signatures over any message under the plain equation.
std::expected<bool, CryptoError> ed25519_verify_strict(ByteView public_key, ByteView message,
                                                       ByteView signature);

// Whether the 32 bytes encode a point of small order: the sign bit is ignored and y is read
// modulo p, so the non-canonical encodings of those points count as well.
bool ed25519_is_small_order(ByteView encoding);

Ed25519PublicKey ed25519_public_from_seed(Ed25519Seed seed);

// Deterministic: the same seed and message always give the same signature.
Ed25519Signature ed25519_sign(Ed25519Seed seed, ByteView message);

// A signing key built once from its seed. Building the key from the seed costs as much as a
// signature, so a key that signs often (the engine's own) keeps one of these. Signing only reads
// the key: one object may sign from several threads at once.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(Ed25519Seed seed);
  ~Ed25519SigningKey();
  Ed25519SigningKey(Ed25519SigningKey&&) noexcept;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept;

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The same signature ed25519_sign gives for the seed.
  Ed25519Signature sign(ByteView message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  Ed25519PublicKey public_key_{};
};

}  // namespace rodad::crypto
