// Constant-time check of the P-256 signing nonce's inverse, run under valgrind memcheck (see
// CMakeLists.txt). The nonce's low 24 bytes are marked undefined; memcheck then reports every
// branch and memory address computed from them. Its top word stays defined because OpenSSL's
// number type trims leading zero words by looking at them, which says nothing about the rest.
//
// The inverse is also checked for correctness on defined inputs. `--canary` inverts the same
// secret nonce with the Euclidean algorithm instead, which branches on it at every step: memcheck
// must report that run, or the check would prove nothing.
#include <valgrind/memcheck.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "crypto/ecdsa_p256_internal.h"

namespace {

using rodad::crypto::detail::p256_nonce_inverse;

BIGNUM* nonce(std::uint8_t round, bool secret) {
  std::array<std::uint8_t, 32> bytes;
  bytes[0] = 0x7f;  // below the order's top word, so range checks stop at the defined word
  for (std::size_t i = 1; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(round * 29 + i * 11);
  if (secret) VALGRIND_MAKE_MEM_UNDEFINED(bytes.data() + 8, 24);
  BIGNUM* k = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  BN_set_flags(k, BN_FLG_CONSTTIME);
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const bool canary = argc > 1 && std::string_view(argv[1]) == "--canary";
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  const BIGNUM* n = EC_GROUP_get0_order(group);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* inv = BN_new();
  BIGNUM* product = BN_new();
  int failures = 0;
  for (std::uint8_t round = 0; round < 4; ++round) {
    BIGNUM* k = nonce(round, true);
    if (canary)
      BN_mod_inverse(inv, k, n, ctx);
    else
      p256_nonce_inverse(inv, k, ctx);
    BN_free(k);

    k = nonce(round, false);
    p256_nonce_inverse(inv, k, ctx);
    BN_mod_mul(product, k, inv, n, ctx);
    if (!BN_is_one(product)) {
      std::fprintf(stderr, "round %d: k * k^-1 mod n is not 1\n", round);
      ++failures;
    }
    BN_free(k);
  }
  BN_free(product);
  BN_free(inv);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  return failures == 0 ? 0 : 2;
}
