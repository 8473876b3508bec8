// Session-key exchange and content-key wrapping: round trips, what a responder derives from a
// changed message, the refusal of low-order X25519 keys, and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "crypto/aead.h"
#include "crypto/hybrid_kex.h"
#include "crypto/kdf.h"
#include "crypto/key_grant.h"
#include "crypto/pqc/ml_kem_768.h"
#include "test_util.h"

namespace rodad::crypto {
namespace {

using test::hex;

// Exercises key agreement and key wrapping from both ends, with a Recipient supplying a fresh
// X25519 and ML-KEM-768 key pair for each test. An initiator or wrapper uses the public halves and
// produces a message; the responder or unwrapper feeds that message and the private halves back in
// and must arrive at the same key. Two kinds of failure are kept apart: wrong sizes, names and
// low-order points give an error, while altered contents of the right shape give a different key.
// In the exchange that different key is returned without complaint, and in key grants it shows up
// as a failed AEAD tag.
struct Recipient {
  X25519KeyPair x = x25519_generate_keypair();
  MlKem768KeyPair kem = mlkem768_generate();
};

// Takes the first k.size() bytes of b, so b must hold at least that many; the copy does not check.
// Extra bytes are ignored.
X25519Key key_of(const Bytes& b) {
  X25519Key k{};
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

// The public keys whose X25519 with any private key is zero: 0, 1, the two points of order 8,
// p - 1, p and p + 1 (little-endian u-coordinates).
std::vector<X25519Key> low_order_points() {
  // The low byte comes first, so "01 00 ..." is 1 and "ec ff ... 7f" is 2^255 - 20, which is p -
  // 1. The last two rows, p and p + 1, reduce to 0 and 1: a check that compared bytes with the
  // reduced encodings alone would miss them.
  std::vector<X25519Key> out;
  for (const char* h : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"})
    out.push_back(key_of(hex(h)));
  return out;
}

// The part of the message common to both layers. Tests put "hybrid_kex crypto: " or "key_grant
// crypto: " in front, depending on the function called.
constexpr const char* LOW_ORDER_TEXT =
    "Invalid public key: X25519 shared secret is all zero (low-order public key)";

TEST(HybridKex, RoundTripAgreesAndEachInitiationIsFresh) {
  Recipient r;
  auto a = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  auto b = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->msg.algorithm, "hybrid-x25519-mlkem768-hkdf-sha256-v1");
  EXPECT_EQ(a->msg.mlkem768_ciphertext.size(), 1088u);
  // Both initiations address the same recipient, so a difference here has to come from a new
  // ephemeral key in each call.
  EXPECT_NE(a->msg.x25519_ephemeral_pub, b->msg.x25519_ephemeral_pub);
  EXPECT_NE(a->session_key, b->session_key);
  // The responder passes its own ML-KEM public key next to the private one because that key is
  // part of the salt.
  auto got = respond_hybrid_kex(r.x.private_key, r.kem.private_key, r.kem.public_key, a->msg);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, a->session_key);
}

TEST(HybridKex, DerivationIsTheDocumentedHkdf) {
  // Recomputed from the primitives on the recipient side: ikm ss_x || ss_k, salt E || R || C || K.
  Recipient r;
  auto init = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  ASSERT_TRUE(init.has_value());
  // The recipient's private key with the sender's ephemeral public key gives the same X25519
  // secret that the sender computed from the opposite halves.
  const X25519Key ss_x = x25519_agree(r.x.private_key, init->msg.x25519_ephemeral_pub);
  const auto ss_k = mlkem768_decapsulate(r.kem.private_key, init->msg.mlkem768_ciphertext).value();
  // Order is part of the format: X25519 secret first, then the ML-KEM secret. Swapping them, or
  // two parts of the salt, would still give 32 bytes but a key that no peer derives.
  Bytes ikm(ss_x.begin(), ss_x.end()), salt;
  ikm.insert(ikm.end(), ss_k.begin(), ss_k.end());
  for (ByteView part : {ByteView(init->msg.x25519_ephemeral_pub), ByteView(r.x.public_key),
                        ByteView(init->msg.mlkem768_ciphertext), ByteView(r.kem.public_key)})
    salt.insert(salt.end(), part.begin(), part.end());
  // 32 (E) + 32 (R) + 1088 (C) + 1184 (K) = 2336. A missing or cut part is caught here, before the
  // key comparison, which could not say what went wrong.
  EXPECT_EQ(salt.size(), 2336u);
  const Bytes want = hkdf_sha256(salt, ikm, as_bytes("NUVRA-FED-KEX-V1"), 32).value();
  EXPECT_EQ(Bytes(init->session_key.begin(), init->session_key.end()), want);
}

// ML-KEM decapsulation answers an altered ciphertext with an unrelated secret instead of an error,
// and the other inputs simply feed the derivation. A successful response therefore does not prove
// that both sides agree; that has to be shown by using the key.
TEST(HybridKex, ChangedInputsGiveAnotherKeyWithoutError) {
  Recipient r, other;
  const auto init = initiate_hybrid_kex(r.x.public_key, r.kem.public_key).value();
  // Works on copies, so each change starts from the valid handshake and does not carry over into
  // the next case. The generic parameter takes both the std::function from the table and a bare
  // lambda.
  const auto respond = [&](auto change) {
    HybridHandshakeMsg msg = init.msg;
    Bytes kem_priv(r.kem.private_key.begin(), r.kem.private_key.end());
    Bytes kem_pub(r.kem.public_key.begin(), r.kem.public_key.end());
    X25519Key x_priv = r.x.private_key;
    change(msg, x_priv, kem_priv, kem_pub);
    return respond_hybrid_kex(x_priv, kem_priv, kem_pub, msg);
  };
  // std::function gives the differently typed lambdas one type to sit in an array. The arguments
  // are message, X25519 private key, ML-KEM private key and ML-KEM public key, in that order.
  // Replacement keys keep their length, since a wrong size would be refused before any derivation.
  const struct {
    const char* what;
    std::function<void(HybridHandshakeMsg&, X25519Key&, Bytes&, Bytes&)> change;
  } cases[] = {
      {"ephemeral key", [](auto& m, auto&, auto&, auto&) { m.x25519_ephemeral_pub[5] ^= 1; }},
      {"ciphertext", [](auto& m, auto&, auto&, auto&) { m.mlkem768_ciphertext[100] ^= 1; }},
      {"ML-KEM public key", [](auto&, auto&, auto&, auto& pub) { pub[7] ^= 1; }},
      {"ML-KEM private key", [&](auto&, auto&, auto& priv, auto&) {
         priv.assign(other.kem.private_key.begin(), other.kem.private_key.end());
       }},
      {"X25519 private key", [&](auto&, auto& x, auto&, auto&) { x = other.x.private_key; }},
  };
  for (const auto& c : cases) {
    auto got = respond(c.change);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    EXPECT_NE(*got, init.session_key) << c.what;
  }
  // Clamping: the low three bits of byte 0 do not matter.
  auto clamped = respond([](auto&, auto& x, auto&, auto&) { x[0] ^= 7; });
  // XOR with 7 flips exactly the three bits that X25519 clears before use. The result must match
  // in full: the responder is not given its X25519 public key, so the R in the salt comes from
  // this private key as well and has to be unchanged too.
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(*clamped, init.session_key);
}

TEST(ClassicalKex, RoundTripAndDifferentFromHybrid) {
  Recipient r;
  auto init = initiate_classical_kex(r.x.public_key);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->msg.algorithm, "classical-x25519-hkdf-sha256-v1");
  auto got = respond_classical_kex(r.x.private_key, init->msg);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, init->session_key);
  // The same X25519 exchange under the hybrid info tag (and without the ML-KEM half) is another key.
  const X25519Key ss = x25519_agree(r.x.private_key, init->msg.x25519_ephemeral_pub);
  // The classical salt is E || R, and the X25519 secret alone is the input key material.
  Bytes salt(init->msg.x25519_ephemeral_pub.begin(), init->msg.x25519_ephemeral_pub.end());
  salt.insert(salt.end(), r.x.public_key.begin(), r.x.public_key.end());
  EXPECT_EQ(Bytes(got->begin(), got->end()),
            hkdf_sha256(salt, ss, as_bytes("NUVRA-FED-KEX-V1-CLASSICAL"), 32).value());
  // Salt and secret are identical to the previous check and just the info tag differs, so the tag
  // by itself separates the two key spaces.
  EXPECT_NE(Bytes(got->begin(), got->end()), hkdf_sha256(salt, ss, as_bytes("NUVRA-FED-KEX-V1"), 32).value());
}

// The algorithm name must match exactly, letter case included, and an empty name is refused as
// well. The observed name is echoed in quotes with special characters escaped, so a peer's control
// characters do not reach the message raw.
TEST(Kex, AlgorithmMismatchTexts) {
  Recipient r;
  const auto hybrid = initiate_hybrid_kex(r.x.public_key, r.kem.public_key).value();
  const std::string expected_h = R"("hybrid-x25519-mlkem768-hkdf-sha256-v1")";
  const struct {
    // A std::string rather than a char pointer, because one case contains a NUL. Its explicit
    // length of 9 counts a, quote, b, backslash, c, tab, d, NUL and e; without it the string would
    // stop at d.
    std::string algorithm;
    std::string observed;
  } cases[] = {
      {"classical-x25519-hkdf-sha256-v1", R"("classical-x25519-hkdf-sha256-v1")"},
      {"HYBRID-x25519-mlkem768-hkdf-sha256-v1", R"("HYBRID-x25519-mlkem768-hkdf-sha256-v1")"},
      {"", R"("")"},
      {std::string("a\"b\\c\td\0e", 9), R"("a\"b\\c\td\0e")"},
  };
  for (const auto& c : cases) {
    // Everything but the name stays valid, so the refusal can come from the name alone.
    HybridHandshakeMsg msg = hybrid.msg;
    msg.algorithm = c.algorithm;
    auto got = respond_hybrid_kex(r.x.private_key, r.kem.private_key, r.kem.public_key, msg);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              "hybrid_kex algorithm mismatch: observed " + c.observed + ", expected " + expected_h);
  }
  // The reverse direction: a classical responder handed the hybrid name, with the observed and
  // expected names trading places.
  auto classical = respond_classical_kex(r.x.private_key, {std::string(HYBRID_KEX_ALGORITHM), {}});
  ASSERT_FALSE(classical.has_value());
  EXPECT_EQ(classical.error().to_string(),
            "hybrid_kex algorithm mismatch: observed " + expected_h +
                R"(, expected "classical-x25519-hkdf-sha256-v1")");
}

TEST(Kex, MlKemSizeErrors) {
  Recipient r;
  const auto init = initiate_hybrid_kex(r.x.public_key, r.kem.public_key).value();
  // One byte below the required 1184, so an off-by-one in the length check would show.
  auto short_pub = initiate_hybrid_kex(r.x.public_key, ByteView(r.kem.public_key).first(1183));
  ASSERT_FALSE(short_pub.has_value());
  EXPECT_EQ(short_pub.error().to_string(),
            "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)");

  // 2400 bytes is the length of an expanded ML-KEM-768 private key. This interface takes the
  // 64-byte seed form, and the longer one is refused by size, not converted.
  const Bytes expanded(2400, 1);
  auto bad_priv = respond_hybrid_kex(r.x.private_key, expanded, r.kem.public_key, init.msg);
  ASSERT_FALSE(bad_priv.has_value());
  EXPECT_EQ(bad_priv.error().to_string(),
            "hybrid_kex crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 2400)");

  HybridHandshakeMsg cut = init.msg;
  // Leaves 1087 bytes. A ciphertext of the wrong length is an error, unlike one with a flipped
  // bit, which decapsulates to another secret.
  cut.mlkem768_ciphertext.pop_back();
  auto bad_ct = respond_hybrid_kex(r.x.private_key, r.kem.private_key, r.kem.public_key, cut);
  ASSERT_FALSE(bad_ct.has_value());
  EXPECT_EQ(bad_ct.error().to_string(),
            "hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)");
}

TEST(Kex, LowOrderKeysAreRefusedOnBothSides) {
  Recipient r;
  for (const X25519Key& point : low_order_points()) {
    const std::string where = hex_encode(point);
    // For an initiator the suspect point is the recipient's public key. The ML-KEM key is valid
    // here, so the hybrid exchange does not accept a dead X25519 half on the strength of the other
    // one.
    auto h = initiate_hybrid_kex(point, r.kem.public_key);
    ASSERT_FALSE(h.has_value()) << where;
    EXPECT_EQ(h.error().to_string(), std::string("hybrid_kex crypto: ") + LOW_ORDER_TEXT) << where;
    auto c = initiate_classical_kex(point);
    ASSERT_FALSE(c.has_value()) << where;
    EXPECT_EQ(c.error().to_string(), std::string("hybrid_kex crypto: ") + LOW_ORDER_TEXT) << where;

    // A handshake whose ephemeral key is low-order would hand the session key to anyone.
    HybridHandshakeMsg hm{std::string(HYBRID_KEX_ALGORITHM), point, Bytes(1088, 0)};
    // The ciphertext has the required 1088 bytes, so neither the size check nor decapsulation
    // stops the call, and the refusal has to come from the ephemeral point.
    EXPECT_FALSE(respond_hybrid_kex(r.x.private_key, r.kem.private_key, r.kem.public_key, hm)) << where;
    EXPECT_FALSE(respond_classical_kex(r.x.private_key, {std::string(CLASSICAL_KEX_ALGORITHM), point})) << where;
  }
}

TEST(KeyGrant, RoundTripsAndFreshWraps) {
  Recipient r;
  // Each byte equals its index, so a shifted, swapped or truncated key could not pass as equal.
  const Dek dek = key_of(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  auto a = wrap_dek_for_recipient(r.x.public_key, dek);
  auto b = wrap_dek_for_recipient(r.x.public_key, dek);
  ASSERT_TRUE(a && b);
  // 32 bytes of key plus the 16-byte GCM tag.
  EXPECT_EQ(a->ciphertext.size(), 48u);
  // Two wraps of one key for one recipient share no visible field, yet both unwrap to the same
  // value.
  EXPECT_NE(a->ephemeral_public_key, b->ephemeral_public_key);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(unwrap_dek(r.x.private_key, *a).value(), dek);
  EXPECT_EQ(unwrap_dek(r.x.private_key, *b).value(), dek);

  auto v2 = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.public_key, dek);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->ml_kem_ciphertext.size(), 1088u);
  // Unwrapping needs the recipient's ML-KEM public key as well; passing a different one fails, as
  // the tampering test shows.
  EXPECT_EQ(unwrap_dek_v2(r.x.private_key, r.kem.private_key, r.kem.public_key, *v2).value(), dek);
}

TEST(KeyGrant, EveryTamperingIsOneTagMismatch) {
  Recipient r, other;
  const Dek dek{};
  const auto v1 = wrap_dek_for_recipient(r.x.public_key, dek).value();
  const auto v2 = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.public_key, dek).value();
  // Causes are deliberately listed together in one text: a failed tag cannot tell a wrong key from
  // a changed ciphertext, so callers must not try to branch on the reason.
  const std::string mismatch =
      "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or "
      "mismatched ephemeral_public_key)";
  // ASSERT_FALSE returns from this lambda and not from the test, so after a fatal failure the
  // remaining cases still run. The label tells them apart in the output.
  const auto expect_mismatch = [&](const std::expected<Dek, KeyGrantError>& got, const char* what) {
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_EQ(got.error().to_string(), mismatch) << what;
  };
  expect_mismatch(unwrap_dek(other.x.private_key, v1), "other recipient");
  // Each pass damages one field of a new copy. A changed ephemeral key leads to another wrapping
  // key, a changed nonce to another tag computation, and byte 47 is the last of 48, inside the
  // tag.
  for (size_t field = 0; field < 3; ++field) {
    KeyGrantWrap w = v1;
    if (field == 0) w.ephemeral_public_key[3] ^= 0x10;
    if (field == 1) w.nonce[0] ^= 1;
    if (field == 2) w.ciphertext[47] ^= 0x80;
    expect_mismatch(unwrap_dek(r.x.private_key, w), "flipped bit");
  }
  KeyGrantWrap short_ct = v1;
  // With 15 bytes there is no room for the 16-byte tag. The answer is the same mismatch text, not
  // a separate length error.
  short_ct.ciphertext.resize(15);
  expect_mismatch(unwrap_dek(r.x.private_key, short_ct), "shorter than the tag");

  Bytes wrong_pub(r.kem.public_key.begin(), r.kem.public_key.end());
  wrong_pub[0] ^= 1;
  expect_mismatch(unwrap_dek_v2(r.x.private_key, r.kem.private_key, wrong_pub, v2), "wrong K");
  // A wrong ML-KEM key of the right size still decapsulates, to a different secret, so the first
  // visible sign is the failed tag.
  expect_mismatch(unwrap_dek_v2(r.x.private_key, other.kem.private_key, r.kem.public_key, v2), "wrong ML-KEM key");
  KeyGrantWrapV2 changed_c = v2;
  changed_c.ml_kem_ciphertext[9] ^= 4;
  expect_mismatch(unwrap_dek_v2(r.x.private_key, r.kem.private_key, r.kem.public_key, changed_c), "changed C");
}

TEST(KeyGrant, PlaintextOfAnotherLengthAndKeySizeErrors) {
  Recipient r;
  // A ciphertext sealed from 16 bytes under the right wrapping key.
  auto sender = classical_sender_key(r.x.public_key, KEY_GRANT_V1_INFO).value();
  const GcmNonce nonce{1, 2, 3};
  // The 16-byte plaintext seals to 32 bytes. The error must count the opened 16 bytes and not the
  // ciphertext, whose length happens to equal that of a valid key.
  KeyGrantWrap w{sender.ephemeral_public, nonce, aes256gcm_seal(sender.key, nonce, Bytes(16, 0xaa)).value()};
  auto got = unwrap_dek(r.x.private_key, w);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "key_grant unwrap: expected 32-byte DEK, got 16 bytes");

  const auto v2 = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.public_key, Dek{}).value();
  auto expanded = unwrap_dek_v2(r.x.private_key, Bytes(2400, 0), r.kem.public_key, v2);
  ASSERT_FALSE(expanded.has_value());
  // The prefix is "key_grant crypto:" for unusable key material, against "key_grant unwrap:" once
  // the keys are usable and the content fails.
  EXPECT_EQ(expanded.error().to_string(),
            "key_grant crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 2400)");
  // The length is right, so the content check has to refuse it: 0xff bytes decode to 12-bit
  // coefficients of 4095, above the ML-KEM modulus 3329.
  auto bad_pub = wrap_dek_for_recipient_v2(r.x.public_key, Bytes(1184, 0xff), Dek{});
  ASSERT_FALSE(bad_pub.has_value());
  EXPECT_EQ(bad_pub.error().to_string(), "key_grant crypto: Invalid public key: ML-KEM-768 pubkey invalid");
}

TEST(KeyGrant, LowOrderKeysAreRefused) {
  Recipient r;
  for (const X25519Key& point : low_order_points()) {
    const std::string where = hex_encode(point);
    auto v1 = wrap_dek_for_recipient(point, Dek{});
    ASSERT_FALSE(v1.has_value()) << where;
    EXPECT_EQ(v1.error().to_string(), std::string("key_grant crypto: ") + LOW_ORDER_TEXT);
    // A valid ML-KEM key does not make up for a low-order X25519 key in version 2 either.
    EXPECT_FALSE(wrap_dek_for_recipient_v2(point, r.kem.public_key, Dek{})) << where;
    auto unwrap = unwrap_dek(r.x.private_key, {point, {}, Bytes(48, 0)});
    ASSERT_FALSE(unwrap.has_value()) << where;
    // A low-order ephemeral key is named as such instead of ending as a tag mismatch, so this
    // check runs before the ciphertext is opened.
    EXPECT_EQ(unwrap.error().to_string(), std::string("key_grant crypto: ") + LOW_ORDER_TEXT);
  }
}

// Errors from the base64 layer keep their text behind the caller's label, and the length is
// checked after decoding. 32 bytes take 44 characters: ten full groups for 30 bytes, then "Hh8="
// for bytes 30 and 31. Ending in "Hg==" leaves 31 bytes, valid base64 but a short key; ending in
// "Hh==" has leftover bits in the symbol at offset 41.
TEST(KeyGrant, DecodeB64Key32) {
  const struct {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", nullptr},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "dek_b64 b64 decode: Invalid padding"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh==", "dek_b64 b64 decode: Invalid last symbol 104, offset 41."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "dek_b64 must be 32 bytes, got 31"},
      {"", "dek_b64 must be 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto got = decode_b64_key32(c.text, "dek_b64");
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << c.text;
      // The encoded bytes count up from 0, so byte 31 being 31 shows that decoding reached the
      // end.
      EXPECT_EQ((*got)[31], 31);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace rodad::crypto
