// The engine's ML-DSA-65 and ML-KEM-768 interface: the exact error texts for every refused
// input, the order of the checks, determinism, and the behaviours callers rely on (a wrong
// signature is false, not an error; a damaged ciphertext decapsulates to the rejection secret).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "crypto/pqc/detail/vector_path.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "crypto/pqc/ml_kem_768.h"

namespace {

using namespace rodad::crypto;
using Bytes = std::vector<std::uint8_t>;

// Bytes that step by 7 and wrap at 256: pattern(3, 250) is 250, 1, 8. As 7 is odd, 256 bytes pass
// before the sequence repeats, so swapped or shifted parts of a key show up.
Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + 7 * i);
  return b;
}

const Bytes MESSAGE = {'h', 'y', 'b', 'r', 'i', 'd'};

// ---------------------------------------------------------------------------------------------
// ML-DSA-65

TEST(MlDsa65, SeedOfWrongLengthIsRefusedWithItsLength) {
  // Empty, one byte either side of 32, and 64, the length of an ML-KEM seed.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    const auto key = mldsa65_signer_from_seed(pattern(n, 1));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, PqcError::Kind::InvalidPrivateKey);
    EXPECT_EQ(key.error().to_string(),
              "Invalid private key: ML-DSA-65 seed must be 32 bytes, got " + std::to_string(n));
  }
}

TEST(MlDsa65, SameSeedSameKeyAndSignatures) {
  const auto a = mldsa65_signer_from_seed(pattern(32, 3));
  const auto b = mldsa65_signer_from_seed(pattern(32, 3));
  // A third seed that differs from the first shows that the key really depends on the seed.
  const auto other = mldsa65_signer_from_seed(pattern(32, 4));
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_NE(a->public_key(), other->public_key());
  // The signer hands back its seed unchanged. The values are 3 + 7i, ending at 3 + 7 * 31 = 220,
  // so none of them wraps.
  EXPECT_EQ(a->seed(), std::to_array<std::uint8_t>({3, 10, 17, 24, 31, 38, 45, 52, 59, 66, 73, 80, 87, 94, 101, 108,
                                                    115, 122, 129, 136, 143, 150, 157, 164, 171, 178, 185, 192, 199,
                                                    206, 213, 220}));
  const auto sig = mldsa65_sign(*a, MESSAGE);
  // Two signers built separately agree, which holds only because this signing uses no fresh
  // randomness.
  EXPECT_EQ(sig, mldsa65_sign(*b, MESSAGE));
  EXPECT_NE(sig, mldsa65_sign(*a, Bytes{}));
}

TEST(MlDsa65, SignatureVerifiesOnlyForItsKeyAndMessage) {
  const auto key = mldsa65_signer_from_seed(pattern(32, 5));
  const auto other = mldsa65_signer_from_seed(pattern(32, 6));
  ASSERT_TRUE(key && other);
  const auto sig = mldsa65_sign(*key, MESSAGE);
  // The result is compared as a whole: an error would equal neither true nor false. The false
  // lines below therefore also require that no error is returned.
  EXPECT_EQ(ml_dsa65_verify(key->public_key(), MESSAGE, sig), true);
  Bytes longer = MESSAGE;
  // A trailing zero byte counts as part of the message.
  longer.push_back(0);
  EXPECT_EQ(ml_dsa65_verify(key->public_key(), longer, sig), false);
  EXPECT_EQ(ml_dsa65_verify(other->public_key(), MESSAGE, sig), false);
  auto flipped = sig;
  // Changing this hash leaves the encoding well-formed, so the answer is false. Damage to the hint
  // or to z can be an error instead, as the next test shows.
  flipped[0] ^= 1;  // c-tilde
  EXPECT_EQ(ml_dsa65_verify(key->public_key(), MESSAGE, flipped), false);
  // The empty message signs and verifies like any other.
  EXPECT_EQ(ml_dsa65_verify(key->public_key(), Bytes{}, mldsa65_sign(*key, Bytes{})), true);
}

TEST(MlDsa65, MalformedVerifyInputsAreErrors) {
  const auto key = mldsa65_signer_from_seed(pattern(32, 9));
  ASSERT_TRUE(key);
  const Bytes pk(key->public_key().begin(), key->public_key().end());
  const auto good = mldsa65_sign(*key, MESSAGE);
  const Bytes sig(good.begin(), good.end());
  // The hint starts at byte 3248: 55 position bytes, then 6 running limits at 3303 to 3308, one
  // for each polynomial.
  constexpr std::size_t hint_at = 3309 - 61;  // omega + k bytes of hint at the end
  // Edits a fresh copy, so each case has just the one defect it names.
  const auto with = [&](auto edit) {
    Bytes s = sig;
    edit(s);
    return s;
  };
  const std::string bad_key = "Invalid public key: ML-DSA-65: could not convert slice to array";
  const std::string bad_sig = "Invalid signature: ML-DSA-65: signature error";
  struct Case {
    const char* name;
    Bytes pk, sig;
    std::string error;
  };
  // Byte 3308, the last limit, becomes 56 where 55 is the most allowed. Limits 0, 1, 0 at 3303 to
  // 3305 fall at the third. Byte 3302 is the last position byte and must be zero while fewer than
  // 55 hints are used. z begins at byte 48, after the hash, in 20-bit coefficients: all ones is
  // 2^20 - 1, which decodes to 2^19 - (2^20 - 1) = 1 - 2^19.
  const std::vector<Case> cases = {
      {"key one byte short", Bytes(pk.begin(), pk.end() - 1), sig, bad_key},
      {"key one byte long", [&] { Bytes p = pk; p.push_back(0); return p; }(), sig, bad_key},
      // The key is checked before the signature.
      {"short key and short signature", Bytes(pk.begin(), pk.end() - 1), Bytes(sig.begin(), sig.end() - 1), bad_key},
      {"signature one byte short", pk, Bytes(sig.begin(), sig.end() - 1), bad_sig},
      {"empty signature", pk, Bytes{}, bad_sig},
      {"hint limit above omega", pk, with([&](Bytes& s) { s[3309 - 1] = 56; }), bad_sig},
      {"hint limits decreasing", pk, with([&](Bytes& s) { s[3309 - 6] = 0; s[3309 - 5] = 1; s[3309-4] = 0; }), bad_sig},
      {"non-zero hint padding", pk, with([&](Bytes& s) { s[hint_at + 54] = 1; }), bad_sig},
      // A first z coefficient of 1 - gamma1: beyond what a signer can produce.
      {"z out of range", pk, with([&](Bytes& s) { s[48] = 0xFF; s[49] = 0xFF; s[50] |= 0x0F; }), bad_sig},
  };
  for (const Case& c : cases) {
    const auto r = ml_dsa65_verify(c.pk, MESSAGE, c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// ML-KEM-768

// J(z || c) computed directly with libcrypto's SHAKE256, independently of the library.
Bytes rejection_secret(const Bytes& z, const Bytes& c) {
  // z goes in before c, and the two updates hash the same bytes as one joined buffer would. The
  // output is cut at 32 bytes, the length of a shared secret.
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, z.data(), z.size());
  EVP_DigestUpdate(ctx, c.data(), c.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(MlKem768, RoundTripAndImplicitRejection) {
  const Bytes seed = pattern(64, 11);
  const auto pair = mlkem768_keypair_from_seed(seed);
  ASSERT_TRUE(pair);
  const auto enc = mlkem768_encapsulate(pair->public_key);
  ASSERT_TRUE(enc);
  const auto k = mlkem768_decapsulate(seed, enc->ciphertext);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, enc->shared_secret);

  // Every bit position region: first byte (u), a middle byte, last byte (v).
  for (std::size_t at : {0u, 543u, 1087u}) {
    Bytes c(enc->ciphertext.begin(), enc->ciphertext.end());
    c[at] ^= 0x01;
    const auto bad = mlkem768_decapsulate(seed, c);
    // The damage must not be reported: the caller gets a secret that simply does not match the
    // sender's.
    ASSERT_TRUE(bad.has_value()) << at;
    // The second half of the seed is z, and the hash covers the damaged ciphertext, not the one
    // that was sent.
    EXPECT_EQ(Bytes(bad->begin(), bad->end()), rejection_secret(Bytes(seed.begin() + 32, seed.end()), c)) << at;
  }
  // A different z changes only the rejection secret, never a valid decapsulation.
  Bytes other_z = seed;
  // Byte 63 is the last of z. A change below byte 32 would alter d and with it the key pair
  // itself.
  other_z[63] ^= 0x80;
  EXPECT_EQ(mlkem768_decapsulate(other_z, enc->ciphertext), k);
}

TEST(MlKem768, KeyPairFromSeedIsDeterministicAndGenerateIsNot) {
  const auto a = mlkem768_keypair_from_seed(pattern(64, 1));
  const auto b = mlkem768_keypair_from_seed(pattern(64, 1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key, b->public_key);
  // The private key is the 64-byte seed itself, not the expanded 2400-byte form.
  EXPECT_EQ(Bytes(a->private_key.begin(), a->private_key.end()), pattern(64, 1));

  const MlKem768KeyPair g1 = mlkem768_generate();
  const MlKem768KeyPair g2 = mlkem768_generate();
  EXPECT_NE(g1.private_key, g2.private_key);
  // A generated pair can be rebuilt from its private key alone, so storing the seed is enough.
  EXPECT_EQ(mlkem768_keypair_from_seed(g1.private_key)->public_key, g1.public_key);
  const auto e1 = mlkem768_encapsulate(g1.public_key);
  const auto e2 = mlkem768_encapsulate(g1.public_key);
  ASSERT_TRUE(e1 && e2);
  // Each encapsulation draws fresh randomness, so the same public key gives different ciphertexts.
  EXPECT_NE(e1->ciphertext, e2->ciphertext);
  EXPECT_EQ(mlkem768_decapsulate(g1.private_key, e2->ciphertext), e2->shared_secret);
}

TEST(MlKem768, RefusedInputsCarryTheirTexts) {
  const auto pair = mlkem768_keypair_from_seed(pattern(64, 2));
  ASSERT_TRUE(pair);
  Bytes big_coefficient(pair->public_key.begin(), pair->public_key.end());
  // Coefficients are packed as 12 bits, low bits first: the first is byte 0 plus the low half of
  // byte 1 shifted up by 8, here 0xFFF.
  big_coefficient[0] = 0xFF;  // first coefficient 4095
  big_coefficient[1] |= 0x0F;
  Bytes q_coefficient(pair->public_key.begin(), pair->public_key.end());
  // The last coefficient takes the high half of byte 1150 as its low 4 bits and byte 1151 as the
  // upper 8: 0xD0 and 1 give 0xD01 = 3329, the smallest value out of range. The low half of byte
  // 1150 belongs to the coefficient before it and is kept.
  q_coefficient[1151] = 0xD0;  // last coefficient of t-hat exactly q = 0xD01
  q_coefficient[1150] = (q_coefficient[1150] & 0x0F) | 0x10;

  struct EncapsCase {
    const char* name;
    Bytes ek;
    std::string error;
  };
  for (const EncapsCase& c : std::vector<EncapsCase>{
           {"1183 bytes", Bytes(1183, 0),
            "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)"},
           {"empty", Bytes{}, "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 0)"},
           {"coefficient 4095", big_coefficient, "Invalid public key: ML-KEM-768 pubkey invalid"},
           {"coefficient q", q_coefficient, "Invalid public key: ML-KEM-768 pubkey invalid"},
       }) {
    const auto r = mlkem768_encapsulate(c.ek);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }

  // The right length, so in the expanded key case the private key is the only thing wrong. Its
  // contents do not matter, since the refusals here rest on lengths.
  const Bytes ct(1088, 0);
  struct DecapsCase {
    const char* name;
    Bytes sk, ct;
    std::string error;
  };
  for (const DecapsCase& c : std::vector<DecapsCase>{
           {"expanded key", Bytes(2400, 0), ct,
            "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 2400)"},
           {"short ciphertext", pattern(64, 2), Bytes(1087, 0),
            "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
           // The private key is checked first.
           {"both wrong", Bytes(63, 0), Bytes(1087, 0),
            "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 63)"},
       }) {
    const auto r = mlkem768_decapsulate(c.sk, c.ct);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // Half a seed, d without z, is refused and not filled up. Only the kind of error is compared
  // here, not its text.
  const auto short_seed = mlkem768_keypair_from_seed(Bytes(32, 0));
  ASSERT_FALSE(short_seed.has_value());
  EXPECT_EQ(short_seed.error().kind, PqcError::Kind::InvalidPrivateKey);
}

// ctest runs the PQC tests twice; the second run must really take the portable path, and the
// first the AVX2 one wherever the CPU has it.
TEST(PqcPath, PortableSwitchTurnsTheAvx2PathOff) {
  const char* portable = std::getenv(pqc_detail::PORTABLE_SWITCH);
  // A variable that is set but empty counts as not set.
  if (portable != nullptr && *portable != '\0') {
    EXPECT_FALSE(pqc_detail::use_avx2());
  } else {
    // Equality works both ways: a CPU with AVX2 may not quietly fall back to the portable path,
    // and one without it may not be sent to the AVX2 code.
    EXPECT_EQ(pqc_detail::use_avx2(), pqc_detail::cpu_has_avx2());
  }
}

}  // namespace
