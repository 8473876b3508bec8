/*
 * Wraps a 32-byte DEK for a recipient and unwraps it again, in a classical and a hybrid form that
 * share two sealing helpers. Wrapping derives a one-use KEK through the combiner, seals the DEK
 * under it and returns the public parts; unwrapping derives the KEK again from those parts and
 * opens the ciphertext. The helpers take the KEK by reference and zero it before they return, so
 * their callers need no cleanup of their own.
 */
#include "crypto/key_grant.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "crypto/kem_combiner.h"
#include "crypto/random.h"

namespace rodad::crypto {
namespace {

std::unexpected<KeyGrantError> crypto_failure(CryptoError e) {
  return std::unexpected(KeyGrantError{std::move(e)});
}

struct Sealed {
  GcmNonce nonce;
  Bytes ciphertext;
};

// Leaves `kek` zeroed on success and failure alike, so it serves for one seal only.
std::expected<Sealed, KeyGrantError> seal_dek(Key32& kek, DekView dek) {
  Sealed out{};
  if (auto drawn = fill_random_checked(out.nonce); !drawn) {
    secure_zero(kek);
    return crypto_failure(drawn.error());
  }
  auto sealed = aes256gcm_seal(kek, out.nonce, dek);
  // Wiped before the result is checked, so a failed seal leaves no key behind either.
  secure_zero(kek);
  if (!sealed) return crypto_failure(sealed.error());
  out.ciphertext = std::move(*sealed);
  return out;
}

// The cause of a failed open is dropped on purpose: every failure reads the same.
std::expected<Dek, KeyGrantError> open_dek(Key32& kek, const GcmNonce& nonce, ByteView ciphertext) {
  auto plain = aes256gcm_open(kek, nonce, ciphertext);
  secure_zero(kek);
  if (!plain) return std::unexpected(KeyGrantError{KeyGrantError::AeadTagMismatch{}});
  // A matching tag proves knowledge of the KEK, not the length of what was sealed: a 40-byte
  // ciphertext that opens holds 24 bytes and gives DekLength{24}. The check also keeps the copy
  // below inside `dek`.
  if (plain->size() != DEK_LEN) {
    const std::size_t got = plain->size();
    secure_zero(*plain);
    return std::unexpected(KeyGrantError{KeyGrantError::DekLength{got}});
  }
  Dek dek{};
  std::copy(plain->begin(), plain->end(), dek.begin());
  secure_zero(*plain);
  return dek;
}

}  // namespace

std::string KeyGrantError::to_string() const {
  if (const auto* e = std::get_if<CryptoError>(&cause)) return "key_grant crypto: " + e->to_string();
  // With the other two causes tested, what remains is AeadTagMismatch; a new alternative in the
  // variant would fall through to that text unless it gets its own test.
  if (const auto* d = std::get_if<DekLength>(&cause))
    return fmt::format("key_grant unwrap: expected 32-byte DEK, got {} bytes", d->got);
  return "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or "
         "mismatched ephemeral_public_key)";
}

std::expected<KeyGrantWrap, KeyGrantError> wrap_dek_for_recipient(X25519KeyView recipient_public,
                                                                  DekView dek) {
  auto sender = classical_sender_key(recipient_public, KEY_GRANT_V1_INFO);
  if (!sender) return crypto_failure(sender.error());
  auto sealed = seal_dek(sender->key, dek);
  if (!sealed) return std::unexpected(sealed.error());
  return KeyGrantWrap{sender->ephemeral_public, sealed->nonce, std::move(sealed->ciphertext)};
}

std::expected<Dek, KeyGrantError> unwrap_dek(X25519KeyView recipient_private, const KeyGrantWrap& wrap) {
  // An altered ephemeral key normally still derives some KEK, so it shows up as a tag mismatch in
  // open_dek; only a refused X25519 step ends here as a crypto error.
  auto kek = classical_recipient_key(recipient_private, wrap.ephemeral_public_key, KEY_GRANT_V1_INFO);
  if (!kek) return crypto_failure(kek.error());
  return open_dek(*kek, wrap.nonce, wrap.ciphertext);
}

std::expected<KeyGrantWrapV2, KeyGrantError> wrap_dek_for_recipient_v2(
    X25519KeyView recipient_x25519_public, ByteView recipient_ml_kem_public, DekView dek) {
  auto sender = hybrid_sender_key(recipient_x25519_public, recipient_ml_kem_public, KEY_GRANT_V2_INFO);
  if (!sender) return crypto_failure(sender.error());
  auto sealed = seal_dek(sender->key, dek);
  if (!sealed) return std::unexpected(sealed.error());
  return KeyGrantWrapV2{sender->ephemeral_public, std::move(sender->mlkem_ciphertext), sealed->nonce,
                        std::move(sealed->ciphertext)};
}

std::expected<Dek, KeyGrantError> unwrap_dek_v2(X25519KeyView recipient_x25519_private,
                                                ByteView recipient_ml_kem_private,
                                                ByteView recipient_ml_kem_public,
                                                const KeyGrantWrapV2& wrap) {
  // ML-KEM inputs of the wrong length fail here with a crypto cause. A changed ciphertext of the
  // right length passes and yields another KEK, which open_dek then reports as a tag mismatch.
  auto kek = hybrid_recipient_key(recipient_x25519_private, recipient_ml_kem_private,
                                  recipient_ml_kem_public, wrap.ephemeral_x25519_public_key,
                                  wrap.ml_kem_ciphertext, KEY_GRANT_V2_INFO);
  if (!kek) return crypto_failure(kek.error());
  return open_dek(*kek, wrap.nonce, wrap.ciphertext);
}

std::expected<std::array<std::uint8_t, 32>, std::string> decode_b64_key32(std::string_view text,
                                                                          std::string_view name) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(fmt::format("{} b64 decode: {}", name, bytes.error().to_string()));
  if (bytes->size() != 32) {
    const std::size_t got = bytes->size();
    // The decoded bytes may be a private key, so the buffer is wiped on this path as well as after
    // the copy; the returned array is the caller's to wipe.
    secure_zero(*bytes);
    return std::unexpected(fmt::format("{} must be {} bytes, got {}", name, 32, got));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  secure_zero(*bytes);
  return out;
}

}  // namespace rodad::crypto
