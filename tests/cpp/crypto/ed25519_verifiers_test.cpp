// The fast Ed25519 verifier must give the engine's old verdict on every input: every Wycheproof
// case (the RFC 8032 vectors among them) and a table of the inputs where verifiers are known to
// part ways — small-order keys and R values in all their encodings, keys whose y is not below p,
// S pushed past the group order, and signatures that are bent by one bit.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/ed25519_internal.h"
#include "crypto/random.h"
#include "wycheproof.h"

namespace rodad::crypto {
namespace {

using test::hex;

struct Input {
  std::string label;
  Bytes key, message, signature;
};

// What the three verifiers answered, with the verdict `ed25519_verify` gives the engine.
struct Verdicts {
  bool engine, openssl, sodium;
};

Verdicts judge(const Input& in) {
  const auto r = ed25519_verify(in.key, in.message, in.signature);
  return {r.has_value() && *r, detail::ed25519_openssl_verify(in.key, in.message, in.signature),
          detail::ed25519_sodium_verify(in.key, in.message, in.signature)};
}

std::vector<Input> wycheproof_inputs() {
  std::vector<Input> out;
  test::for_each_case("ed25519", [&](const test::Case& c) {
    const json::Value* group_key = c.group.find("publicKey");
    const json::Value* pk = group_key ? group_key->find("pk") : nullptr;
    out.push_back({c.where(), hex(pk ? pk->as_string() : ""), c.bytes("msg"), c.bytes("sig")});
  });
  return out;
}

Bytes with_sign_bit(Bytes encoding) {
  encoding[31] |= 0x80;
  return encoding;
}

// Little-endian 256-bit sum; the scalars here stay far below 2^256.
Bytes add_le(const Bytes& a, const Bytes& b) {
  Bytes out(32);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = a[i] + b[i] + carry;
    out[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<Input> edge_inputs() {
  // Every y of a small-order point, the two over p among them (p stands for 0, p + 1 for 1).
  const std::vector<Bytes> small_order = {
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex("0000000000000000000000000000000000000000000000000000000000000000"),
      hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  const Bytes zero_scalar(32, 0);
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const std::vector<Bytes> messages = {Bytes{}, hex("00"), hex("61"), hex("6d657373616765"), hex("ff01")};

  std::vector<Input> out;
  // Small-order keys with small-order R and S = 0: the plain equation holds for some of these
  // over any message (the identity key and R), which is exactly where the verifiers differ.
  for (std::size_t k = 0; k < small_order.size(); ++k)
    for (const Bytes& key : {small_order[k], with_sign_bit(small_order[k])})
      for (std::size_t r = 0; r < small_order.size(); ++r)
        for (const Bytes& big_r : {small_order[r], with_sign_bit(small_order[r])})
          for (std::size_t m = 0; m < messages.size(); ++m)
            out.push_back({"small-order key " + std::to_string(k) + " R " + std::to_string(r) + " msg " +
                               std::to_string(m),
                           key, messages[m], concat(big_r, zero_scalar)});

  // Keys whose y is not below p but is no small-order point: y = p + 2 ... p + 18.
  for (std::uint8_t low = 0xef; low != 0x00; ++low) {
    Bytes key = small_order[5];
    key[0] = low;
    for (const Bytes& k : {key, with_sign_bit(key)})
      out.push_back({"key over p, low byte " + std::to_string(low), k, messages[2],
                     concat(small_order[0], zero_scalar)});
  }

  // A real key and signature, then bent: S + L and S + 2L (same equation, S not reduced), a flipped
  // bit in R, in S and in the message, R with its sign bit flipped, and a small-order R kept with S.
  for (int round = 0; round < 8; ++round) {
    std::array<std::uint8_t, ED25519_SEED_LEN> seed{};
    fill_random(seed);
    const Ed25519PublicKey pk = ed25519_public_from_seed(seed);
    const Bytes key(pk.begin(), pk.end());
    const Bytes& message = messages[static_cast<std::size_t>(round) % messages.size()];
    const Ed25519Signature sig = ed25519_sign(seed, message);
    const Bytes good(sig.begin(), sig.end());
    const Bytes big_r(good.begin(), good.begin() + 32), s(good.begin() + 32, good.end());
    const std::string tag = "round " + std::to_string(round) + ": ";
    out.push_back({tag + "good", key, message, good});
    out.push_back({tag + "S + L", key, message, concat(big_r, add_le(s, order))});
    out.push_back({tag + "S + 2L", key, message, concat(big_r, add_le(add_le(s, order), order))});
    for (std::size_t bit : {0u, 255u, 256u, 511u}) {
      Bytes bent = good;
      bent[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      out.push_back({tag + "bit " + std::to_string(bit), key, message, bent});
    }
    Bytes other = message;
    other.push_back(0x2a);
    out.push_back({tag + "other message", key, other, good});
    out.push_back({tag + "small-order R", key, message, concat(small_order[round % 7], s)});
    out.push_back({tag + "identity R, S = 0", key, message, concat(small_order[0], zero_scalar)});
  }
  return out;
}

TEST(Ed25519Verifiers, EngineVerdictIsOpenSslsOnEveryVectorAndEdgeCase) {
  std::vector<Input> inputs = wycheproof_inputs();
  ASSERT_FALSE(inputs.empty());
  const auto edges = edge_inputs();
  inputs.insert(inputs.end(), edges.begin(), edges.end());

  std::size_t accepted = 0, sodium_refused_openssl_accepted = 0;
  for (const Input& in : inputs) {
    const Verdicts v = judge(in);
    EXPECT_EQ(v.engine, v.openssl) << in.label;
    // The fast path rests on this: libsodium never accepts what OpenSSL refuses.
    EXPECT_FALSE(v.sodium && !v.openssl) << in.label;
    accepted += v.openssl;
    sodium_refused_openssl_accepted += v.openssl && !v.sodium;
  }
  // The table reaches both sides, and the inputs where only OpenSSL says yes: without them the
  // comparison could not tell a verifier that drops OpenSSL's second opinion.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, inputs.size());
  EXPECT_GT(sodium_refused_openssl_accepted, 0u);
}

// The strict verdict stays a refusal for every forged input above that the plain equation lets
// through: small-order keys and R values, and S not below the group order.
TEST(Ed25519Verifiers, StrictRefusesWhatOnlyThePlainEquationAccepts) {
  for (const Input& in : edge_inputs()) {
    const Verdicts v = judge(in);
    if (!v.openssl || v.sodium) continue;
    const auto strict = ed25519_verify_strict(in.key, in.message, in.signature);
    EXPECT_TRUE(strict.has_value() && !*strict) << in.label;
  }
}

}  // namespace
}  // namespace rodad::crypto
