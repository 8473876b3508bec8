/*
 * Turns a master key and a plaintext into a salt, nonce and ciphertext, and back again. seal_value
 * and open_value are the two ends: both derive a key through derive_secret_key_pbkdf2, use it for
 * one AES-GCM call and wipe it. Errors of the crypto layer are wrapped in a SecretsError whose
 * prefix tells the step that failed. No state is kept between calls, so opening needs the very
 * salt and nonce that sealing returned. The two functions at the end only put decoding faults into
 * words.
 */
#include "secrets/crypto.h"

#include <fmt/format.h>

#include "crypto/kdf.h"
#include "crypto/random.h"
#include "json/utf8.h"

namespace rodad::secrets {
namespace {

namespace se = errors::secrets;

std::expected<Bytes, SecretsError> random_bytes(std::size_t n) {
  Bytes out(n, 0);
  if (auto drawn = crypto::fill_random_checked(out); !drawn)
    return std::unexpected(SecretsError(se::Crypto{"random: " + drawn.error().to_string()}));
  return out;
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  // Without this test, assigning an object to itself would wipe the only copy of its bytes.
  if (this != &o) {
    // Wiped before the assignment, which may free the old buffer with the secret still in it.
    crypto::secure_zero(b_);
    b_ = o.b_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    crypto::secure_zero(b_);
    b_ = std::move(o.b_);
  }
  return *this;
}

std::expected<Bytes, SecretsError> random_salt32() { return random_bytes(SALT_LEN); }
std::expected<Bytes, SecretsError> random_nonce12() { return random_bytes(NONCE_LEN); }

std::expected<DerivedKey, SecretsError> derive_secret_key_pbkdf2(ByteView master_key, ByteView salt) {
  if (master_key.size() != MASTER_KEY_LEN)
    return std::unexpected(SecretsError(
        se::InvalidArgument{fmt::format("master_key must be {} bytes (got {})", MASTER_KEY_LEN, master_key.size())}));
  if (salt.size() != SALT_LEN)
    return std::unexpected(
        SecretsError(se::InvalidArgument{fmt::format("salt must be {} bytes (got {})", SALT_LEN, salt.size())}));
  auto derived = crypto::pbkdf2_hmac_sha256(master_key, salt, PBKDF2_ITERATIONS, DerivedKey{}.size());
  if (!derived) return std::unexpected(SecretsError(se::Crypto{"pbkdf2: " + derived.error().to_string()}));
  // The copy below writes into a fixed array, so a longer result would overrun it and a shorter
  // one would leave zero bytes in the key.
  if (derived->size() != DerivedKey{}.size()) {
    const std::size_t got = derived->size();
    crypto::secure_zero(*derived);
    return std::unexpected(
        SecretsError(se::Crypto{fmt::format("pbkdf2 returned {} bytes; expected {}", got, DerivedKey{}.size())}));
  }
  DerivedKey key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  // The caller now holds the remaining copy and must wipe it: DerivedKey is a plain array that
  // does not clear itself.
  crypto::secure_zero(*derived);
  return key;
}

std::expected<Bytes, SecretsError> secrets_aes_gcm_encrypt(const DerivedKey& key, crypto::Aes256GcmNonce nonce,
                                                           ByteView plaintext) {
  auto sealed = crypto::aes256gcm_seal(key, nonce, plaintext);
  if (!sealed) return std::unexpected(SecretsError(se::Crypto{"aes-gcm encrypt: " + sealed.error().to_string()}));
  return std::move(*sealed);
}

std::expected<SecretBytes, SecretsError> secrets_aes_gcm_decrypt(const DerivedKey& key, ByteView nonce,
                                                                 ByteView sealed) {
  if (nonce.size() != NONCE_LEN)
    return std::unexpected(
        SecretsError(se::InvalidArgument{fmt::format("nonce must be {} bytes (got {})", NONCE_LEN, nonce.size())}));
  // first<NONCE_LEN>() requires at least that many bytes, which the check above ensures.
  auto plain = crypto::aes256gcm_open(key, nonce.first<NONCE_LEN>(), sealed);
  if (!plain) return std::unexpected(SecretsError(se::Crypto{"aes-gcm decrypt: " + plain.error().to_string()}));
  return SecretBytes(std::move(*plain));
}

std::expected<SealedValue, SecretsError> seal_value(ByteView master_key, ByteView plaintext) {
  SealedValue out;
  auto salt = random_salt32();
  if (!salt) return std::unexpected(salt.error());
  auto nonce = random_nonce12();
  if (!nonce) return std::unexpected(nonce.error());
  // The master key's length is checked in here, after both draws, so a failing random source is
  // reported ahead of a wrong key length.
  auto key = derive_secret_key_pbkdf2(master_key, *salt);
  if (!key) return std::unexpected(key.error());
  auto sealed = secrets_aes_gcm_encrypt(*key, crypto::Aes256GcmNonce(nonce->data(), NONCE_LEN), plaintext);
  // Wiped before the result is examined, so the failure path leaves no key behind either.
  crypto::secure_zero(*key);
  if (!sealed) return std::unexpected(sealed.error());
  return SealedValue{std::move(*salt), std::move(*nonce), std::move(*sealed)};
}

std::expected<SecretBytes, SecretsError> open_value(ByteView master_key, ByteView salt, ByteView nonce,
                                                    ByteView ciphertext) {
  auto key = derive_secret_key_pbkdf2(master_key, salt);
  if (!key) return std::unexpected(key.error());
  auto plain = secrets_aes_gcm_decrypt(*key, nonce, ciphertext);
  crypto::secure_zero(*key);
  return plain;
}

std::optional<std::string> utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // The cast matters where char is signed: 0xC3 would be negative there and pass for ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const json::utf8::Step step = json::utf8::decode(s, i);
    if (step.length > 0) {
      i += step.length;
      continue;
    }
    if (step.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    // With i = 3 and a fault at 5, the text says 2 bytes from index 3. A fault not beyond i counts
    // as 1, which also keeps the unsigned subtraction from wrapping.
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.fault > i ? step.fault - i : 1, i);
  }
  return std::nullopt;
}

std::string base64_fault(const crypto::Base64Error& e) {
  using K = crypto::Base64Error::Kind;
  switch (e.kind) {
    case K::InvalidByte: return fmt::format("Invalid byte {}, offset {}.", e.byte, e.offset);
    case K::InvalidLength: return "Encoded text cannot have a 6-bit remainder.";
    case K::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", e.byte, e.offset);
    case K::InvalidPadding: return "Invalid padding";
  }
  // Reached only if kind holds a value outside the cases above; flowing off the end would be
  // undefined behaviour.
  return "Invalid padding";
}

}  // namespace rodad::secrets
