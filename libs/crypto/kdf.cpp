/*
 * Derives keys through OpenSSL, either from strong key material (HKDF) or from a password
 * (PBKDF2). Both functions first settle the caller's mistakes and the zero length, returning
 * CryptoError or an empty result; a failure inside OpenSSL after that goes to detail::fault.
 */
#include "crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

#include "crypto/openssl_util.h"

namespace rodad::crypto {
namespace {

// OSSL_PARAM octet strings take a non-const pointer but are only read.
void* param_ptr(ByteView b) { return const_cast<unsigned char*>(detail::data_or_empty(b)); }

}  // namespace

std::expected<Bytes, CryptoError> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                              std::size_t length) {
  if (length > HKDF_SHA256_MAX_OUTPUT)
    return std::unexpected(
        CryptoError::kdf_parameter("hkdf_sha256: invalid number of blocks, too large output"));
  if (length == 0) return Bytes{};

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) detail::fault("hkdf_sha256: " + detail::take_openssl_error());
  std::unique_ptr<EVP_KDF_CTX, detail::OpensslFree<EVP_KDF_CTX_free>> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so this one can be dropped at once.
  EVP_KDF_free(kdf);
  if (!ctx) detail::fault("hkdf_sha256: " + detail::take_openssl_error());

  char digest[] = "SHA256";
  // Four parameters and the end marker fill the array. The entries only point at their data, so
  // digest and zero_salt must stay in scope until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  // A size of 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_ptr(ikm), ikm.size());
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_ptr(info), info.size());
  // No salt means HashLen zero bytes; spelled out so OpenSSL never runs an unkeyed extract.
  std::uint8_t zero_salt[32] = {};
  if (salt.empty()) salt = ByteView(zero_salt, sizeof zero_salt);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_ptr(salt), salt.size());
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    detail::fault("hkdf_sha256: " + detail::take_openssl_error());
  return out;
}

std::expected<Bytes, CryptoError> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                                     std::uint32_t iterations,
                                                     std::size_t length) {
  // Checked before the length, so zero iterations fail even when no output is wanted.
  if (iterations == 0)
    return std::unexpected(CryptoError::kdf_parameter("pbkdf2_hmac_sha256: iters must be > 0"));
  if (length == 0) return Bytes{};
  // The OpenSSL call takes these values as int. An iteration count of 3000000000 fits the
  // parameter type but would turn negative in the cast.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX ||
      iterations > INT_MAX)
    return std::unexpected(CryptoError::kdf_parameter("pbkdf2_hmac_sha256: input too large"));
  Bytes out(length);
  // PKCS5_PBKDF2_HMAC runs without the provider's lower bounds on iterations and lengths,
  // which the secrets store sets itself.
  const char* pw = reinterpret_cast<const char*>(detail::data_or_empty(password));
  // Each started block of 32 output bytes runs the full iteration count, so 48 bytes cost twice as
  // much as 32.
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), detail::data_or_empty(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    detail::fault("pbkdf2_hmac_sha256: " + detail::take_openssl_error());
  return out;
}

}  // namespace rodad::crypto
