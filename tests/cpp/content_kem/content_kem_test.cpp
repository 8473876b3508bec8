// The content KEM identity's key generation and sealing: fresh keys each time, seals that differ
// for the same plaintext yet open to it, the sealed layout, and a changed byte refused.
#include <gtest/gtest.h>

#include "content_kem/content_kem.h"
#include "crypto/aead.h"
#include "crypto/encoding.h"

namespace rodad::content_kem {
namespace {

// A fixed key, bytes 1, 8, 15 and so on up to 218, so differences between seals can't come from
// the key.
ContentMasterKey test_master() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return ContentMasterKey(bytes);
}

// Undoes a seal by its layout: a 12-byte nonce, then the ciphertext with its tag. A refused
// opening returns empty bytes, which is clear only because no plaintext here is empty.
crypto::Bytes open(const ContentMasterKey& master, const std::string& sealed_b64) {
  auto sealed = crypto::base64_decode(sealed_b64);
  EXPECT_TRUE(sealed.has_value());
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(sealed->begin(), 12, nonce.begin());
  auto opened = crypto::aes256gcm_open(master.bytes(), nonce, crypto::ByteView(*sealed).subspan(12));
  return opened ? *opened : crypto::Bytes{};
}

TEST(ContentKemKeys, EachGenerationIsFresh) {
  auto a = generate_content_kem_keys();
  auto b = generate_content_kem_keys();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->x25519.private_key, b->x25519.private_key);
  EXPECT_NE(a->ml_kem.public_key, b->ml_kem.public_key);
  EXPECT_EQ(crypto::x25519_public_from_private(a->x25519.private_key), a->x25519.public_key);
  // The ML-KEM private key is kept as a seed, so the whole pair must be rebuildable from it.
  auto rebuilt = crypto::mlkem768_keypair_from_seed(a->ml_kem.private_key);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->public_key, a->ml_kem.public_key);
}

TEST(ContentKemSeal, FreshNonceSameOpening) {
  const auto master = test_master();
  for (std::size_t len : {32u, 64u}) {
    const crypto::Bytes plaintext(len, 0x5a);
    auto first = seal_content_kem_secret(master, plaintext);
    auto second = seal_content_kem_secret(master, plaintext);
    ASSERT_TRUE(first && second);
    // The nonce must be new for each seal: a GCM nonce used twice under one key exposes the XOR of
    // the plaintexts.
    EXPECT_NE(*first, *second);
    // 12 + 32 + 16 is 60 bytes, or 80 base64 characters; 12 + 64 + 16 is 92 bytes, padded to 124
    // characters.
    EXPECT_EQ(first->size(), len == 32 ? 80u : 124u);
    EXPECT_EQ(crypto::base64_decode(*first)->size(), 12 + len + 16);
    EXPECT_EQ(open(master, *first), plaintext);
    EXPECT_EQ(open(master, *second), plaintext);
  }
}

TEST(ContentKemSeal, AnyChangedByteIsRefused) {
  const auto master = test_master();
  auto sealed = seal_content_kem_secret(master, crypto::Bytes(32, 1));
  ASSERT_TRUE(sealed);
  const auto bytes = *crypto::base64_decode(*sealed);
  // First and last nonce bytes, first and last ciphertext bytes (12 + 32 - 1 = 43) and the last
  // tag byte, so each part of the seal is covered.
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{43}, bytes.size() - 1}) {
    auto changed = bytes;
    changed[i] ^= 0x01;
    EXPECT_TRUE(open(master, crypto::base64_encode(changed)).empty()) << "byte " << i;
  }
}

}  // namespace
}  // namespace rodad::content_kem
