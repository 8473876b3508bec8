// Deterministic ECDSA P-256: the RFC 6979 (A.2.5) key and signatures, and the checks around
// scalars, keys and signature sizes.
#include <gtest/gtest.h>

#include "crypto/ecdsa_p256.h"
#include "crypto/hash.h"
#include "test_util.h"

namespace rodad::crypto {
namespace {

using test::hex;
using test::hex_of;

// Takes at most 64 hex digits, since the copy has no bound of its own. Shorter input fills from
// the left and leaves zeros at the end, so "01" would not give the number 1.
P256Scalar scalar_of(std::string_view h) {
  P256Scalar s{};
  const Bytes b = hex(h);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

const P256Scalar RFC6979_KEY =
    scalar_of("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");

TEST(EcdsaP256, Rfc6979PublicKey) {
  auto pk = p256_public_from_private(RFC6979_KEY);
  ASSERT_TRUE(pk.has_value());
  // Uncompressed form, 65 bytes: the marker 04, then X and Y of 32 bytes each.
  EXPECT_EQ(hex_of(*pk),
            "04"
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
}

TEST(EcdsaP256, Rfc6979Signatures) {
  const struct {
    const char* message;
    const char* r;
    const char* s;
  } cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  const P256PublicKey pk = p256_public_from_private(RFC6979_KEY).value();
  for (const auto& c : cases) {
    auto sig = ecdsa_p256_sign(RFC6979_KEY, as_bytes(c.message));
    ASSERT_TRUE(sig.has_value());
    // The signature is r then s, 32 bytes each. It can be compared byte for byte because RFC 6979
    // derives the nonce from the key and the message hash instead of drawing it at random.
    EXPECT_EQ(hex_of(*sig), std::string(c.r) + c.s) << c.message;
    // Compared with true because the result also has an error state: testing it as a bool would
    // only say that a verdict exists.
    EXPECT_EQ(ecdsa_p256_verify(pk, as_bytes(c.message), *sig), true);
  }
}

TEST(EcdsaP256, FreshKeysSignDeterministicallyAndVerify) {
  const P256Scalar key = p256_generate_scalar();
  const P256PublicKey pk = p256_public_from_private(key).value();
  const Bytes msg = {0, 1, 2};
  const P256Signature a = ecdsa_p256_sign(key, msg).value();
  EXPECT_EQ(ecdsa_p256_sign(key, msg).value(), a);
  EXPECT_EQ(ecdsa_p256_verify(pk, msg, a), true);
  EXPECT_EQ(ecdsa_p256_verify(pk, as_bytes("other"), a), false);
  P256Signature flipped = a;
  // Byte 40 lies in s, which fills bytes 32 to 63.
  flipped[40] ^= 1;
  EXPECT_EQ(ecdsa_p256_verify(pk, msg, flipped), false);
}

TEST(EcdsaP256, ScalarRange) {
  const struct {
    const char* scalar;
    bool valid;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", false},
      {"0000000000000000000000000000000000000000000000000000000000000001", true},
      // n - 1 and n
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", true},
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    const P256Scalar s = scalar_of(c.scalar);
    EXPECT_EQ(p256_scalar_valid(s), c.valid) << c.scalar;
    // Signing must hold to the same range, 1 to n - 1, and report a bad scalar as an error rather
    // than sign with it.
    auto sig = ecdsa_p256_sign(s, as_bytes("m"));
    EXPECT_EQ(sig.has_value(), c.valid) << c.scalar;
    if (!c.valid) {
      EXPECT_EQ(sig.error().kind(), CryptoErrorKind::InvalidPrivateKey);
    }
  }
  // 31 bytes of 01 would be in range as a number, so it is the length that refuses them.
  EXPECT_FALSE(p256_scalar_valid(Bytes(31, 1)));
}

TEST(EcdsaP256, MalformedKeyAndSignatureSizeAreErrors) {
  const P256PublicKey pk = p256_public_from_private(RFC6979_KEY).value();
  P256PublicKey off_curve = pk;
  // Changes the lowest bit of Y. For a given X only Y and p - Y are on the curve, so this point no
  // longer is.
  off_curve[64] ^= 1;
  auto bad_key = ecdsa_p256_verify(off_curve, as_bytes("m"), P256Signature{});
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().kind(), CryptoErrorKind::InvalidPublicKey);

  // With a valid key, a wrong length is still an error and not a false verdict.
  auto bad_len = ecdsa_p256_verify(pk, as_bytes("m"), Bytes(63, 1));
  ASSERT_FALSE(bad_len.has_value());
  EXPECT_EQ(bad_len.error().to_string(),
            "Invalid signature: P-256 signature must be 64 bytes, got 63");
}

}  // namespace
}  // namespace rodad::crypto
