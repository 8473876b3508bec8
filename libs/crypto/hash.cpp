#include "crypto/hash.h"

#include <openssl/evp.h>

#include "crypto/openssl_util.h"

namespace rodad::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    detail::fault("digest: " + detail::take_openssl_error());
  return out;
}

// SHA-256 runs once per Merkle node and per row hash, mostly over a few dozen bytes, where
// OpenSSL's per-call set-up (an implicit algorithm fetch and a context allocation) costs three
// times the hashing itself. The algorithm is fetched once per process and each thread keeps one
// context that it re-initialises.
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) detail::fault("digest: " + detail::take_openssl_error());
    return m;
  }();
  return md;
}

const bool fetched_at_load = detail::make_at_load([] { (void)fetched_sha256(); });

EVP_MD_CTX* thread_context() {
  thread_local detail::MdCtxPtr ctx{EVP_MD_CTX_new()};
  if (!ctx) detail::fault("digest: " + detail::take_openssl_error());
  return ctx.get();
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = thread_context();
  if (EVP_DigestInit_ex2(ctx, fetched_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size())
    detail::fault("digest: " + detail::take_openssl_error());
  return out;
}

Sha1Digest sha1(ByteView data) { return one_shot<20>(EVP_sha1(), data); }

}  // namespace rodad::crypto
