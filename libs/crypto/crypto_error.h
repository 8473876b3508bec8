// `CryptoError`: the one error value of every operation of the crypto library, including the
// post-quantum operations. Its display text (`to_string`) is what callers log and embed in their
// own messages, so the texts are fixed. A variant carries one free-text message, an operation
// name and a message (the AEAD and HPKE variants), an algorithm, or two four-byte crypto kinds.
//
// Thread-safety: a plain value type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/algorithm.h"

namespace rodad::crypto {

// In the order of the error vocabulary; the operations of this library produce only some of
// them, callers display every one unchanged.
enum class CryptoErrorKind : std::uint8_t {
  InvalidSignature,             // "Invalid signature: {}"
  VerificationFailed,           // "Signature verification failed"
  ClassicalVerificationFailed,  // "Classical signature verification failed: {}" (algorithm)
  PqcVerificationFailed,        // "PQC signature verification failed: {}" (algorithm)
  InvalidPublicKey,             // "Invalid public key: {}"
  InvalidPrivateKey,            // "Invalid private key: {}"
  KeyGenerationFailed,          // "Key generation failed: {}"
  SigningFailed,                // "Signing failed: {}"
  AlgorithmNotSupported,        // "Algorithm not supported: {}"
  PqcAlgorithmTooWeak,          // "PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)"
  CryptoKindMismatch,           // "Crypto kind mismatch: expected {}, got {}"
  MissingSignature,             // "Missing {} signature in hybrid mode"
  Serialization,                // "Serialization error: {}"
  Aes256Gcm,                    // "AES-256-GCM {} failed: {}" (operation, message)
  KdfParameter,                 // "KDF parameter error: {}"
  XChaCha20Poly1305,            // "XChaCha20-Poly1305 {} failed: {}" (operation, message)
  Hpke,                         // "HPKE {} failed: {}" (operation, message)
  RngHealthCheck,               // "RNG health-check failed: {}"
};

std::string_view variant_name(CryptoErrorKind kind);

using CryptoKind = std::array<std::uint8_t, 4>;

class CryptoError {
 public:
  // The variants that carry one free-text message (InvalidSignature, InvalidPublicKey, ...,
  // Serialization, KdfParameter, RngHealthCheck, MissingSignature).
  static CryptoError with_message(CryptoErrorKind kind, std::string message);
  // Aes256Gcm, XChaCha20Poly1305 and Hpke: the operation is "encrypt" or "decrypt" (or the
  // HPKE step).
  static CryptoError with_operation(CryptoErrorKind kind, std::string operation,
                                    std::string message);
  static CryptoError verification_failed();
  static CryptoError classical_verification_failed(ClassicalAlgorithm algorithm);
  static CryptoError pqc_verification_failed(PqcAlgorithm algorithm);
  static CryptoError pqc_algorithm_too_weak(PqcAlgorithm algorithm);
  static CryptoError crypto_kind_mismatch(CryptoKind expected, CryptoKind got);

  // Shorthands for the variants this library produces most.
  static CryptoError invalid_signature(std::string m) {
    return with_message(CryptoErrorKind::InvalidSignature, std::move(m));
  }
  static CryptoError invalid_public_key(std::string m) {
    return with_message(CryptoErrorKind::InvalidPublicKey, std::move(m));
  }
  static CryptoError invalid_private_key(std::string m) {
    return with_message(CryptoErrorKind::InvalidPrivateKey, std::move(m));
  }
  static CryptoError serialization(std::string m) {
    return with_message(CryptoErrorKind::Serialization, std::move(m));
  }
  static CryptoError kdf_parameter(std::string m) {
    return with_message(CryptoErrorKind::KdfParameter, std::move(m));
  }
  static CryptoError aes256gcm(std::string operation, std::string m) {
    return with_operation(CryptoErrorKind::Aes256Gcm, std::move(operation), std::move(m));
  }

  CryptoErrorKind kind() const { return kind_; }
  // The free-text payload; empty for the variants without one.
  const std::string& message() const { return message_; }
  const std::string& operation() const { return operation_; }

  // The display text.
  std::string to_string() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  explicit CryptoError(CryptoErrorKind kind) : kind_(kind) {}

  CryptoErrorKind kind_;
  std::string operation_;
  std::string message_;
  ClassicalAlgorithm classical_ = ClassicalAlgorithm::EcdsaP256;
  PqcAlgorithm pqc_ = PqcAlgorithm::MlDsa65;
  CryptoKind expected_{};
  CryptoKind got_{};
};

}  // namespace rodad::crypto
