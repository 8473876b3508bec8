/*
 * Renders an error as a fixed prefix chosen by its kind, followed by the message; a value outside
 * the enumerators gives the bare message.
 */
#include "crypto/pqc/pqc_error.h"

namespace rodad::crypto {

std::string PqcError::to_string() const {
  switch (kind) {
    case Kind::InvalidSignature:
      return "Invalid signature: " + message;
    case Kind::InvalidPublicKey:
      return "Invalid public key: " + message;
    case Kind::InvalidPrivateKey:
      return "Invalid private key: " + message;
    case Kind::Serialization:
      return "Serialization error: " + message;
  }
  return message;
}

}  // namespace rodad::crypto
