// The cipher facade of the secrets store: fresh salts and nonces from the system random source,
// the per-value key (PBKDF2-HMAC-SHA256 over the 32-byte master key and the value's own salt,
// 600,000 iterations), and AES-256-GCM sealing and opening with the tag appended and no
// associated data. Every failure is a SecretsError with the texts the callers show; no derived
// key is ever stored or cached, and buffers that held key material or plaintext are wiped.
//
// Thread-safety: pure functions; callable from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "errors/secrets_error.h"

namespace rodad::secrets {

using errors::SecretsError;
using crypto::Bytes;
using crypto::ByteView;

inline constexpr std::size_t MASTER_KEY_LEN = 32;
inline constexpr std::size_t SALT_LEN = 32;
inline constexpr std::size_t NONCE_LEN = crypto::AES256GCM_NONCE_LEN;
inline constexpr std::size_t TAG_LEN = crypto::AES256GCM_TAG_LEN;
inline constexpr std::uint32_t PBKDF2_ITERATIONS = 600'000;

// Bytes that held a key or a plaintext: wiped when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { crypto::secure_zero(b_); }

  ByteView view() const { return b_; }
  std::size_t size() const { return b_.size(); }
  std::string_view text() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

 private:
  Bytes b_;
};

using DerivedKey = std::array<std::uint8_t, 32>;

// Crypto "random: {}" with the random source's error.
std::expected<Bytes, SecretsError> random_salt32();
std::expected<Bytes, SecretsError> random_nonce12();

// InvalidArgument "master_key must be 32 bytes (got {})" (checked first) or "salt must be 32
// bytes (got {})"; Crypto "pbkdf2: {}".
std::expected<DerivedKey, SecretsError> derive_secret_key_pbkdf2(ByteView master_key, ByteView salt);

// Crypto "aes-gcm encrypt: {}".
std::expected<Bytes, SecretsError> secrets_aes_gcm_encrypt(const DerivedKey& key, crypto::Aes256GcmNonce nonce,
                                                           ByteView plaintext);
// InvalidArgument "nonce must be 12 bytes (got {})" before any work; Crypto "aes-gcm decrypt: {}".
std::expected<SecretBytes, SecretsError> secrets_aes_gcm_decrypt(const DerivedKey& key, ByteView nonce,
                                                                 ByteView sealed);

// A value sealed under a master key: its fresh salt and nonce and the ciphertext with the tag.
struct SealedValue {
  Bytes salt;
  Bytes nonce;
  Bytes ciphertext;
};

// Draws the salt, then the nonce, derives the value's key and seals.
std::expected<SealedValue, SecretsError> seal_value(ByteView master_key, ByteView plaintext);
// Derives the value's key from the stored salt and opens the stored ciphertext.
std::expected<SecretBytes, SecretsError> open_value(ByteView master_key, ByteView salt, ByteView nonce,
                                                    ByteView ciphertext);

// Why bytes are not UTF-8: "invalid utf-8 sequence of {} bytes from index {}" or "incomplete
// utf-8 byte sequence from index {}"; none when they are.
std::optional<std::string> utf8_fault(std::string_view bytes);

// A base64 decoding fault in the words the secrets store reports: "Invalid byte {}, offset {}.",
// "Encoded text cannot have a 6-bit remainder.", "Invalid last symbol {}, offset {}." or
// "Invalid padding".
std::string base64_fault(const crypto::Base64Error& e);

}  // namespace rodad::secrets
