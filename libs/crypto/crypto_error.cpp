/*
 * Builds the library's error values and turns them into text. Each factory starts from the private
 * constructor, which sets the kind and leaves the payload at its defaults, and then fills just the
 * fields its kind needs. to_string later switches on the same kind to decide which of those fields
 * to print, so a factory and its case there have to agree on the fields. Nothing is shared between
 * errors, and nothing here checks that a kind suits the factory it is passed to.
 */
#include "crypto/crypto_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace rodad::crypto {

// The returned view points at a string literal, so it stays valid for the whole run and callers
// may keep it. The switch has no default, which lets compilers that warn about unhandled
// enumerators point here when a kind is added.
std::string_view variant_name(CryptoErrorKind kind) {
  switch (kind) {
    case CryptoErrorKind::InvalidSignature: return "InvalidSignature";
    case CryptoErrorKind::VerificationFailed: return "VerificationFailed";
    case CryptoErrorKind::ClassicalVerificationFailed: return "ClassicalVerificationFailed";
    case CryptoErrorKind::PqcVerificationFailed: return "PqcVerificationFailed";
    case CryptoErrorKind::InvalidPublicKey: return "InvalidPublicKey";
    case CryptoErrorKind::InvalidPrivateKey: return "InvalidPrivateKey";
    case CryptoErrorKind::KeyGenerationFailed: return "KeyGenerationFailed";
    case CryptoErrorKind::SigningFailed: return "SigningFailed";
    case CryptoErrorKind::AlgorithmNotSupported: return "AlgorithmNotSupported";
    case CryptoErrorKind::PqcAlgorithmTooWeak: return "PqcAlgorithmTooWeak";
    case CryptoErrorKind::CryptoKindMismatch: return "CryptoKindMismatch";
    case CryptoErrorKind::MissingSignature: return "MissingSignature";
    case CryptoErrorKind::Serialization: return "Serialization";
    case CryptoErrorKind::Aes256Gcm: return "Aes256Gcm";
    case CryptoErrorKind::KdfParameter: return "KdfParameter";
    case CryptoErrorKind::XChaCha20Poly1305: return "XChaCha20Poly1305";
    case CryptoErrorKind::Hpke: return "Hpke";
    case CryptoErrorKind::RngHealthCheck: return "RngHealthCheck";
  }
  // Reached only by a value that is no enumerator, such as an integer 200 cast to CryptoErrorKind.
  return "?";
}

// Any kind is accepted, but the message shows up only if the kind's case in to_string prints
// message_. With VerificationFailed, for example, message() would return the text while to_string
// would leave it out.
CryptoError CryptoError::with_message(CryptoErrorKind kind, std::string message) {
  CryptoError e(kind);
  e.message_ = std::move(message);
  return e;
}

// Mind the order of the two strings: Aes256Gcm with "decrypt" and "bad tag" displays as
// "AES-256-GCM decrypt failed: bad tag".
CryptoError CryptoError::with_operation(CryptoErrorKind kind, std::string operation,
                                        std::string message) {
  CryptoError e(kind);
  e.operation_ = std::move(operation);
  e.message_ = std::move(message);
  return e;
}

CryptoError CryptoError::verification_failed() {
  return CryptoError(CryptoErrorKind::VerificationFailed);
}

// Only classical_ is set. The other fields keep their defaults, which matters because the
// defaulted operator== compares every field, including those the kind does not use.
CryptoError CryptoError::classical_verification_failed(ClassicalAlgorithm algorithm) {
  CryptoError e(CryptoErrorKind::ClassicalVerificationFailed);
  e.classical_ = algorithm;
  return e;
}

CryptoError CryptoError::pqc_verification_failed(PqcAlgorithm algorithm) {
  CryptoError e(CryptoErrorKind::PqcVerificationFailed);
  e.pqc_ = algorithm;
  return e;
}

CryptoError CryptoError::pqc_algorithm_too_weak(PqcAlgorithm algorithm) {
  CryptoError e(CryptoErrorKind::PqcAlgorithmTooWeak);
  e.pqc_ = algorithm;
  return e;
}

// Both arguments have the same type, so the compiler cannot catch a swap; it would show only as
// reversed values in the text.
CryptoError CryptoError::crypto_kind_mismatch(CryptoKind expected, CryptoKind got) {
  CryptoError e(CryptoErrorKind::CryptoKindMismatch);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

std::string CryptoError::to_string() const {
  switch (kind_) {
    case CryptoErrorKind::InvalidSignature: return fmt::format("Invalid signature: {}", message_);
    case CryptoErrorKind::VerificationFailed: return "Signature verification failed";
    case CryptoErrorKind::ClassicalVerificationFailed:
      return fmt::format("Classical signature verification failed: {}", name(classical_));
    case CryptoErrorKind::PqcVerificationFailed:
      return fmt::format("PQC signature verification failed: {}", name(pqc_));
    case CryptoErrorKind::InvalidPublicKey: return fmt::format("Invalid public key: {}", message_);
    case CryptoErrorKind::InvalidPrivateKey:
      return fmt::format("Invalid private key: {}", message_);
    case CryptoErrorKind::KeyGenerationFailed:
      return fmt::format("Key generation failed: {}", message_);
    case CryptoErrorKind::SigningFailed: return fmt::format("Signing failed: {}", message_);
    case CryptoErrorKind::AlgorithmNotSupported:
      return fmt::format("Algorithm not supported: {}", message_);
    // The minimum named here is fixed text, not derived from any check, so it does not follow a
    // change of the accepted algorithms.
    case CryptoErrorKind::PqcAlgorithmTooWeak:
      return fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)",
                         name(pqc_));
    // fmt prints std::uint8_t elements as numbers, so a byte 65 shows as 65 and not as a letter.
    // join writes only the elements and separators; the brackets come from the format string.
    case CryptoErrorKind::CryptoKindMismatch:
      // Four-byte kinds display as "[1, 2, 3, 4]".
      return fmt::format("Crypto kind mismatch: expected [{}], got [{}]",
                         fmt::join(expected_, ", "), fmt::join(got_, ", "));
    // The message lands in the middle of the sentence, so it has to be a bare word: "classical"
    // gives "Missing classical signature in hybrid mode".
    case CryptoErrorKind::MissingSignature:
      return fmt::format("Missing {} signature in hybrid mode", message_);
    case CryptoErrorKind::Serialization: return fmt::format("Serialization error: {}", message_);
    case CryptoErrorKind::Aes256Gcm:
      return fmt::format("AES-256-GCM {} failed: {}", operation_, message_);
    case CryptoErrorKind::KdfParameter: return fmt::format("KDF parameter error: {}", message_);
    case CryptoErrorKind::XChaCha20Poly1305:
      return fmt::format("XChaCha20-Poly1305 {} failed: {}", operation_, message_);
    case CryptoErrorKind::Hpke: return fmt::format("HPKE {} failed: {}", operation_, message_);
    case CryptoErrorKind::RngHealthCheck:
      return fmt::format("RNG health-check failed: {}", message_);
  }
  return "unknown crypto error";
}

}  // namespace rodad::crypto
