/*
 * Sets up OpenSSL for the process, wipes secrets and turns OpenSSL failures into exceptions. A
 * failed call gets its text from take_openssl_error, which also empties the thread's error queue,
 * and passes it to fault, which throws.
 */
#include "crypto/openssl_util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <stdexcept>

#include "crypto/bytes.h"
#include "crypto/library.h"

namespace rodad::crypto {

void keep_through_process_exit() {
  // Only the first initialisation in a process decides whether OpenSSL registers its handler.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
    detail::fault("OpenSSL initialisation: " + detail::take_openssl_error());
}

void load_configuration() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
    detail::fault("OpenSSL configuration: " + detail::take_openssl_error());
}

void secure_zero(std::span<std::uint8_t> buf) {
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

namespace detail {

std::string take_openssl_error() {
  // This removes only the oldest entry; the clear that follows drops the rest.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void fault(const std::string& what) { throw std::runtime_error(what); }

PkeyPtr raw_private_key(int type, std::span<const unsigned char> private_bytes) {
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(type, nullptr, private_bytes.data(), private_bytes.size()));
  if (!key) fault("raw private key: " + take_openssl_error());
  return key;
}

void raw_public_key(const EVP_PKEY* key, std::span<unsigned char> out) {
  std::size_t len = out.size();
  // `len` goes in as the room in `out` and comes back as the bytes written, so a shorter key is
  // refused instead of leaving the tail of `out` unwritten.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size())
    fault("raw public key: " + take_openssl_error());
}

}  // namespace detail
}  // namespace rodad::crypto
