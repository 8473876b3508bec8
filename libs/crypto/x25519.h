// X25519 (RFC 7748) for classical and hybrid key exchange and the content KEM identity.
// Private keys are 32 bytes kept exactly as drawn or received; they are clamped at each use,
// never when stored.
//
// Thread-safety: pure functions; the random draws are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/crypto_error.h"

namespace rodad::crypto {

inline constexpr std::size_t X25519_KEY_LEN = 32;

using X25519Key = std::array<std::uint8_t, X25519_KEY_LEN>;
using X25519KeyView = std::span<const std::uint8_t, X25519_KEY_LEN>;

struct X25519KeyPair {
  X25519Key private_key;  // unclamped, as drawn
  X25519Key public_key;
};

struct X25519Ephemeral {
  X25519Key ephemeral_public;
  X25519Key shared_secret;
};

X25519Key x25519_public_from_private(X25519KeyView private_key);

// X25519(clamped private, peer public). A low-order peer key yields the all-zero value, which
// is returned like any other: refusing it is the caller's protocol decision.
X25519Key x25519_agree(X25519KeyView own_private, X25519KeyView peer_public);

// Draw 32 bytes from the operating system; a failed draw throws (a fault, not an error value).
X25519KeyPair x25519_generate_keypair();
X25519Ephemeral x25519_ephemeral_agree(X25519KeyView peer_public);

// The agreements of the key-exchange and key-wrapping protocols, which refuse an all-zero
// result: a low-order public key forces that value whatever the private key, so anyone could
// compute the secret. `InvalidPublicKey` "X25519 shared secret is all zero (low-order public
// key)". The test runs in constant time.
std::expected<X25519Key, CryptoError> x25519_agree_contributory(X25519KeyView own_private,
                                                                X25519KeyView peer_public);
std::expected<X25519Ephemeral, CryptoError> x25519_ephemeral_agree_contributory(
    X25519KeyView peer_public);

}  // namespace rodad::crypto
