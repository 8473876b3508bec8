// The two key agreements under the engine's one-message protocols (session-key exchange and
// content-key wrapping): a sender that knows only the recipient's public keys derives a 32-byte
// key and the material the recipient needs to derive it too. The protocols differ only in their
// HKDF info tag.
//
// Classical: X25519 between a fresh ephemeral key E and the recipient key R; the key is
// HKDF-SHA256(ikm = ss_x, salt = E || R, info).
// Hybrid: the same X25519 step, then an ML-KEM-768 encapsulation C to the recipient key K; the
// key is HKDF-SHA256(ikm = ss_x || ss_k, salt = E || R || C || K, info), so it stays secret while
// either algorithm holds. K enters the salt exactly as given, so a recipient handed another K
// than the sender used derives another key without error.
//
// The recipient side computes R from its private key. Every X25519 step refuses an all-zero
// shared secret (a low-order key on either side). Decapsulation uses implicit rejection: a wrong
// key or changed ciphertext of the right length yields an unrelated key, not an error.
//
// Thread-safety: pure functions; the random draws are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"
#include "crypto/x25519.h"

namespace rodad::crypto {

using Key32 = std::array<std::uint8_t, 32>;

struct ClassicalSenderKey {
  X25519Key ephemeral_public;
  Key32 key;
};

struct HybridSenderKey {
  X25519Key ephemeral_public;
  Bytes mlkem_ciphertext;  // 1088 bytes
  Key32 key;
};

std::expected<ClassicalSenderKey, CryptoError> classical_sender_key(X25519KeyView recipient_public,
                                                                    std::string_view info);
std::expected<Key32, CryptoError> classical_recipient_key(X25519KeyView recipient_private,
                                                          X25519KeyView ephemeral_public,
                                                          std::string_view info);

// Fails with the encapsulation's `InvalidPublicKey` for an ML-KEM-768 key that is not 1184
// bytes or does not decode; that check runs only after the X25519 step succeeded.
std::expected<HybridSenderKey, CryptoError> hybrid_sender_key(X25519KeyView recipient_x25519_public,
                                                              ByteView recipient_mlkem_public,
                                                              std::string_view info);
// Fails with `InvalidPrivateKey` for an ML-KEM-768 private key that is not 64 bytes and with
// `Serialization` for a ciphertext that is not 1088 bytes.
std::expected<Key32, CryptoError> hybrid_recipient_key(X25519KeyView recipient_x25519_private,
                                                       ByteView recipient_mlkem_private,
                                                       ByteView recipient_mlkem_public,
                                                       X25519KeyView ephemeral_public,
                                                       ByteView mlkem_ciphertext,
                                                       std::string_view info);

}  // namespace rodad::crypto
