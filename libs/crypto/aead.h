// AES-256-GCM (NIST SP 800-38D) with a caller-supplied nonce. The output is the ciphertext
// followed by the 16-byte tag; the nonce is not part of it, callers carry it themselves.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/bytes.h"
#include "crypto/crypto_error.h"

namespace rodad::crypto {

inline constexpr std::size_t AES256GCM_KEY_LEN = 32;
inline constexpr std::size_t AES256GCM_NONCE_LEN = 12;
inline constexpr std::size_t AES256GCM_TAG_LEN = 16;

using Aes256GcmKey = std::span<const std::uint8_t, AES256GCM_KEY_LEN>;
using Aes256GcmNonce = std::span<const std::uint8_t, AES256GCM_NONCE_LEN>;

// No associated data. Failures: `Aes256Gcm` "encrypt" with "AES-256-GCM key initialization
// failed" or "AES-256-GCM seal failed".
std::expected<Bytes, CryptoError> aes256gcm_seal(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                 ByteView plaintext);

// Input shorter than the tag and any tag mismatch fail alike, with `Aes256Gcm` "decrypt" and
// "AES-256-GCM open failed (tag mismatch or malformed ciphertext)"; no partial plaintext is
// returned.
std::expected<Bytes, CryptoError> aes256gcm_open(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                 ByteView sealed);

// The general form under the two above: any key and IV length OpenSSL accepts for AES-256-GCM
// (a key other than 32 bytes or an empty IV is a key-initialization failure) and associated
// data. Same output layout and error texts.
std::expected<Bytes, CryptoError> aes256gcm_seal_with(ByteView key, ByteView iv, ByteView aad,
                                                      ByteView plaintext);
std::expected<Bytes, CryptoError> aes256gcm_open_with(ByteView key, ByteView iv, ByteView aad,
                                                      ByteView sealed);

}  // namespace rodad::crypto
