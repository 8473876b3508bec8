/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both general
 * entries run the same course: refuse an unusable IV length, set up a fresh context, feed the
 * associated data and then the text, and finish with the tag, which travels as the last 16 bytes
 * of the sealed form. The fixed-size entries forward to them with empty associated data. A context
 * lives for one call, so calls share no cipher state, and failures come back as error values.
 */
#include "crypto/aead.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "crypto/openssl_util.h"

namespace rodad::crypto {
namespace {

constexpr const char* KEY_INIT_FAILED = "AES-256-GCM key initialization failed";
constexpr const char* SEAL_FAILED = "AES-256-GCM seal failed";
constexpr const char* OPEN_FAILED =
    "AES-256-GCM open failed (tag mismatch or malformed ciphertext)";

std::unexpected<CryptoError> encrypt_error(const char* m) {
  return std::unexpected(CryptoError::aes256gcm("encrypt", m));
}
std::unexpected<CryptoError> decrypt_error(const char* m) {
  return std::unexpected(CryptoError::aes256gcm("decrypt", m));
}

// libcrypto answers an IV length it cannot take only with a failed initialisation, which would
// read as a bad key.
std::optional<std::string> iv_length_refusal(ByteView iv) {
  // Both ends are inclusive: 1 and 128 bytes pass, 0 and 129 are refused.
  if (!iv.empty() && iv.size() <= AES256GCM_MAX_IV_LEN) return std::nullopt;
  return fmt::format("AES-256-GCM IV length {} not supported (1 to {} bytes)", iv.size(), AES256GCM_MAX_IV_LEN);
}

// Sets up cipher, IV length, key and IV (of an accepted length); false when OpenSSL refuses any
// of them.
bool init(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView key, ByteView iv) {
  // EVP gets a bare key pointer and reads 32 bytes from it, so a shorter key would be read past
  // its end.
  if (key.size() != AES256GCM_KEY_LEN) return false;
  const auto init_fn = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order is fixed: the cipher must be chosen before its IV length can be set, and the length
  // before the IV is read, since GCM otherwise assumes 12 bytes. The cast to int relies on callers
  // having capped the length.
  return init_fn(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                             nullptr) == 1 &&
         init_fn(ctx, nullptr, nullptr, key.data(), iv.data()) == 1;
}

// Feeds `in` through the cipher in int-sized pieces, appending to `out`.
template <typename Fn>
bool feed(EVP_CIPHER_CTX* ctx, Fn update, ByteView in, std::uint8_t* out, std::size_t& written) {
  std::size_t off = 0;
  while (off < in.size()) {
    // EVP takes lengths as int, so larger input needs several updates: 3,000,000,000 bytes go in
    // as two pieces of 1,073,741,823 and one of 852,516,354.
    const int piece = static_cast<int>(std::min<std::size_t>(in.size() - off, INT_MAX / 2));
    int n = 0;
    // A null output tells GCM that the piece is associated data, which enters the tag but produces
    // no text.
    if (update(ctx, out ? out + written : nullptr, &n, in.data() + off, piece) != 1) return false;
    written += static_cast<std::size_t>(n);
    off += static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace

std::expected<Bytes, CryptoError> aes256gcm_seal_with(ByteView key, ByteView iv, ByteView aad,
                                                      ByteView plaintext) {
  if (auto refusal = iv_length_refusal(iv))
    return std::unexpected(CryptoError::aes256gcm("encrypt", std::move(*refusal)));
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !init(ctx.get(), true, key, iv)) {
    detail::take_openssl_error();
    return encrypt_error(KEY_INIT_FAILED);
  }
  Bytes out(plaintext.size() + AES256GCM_TAG_LEN);
  // OpenSSL reports a length for associated data too, so sharing one counter would shift the text
  // away from the start of `out`.
  std::size_t aad_written = 0, written = 0;
  // GCM writes nothing at the end; OpenSSL still wants a place to write to.
  std::uint8_t final_block[AES256GCM_TAG_LEN];
  int final_len = 0;
  // The tag exists only after the final call, so it is fetched last, into the space kept behind
  // the ciphertext.
  if (!feed(ctx.get(), EVP_EncryptUpdate, aad, nullptr, aad_written) ||
      !feed(ctx.get(), EVP_EncryptUpdate, plaintext, out.data(), written) ||
      EVP_EncryptFinal_ex(ctx.get(), final_block, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AES256GCM_TAG_LEN,
                          out.data() + plaintext.size()) != 1) {
    detail::take_openssl_error();
    return encrypt_error(SEAL_FAILED);
  }
  return out;
}

std::expected<Bytes, CryptoError> aes256gcm_open_with(ByteView key, ByteView iv, ByteView aad,
                                                      ByteView sealed) {
  if (auto refusal = iv_length_refusal(iv))
    return std::unexpected(CryptoError::aes256gcm("decrypt", std::move(*refusal)));
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !init(ctx.get(), false, key, iv)) {
    detail::take_openssl_error();
    return decrypt_error(KEY_INIT_FAILED);
  }
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid input: a tag over empty
  // plaintext.
  if (sealed.size() < AES256GCM_TAG_LEN) return decrypt_error(OPEN_FAILED);
  const ByteView ciphertext = sealed.first(sealed.size() - AES256GCM_TAG_LEN);
  std::uint8_t tag[AES256GCM_TAG_LEN];
  std::copy(sealed.end() - AES256GCM_TAG_LEN, sealed.end(), tag);

  Bytes out(ciphertext.size());
  std::size_t aad_written = 0, written = 0;
  // GCM writes nothing at the end; OpenSSL still wants a place to write to.
  std::uint8_t final_block[AES256GCM_TAG_LEN];
  int final_len = 0;
  // The final call compares the tag, so the expected one must be set before it.
  if (!feed(ctx.get(), EVP_DecryptUpdate, aad, nullptr, aad_written) ||
      !feed(ctx.get(), EVP_DecryptUpdate, ciphertext, out.data(), written) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AES256GCM_TAG_LEN, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), final_block, &final_len) != 1) {
    detail::take_openssl_error();
    // Decrypted bytes are already in `out` before the tag is checked, so they are wiped on
    // failure.
    secure_zero(out);
    return decrypt_error(OPEN_FAILED);
  }
  return out;
}

// The span types fix both lengths, so the IV and key size checks cannot fail from here.
std::expected<Bytes, CryptoError> aes256gcm_seal(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                 ByteView plaintext) {
  return aes256gcm_seal_with(key, nonce, {}, plaintext);
}

std::expected<Bytes, CryptoError> aes256gcm_open(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                 ByteView sealed) {
  return aes256gcm_open_with(key, nonce, {}, sealed);
}

}  // namespace rodad::crypto
