// One-message key exchange between federation peers: the initiator knows the responder's
// long-term public keys, sends one handshake message and keeps a 32-byte session key; the
// responder turns the message and its private keys into the same key. The hybrid suite combines
// X25519 with ML-KEM-768 (the key stays secret while either holds); the classical suite is
// X25519 alone, for peers without an ML-KEM-768 key. The derivations are those of
// crypto/kem_combiner.h with the suites' info tags.
//
// Nothing here authenticates the initiator: any party that knows the responder's public keys can
// produce a valid handshake. Callers that need to know who they share the key with sign the
// handshake message.
//
// Thread-safety: pure functions; the random draws are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"
#include "crypto/kem_combiner.h"
#include "crypto/x25519.h"

namespace rodad::crypto {

inline constexpr std::string_view HYBRID_KEX_ALGORITHM = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
inline constexpr std::string_view CLASSICAL_KEX_ALGORITHM = "classical-x25519-hkdf-sha256-v1";
inline constexpr std::string_view HYBRID_KEX_INFO = "NUVRA-FED-KEX-V1";
inline constexpr std::string_view CLASSICAL_KEX_INFO = "NUVRA-FED-KEX-V1-CLASSICAL";

using SessionKey = Key32;

struct HybridHandshakeMsg {
  std::string algorithm;
  X25519Key x25519_ephemeral_pub;
  Bytes mlkem768_ciphertext;  // 1088 bytes when produced; checked by decapsulation on receipt
};

struct ClassicalHandshakeMsg {
  std::string algorithm;
  X25519Key x25519_ephemeral_pub;
};

struct HybridKexInitiation {
  HybridHandshakeMsg msg;
  SessionKey session_key;
};

struct ClassicalKexInitiation {
  ClassicalHandshakeMsg msg;
  SessionKey session_key;
};

struct HybridKexError {
  struct AlgorithmMismatch {
    std::string observed;
    std::string expected;
  };
  std::variant<CryptoError, AlgorithmMismatch> cause;

  // "hybrid_kex crypto: {}" or "hybrid_kex algorithm mismatch: observed {}, expected {}" with
  // both identifiers in their quoted form.
  std::string to_string() const;
};

std::expected<HybridKexInitiation, HybridKexError> initiate_hybrid_kex(
    X25519KeyView recipient_x25519_public, ByteView recipient_mlkem768_public);

// The algorithm must equal the hybrid suite byte for byte before anything else runs. The
// ML-KEM-768 public key is taken as given (an input of the derivation), not derived.
std::expected<SessionKey, HybridKexError> respond_hybrid_kex(X25519KeyView recipient_x25519_private,
                                                             ByteView recipient_mlkem768_private,
                                                             ByteView recipient_mlkem768_public,
                                                             const HybridHandshakeMsg& msg);

std::expected<ClassicalKexInitiation, HybridKexError> initiate_classical_kex(
    X25519KeyView recipient_x25519_public);

std::expected<SessionKey, HybridKexError> respond_classical_kex(
    X25519KeyView recipient_x25519_private, const ClassicalHandshakeMsg& msg);

}  // namespace rodad::crypto
