// The constants of the ML-KEM-768 and ML-DSA-65 transforms, for the portable code and the AVX2
// kernels alike: the zetas in Montgomery form and the scale of the inverse transforms. All of it
// is evaluated at compile time. The functions are `static`, so every file gets its own copy and
// the AVX2 files, compiled for another instruction set, share no function with the portable
// ones.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace rodad::crypto::pqc_detail {

static constexpr std::int64_t pow_mod(std::int64_t b, std::uint64_t e, std::int64_t m) {
  std::int64_t r = 1;
  for (b %= m; e != 0; e >>= 1, b = b * b % m)
    if (e & 1) r = r * b % m;
  return r;
}

static constexpr unsigned bit_reverse(unsigned i, int bits) {
  unsigned r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
  return r;
}

// ML-KEM-768: Montgomery form with R = 2^16, values centred.
namespace kem {

inline constexpr int Q = 3329;
inline constexpr std::int16_t QINV = -3327;  // q^-1 mod 2^16

static constexpr std::int16_t centred(std::int64_t v) {
  v %= Q;
  if (v < 0) v += Q;
  return static_cast<std::int16_t>(v > Q / 2 ? v - Q : v);
}

// zeta^BitRev7(i) times R, zeta = 17 the primitive 256th root of unity.
static constexpr std::int16_t zeta(unsigned i) { return centred(pow_mod(17, bit_reverse(i, 7), Q) * 65536); }

inline constexpr std::int16_t MONT_SQUARED = centred(pow_mod(65536, 2, Q));
// Undoes the factor 128 of the inverse transform and multiplies by R, which the Montgomery
// products before it divided out.
inline constexpr std::int16_t INV_NTT_SCALE = centred(pow_mod(65536, 2, Q) * pow_mod(128, Q - 2, Q));

}  // namespace kem

// ML-DSA-65: Montgomery form with R = 2^32, values in [0, q).
namespace dsa {

inline constexpr std::int32_t Q = 8380417;
inline constexpr std::int64_t MONT = (std::int64_t{1} << 32) % Q;

// q^-1 mod 2^32 (Newton iteration).
inline constexpr std::uint32_t QINV = [] {
  std::uint32_t x = static_cast<std::uint32_t>(Q);
  for (int i = 0; i < 5; ++i) x *= 2u - static_cast<std::uint32_t>(Q) * x;
  return x;
}();

// zeta^BitRev8(i) times R, zeta = 1753 the primitive 512th root of unity.
static constexpr std::uint32_t zeta(unsigned i) {
  return static_cast<std::uint32_t>(pow_mod(1753, bit_reverse(i, 8), Q) * MONT % Q);
}

// Undoes the factor 256 of the inverse transform and multiplies by R, which the Montgomery
// products before it divided out.
inline constexpr std::uint32_t INV_NTT_SCALE = static_cast<std::uint32_t>(MONT * MONT % Q * pow_mod(256, Q - 2, Q) % Q);

}  // namespace dsa

}  // namespace rodad::crypto::pqc_detail
