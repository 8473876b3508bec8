// `PqcError`: the error value of the ML-DSA-65 and ML-KEM-768 operations. It carries the same
// variant names and display texts as the crypto library's error vocabulary, restricted to the four
// variants these operations can produce, so that it can later be folded into that type unchanged.
//
// Thread-safety: a plain value type.
#pragma once

#include <cstdint>
#include <string>

namespace rodad::crypto {

struct PqcError {
  enum class Kind : std::uint8_t {
    InvalidSignature,   // "Invalid signature: {}"
    InvalidPublicKey,   // "Invalid public key: {}"
    InvalidPrivateKey,  // "Invalid private key: {}"
    Serialization,      // "Serialization error: {}"
  };

  Kind kind;
  std::string message;  // the payload that fills the variant's text

  // The display text: the variant's text with the message in its place.
  std::string to_string() const;

  bool operator==(const PqcError&) const = default;
};

}  // namespace rodad::crypto
