// The public Wycheproof vectors of every classical primitive, valid and invalid cases alike.
// "acceptable" cases may go either way, except where our contract fixes the behaviour (X25519
// never refuses a peer key, so its acceptable cases must give the listed secret).
#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/aead.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ed25519.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "crypto/x25519.h"
#include "wycheproof.h"

namespace rodad::crypto {
namespace {

using test::Case;
using test::for_each_case;

// A hex field of the group, looked up under `object` (e.g. publicKey.pk).
Bytes group_bytes(const Case& c, std::string_view object, std::string_view key) {
  const json::Value* o = c.group.find(object);
  const json::Value* v = o ? o->find(key) : nullptr;
  return test::hex(v ? v->as_string() : "");
}

std::int64_t group_int(const Case& c, std::string_view key) {
  const json::Value* v = c.group.find(key);
  return v ? v->as_int64().value_or(-1) : -1;
}

// A verifier's answer: accepted only when it returned true.
template <typename E>
bool accepted(const std::expected<bool, E>& r) {
  return r.has_value() && *r;
}

// Valid cases must be accepted and invalid ones refused; acceptable ones may go either way.
void expect_verdict(const Case& c, bool accepted_by_us) {
  if (c.valid()) {
    EXPECT_TRUE(accepted_by_us) << c.where();
  } else if (c.invalid()) {
    EXPECT_FALSE(accepted_by_us) << c.where();
  }
}

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

TEST(Vectors, Ed25519) {
  for_each_case("ed25519", [](const Case& c) {
    expect_verdict(c, accepted(ed25519_verify(group_bytes(c, "publicKey", "pk"),
                                              c.bytes("msg"), c.bytes("sig"))));
  });
}

TEST(Vectors, X25519) {
  for_each_case("x25519", [](const Case& c) {
    const Bytes pub = c.bytes("public"), priv = c.bytes("private"), shared = c.bytes("shared");
    // Keys of another size cannot reach the operation: that is their refusal.
    const bool sized = pub.size() == X25519_KEY_LEN && priv.size() == X25519_KEY_LEN;
    if (!sized) {
      EXPECT_FALSE(c.valid()) << c.where();
      return;
    }
    const X25519Key got = x25519_agree(fixed<32>(priv), fixed<32>(pub));
    const bool same = Bytes(got.begin(), got.end()) == shared;
    if (c.invalid()) {
      EXPECT_FALSE(same) << c.where();
    } else {
      EXPECT_TRUE(same) << c.where();
    }
  });
}

TEST(Vectors, Aes256Gcm) {
  std::size_t used = 0, refused = 0;
  for_each_case("aes_gcm", [&](const Case& c) {
    if (group_int(c, "keySize") != 256) return;
    ++used;
    const Bytes key = c.bytes("key"), iv = c.bytes("iv"), aad = c.bytes("aad"),
                msg = c.bytes("msg");
    Bytes sealed = c.bytes("ct");
    const Bytes tag = c.bytes("tag");
    sealed.insert(sealed.end(), tag.begin(), tag.end());

    auto opened = aes256gcm_open_with(key, iv, aad, sealed);
    // An IV length libcrypto cannot take is refused by name whatever the case's verdict: such
    // cases count as refused, not as failed.
    if (iv.empty() || iv.size() > AES256GCM_MAX_IV_LEN) {
      ASSERT_FALSE(opened.has_value()) << c.where();
      EXPECT_EQ(opened.error().message(),
                "AES-256-GCM IV length " + std::to_string(iv.size()) + " not supported (1 to 128 bytes)")
          << c.where();
      ++refused;
      return;
    }
    if (c.invalid()) {
      EXPECT_FALSE(opened.has_value()) << c.where();
      return;
    }
    ASSERT_TRUE(opened.has_value()) << c.where() << ": " << opened.error().to_string();
    EXPECT_EQ(*opened, msg) << c.where();
    EXPECT_EQ(aes256gcm_seal_with(key, iv, aad, msg).value(), sealed) << c.where();
    // The engine's own form: 12-byte nonce, no associated data.
    if (iv.size() == AES256GCM_NONCE_LEN && aad.empty()) {
      EXPECT_EQ(aes256gcm_seal(fixed<32>(key), fixed<12>(iv), msg).value(), sealed) << c.where();
      EXPECT_EQ(aes256gcm_open(fixed<32>(key), fixed<12>(iv), sealed).value(), msg) << c.where();
    }
  });
  EXPECT_GT(used, 0u);
  EXPECT_LT(refused, used);
  RecordProperty("refused_iv_length", static_cast<int>(refused));
  if (refused > 0) std::printf("note: %zu AES-256-GCM cases refused for their IV length\n", refused);
}

TEST(Vectors, HkdfSha256) {
  for_each_case("hkdf_sha256", [](const Case& c) {
    auto okm = hkdf_sha256(c.bytes("salt"), c.bytes("ikm"), c.bytes("info"),
                           static_cast<std::size_t>(c.integer("size")));
    if (c.invalid()) {
      ASSERT_FALSE(okm.has_value()) << c.where();
      EXPECT_EQ(okm.error().kind(), CryptoErrorKind::KdfParameter) << c.where();
      return;
    }
    ASSERT_TRUE(okm.has_value()) << c.where();
    EXPECT_EQ(*okm, c.bytes("okm")) << c.where();
  });
}

TEST(Vectors, HmacSha256) {
  for_each_case("hmac_sha256", [](const Case& c) {
    const Bytes key = c.bytes("key"), msg = c.bytes("msg"), tag = c.bytes("tag");
    expect_verdict(c, hmac_sha256_verify(key, msg, tag));
    if (c.valid()) {
      const HmacSha256Tag full = hmac_sha256(key, msg);
      EXPECT_TRUE(std::equal(tag.begin(), tag.end(), full.begin())) << c.where();
    }
  });
}

TEST(Vectors, Pbkdf2HmacSha256) {
  for_each_case("pbkdf2_hmac_sha256", [](const Case& c) {
    auto dk = pbkdf2_hmac_sha256(c.bytes("password"), c.bytes("salt"),
                                 static_cast<std::uint32_t>(c.integer("iterationCount")),
                                 static_cast<std::size_t>(c.integer("dkLen")));
    expect_verdict(c, dk.has_value() && *dk == c.bytes("dk"));
  });
}

TEST(Vectors, EcdsaP256Sha256) {
  for_each_case("ecdsa_p256_sha256", [](const Case& c) {
    const Bytes pk = group_bytes(c, "publicKey", "uncompressed");
    // The schema tells the two signature encodings apart.
    const bool p1363 = c.schema.find("p1363") != std::string::npos;
    const bool ok = p1363 ? accepted(ecdsa_p256_verify(pk, c.bytes("msg"), c.bytes("sig")))
                          : accepted(ecdsa_p256_verify_der(pk, c.bytes("msg"), c.bytes("sig")));
    expect_verdict(c, ok);
  });
}

}  // namespace
}  // namespace rodad::crypto
