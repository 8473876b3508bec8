// ML-DSA-65 against every file of the ml_dsa_65 vector suite: ACVP keyGen, internal-interface
// sigGen and sigVer, and Wycheproof signing (from seeds and from encoded private keys, with
// contexts, randomness and external mu) and verification, the invalid cases included.
#include <gtest/gtest.h>

#include <array>

#include "crypto/pqc/ml_dsa_65.h"
#include "crypto/pqc/ml_dsa_65_internal.h"
#include "vector_files.h"

namespace {

using namespace pqc_test;
namespace dsa = rodad::crypto::mldsa65;
using rodad::crypto::PqcError;

const std::string SUITE = "ml_dsa_65";
using Sig = std::array<std::uint8_t, dsa::SIG_BYTES>;
using Rnd = std::array<std::uint8_t, dsa::RND_BYTES>;

Rnd rnd_of(const Value& v) {
  Rnd rnd{};  // absent: the deterministic variant
  if (has(v, "rnd")) {
    const Bytes b = bytes(v, "rnd");
    // A vector of the wrong length fails here, and the clamped copy below then keeps within both
    // buffers.
    EXPECT_EQ(b.size(), rnd.size());
    std::copy_n(b.begin(), std::min(b.size(), rnd.size()), rnd.begin());
  }
  return rnd;
}

// The six names must match those the tests below run, since each of those handles one format only.
TEST(MlDsa65Vectors, EveryFileHasAKnownFormat) {
  expect_all_formats_known(SUITE, {"acvp:keyGen", "acvp:sigGen", "acvp:sigVer",
                                   "wycheproof:mldsa_sign_seed_schema.json",
                                   "wycheproof:mldsa_sign_noseed_schema.json",
                                   "wycheproof:mldsa_verify_schema.json"});
}

TEST(MlDsa65Vectors, AcvpKeyGen) {
  run_format(SUITE, "acvp:keyGen", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& c) {
      const Bytes seed = bytes(c, "seed");
      // The fixed span below claims 32 bytes whatever the vector holds, so the length has to be
      // settled first. A failed ASSERT leaves only this lambda.
      ASSERT_EQ(seed.size(), dsa::SEED_BYTES);
      std::array<std::uint8_t, dsa::PK_BYTES> pk;
      std::array<std::uint8_t, dsa::SK_BYTES> sk;
      dsa::keygen_internal(std::span<const std::uint8_t, 32>(seed.data(), 32), pk, sk);
      EXPECT_EQ(Bytes(pk.begin(), pk.end()), bytes(c, "pk"));
      EXPECT_EQ(Bytes(sk.begin(), sk.end()), bytes(c, "sk"));
      // The engine's constructor takes the same path.
      auto key = rodad::crypto::mldsa65_signer_from_seed(seed);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(Bytes(key->public_key().begin(), key->public_key().end()), bytes(c, "pk"));
    });
  });
}

TEST(MlDsa65Vectors, AcvpSigGenInternal) {
  run_format(SUITE, "acvp:sigGen", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& c) {
      auto key = dsa::decode_private_key(bytes(c, "sk"));
      ASSERT_NE(key, nullptr);
      const bool deterministic = c.find("deterministic")->as_bool();
      // rnd_of goes by the presence of the field alone, so the flag in the file must agree with
      // it, or the case would be signed in the wrong variant.
      EXPECT_EQ(deterministic, !has(c, "rnd"));
      Sig sig;
      // The message goes to the internal interface as it stands, without a context argument. With
      // rnd fixed the signature is reproducible and can be compared byte for byte.
      dsa::sign_internal(*key, bytes(c, "message"), rnd_of(c), sig);
      EXPECT_EQ(Bytes(sig.begin(), sig.end()), bytes(c, "signature"));
    });
  });
}

TEST(MlDsa65Vectors, AcvpSigVerInternal) {
  run_format(SUITE, "acvp:sigVer", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& c) {
      const auto verdict = dsa::verify_internal(bytes(c, "pk"), bytes(c, "message"), bytes(c, "signature"));
      // A malformed signature and a well-formed wrong one both count as not passed here; the
      // verdicts are told apart only in the Wycheproof verification.
      EXPECT_EQ(verdict == dsa::Verdict::valid, c.find("testPassed")->as_bool()) << str(c, "reason");
    });
  });
}

// One Wycheproof signing test with a usable key: the signature (from msg and ctx, or from an
// external mu), and its verification under the group's public key.
void check_sign_case(const dsa::ExpandedKey& key, const Bytes& pk, const Value& t) {
  // Empty when the vector leaves the outcome open. The signing below still runs, but nothing about
  // its result is then required.
  const std::optional<bool> pass = must_pass(t);
  Sig sig{};
  // Stays true on the mu path, where no result is taken from sign_mu, so a mu case marked as
  // failing would be reported at the comparison below.
  bool signed_ok = true;
  if (has(t, "msg")) {
    signed_ok = dsa::sign(key, bytes(t, "msg"), bytes(t, "ctx"), rnd_of(t), sig);
  } else {
    const Bytes mu = bytes(t, "mu");
    // The span has a fixed extent of MU_BYTES, so a shorter mu would be read past its end.
    ASSERT_EQ(mu.size(), dsa::MU_BYTES);
    dsa::sign_mu(key, std::span<const std::uint8_t, dsa::MU_BYTES>(mu.data(), mu.size()), rnd_of(t), sig);
  }
  if (!pass.has_value()) return;
  // Compared before the bytes, since a refused signing (one with an unusable context, for
  // instance) leaves no signature to look at.
  ASSERT_EQ(signed_ok, *pass);
  if (!*pass) return;
  EXPECT_EQ(Bytes(sig.begin(), sig.end()), bytes(t, "sig"));
  // verify takes a message and context, so cases given only as mu end with the byte comparison.
  if (has(t, "msg")) {
    EXPECT_EQ(dsa::verify(pk, bytes(t, "msg"), bytes(t, "ctx"), sig), dsa::Verdict::valid);
  }
}

TEST(MlDsa65Vectors, WycheproofSignFromSeed) {
  run_format(SUITE, "wycheproof:mldsa_sign_seed_schema.json", [](const VectorFile& f) {
    return for_each_case(f, [](const Value& g, const Value& t) {
      const Bytes seed = bytes(g, "privateSeed");
      auto key = rodad::crypto::mldsa65_signer_from_seed(seed);
      if (seed.size() != dsa::SEED_BYTES) {
        // An empty optional does not equal false, so a case with an open outcome fails here too: a
        // seed of the wrong length must be plainly marked invalid.
        EXPECT_EQ(must_pass(t), false);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().to_string(),
                  "Invalid private key: ML-DSA-65 seed must be 32 bytes, got " + std::to_string(seed.size()));
        return;
      }
      ASSERT_TRUE(key.has_value());
      const Bytes pk = bytes(g, "publicKey");
      EXPECT_EQ(Bytes(key->public_key().begin(), key->public_key().end()), pk);
      // Signing goes through the expanded key inside the engine's signer, because the engine's own
      // operation accepts neither a context nor randomness.
      check_sign_case(key->expanded(), pk, t);
      // Without context or randomness the case is exactly the engine's signing operation.
      if (has(t, "msg") && !has(t, "ctx") && !has(t, "rnd") && must_pass(t) == true) {
        const Sig sig = rodad::crypto::mldsa65_sign(*key, bytes(t, "msg"));
        EXPECT_EQ(Bytes(sig.begin(), sig.end()), bytes(t, "sig"));
      }
    });
  });
}

TEST(MlDsa65Vectors, WycheproofSignFromEncodedKey) {
  run_format(SUITE, "wycheproof:mldsa_sign_noseed_schema.json", [](const VectorFile& f) {
    return for_each_case(f, [](const Value& g, const Value& t) {
      auto key = dsa::decode_private_key(bytes(g, "privateKey"));
      if (key == nullptr) {
        // A key of the wrong length or with s1/s2 out of range cannot sign at all.
        EXPECT_EQ(must_pass(t), false);
        return;
      }
      // Reached only with a decoded key. Cases marked invalid can still arrive here with a good
      // key, and then signing itself must refuse.
      check_sign_case(*key, bytes(g, "publicKey"), t);
    });
  });
}

TEST(MlDsa65Vectors, WycheproofVerify) {
  run_format(SUITE, "wycheproof:mldsa_verify_schema.json", [](const VectorFile& f) {
    return for_each_case(f, [](const Value& g, const Value& t) {
      const Bytes pk = bytes(g, "publicKey");
      const Bytes msg = bytes(t, "msg");
      const Bytes sig = bytes(t, "sig");
      const auto verdict = dsa::verify(pk, msg, bytes(t, "ctx"), sig);
      // The test is whether a value is present, not whether it is true; the expected outcome is
      // compared inside.
      if (const auto pass = must_pass(t)) {
        EXPECT_EQ(verdict == dsa::Verdict::valid, *pass);
      }
      // The engine's function has no context parameter, so its answer can be compared only where
      // the vector has none.
      if (has(t, "ctx")) return;
      // The engine's verify (empty context) agrees, and reports malformed input as errors.
      const auto result = rodad::crypto::ml_dsa65_verify(pk, msg, sig);
      // The order of the branches follows the engine's: a key of the wrong length is reported as
      // such whatever the signature looks like. Only then does a malformed signature count.
      if (pk.size() != dsa::PK_BYTES) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "Invalid public key: ML-DSA-65: could not convert slice to array");
      } else if (verdict == dsa::Verdict::malformed) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "Invalid signature: ML-DSA-65: signature error");
      } else {
        // Well-formed input gives a plain true or false; a signature that does not match is a
        // value, not an error.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, verdict == dsa::Verdict::valid);
      }
    });
  });
}

}  // namespace
