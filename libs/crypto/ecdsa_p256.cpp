/*
 * Derives P-256 public keys, signs with nonces computed from the key and the message digest, and
 * verifies signatures in two encodings. Signing checks the scalar, seeds an HMAC state from scalar
 * and digest, and draws candidate nonces from it until sign_with_nonce accepts one. Both verify
 * functions import the key through public_pkey and end in verify_der, the fixed-size form being
 * converted to DER first. An out-of-range scalar or an undecodable key comes back as a CryptoError
 * and a signature that does not match as false. The curve group and the constant n - 2 are built
 * once and then only read.
 */
#include "crypto/ecdsa_p256.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

#include "crypto/ecdsa_p256_internal.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/openssl_util.h"
#include "crypto/random.h"

namespace rodad::crypto {
namespace {

using detail::BnPtr;

// EC_GROUP objects are safe to share read-only between threads.
const EC_GROUP* group() {
  // A function-local static is initialised once even when several threads arrive together. The
  // group is kept for the life of the process, so pointers taken from it stay valid.
  static const EC_GROUP* g = [] {
    EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (made == nullptr) detail::fault("p256 group: " + detail::take_openssl_error());
    return made;
  }();
  return g;
}

// The result is borrowed from the group: callers must neither free nor modify it.
const BIGNUM* order() { return EC_GROUP_get0_order(group()); }

// The exponent of the nonce inverse. It is computed on a duplicate because BN_sub_word works in
// place and would otherwise change the group's own order.
const BIGNUM* order_minus_2() {
  static const BIGNUM* n_minus_2 = [] {
    BIGNUM* e = BN_dup(order());
    if (e == nullptr || BN_sub_word(e, 2) != 1) detail::fault("p256: out of memory");
    return e;
  }();
  return n_minus_2;
}

// The callback builds n - 2 and, through order(), the group as well.
const bool made_at_load = detail::make_at_load([] { (void)order_minus_2(); });

BnPtr new_bn() {
  BnPtr bn(BN_new());
  if (!bn) detail::fault("p256: out of memory");
  return bn;
}

// Leading zero bytes do not count and nothing is reduced modulo n, so a 32-byte input may give a
// value of n or more. Code that needs a scalar checks in_scalar_range afterwards.
BnPtr bn_from(ByteView big_endian) {
  BnPtr bn(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
  if (!bn) detail::fault("p256: out of memory");
  return bn;
}

// The secure variant takes its temporaries from OpenSSL's secure heap when the process has set one
// up; private scalars and nonces pass through these contexts.
detail::BnCtxPtr new_ctx() {
  detail::BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) detail::fault("p256: out of memory");
  return ctx;
}

// Accepts 1 to n - 1, for private scalars and nonces alike: 0 and n both fail, because either
// would give the point at infinity.
bool in_scalar_range(const BIGNUM* v) { return !BN_is_zero(v) && BN_cmp(v, order()) < 0; }

std::unexpected<CryptoError> invalid_scalar() {
  return std::unexpected(
      CryptoError::invalid_private_key("P-256 scalar must be 32 bytes in [1, n - 1]"));
}

// The signing step for one candidate nonce; false when r or s comes out zero and RFC 6979
// asks for the next candidate.
bool sign_with_nonce(const BIGNUM* x, const BIGNUM* k, const BIGNUM* e, BN_CTX* ctx,
                     P256Signature& out) {
  detail::EcPointPtr point(EC_POINT_new(group()));
  BnPtr rx = new_bn(), r = new_bn(), s = new_bn(), k_inv = new_bn();
  // Computes k times the generator and keeps only the x coordinate. The field prime is larger than
  // n, so that coordinate can exceed n - 1 and has to be reduced to become r.
  if (!point || EC_POINT_mul(group(), point.get(), k, nullptr, nullptr, ctx) != 1 ||
      EC_POINT_get_affine_coordinates(group(), point.get(), rx.get(), nullptr, ctx) != 1 ||
      BN_nnmod(r.get(), rx.get(), order(), ctx) != 1)
    detail::fault("p256 sign: " + detail::take_openssl_error());
  if (BN_is_zero(r.get())) return false;
  // s = k^-1 (e + x r) mod n
  detail::p256_nonce_inverse(k_inv.get(), k, ctx);
  // With toy numbers n = 7, x = 3, r = 2, e = 4 and k^-1 = 5: x r = 6, adding e gives 10 mod 7 =
  // 3, and 3 * 5 = 15 mod 7 = 1, so s = 1.
  if (BN_mod_mul(s.get(), x, r.get(), order(), ctx) != 1 ||
      BN_mod_add(s.get(), s.get(), e, order(), ctx) != 1 ||
      BN_mod_mul(s.get(), s.get(), k_inv.get(), order(), ctx) != 1)
    detail::fault("p256 sign: " + detail::take_openssl_error());
  if (BN_is_zero(s.get())) return false;
  // Pads on the left with zeros, so r = 1 becomes 31 zero bytes and 0x01. Without the padding a
  // short r would no longer fill its half of the signature. Output is written only after both zero
  // checks, so a rejected nonce leaves it untouched.
  if (BN_bn2binpad(r.get(), out.data(), 32) != 32 ||
      BN_bn2binpad(s.get(), out.data() + 32, 32) != 32)
    detail::fault("p256 sign: " + detail::take_openssl_error());
  return true;
}

// HMAC_K over the concatenation of `parts`.
HmacSha256Tag hmac_parts(const HmacSha256Tag& key, std::initializer_list<ByteView> parts) {
  Bytes buf;
  for (ByteView p : parts) buf.insert(buf.end(), p.begin(), p.end());
  HmacSha256Tag t = hmac_sha256(key, buf);
  secure_zero(buf);
  return t;
}

// Takes the encodings oct2point knows, so a 33-byte compressed key works too. It is written out
// again as 65 uncompressed bytes, which gives the import below one form to handle.
std::expected<detail::PkeyPtr, CryptoError> public_pkey(ByteView public_key) {
  const auto bad_key = [] {
    return std::unexpected(
        CryptoError::invalid_public_key("P-256 public key is not a valid SEC1 point"));
  };
  detail::BnCtxPtr ctx = new_ctx();
  detail::EcPointPtr point(EC_POINT_new(group()));
  if (!point) detail::fault("p256: out of memory");
  // oct2point checks that the point lies on the curve.
  if (EC_POINT_oct2point(group(), point.get(), detail::data_or_empty(public_key),
                         public_key.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group(), point.get())) {
    // The single byte 0x00 is a valid encoding of the point at infinity and decodes without error,
    // hence the separate test above. The OpenSSL error text is dropped because a bad key is an
    // answer to the caller, not a fault.
    detail::take_openssl_error();
    return bad_key();
  }
  std::uint8_t encoded[P256_PUBLIC_KEY_LEN];
  if (EC_POINT_point2oct(group(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded,
                         sizeof encoded, ctx.get()) != sizeof encoded)
    detail::fault("p256 public key: " + detail::take_openssl_error());

  std::unique_ptr<OSSL_PARAM_BLD, detail::OpensslFree<OSSL_PARAM_BLD_free>> bld(
      OSSL_PARAM_BLD_new());
  // The builder keeps a pointer to the octet string rather than a copy, so encoded must stay alive
  // until OSSL_PARAM_BLD_to_param has run.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                       sizeof encoded) != 1)
    detail::fault("p256 public key: " + detail::take_openssl_error());
  std::unique_ptr<OSSL_PARAM, detail::OpensslFree<OSSL_PARAM_free>> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  detail::PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    detail::take_openssl_error();
    return bad_key();
  }
  return detail::PkeyPtr(raw);
}

bool verify_der(EVP_PKEY* key, ByteView message, ByteView der) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    detail::fault("p256 verify: " + detail::take_openssl_error());
  // OpenSSL re-encodes the parsed signature and refuses anything that is not strict DER.
  const int rc = EVP_DigestVerify(ctx.get(), detail::data_or_empty(der), der.size(),
                                  detail::data_or_empty(message), message.size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for a malformed signature;
  // both become false.
  if (rc != 1) detail::take_openssl_error();
  return rc == 1;
}

}  // namespace

void detail::p256_nonce_inverse(BIGNUM* out, const BIGNUM* k, BN_CTX* ctx) {
  // Toy example with n = 7 and k = 3: 3^5 = 243 = 5 mod 7, and 3 * 5 = 15 = 1 mod 7. The group's
  // stored Montgomery data for n saves rebuilding it for each signature.
  if (BN_mod_exp_mont_consttime(out, k, order_minus_2(), order(), ctx,
                                EC_GROUP_get_mont_data(group())) != 1)
    detail::fault("p256 sign: " + detail::take_openssl_error());
}

bool p256_scalar_valid(ByteView scalar) {
  // The length has to be tested on its own: 33 bytes with a leading zero could still have a value
  // in range.
  if (scalar.size() != P256_SCALAR_LEN) return false;
  const BnPtr v = bn_from(scalar);
  return in_scalar_range(v.get());
}

// Redrawing keeps the scalars evenly distributed, whereas reducing modulo n would favour small
// values. n lies about 2^224 below 2^256, so a draw is rejected roughly once in 2^32 times.
P256Scalar p256_generate_scalar() {
  P256Scalar s{};
  do {
    fill_random(s);
  } while (!p256_scalar_valid(s));
  return s;
}

std::expected<P256PublicKey, CryptoError> p256_public_from_private(P256ScalarView scalar) {
  const BnPtr x = bn_from(scalar);
  if (!in_scalar_range(x.get())) return invalid_scalar();
  // Asks OpenSSL for its constant-time paths wherever it honours the flag, since x is the private
  // key.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  detail::BnCtxPtr ctx = new_ctx();
  detail::EcPointPtr point(EC_POINT_new(group()));
  P256PublicKey out{};
  if (!point || EC_POINT_mul(group(), point.get(), x.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), ctx.get()) != out.size())
    detail::fault("p256 public key: " + detail::take_openssl_error());
  return out;
}

std::expected<P256Signature, CryptoError> ecdsa_p256_sign(P256ScalarView scalar,
                                                          ByteView message) {
  const BnPtr x = bn_from(scalar);
  if (!in_scalar_range(x.get())) return invalid_scalar();
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  detail::BnCtxPtr ctx = new_ctx();

  // qlen = hlen = 256, so bits2int(h1) is the digest as an integer and bits2octets reduces it
  // once modulo n.
  const Sha256Digest h1 = sha256(message);
  const BnPtr e = bn_from(h1);
  // The reduced digest serves twice: as e in the signature equation and, as 32 octets, as nonce
  // input. A digest equal to n + 5 would enter both as 5.
  BnPtr e_mod = new_bn();
  std::uint8_t h1_octets[32];
  if (BN_nnmod(e_mod.get(), e.get(), order(), ctx.get()) != 1 ||
      BN_bn2binpad(e_mod.get(), h1_octets, 32) != 32)
    detail::fault("p256 sign: " + detail::take_openssl_error());

  HmacSha256Tag v, k;
  v.fill(0x01);
  k.fill(0x00);
  const std::uint8_t zero = 0x00, one = 0x01;
  // The 0x00 and 0x01 bytes keep the two rounds apart. The order of the parts, and the refresh of
  // v after each new k, are fixed by RFC 6979; changing either would change every signature.
  k = hmac_parts(k, {v, {&zero, 1}, scalar, h1_octets});
  v = hmac_sha256(k, v);
  k = hmac_parts(k, {v, {&one, 1}, scalar, h1_octets});
  v = hmac_sha256(k, v);

  P256Signature sig{};
  for (;;) {
    v = hmac_sha256(k, v);  // one HMAC block covers qlen
    BnPtr nonce = bn_from(v);
    BN_set_flags(nonce.get(), BN_FLG_CONSTTIME);
    // The range test must come first: the inverse in sign_with_nonce requires a nonce in [1, n -
    // 1], and && skips the call otherwise.
    const bool done = in_scalar_range(nonce.get()) &&
                      sign_with_nonce(x.get(), nonce.get(), e_mod.get(), ctx.get(), sig);
    if (done) break;
    // A rejected candidate moves both k and v on before the next draw. Scalar and digest are not
    // fed in again, as the state already depends on them.
    k = hmac_parts(k, {v, {&zero, 1}});
    v = hmac_sha256(k, v);
  }
  // v still holds the accepted nonce here, and a nonce together with its signature reveals the
  // private scalar: x = (s k - e) / r mod n.
  secure_zero(k);
  secure_zero(v);
  return sig;
}

std::expected<bool, CryptoError> ecdsa_p256_verify(ByteView public_key, ByteView message,
                                                   ByteView signature) {
  auto key = public_pkey(public_key);
  if (!key) return std::unexpected(key.error());
  // Must precede the two 32-byte reads below. As the key is imported first, a call with both a bad
  // key and a bad length reports the key.
  if (signature.size() != P256_SIGNATURE_LEN)
    return std::unexpected(CryptoError::invalid_signature(
        fmt::format("P-256 signature must be 64 bytes, got {}", signature.size())));

  // P1363 to DER, so one verification path serves both forms.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // r and s are not range-checked: zero or values of n and above encode normally and then fail
  // verification. After ECDSA_SIG_set0 succeeds sig owns both numbers, so only sig is freed.
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1)
    detail::fault("p256 verify: out of memory");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and the caller releases it with OPENSSL_free. DER
  // integers are minimal and signed: a 32-byte r of value 1 shrinks to one byte, and one with its
  // top bit set gains a leading zero byte.
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) detail::fault("p256 verify: " + detail::take_openssl_error());
  const bool ok = verify_der(key->get(), message, {der, static_cast<std::size_t>(der_len)});
  OPENSSL_free(der);
  return ok;
}

// DER signatures vary in length, so no size is checked here; an empty or cut-off one yields false,
// and the only error returned concerns the key.
std::expected<bool, CryptoError> ecdsa_p256_verify_der(ByteView public_key, ByteView message,
                                                       ByteView der_signature) {
  auto key = public_pkey(public_key);
  if (!key) return std::unexpected(key.error());
  return verify_der(key->get(), message, der_signature);
}

}  // namespace rodad::crypto
