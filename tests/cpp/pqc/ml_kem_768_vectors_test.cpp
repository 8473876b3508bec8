// ML-KEM-768 against every file of the ml_kem_768 vector suite: ACVP keyGen and encapDecap
// (encapsulation, decapsulation with modified ciphertexts, both key checks), and Wycheproof key
// generation, encapsulation with the modulus check, decapsulation from seeds (implicit rejection,
// wrong lengths) and from expanded keys, the invalid cases included.
#include <gtest/gtest.h>

#include <array>

#include "crypto/pqc/ml_kem_768.h"
#include "crypto/pqc/ml_kem_768_internal.h"
#include "vector_files.h"

namespace {

using namespace pqc_test;
namespace kem = rodad::crypto::mlkem768;

const std::string SUITE = "ml_kem_768";

// Turns a vector field into the fixed-length view the internal functions take. It throws because a
// gtest ASSERT cannot be used in a function that returns a value. The span owns nothing, so the
// bytes must outlive it.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  if (b.size() != N) throw std::invalid_argument("vector field of unexpected length");
  return std::span<const std::uint8_t, N>(b.data(), N);
}

template <std::size_t N>
Bytes vec(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

struct Encapsulated {
  std::array<std::uint8_t, kem::SS_BYTES> k;
  std::array<std::uint8_t, kem::CT_BYTES> c;
};

// Encapsulates with the randomness m from the vector in place of fresh randomness, which makes
// both secret and ciphertext reproducible. The key is not checked here beyond its length; callers
// do that first.
Encapsulated encaps(const Bytes& ek, const Bytes& m) {
  Encapsulated out;
  kem::encaps_internal(fixed<kem::EK_BYTES>(ek), fixed<32>(m), out.k, out.c);
  return out;
}

// There is no failure result for a damaged ciphertext: it yields the rejection secret like any
// other 32-byte secret. Only wrong lengths stop it, by the exception from fixed.
Bytes decaps(const Bytes& dk, const Bytes& c) {
  std::array<std::uint8_t, kem::SS_BYTES> k;
  kem::decaps_internal(fixed<kem::DK_BYTES>(dk), fixed<kem::CT_BYTES>(c), k);
  return vec(k);
}

// keyGen from d and z, compared with the expected ek and expanded dk.
void check_keygen(const Bytes& d, const Bytes& z, const Bytes& ek, const Bytes& dk) {
  std::array<std::uint8_t, kem::EK_BYTES> got_ek;
  std::array<std::uint8_t, kem::DK_BYTES> got_dk;
  kem::keygen_internal(fixed<32>(d), fixed<32>(z), got_ek, got_dk);
  EXPECT_EQ(vec(got_ek), ek);
  EXPECT_EQ(vec(got_dk), dk);
  // The engine's seed-form key gives the same encapsulation key.
  Bytes seed = d;
  // The seed form is d followed by z, 64 bytes in all. Swapping the halves would derive a
  // different key pair.
  seed.insert(seed.end(), z.begin(), z.end());
  auto pair = rodad::crypto::mlkem768_keypair_from_seed(seed);
  // Guards the dereference below; on failure it returns from this helper only.
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(vec(pair->public_key), ek);
}

// Each of the six formats has one test below that runs it. A format added here needs such a test
// as well, or its cases would be known but not run.
TEST(MlKem768Vectors, EveryFileHasAKnownFormat) {
  expect_all_formats_known(SUITE, {"acvp:keyGen", "acvp:encapDecap",
                                   "wycheproof:mlkem_encaps_test_schema.json",
                                   "wycheproof:mlkem_keygen_seed_test_schema.json",
                                   "wycheproof:mlkem_semi_expanded_decaps_test_schema.json",
                                   "wycheproof:mlkem_test_schema.json"});
}

TEST(MlKem768Vectors, AcvpKeyGen) {
  run_format(SUITE, "acvp:keyGen", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& c) {
      check_keygen(bytes(c, "d"), bytes(c, "z"), bytes(c, "ek"), bytes(c, "dk"));
    });
  });
}

TEST(MlKem768Vectors, AcvpEncapDecap) {
  run_format(SUITE, "acvp:encapDecap", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& c) {
      // One format carries four kinds of case, and this field selects between them.
      const std::string function = str(c, "function");
      if (function == "encapsulation") {
        const Bytes ek = bytes(c, "ek");
        // The modulus check is a step of its own, so a key that fails it must stop the case before
        // encapsulation.
        ASSERT_TRUE(kem::check_encapsulation_key(ek).has_value());
        const Encapsulated out = encaps(ek, bytes(c, "m"));
        EXPECT_EQ(vec(out.c), bytes(c, "c"));
        EXPECT_EQ(vec(out.k), bytes(c, "k"));
        // Where the vector also has the private key, the ciphertext just produced is taken back to
        // the same secret.
        if (has(c, "dk")) {
          EXPECT_EQ(decaps(bytes(c, "dk"), vec(out.c)), bytes(c, "k"));
        }
      } else if (function == "decapsulation") {
        // Includes modified ciphertexts, which must give the implicit-rejection secret.
        const Bytes dk = bytes(c, "dk");
        // The key check concerns the key alone, so it must hold even when the ciphertext of the
        // case was modified.
        EXPECT_TRUE(kem::check_decapsulation_key(dk));
        EXPECT_EQ(decaps(dk, bytes(c, "c")), bytes(c, "k")) << str(c, "reason");
      } else if (function == "decapsulationKeyCheck") {
        EXPECT_EQ(kem::check_decapsulation_key(bytes(c, "dk")), c.find("testPassed")->as_bool())
            << str(c, "reason");
      } else if (function == "encapsulationKeyCheck") {
        // This check returns a result that can carry an error, unlike the decapsulation key check,
        // which is a bare bool.
        EXPECT_EQ(kem::check_encapsulation_key(bytes(c, "ek")).has_value(), c.find("testPassed")->as_bool())
            << str(c, "reason");
      } else {
        // A new kind of case fails loudly rather than passing without having been run.
        ADD_FAILURE() << "unknown function " << function;
      }
    });
  });
}

TEST(MlKem768Vectors, WycheproofKeyGenFromSeed) {
  run_format(SUITE, "wycheproof:mlkem_keygen_seed_test_schema.json", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& t) {
      const Bytes seed = bytes(t, "seed");
      ASSERT_EQ(seed.size(), 64u);
      // An open outcome fails here as well as an invalid one, since check_keygen can only compare
      // against expected keys.
      ASSERT_EQ(must_pass(t), true);
      check_keygen(Bytes(seed.begin(), seed.begin() + 32), Bytes(seed.begin() + 32, seed.end()), bytes(t, "ek"),
                   bytes(t, "dk"));
    });
  });
}

TEST(MlKem768Vectors, WycheproofEncapsulationWithKeyCheck) {
  run_format(SUITE, "wycheproof:mlkem_encaps_test_schema.json", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& t) {
      const Bytes ek = bytes(t, "ek");
      const auto checked = kem::check_encapsulation_key(ek);
      // The engine draws its own randomness, so its output cannot be compared with the vector.
      // Only acceptance and the error text are.
      const auto engine = rodad::crypto::mlkem768_encapsulate(ek);
      const std::optional<bool> pass = must_pass(t);
      // Both calls above have already run, so an open case still passes through the code without a
      // requirement on the result.
      if (!pass.has_value()) return;
      ASSERT_EQ(checked.has_value(), *pass);
      ASSERT_EQ(engine.has_value(), *pass);
      if (*pass) {
        const Encapsulated out = encaps(ek, bytes(t, "m"));
        EXPECT_EQ(vec(out.c), bytes(t, "c"));
        EXPECT_EQ(vec(out.k), bytes(t, "K"));
        return;
      }
      // There are two reasons for refusal, and the length alone tells which text is due. A key of
      // 1184 bytes is 1152 bytes of coefficients and 32 of seed, so one of the right length can
      // fail only on its contents.
      const std::string text = ek.size() != kem::EK_BYTES
                                   ? "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got " +
                                         std::to_string(ek.size()) + ")"
                                   : "Invalid public key: ML-KEM-768 pubkey invalid";
      // The engine must pass on the error of the inner check unchanged.
      EXPECT_EQ(checked.error().to_string(), text);
      EXPECT_EQ(engine.error().to_string(), text);
    });
  });
}

TEST(MlKem768Vectors, WycheproofDecapsulationFromSeed) {
  run_format(SUITE, "wycheproof:mlkem_test_schema.json", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& t) {
      const Bytes seed = bytes(t, "seed");
      const Bytes c = bytes(t, "c");
      const auto k = rodad::crypto::mlkem768_decapsulate(seed, c);
      const std::optional<bool> pass = must_pass(t);
      if (!pass.has_value()) return;
      // An altered ciphertext of the right length is still a success; the expected K is then the
      // rejection secret. Failure is left for wrong lengths.
      ASSERT_EQ(k.has_value(), *pass);
      if (!*pass) {
        // The seed is looked at first, so if both lengths were wrong the private key text would be
        // expected.
        const std::string text =
            seed.size() != 64 ? "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got " +
                                    std::to_string(seed.size()) + ")"
                              : "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got " +
                                    std::to_string(c.size()) + ")";
        EXPECT_EQ(k.error().to_string(), text);
        return;
      }
      EXPECT_EQ(vec(*k), bytes(t, "K"));
      // Only some cases carry ek; for those the public half derived from the same seed is compared
      // too.
      if (has(t, "ek")) {
        auto pair = rodad::crypto::mlkem768_keypair_from_seed(seed);
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(vec(pair->public_key), bytes(t, "ek"));
      }
    });
  });
}

TEST(MlKem768Vectors, WycheproofDecapsulationFromExpandedKey) {
  run_format(SUITE, "wycheproof:mlkem_semi_expanded_decaps_test_schema.json", [](const VectorFile& f) {
    return for_each_case(f, [](const Value&, const Value& t) {
      const Bytes dk = bytes(t, "dk");
      const Bytes c = bytes(t, "c");
      // The internal function takes inputs of fixed length and does not judge them, so both
      // conditions a caller must meet are gathered here and compared with the expected outcome.
      const bool usable = kem::check_decapsulation_key(dk) && c.size() == kem::CT_BYTES;
      const std::optional<bool> pass = must_pass(t);
      if (!pass.has_value()) return;
      ASSERT_EQ(usable, *pass);
      if (*pass) {
        // The ciphertext length is settled by now, so fixed cannot throw for it.
        EXPECT_EQ(decaps(dk, c), bytes(t, "K"));
      }
    });
  });
}

}  // namespace
