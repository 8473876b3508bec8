/*
 * Turns a keyring error into its display text by picking a fixed sentence for the error's kind
 * and, for most kinds, putting the detail after it; the member and the free function share this
 * one path, so their texts cannot differ.
 */
#include "keyring/keyring_error.h"

#include <fmt/format.h>

namespace rodad::keyring {

std::string keyring_error_fmt(const KeyringError& e) {
  const std::string& d = e.detail;
  // There is no default branch, so a compiler that checks enum switches can point out a newly
  // added kind that has no text here.
  switch (e.kind) {
    case KeyringErrorKind::NoPlatformSupport:
      return "No hardware security module available on this platform";
    case KeyringErrorKind::HardwareNotAvailable: return fmt::format("Hardware not available: {}", d);
    // The detail is inserted as it stands: key_not_found("node") gives "Key not found: node", and
    // an empty detail leaves the text ending in a colon and a blank.
    case KeyringErrorKind::KeyNotFound: return fmt::format("Key not found: {}", d);
    case KeyringErrorKind::KeyAlreadyExists: return fmt::format("Key already exists: {}", d);
    case KeyringErrorKind::KeyGenerationFailed: return fmt::format("Key generation failed: {}", d);
    case KeyringErrorKind::SigningFailed: return fmt::format("Signing failed: {}", d);
    case KeyringErrorKind::AttestationFailed: return fmt::format("Attestation failed: {}", d);
    // A detail set on this kind is dropped, as it is for the other kinds whose text has no
    // placeholder.
    case KeyringErrorKind::AuthenticationRequired: return "User authentication required";
    case KeyringErrorKind::AuthenticationFailed: return "User authentication failed";
    case KeyringErrorKind::HardwareError: return fmt::format("Hardware security error: {}", d);
    case KeyringErrorKind::PlatformError: return fmt::format("Platform error: {}", d);
    case KeyringErrorKind::SerializationError: return fmt::format("Serialization error: {}", d);
    case KeyringErrorKind::InvalidConfig: return fmt::format("Invalid configuration: {}", d);
    case KeyringErrorKind::NotSupported: return fmt::format("Operation not supported: {}", d);
    case KeyringErrorKind::InitializationFailed: return fmt::format("Initialization failed: {}", d);
    case KeyringErrorKind::InvalidKey: return fmt::format("Invalid key: {}", d);
    case KeyringErrorKind::StorageError: return fmt::format("Storage failed: {}", d);
    case KeyringErrorKind::OperationFailed: return fmt::format("Operation failed: {}", d);
  }
  // Reached only by a value outside the enumerators, such as 18 cast to the kind, since the listed
  // ones run from 0 to 17.
  return "unknown keyring error";
}

std::string KeyringError::to_string() const { return keyring_error_fmt(*this); }

}  // namespace rodad::keyring
