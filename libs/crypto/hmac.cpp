#include "crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "crypto/hash.h"
#include "crypto/openssl_util.h"

namespace rodad::crypto {
namespace {
constexpr std::size_t HMAC_SHA256_BLOCK = 64;
}  // namespace

HmacSha256Tag hmac_sha256(ByteView key, ByteView message) {
  // HMAC hashes a key longer than the block first; doing that here keeps the key length that
  // reaches OpenSSL's int parameter small, whatever the caller's key size.
  Sha256Digest hashed_key;
  if (key.size() > HMAC_SHA256_BLOCK) {
    hashed_key = sha256(key);
    key = hashed_key;
  }
  HmacSha256Tag out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), detail::data_or_empty(key), static_cast<int>(key.size()),
           detail::data_or_empty(message), message.size(),
           out.data(), &len) == nullptr ||
      len != out.size())
    detail::fault("hmac_sha256: " + detail::take_openssl_error());
  return out;
}

bool hmac_sha256_verify(ByteView key, ByteView message, ByteView received) {
  if (received.size() < 16 || received.size() > 32) return false;
  const HmacSha256Tag tag = hmac_sha256(key, message);
  return CRYPTO_memcmp(tag.data(), received.data(), received.size()) == 0;
}

}  // namespace rodad::crypto
