#include "verify_core/fedcode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "keyring/keyring_error.h"

namespace rodad::verify_core {
namespace {

const crypto::Bytes kKey(32, 0);  // fingerprint "mzuhvlpymk" (lowercase base32 of SHA-256, 10 chars)

TEST(KeyId, LabelsBecomeSlugs) {
  struct Case {
    std::string label;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"Key Manager", "key-manager"},
      {"key__manager!!", "key-manager"},
      {"  KEY MANAGER  ", "key-manager"},
      {"key - - manager", "key-manager"},
      {"ABC123", "abc123"},
      {"7", "7"},
      {"caf\xc3\xa9", "caf"},                         // é is a separator
      {"stra\xc3\x9f" "e", "stra-e"},                 // ß too
      {"\xce\xb1\xce\xb2 key", "key"},                // Greek letters, then a kept word
      {"\xe9\x8d\xb5 \xe7\xae\xa1\xe7\x90\x86", ""},  // CJK only
      {"\xe2\x84\xaa" "ey", "key"},                   // the Kelvin sign lowers to k
      {"\xc4\xb0stanbul", "i-stanbul"},               // İ lowers to i and a combining dot
      {"x\xc4\xb0", "xi"},                            // the dot's hyphen is trimmed at the end
      {"---", ""},
      {"", ""},
      {"-a-", "a"},
      {"a\xff" "b", "a-b"},          // a byte outside UTF-8 is one separator
      {"\xc1\x81", ""},              // an overlong "A" is not a letter
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_slug(c.label), c.slug) << c.label;
}

TEST(KeyId, SlugHyphenFingerprint) {
  EXPECT_EQ(key_fingerprint(kKey), "mzuhvlpymk");
  EXPECT_EQ(derive_key_id("Key Manager", kKey), "key-manager-mzuhvlpymk");
  EXPECT_EQ(derive_key_id("---", kKey), "id-mzuhvlpymk");
  EXPECT_EQ(derive_key_id("", kKey), "id-mzuhvlpymk");
  // Case and separators never change the id.
  EXPECT_EQ(derive_key_id("KEY__MANAGER", kKey), derive_key_id("key manager", kKey));
}

TEST(KeyId, FingerprintIsOverTheRawKeyBytes) {
  std::map<std::string, int> seen;
  for (int i = 0; i < 64; ++i) {
    crypto::Bytes key(32, static_cast<std::uint8_t>(i));
    const std::string fp = key_fingerprint(key);
    ASSERT_EQ(fp.size(), 10u);
    for (char c : fp) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << fp;
    // The first 50 bits of the digest, nothing else.
    std::string b32 = crypto::base32_encode(crypto::sha256(key)).substr(0, 10);
    for (char& c : b32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(fp, b32);
    ++seen[fp];
  }
  EXPECT_EQ(seen.size(), 64u);
  const std::string text = crypto::base64_encode(kKey);
  EXPECT_NE(key_fingerprint(crypto::as_bytes(text)), key_fingerprint(kKey));
}

// A storage that answers from a map; a missing blob is the keyring's KeyNotFound.
struct MapStorage {
  std::map<std::string, crypto::Bytes, std::less<>> blobs;
  mutable int loads = 0;
  std::expected<crypto::Bytes, keyring::KeyringError> load_blob(std::string_view name) const {
    ++loads;
    auto it = blobs.find(name);
    if (it == blobs.end()) return std::unexpected(keyring::KeyringError::key_not_found(std::string(name)));
    return it->second;
  }
};

TEST(NamedKey, HkdfOfTheSeedPerPurpose) {
  crypto::Bytes seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  MapStorage storage{{{"secrets_seed", seed}}};
  auto key = derive_named_key(storage, "secrets_seed", "secrets-master");
  ASSERT_TRUE(key.has_value());
  // HKDF-SHA256(salt "RURED-plain-bow-cursus-v7", seed, info "secrets-master"), from an independent
  // implementation.
  EXPECT_EQ(crypto::hex_encode(*key), "54d7341d3749390c6bc99b919546e86f4b979f9265b68bb5e2d4226e7f743935");
  EXPECT_EQ(derive_named_key(storage, "secrets_seed", "secrets-master"), key);
  auto other = derive_named_key(storage, "secrets_seed", "other-purpose");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *key);
}

TEST(NamedKey, AMissingSeedIsAKeyringError) {
  MapStorage storage;
  auto key = derive_named_key(storage, "absent", "p");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, VerifyCoreError::Kind::Keyring);
  EXPECT_EQ(key.error().to_string(), "Keyring error: Key not found: absent");
  EXPECT_EQ(storage.loads, 1);
}

TEST(VerifyCoreError, DisplayTexts) {
  EXPECT_EQ(VerifyCoreError::integrity("x").to_string(), "Integrity check error: x");
  EXPECT_EQ(VerifyCoreError::keyring("y").to_string(), "Keyring error: y");
}

}  // namespace
}  // namespace rodad::verify_core
