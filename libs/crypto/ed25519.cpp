#include "crypto/ed25519.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "crypto/ed25519_internal.h"
#include "crypto/openssl_util.h"

namespace rodad::crypto {
namespace {

// OpenSSL verifies against any 32 bytes and answers a plain "no" for a key that is not a curve
// point. Callers need to tell a malformed key from a wrong signature, so the decodability test
// of RFC 8032 5.1.3 runs first, on OpenSSL's big-number arithmetic: with y from the encoding,
// the point exists exactly when (y^2 - 1) / (d y^2 + 1) has a square root modulo p.
bool decodes_as_point(ByteView key) {
  std::uint8_t le[32];
  std::copy(key.begin(), key.end(), le);
  le[31] &= 0x7f;  // the top bit is the sign of x, not part of y

  detail::BnCtxPtr ctx(BN_CTX_new());
  detail::BnPtr p(BN_new()), d(BN_new()), y(BN_lebin2bn(le, 32, nullptr)), y2(BN_new()),
      u(BN_new()), v(BN_new()), w(BN_new()), t(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !t)
    detail::fault("ed25519 key check: out of memory");

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_set_word(t.get(), 121666) &&
            BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
            BN_set_word(d.get(), 121665) && BN_sub(d.get(), p.get(), d.get()) &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) &&
            BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) detail::fault("ed25519 key check: " + detail::take_openssl_error());
  BIGNUM* root = BN_mod_sqrt(nullptr, w.get(), p.get(), ctx.get());
  const bool square = root != nullptr;
  BN_free(root);
  if (!square) detail::take_openssl_error();  // "not a square" is the answer, not a fault
  return square;
}

// The y coordinates (little-endian, sign bit clear) of the eight points of small order: 1 (the
// identity), p - 1 (order 2), 0 (the two points of order 4) and the two values of the four points
// of order 8; then p and p + 1, the only other encodings that fit in 255 bits, which stand for 0
// and 1. With x fixed up to sign by y, this is every encoding of a small-order point.
using Encoding32 = std::array<std::uint8_t, 32>;
constexpr Encoding32 ff_ending(std::uint8_t first) {
  Encoding32 e{};
  e[0] = first;
  for (std::size_t i = 1; i < 31; ++i) e[i] = 0xff;
  e[31] = 0x7f;
  return e;
}
constexpr std::array<Encoding32, 7> SMALL_ORDER_Y = {{
    {0x01},
    ff_ending(0xec),
    {},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    ff_ending(0xed),
    ff_ending(0xee),
}};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Encoding32 GROUP_ORDER = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0x10};

// S below L, compared from the most significant byte.
bool canonical_scalar(ByteView s) {
  for (std::size_t i = s.size(); i-- > 0;)
    if (s[i] != GROUP_ORDER[i]) return s[i] < GROUP_ORDER[i];
  return false;
}

void start_sodium() {
  // Idempotent and safe from any thread; it only fails when the system has no random source.
  static const bool started = sodium_init() >= 0;
  if (!started) detail::fault("ed25519: libsodium failed to start");
}

const bool started_at_load = detail::make_at_load([] { start_sodium(); });

}  // namespace

namespace detail {

bool ed25519_openssl_verify(ByteView public_key, ByteView message, ByteView signature) {
  detail::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                                  public_key.size()));
  if (!key) {
    detail::take_openssl_error();
    return false;
  }
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    detail::fault("ed25519 verify: " + detail::take_openssl_error());
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                  detail::data_or_empty(message), message.size());
  if (rc != 1) detail::take_openssl_error();
  return rc == 1;
}

bool ed25519_sodium_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != ED25519_PUBLIC_KEY_LEN || signature.size() != ED25519_SIGNATURE_LEN) return false;
  start_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), detail::data_or_empty(message),
                                             message.size(), public_key.data()) == 0;
}

}  // namespace detail

namespace {

// The verdict the engine has always given, at libsodium's speed. Both refuse an S not below the
// group order and compare the encoded R with the one they recompute, and they hash the same bytes;
// libsodium refuses besides, before the equation, keys and R values of small order and keys whose
// y is not below p, which OpenSSL judges by the equation alone. So libsodium's yes is OpenSSL's
// yes, and only its no (a bad signature or one of those inputs) is asked of OpenSSL again: a good
// signature costs one libsodium verify, and every input keeps OpenSSL's verdict.
bool equation_holds(ByteView public_key, ByteView message, ByteView signature) {
  return detail::ed25519_sodium_verify(public_key, message, signature) ||
         detail::ed25519_openssl_verify(public_key, message, signature);
}

}  // namespace

std::expected<bool, CryptoError> ed25519_verify(ByteView public_key, ByteView message,
                                                ByteView signature) {
  if (public_key.size() != ED25519_PUBLIC_KEY_LEN)
    return std::unexpected(CryptoError::invalid_public_key(
        fmt::format("Ed25519 public key must be 32 bytes, got {}", public_key.size())));
  // A signature that verifies proves the key a curve point, so the costly decodability test runs
  // only when it does not: then it tells a malformed key from a wrong signature.
  if (signature.size() == ED25519_SIGNATURE_LEN && equation_holds(public_key, message, signature)) return true;
  if (!decodes_as_point(public_key))
    return std::unexpected(CryptoError::invalid_public_key("Cannot decompress Edwards point"));
  if (signature.size() != ED25519_SIGNATURE_LEN)
    return std::unexpected(CryptoError::invalid_signature(
        fmt::format("Ed25519 signature must be 64 bytes, got {}", signature.size())));
  return false;
}

bool ed25519_is_small_order(ByteView encoding) {
  if (encoding.size() != ED25519_PUBLIC_KEY_LEN) return false;
  Encoding32 y{};
  std::copy(encoding.begin(), encoding.end(), y.begin());
  y[31] &= 0x7f;
  return std::find(SMALL_ORDER_Y.begin(), SMALL_ORDER_Y.end(), y) != SMALL_ORDER_Y.end();
}

std::expected<bool, CryptoError> ed25519_verify_strict(ByteView public_key, ByteView message,
                                                       ByteView signature) {
  auto ok = ed25519_verify(public_key, message, signature);
  if (!ok || !*ok) return ok;
  return !ed25519_is_small_order(public_key) && !ed25519_is_small_order(signature.first(32)) &&
         canonical_scalar(signature.subspan(32));
}

namespace {

// libsodium's secret key: the seed followed by the public key.
using SodiumSecretKey = std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES>;

void key_pair(Ed25519Seed seed, Ed25519PublicKey& public_key, SodiumSecretKey& secret_key) {
  start_sodium();
  if (crypto_sign_ed25519_seed_keypair(public_key.data(), secret_key.data(), seed.data()) != 0)
    detail::fault("ed25519 key from seed failed");
}

Ed25519Signature sign_with(const SodiumSecretKey& secret_key, ByteView message) {
  Ed25519Signature out{};
  if (crypto_sign_ed25519_detached(out.data(), nullptr, detail::data_or_empty(message), message.size(),
                                   secret_key.data()) != 0)
    detail::fault("ed25519 sign failed");
  return out;
}

}  // namespace

Ed25519PublicKey ed25519_public_from_seed(Ed25519Seed seed) {
  Ed25519PublicKey out{};
  SodiumSecretKey secret{};
  key_pair(seed, out, secret);
  sodium_memzero(secret.data(), secret.size());
  return out;
}

Ed25519Signature ed25519_sign(Ed25519Seed seed, ByteView message) {
  Ed25519PublicKey public_key{};
  SodiumSecretKey secret{};
  key_pair(seed, public_key, secret);
  const Ed25519Signature out = sign_with(secret, message);
  sodium_memzero(secret.data(), secret.size());
  return out;
}

struct Ed25519SigningKey::Key {
  SodiumSecretKey secret{};
  ~Key() { sodium_memzero(secret.data(), secret.size()); }
};

Ed25519SigningKey::Ed25519SigningKey(Ed25519Seed seed) : key_(std::make_unique<Key>()) {
  key_pair(seed, public_key_, key_->secret);
}

Ed25519SigningKey::~Ed25519SigningKey() = default;
Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
Ed25519SigningKey& Ed25519SigningKey::operator=(Ed25519SigningKey&&) noexcept = default;

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const { return sign_with(key_->secret, message); }

}  // namespace rodad::crypto
