/*
 * Wraps the key derivations of the combiner in handshake messages for two suites. An initiate
 * function derives a key from the responder's public keys and returns it beside the message to
 * send; the matching respond function checks the message's algorithm and rebuilds the key. Each
 * suite passes its own info tag, which has to be the same on both sides. Failures from below are
 * carried inside HybridKexError.
 */
#include "crypto/hybrid_kex.h"

#include <fmt/format.h>

#include "logging/quote.h"

namespace rodad::crypto {
namespace {

std::unexpected<HybridKexError> crypto_failure(CryptoError e) {
  return std::unexpected(HybridKexError{std::move(e)});
}

// Copies both names into the error, so it does not depend on the message staying alive.
std::expected<void, HybridKexError> require_algorithm(const std::string& observed,
                                                      std::string_view expected) {
  if (observed == expected) return {};
  return std::unexpected(HybridKexError{HybridKexError::AlgorithmMismatch{observed, std::string(expected)}});
}

}  // namespace

std::string HybridKexError::to_string() const {
  if (const auto* e = std::get_if<CryptoError>(&cause)) return "hybrid_kex crypto: " + e->to_string();
  // The variant has two alternatives, so once CryptoError is ruled out this get cannot throw.
  const auto& m = std::get<AlgorithmMismatch>(cause);
  return fmt::format("hybrid_kex algorithm mismatch: observed {}, expected {}",
                     rodad::quoted(m.observed), rodad::quoted(m.expected));
}

std::expected<HybridKexInitiation, HybridKexError> initiate_hybrid_kex(
    X25519KeyView recipient_x25519_public, ByteView recipient_mlkem768_public) {
  auto sender = hybrid_sender_key(recipient_x25519_public, recipient_mlkem768_public, HYBRID_KEX_INFO);
  if (!sender) return crypto_failure(sender.error());
  // The ciphertext is moved into the message; the session key stays outside it and must not be
  // sent.
  return HybridKexInitiation{
      {std::string(HYBRID_KEX_ALGORITHM), sender->ephemeral_public, std::move(sender->mlkem_ciphertext)},
      sender->key};
}

std::expected<SessionKey, HybridKexError> respond_hybrid_kex(X25519KeyView recipient_x25519_private,
                                                             ByteView recipient_mlkem768_private,
                                                             ByteView recipient_mlkem768_public,
                                                             const HybridHandshakeMsg& msg) {
  // This runs before any private key is used, so a message for the other suite ends as a mismatch
  // and not as a key that differs from the sender's.
  if (auto ok = require_algorithm(msg.algorithm, HYBRID_KEX_ALGORITHM); !ok)
    return std::unexpected(ok.error());
  // The ML-KEM public key is not compared with the private key here. A wrong one goes into the
  // derivation and gives a different key, not an error.
  auto key = hybrid_recipient_key(recipient_x25519_private, recipient_mlkem768_private,
                                  recipient_mlkem768_public, msg.x25519_ephemeral_pub,
                                  msg.mlkem768_ciphertext, HYBRID_KEX_INFO);
  if (!key) return crypto_failure(key.error());
  return *key;
}

std::expected<ClassicalKexInitiation, HybridKexError> initiate_classical_kex(
    X25519KeyView recipient_x25519_public) {
  auto sender = classical_sender_key(recipient_x25519_public, CLASSICAL_KEX_INFO);
  if (!sender) return crypto_failure(sender.error());
  return ClassicalKexInitiation{{std::string(CLASSICAL_KEX_ALGORITHM), sender->ephemeral_public},
                                sender->key};
}

std::expected<SessionKey, HybridKexError> respond_classical_kex(
    X25519KeyView recipient_x25519_private, const ClassicalHandshakeMsg& msg) {
  if (auto ok = require_algorithm(msg.algorithm, CLASSICAL_KEX_ALGORITHM); !ok)
    return std::unexpected(ok.error());
  auto key = classical_recipient_key(recipient_x25519_private, msg.x25519_ephemeral_pub,
                                     CLASSICAL_KEX_INFO);
  if (!key) return crypto_failure(key.error());
  return *key;
}

}  // namespace rodad::crypto
