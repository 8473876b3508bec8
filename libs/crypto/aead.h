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
// libcrypto 3.0 keeps a GCM IV in a 128-byte buffer and takes no longer one.
inline constexpr std::size_t AES256GCM_MAX_IV_LEN = 128;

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

// The general form under the two above: IVs of 1 to AES256GCM_MAX_IV_LEN bytes and associated
// data. An IV of another length is refused before libcrypto sees it, with "AES-256-GCM IV length
// {} not supported (1 to 128 bytes)"; a key other than 32 bytes is a key-initialization
// failure. Otherwise the same output layout and error texts.
std::expected<Bytes, CryptoError> aes256gcm_seal_with(ByteView key, ByteView iv, ByteView aad,
                                                      ByteView plaintext);
std::expected<Bytes, CryptoError> aes256gcm_open_with(ByteView key, ByteView iv, ByteView aad,
                                                      ByteView sealed);

}  // namespace rodad::crypto
