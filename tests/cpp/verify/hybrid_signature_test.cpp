/*
 * Pins the JSON text of a two-part signature record and the order in which its parts are checked.
 * A helper signs a message with Ed25519, then signs the message together with that signature using
 * ML-DSA-65, so the second half vouches for the first. The checks start from such a valid record
 * and damage copies of it. Errors are expected in the order tag, classical half, post-quantum
 * half, with the first failure ending the check.
 */
#include "verify/hybrid_signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/pqc/ml_dsa_65.h"
#include "json/json.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::verify {
namespace {

using crypto::Bytes;
using crypto::CryptoErrorKind;

// Lives at namespace scope because msg() hands out a view of it, which must stay valid across the
// tests.
const std::string kText = "signed tree head";
crypto::ByteView msg() { return crypto::as_bytes(kText); }

// An engine-shaped record over `message`; `bind` false signs the ML-DSA-65 half over the message
// alone.
HybridSignature make_record(crypto::ByteView message, bool bind = true) {
  // One fixed seed serves both algorithms, so the key pairs are the same on each run and for each
  // record made here.
  std::array<std::uint8_t, 32> seed;
  seed.fill(3);
  const auto ed = crypto::ed25519_sign(seed, message);
  const auto ed_pk = crypto::ed25519_public_from_seed(seed);
  auto ml_key = crypto::mldsa65_signer_from_seed(seed);
  const Bytes ed_sig(ed.begin(), ed.end());
  // The Ed25519 signature has to exist before this point, since it is part of what ML-DSA-65
  // signs. The unbound form yields a genuine signature over the wrong input.
  const Bytes m2 = bind ? verify_core::bound_message(message, ed_sig) : Bytes(message.begin(), message.end());
  const auto ml = crypto::mldsa65_sign(*ml_key, m2);
  return {NUV1,
          {crypto::ClassicalAlgorithm::Ed25519, ed_sig, Bytes(ed_pk.begin(), ed_pk.end())},
          {crypto::PqcAlgorithm::MlDsa65, Bytes(ml.begin(), ml.end()),
           Bytes(ml_key->public_key().begin(), ml_key->public_key().end())},
          SigningMode::HybridRequired};
}

// Writes bytes as decimal numbers without spaces, the form the serializer is expected to use: {0,
// 255} becomes [0,255] and an empty list becomes [].
std::string bytes_array(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

TEST(HybridSignatureJson, ExactForm) {
  // The byte lists are far too short to be real signatures, which shows that serializing checks
  // nothing. Other algorithms and another mode cover names that the real record does not.
  const HybridSignature small{{1, 0, 255, 9},
                              {crypto::ClassicalAlgorithm::EcdsaP384, {0, 255}, {}},
                              {crypto::PqcAlgorithm::SlhDsaSha2_128s, {7}, {8, 9}},
                              SigningMode::PqcOnly};
  json::Writer w;
  serialize_hybrid_signature(w, small);
  EXPECT_EQ(w.str(),
            R"({"crypto_kind":[1,0,255,9],"classical":{"algorithm":"EcdsaP384","signature":[0,255],"public_key":[]},)"
            R"("pqc":{"algorithm":"SlhDsaSha2_128s","signature":[7],"public_key":[8,9]},"mode":"PqcOnly"})");
}

TEST(HybridSignatureJson, EngineRecordSizes) {
  const HybridSignature r = make_record(msg());
  json::Writer w;
  serialize_hybrid_signature(w, r);
  const std::string expected = R"({"crypto_kind":[78,85,86,49],"classical":{"algorithm":"Ed25519","signature":)" +
                               bytes_array(r.classical.signature) + R"(,"public_key":)" +
                               bytes_array(r.classical.public_key) + R"(},"pqc":{"algorithm":"MlDsa65","signature":)" +
                               bytes_array(r.pqc.signature) + R"(,"public_key":)" + bytes_array(r.pqc.public_key) +
                               R"(},"mode":"HybridRequired"})";
  EXPECT_EQ(w.str(), expected);
  // These are the fixed sizes of the two algorithms, so the long expected text above cannot pass
  // with truncated or empty parts.
  EXPECT_EQ(r.classical.signature.size(), 64u);
  EXPECT_EQ(r.classical.public_key.size(), 32u);
  EXPECT_EQ(r.pqc.signature.size(), 3309u);
  EXPECT_EQ(r.pqc.public_key.size(), 1952u);
}

TEST(HybridSignatureRecord, Check) {
  const HybridSignature good = make_record(msg());
  // Comparing with true demands a result that is present and true; an error or a false fails here.
  EXPECT_EQ(verify_hybrid_signature_record(NUV1, msg(), good), true);
  EXPECT_EQ(verify_hybrid_signature_record(std::nullopt, msg(), good), true);

  struct Case {
    const char* name;
    HybridSignature record;
    std::string error;
  };
  HybridSignature other_kind = good;
  // Differs from the expected tag in the last byte alone, 50 instead of 49.
  other_kind.crypto_kind = {'N', 'U', 'V', '2'};
  other_kind.classical.signature.assign(64, 0);  // not examined after the tag
  HybridSignature bad_classical = good;
  bad_classical.classical.signature[5] ^= 1;
  bad_classical.pqc.signature.assign(3, 0);  // not examined after the classical half
  HybridSignature short_pqc = good;
  // One byte short of 3309: a wrong length is reported as an invalid signature, while the flipped
  // bit below keeps the length and is reported as a failed verification.
  short_pqc.pqc.signature.pop_back();
  HybridSignature bad_pqc = good;
  bad_pqc.pqc.signature[200] ^= 4;
  const std::vector<Case> cases = {
      {"tag", other_kind, "Crypto kind mismatch: expected [78, 85, 86, 49], got [78, 85, 86, 50]"},
      {"classical", bad_classical, "Classical signature verification failed: Ed25519"},
      {"pqc over the message alone", make_record(msg(), false), "PQC signature verification failed: MlDsa65"},
      {"pqc 3308 bytes", short_pqc, "Invalid signature: ML-DSA-65: signature error"},
      {"pqc flipped", bad_pqc, "PQC signature verification failed: MlDsa65"},
  };
  for (const auto& c : cases) {
    auto r = verify_hybrid_signature_record(NUV1, msg(), c.record);
    // Must stop on an unexpected success, because reading error() from a result that holds a value
    // is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // Without an expected tag any tag passes on to the halves.
  EXPECT_EQ(verify_hybrid_signature_record(std::nullopt, msg(), other_kind).error().kind(),
            CryptoErrorKind::ClassicalVerificationFailed);
}

}  // namespace
}  // namespace rodad::verify
