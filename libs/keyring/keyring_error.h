// `KeyringError`: the error of every keyring operation (signers, key files, the platform
// factory, the secure blob storages). Its rendering (`keyring_error_fmt`, also `to_string`) is
// the text that the engine embeds in its own messages and that the secrets and capsule code
// show, so the texts are fixed.
//
// Thread-safety: a plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rodad::keyring {

// In the wire order; all but NoPlatformSupport, AuthenticationRequired and
// AuthenticationFailed carry a detail text.
enum class KeyringErrorKind : std::uint8_t {
  NoPlatformSupport,       // "No hardware security module available on this platform"
  HardwareNotAvailable,    // "Hardware not available: {}"
  KeyNotFound,             // "Key not found: {}"
  KeyAlreadyExists,        // "Key already exists: {}"
  KeyGenerationFailed,     // "Key generation failed: {}"
  SigningFailed,           // "Signing failed: {}"
  AttestationFailed,       // "Attestation failed: {}"
  AuthenticationRequired,  // "User authentication required"
  AuthenticationFailed,    // "User authentication failed"
  HardwareError,           // "Hardware security error: {}"
  PlatformError,           // "Platform error: {}"
  SerializationError,      // "Serialization error: {}"
  InvalidConfig,           // "Invalid configuration: {}"
  NotSupported,            // "Operation not supported: {}"
  InitializationFailed,    // "Initialization failed: {}"
  InvalidKey,              // "Invalid key: {}"
  StorageError,            // "Storage failed: {}"
  OperationFailed,         // "Operation failed: {}"
};

struct KeyringError {
  KeyringErrorKind kind;
  std::string detail;  // empty for the three variants without one

  static KeyringError storage(std::string d) {
    return {KeyringErrorKind::StorageError, std::move(d)};
  }
  static KeyringError key_not_found(std::string alias) {
    return {KeyringErrorKind::KeyNotFound, std::move(alias)};
  }

  std::string to_string() const;
  friend bool operator==(const KeyringError&, const KeyringError&) = default;
};

std::string keyring_error_fmt(const KeyringError& e);

}  // namespace rodad::keyring
