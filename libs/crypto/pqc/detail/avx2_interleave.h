// Register rearrangements for the transforms of the AVX2 kernels, whose innermost layers pair
// elements that sit in one vector: each exchange takes two vectors a and b and interleaves their
// 128-bit halves, 64-bit quarters or 32-bit eighths, so the pairs face each other across a and
// b. Each is its own inverse.
//
// For the *_avx2.cpp files only (it needs -mavx2); `static`, so no file shares a copy.
#pragma once

#include <immintrin.h>

namespace rodad::crypto::pqc_detail {

// a = [a.lo, b.lo], b = [a.hi, b.hi].
static inline void exchange128(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
  b = _mm256_permute2x128_si256(a, b, 0x31);
  a = x;
}

// a = even 64-bit elements of a and b, alternating; b = the odd ones.
static inline void exchange64(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_unpacklo_epi64(a, b);
  b = _mm256_unpackhi_epi64(a, b);
  a = x;
}

// a = even 32-bit elements of a and b, alternating; b = the odd ones.
static inline void exchange32(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
  b = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
  a = x;
}

}  // namespace rodad::crypto::pqc_detail
