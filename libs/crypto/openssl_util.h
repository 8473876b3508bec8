// Internal to the crypto library: owning handles for OpenSSL objects and the text of the
// library's error queue. Not installed for callers; nothing outside libs/crypto includes it.
//
// Thread-safety: the handles are plain owners; the error queue is per thread in OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>

namespace rodad::crypto::detail {

// Owners that free through the OpenSSL function named as the template argument.
template <auto Free>
struct OpensslFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpensslFree<EVP_CIPHER_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpensslFree<BN_clear_free>>;  // may hold secrets
using BnCtxPtr = std::unique_ptr<BN_CTX, OpensslFree<BN_CTX_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpensslFree<EC_POINT_clear_free>>;

// A key of a raw-key type (EVP_PKEY_ED25519, EVP_PKEY_X25519) from its private bytes, and its
// public bytes. OpenSSL failures here are faults: the sizes are fixed by the callers.
PkeyPtr raw_private_key(int type, std::span<const unsigned char> private_bytes);
void raw_public_key(const EVP_PKEY* key, std::span<unsigned char> out);

// A pointer OpenSSL accepts for the bytes of `b`: some entry points refuse a null pointer even
// with a zero length.
inline const unsigned char* data_or_empty(std::span<const unsigned char> b) {
  static const unsigned char empty = 0;
  return b.empty() ? &empty : b.data();
}

// The oldest pending OpenSSL error as text ("unknown OpenSSL error" when the queue is empty);
// the queue is cleared so a later failure on this thread does not report a stale cause.
std::string take_openssl_error();

// Thrown where an operation cannot go on and has no error value of its own (a failed
// allocation inside OpenSSL, a dead random source during key generation). The engine boundary
// turns it into a Python exception carrying the text.
[[noreturn]] void fault(const std::string& what);

// Makes a function's static as the library loads. Made by a process's first build instead, a child
// forked meanwhile finds its guard taken for good and its own build waits on it forever. One that
// fails here is made again, and its failure reported, where it is first used.
template <class Make>
bool make_at_load(Make make) noexcept {
  try {
    make();
  } catch (...) {
  }
  return true;
}

}  // namespace rodad::crypto::detail
