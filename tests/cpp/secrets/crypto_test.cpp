// The cipher facade of the secrets store: the length checks before any work, the failure texts
// callers show, the sealed layout, and the readers of fault descriptions.
#include <gtest/gtest.h>

#include "crypto/kdf.h"
#include "secrets/crypto.h"

namespace rodad::secrets {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(SecretsCrypto, DerivationChecksTheMasterKeyFirstThenTheSalt) {
  // The second case has both lengths wrong and expects the master key's message, which fixes the
  // order of the checks.
  const struct {
    std::size_t master, salt;
    const char* error;
  } cases[] = {
      {31, 32, "invalid argument: master_key must be 32 bytes (got 31)"},
      {33, 16, "invalid argument: master_key must be 32 bytes (got 33)"},
      {32, 16, "invalid argument: salt must be 32 bytes (got 16)"},
      {32, 0, "invalid argument: salt must be 32 bytes (got 0)"},
  };
  for (const auto& c : cases) {
    auto key = derive_secret_key_pbkdf2(filled(c.master, 1), filled(c.salt, 2));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), c.error);
    EXPECT_EQ(key.error().code(), "secrets_invalid_argument");
  }
}

TEST(SecretsCrypto, DerivationIsPbkdf2Of600000Iterations) {
  const Bytes master = filled(32, 7), salt = filled(32, 9);
  auto key = derive_secret_key_pbkdf2(master, salt);
  ASSERT_TRUE(key.has_value());
  // Recomputed with the count written out: the sealed value carries a salt and a nonce but no
  // iteration count, so a changed count would leave values sealed earlier impossible to open.
  const Bytes expected = crypto::pbkdf2_hmac_sha256(master, salt, 600'000, 32).value();
  EXPECT_EQ(Bytes(key->begin(), key->end()), expected);
  EXPECT_NE(derive_secret_key_pbkdf2(master, filled(32, 10)).value(), *key);
}

TEST(SecretsCrypto, SealedValuesAndTheirFailures) {
  const Bytes master = filled(32, 3);
  // An empty value is valid. GCM output is as long as its input plus a 16-byte tag, so here it is
  // all tag.
  auto sealed = seal_value(master, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->salt.size(), 32u);
  EXPECT_EQ(sealed->nonce.size(), 12u);
  EXPECT_EQ(sealed->ciphertext.size(), 16u);  // the tag alone
  EXPECT_EQ(open_value(master, sealed->salt, sealed->nonce, sealed->ciphertext).value().size(), 0u);

  const std::string tag_mismatch =
      "crypto: aes-gcm decrypt: AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed "
      "ciphertext)";
  // Deriving the key once lets the checks below call the decryption directly, with the key known
  // to be right.
  const DerivedKey key = derive_secret_key_pbkdf2(master, sealed->salt).value();
  // Shorter than the tag: the tag check's failure, never a length error.
  EXPECT_EQ(secrets_aes_gcm_decrypt(key, sealed->nonce, ByteView(sealed->ciphertext).first(15)).error().message(),
            tag_mismatch);
  Bytes flipped = sealed->ciphertext;
  // One flipped bit, inside the tag since there is no other ciphertext, gives the same text as a
  // truncated input.
  flipped[3] ^= 0x10;
  EXPECT_EQ(secrets_aes_gcm_decrypt(key, sealed->nonce, flipped).error().message(), tag_mismatch);
  EXPECT_EQ(secrets_aes_gcm_decrypt(key, filled(11, 0), sealed->ciphertext).error().message(),
            "invalid argument: nonce must be 12 bytes (got 11)");

  auto two = seal_value(master, crypto::as_bytes("same"));
  auto three = seal_value(master, crypto::as_bytes("same"));
  ASSERT_TRUE(two && three);
  // Sealing the same text twice must draw a new salt and nonce; reusing a nonce under one key
  // breaks GCM.
  EXPECT_NE(two->salt, three->salt);
  EXPECT_NE(two->nonce, three->nonce);
  EXPECT_EQ(open_value(master, three->salt, three->nonce, three->ciphertext).value().text(), "same");
}

TEST(SecretsCrypto, Utf8FaultTexts) {
  // The byte count covers the valid start of a broken sequence: after e2, 28 can't follow, so 1;
  // f0 9f 98 is a good prefix stopped by "x", so 3. Text that ends inside a sequence is reported
  // as incomplete instead.
  const struct {
    std::string text;
    std::optional<std::string> fault;
  } cases[] = {
      {"plain ü 🦀", std::nullopt},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_fault(c.text), c.fault) << c.text;
}

TEST(SecretsCrypto, Base64FaultTexts) {
  // Offsets count from zero and bytes are shown in decimal, so 66 is "B". In "AB==" the last
  // symbol sets bits that belong to no output byte. Five symbols leave one over, whose 6 bits
  // can't fill a byte.
  const struct {
    const char* text;
    const char* fault;
  } cases[] = {
      {"AAAA\n", "Invalid byte 10, offset 4."},
      {"AA-A", "Invalid byte 45, offset 2."},
      {"AAAAA", "Encoded text cannot have a 6-bit remainder."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAA", "Invalid padding"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_fault(crypto::base64_decode(c.text).error()), c.fault) << c.text;
}

}  // namespace
}  // namespace rodad::secrets
