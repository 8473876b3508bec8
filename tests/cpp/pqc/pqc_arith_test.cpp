// The division-free formulas of ML-KEM-768 and ML-DSA-65 against their definitions over every
// input, and NTT-based multiplication against schoolbook multiplication in Z_q[X]/(X^256 + 1).
// The vectors reach only the inputs their keys happen to produce; these reach all of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "crypto/pqc/ml_dsa_65_internal.h"
#include "crypto/pqc/ml_kem_768_internal.h"

namespace {

namespace kem = rodad::crypto::mlkem768;
namespace dsa = rodad::crypto::mldsa65;

TEST(PqcArithmetic, KemCompressRoundsLikeTheExactQuotient) {
  for (int d : {1, 4, 10}) {
    for (std::uint32_t x = 0; x < kem::Q; ++x) {
      // round(2^d * x / q) = floor((2^(d+1) * x + q) / (2q)); q is odd, so no ties.
      const std::uint32_t want = (((x << (d + 1)) + kem::Q) / (2 * kem::Q)) & ((1u << d) - 1);
      ASSERT_EQ(kem::compress(static_cast<std::uint16_t>(x), d), want) << "d=" << d << " x=" << x;
    }
  }
}

// The same over whole polynomials, on the path this process runs (ctest runs both).
TEST(PqcArithmetic, KemCompressOfPolynomialsRoundsLikeTheExactQuotient) {
  for (int d : {1, 4, 10}) {
    for (std::uint32_t first = 0; first < kem::Q; first += 256) {
      std::int16_t in[256];
      std::uint16_t got[256];
      for (std::uint32_t n = 0; n < 256; ++n) in[n] = static_cast<std::int16_t>((first + n) % kem::Q);
      kem::compress_poly(in, d, got);
      for (std::uint32_t n = 0; n < 256; ++n) {
        const std::uint32_t x = static_cast<std::uint32_t>(in[n]);
        ASSERT_EQ(got[n], (((x << (d + 1)) + kem::Q) / (2 * kem::Q)) & ((1u << d) - 1)) << "d=" << d << " x=" << x;
      }
    }
  }
}

TEST(PqcArithmetic, KemDecompressRoundsLikeTheExactQuotient) {
  for (int d : {1, 4, 10}) {
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      const std::uint32_t want = (2 * kem::Q * y + (1u << d)) / (1u << (d + 1));
      ASSERT_EQ(kem::decompress(static_cast<std::uint16_t>(y), d), want) << "d=" << d << " y=" << y;
    }
  }
}

// Decompose by its definition: r0 = r mod+- alpha; the top interval folds to r1 = 0 with r0
// one less.
std::pair<std::int32_t, std::int32_t> decompose_by_definition(std::int32_t r) {
  constexpr std::int32_t alpha = 2 * dsa::GAMMA2;
  std::int32_t r0 = r % alpha;
  if (r0 > alpha / 2) r0 -= alpha;
  std::int32_t r1 = (r - r0) / alpha;
  if (r - r0 == dsa::Q - 1) {
    r1 = 0;
    r0 -= 1;
  }
  return {r1, r0};
}

TEST(PqcArithmetic, DsaDecomposeMatchesTheDefinition) {
  for (std::int32_t r = 0; r < dsa::Q; ++r) {
    const auto [r1, r0] = decompose_by_definition(r);
    const auto [g1, g0] = dsa::decompose(r);
    ASSERT_EQ(g1, r1) << "r=" << r;
    ASSERT_EQ(g0, r0) << "r=" << r;
  }
}

// The same over whole polynomials, on the path this process runs (ctest runs both).
TEST(PqcArithmetic, DsaDecomposeOfPolynomialsMatchesTheDefinition) {
  for (std::int32_t first = 0; first < dsa::Q; first += 256) {
    std::int32_t in[256], g1[256], g0[256];
    for (std::int32_t n = 0; n < 256; ++n) in[n] = (first + n) % dsa::Q;
    dsa::decompose_poly(in, g1, g0);
    for (int n = 0; n < 256; ++n) {
      const auto [r1, r0] = decompose_by_definition(in[n]);
      ASSERT_EQ(g1[n], r1) << "r=" << in[n];
      ASSERT_EQ(g0[n], r0) << "r=" << in[n];
    }
  }
}

// Schoolbook multiplication modulo X^256 + 1 and q.
template <class T>
std::vector<std::int64_t> negacyclic(const T* a, const T* b, std::int64_t q) {
  std::vector<std::int64_t> r(256, 0);
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      const std::int64_t p = static_cast<std::int64_t>(a[i]) * b[j] % q;
      if (i + j < 256) r[i + j] = (r[i + j] + p) % q;
      else r[i + j - 256] = ((r[i + j - 256] - p) % q + q) % q;
    }
  return r;
}

// Random polynomials, with all-(q-1) and all-zero operands in the first rounds.
template <class Coeff, class Multiply>
void check_ntt_multiplication(std::int64_t q, Multiply multiply, unsigned seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    Coeff a[256], b[256], got[256];
    for (int i = 0; i < 256; ++i) {
      a[i] = static_cast<Coeff>(round == 0 ? q - 1 : rng() % q);
      b[i] = static_cast<Coeff>(round == 1 ? 0 : round == 2 ? q - 1 : rng() % q);
    }
    multiply(a, b, got);
    const auto want = negacyclic(a, b, q);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round << " i=" << i;
  }
}

TEST(PqcArithmetic, KemNttMultiplicationEqualsSchoolbook) {
  check_ntt_multiplication<std::int16_t>(kem::Q, kem::ntt_multiply, 1);
}

TEST(PqcArithmetic, DsaNttMultiplicationEqualsSchoolbook) {
  check_ntt_multiplication<std::int32_t>(dsa::Q, dsa::ntt_multiply, 2);
}

}  // namespace
