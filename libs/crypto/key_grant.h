// Content-key (DEK) wrapping for one recipient: only the holder of the recipient's private
// key(s) recovers the 32-byte DEK. Version 1 wraps to an X25519 key, version 2 to an X25519 and
// an ML-KEM-768 key together. The wrapping key comes from crypto/kem_combiner.h (info
// "plov-key-grant/v1" or "/v2"); the DEK is sealed with AES-256-GCM under a fresh 12-byte nonce
// and no associated data, giving 48 bytes.
//
// Unwrapping reports every failure to open the ciphertext alike (wrong key, any changed byte,
// too short), so a failed unwrap tells nothing about why.
//
// Thread-safety: pure functions; the random draws are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/aead.h"
#include "crypto/bytes.h"
#include "crypto/crypto_error.h"
#include "crypto/x25519.h"

namespace rodad::crypto {

inline constexpr std::string_view KEY_GRANT_V1_ALGORITHM = "x25519-aes256-gcm-hkdf-sha256";
inline constexpr std::string_view KEY_GRANT_V2_ALGORITHM = "x25519-mlkem768-aes256-gcm-hkdf-sha256";
inline constexpr std::string_view KEY_GRANT_V1_INFO = "plov-key-grant/v1";
inline constexpr std::string_view KEY_GRANT_V2_INFO = "plov-key-grant/v2";

inline constexpr std::size_t DEK_LEN = 32;
using Dek = std::array<std::uint8_t, DEK_LEN>;
using DekView = std::span<const std::uint8_t, DEK_LEN>;
using GcmNonce = std::array<std::uint8_t, AES256GCM_NONCE_LEN>;

struct KeyGrantWrap {
  X25519Key ephemeral_public_key;
  GcmNonce nonce;
  Bytes ciphertext;  // 48 bytes when produced; any length is accepted for unwrapping
};

struct KeyGrantWrapV2 {
  X25519Key ephemeral_x25519_public_key;
  Bytes ml_kem_ciphertext;  // 1088 bytes
  GcmNonce nonce;
  Bytes ciphertext;
};

struct KeyGrantError {
  struct DekLength {
    std::size_t got;
  };
  struct AeadTagMismatch {};
  std::variant<CryptoError, DekLength, AeadTagMismatch> cause;

  // "key_grant crypto: {}", "key_grant unwrap: expected 32-byte DEK, got {} bytes" or
  // "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or
  // mismatched ephemeral_public_key)".
  std::string to_string() const;
};

std::expected<KeyGrantWrap, KeyGrantError> wrap_dek_for_recipient(X25519KeyView recipient_public,
                                                                  DekView dek);
std::expected<Dek, KeyGrantError> unwrap_dek(X25519KeyView recipient_private, const KeyGrantWrap& wrap);

std::expected<KeyGrantWrapV2, KeyGrantError> wrap_dek_for_recipient_v2(
    X25519KeyView recipient_x25519_public, ByteView recipient_ml_kem_public, DekView dek);
// The ML-KEM-768 public key is an input of the derivation, taken as given: a wrong one fails as
// an AEAD tag mismatch, like a wrong private key.
std::expected<Dek, KeyGrantError> unwrap_dek_v2(X25519KeyView recipient_x25519_private,
                                                ByteView recipient_ml_kem_private,
                                                ByteView recipient_ml_kem_public,
                                                const KeyGrantWrapV2& wrap);

// Strict standard base64 (canonical padding, no stray bits) of exactly 32 bytes. The error is
// the message of the caller's ValueError: "{name} b64 decode: {detail}" or "{name} must be 32
// bytes, got {n}".
std::expected<std::array<std::uint8_t, 32>, std::string> decode_b64_key32(std::string_view text,
                                                                          std::string_view name);

}  // namespace rodad::crypto
