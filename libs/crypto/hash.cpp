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

}  // namespace

Sha256Digest sha256(ByteView data) { return one_shot<32>(EVP_sha256(), data); }
Sha1Digest sha1(ByteView data) { return one_shot<20>(EVP_sha1(), data); }

}  // namespace rodad::crypto
