// Compiled with -mavx2, alone with the other *_avx2.cpp files: reached only through
// `pqc_detail::use_avx2()`. Everything but the kernels declared in the header has internal
// linkage and no standard-library template is used, so no AVX2 copy of a shared inline
// function can replace the portable one at link time; the tables are constant-initialised, so
// nothing here runs before main.
//
// Vectors hold eight coefficients. Montgomery products are signed (R = 2^32): for |a b| below
// q 2^31 the result lies in (-q, q). Bounds: the forward transform starts below q and each of
// its eight layers adds less than q, so its output stays below 9q; a product of two such values
// stays below 81 q^2, a row of five matrix products minus c t1 below 126 q^2, both well inside
// q 2^31. The inverse transform first brings its input below 3q/4, so the sums of its last
// layer stay below 192q < 2^31.
//
// The transforms keep the natural coefficient order in memory: the three layers whose
// butterflies lie inside one vector rearrange the two vectors of a 16-coefficient group in
// registers (`pair4`, `pair2`, `pair1`, each its own inverse) and put them back afterwards.
#include "crypto/pqc/ml_dsa_65_avx2.h"

#include <immintrin.h>

#include "crypto/pqc/detail/avx2_interleave.h"
#include "crypto/pqc/detail/transform_constants.h"

namespace rodad::crypto::mldsa65::avx2 {
namespace {

using pqc_detail::dsa::Q;
using pqc_detail::dsa::QINV;
constexpr int N = 256;
constexpr std::int32_t GAMMA1 = 1 << 19;
constexpr std::int32_t GAMMA2 = (Q - 1) / 32;
constexpr std::int32_t BETA = TAU * 4;

// The portable code's zetas and scale, and the lane patterns of the in-register layers: per
// 16-coefficient group g, which zeta each lane's butterfly uses once the group is rearranged.
struct Tables {
  std::int32_t zeta[256]{};
  std::int32_t inv_scale = static_cast<std::int32_t>(pqc_detail::dsa::INV_NTT_SCALE);
  alignas(32) std::int32_t fwd4[16][8]{};
  alignas(32) std::int32_t fwd2[16][8]{};
  alignas(32) std::int32_t fwd1[16][8]{};
  alignas(32) std::int32_t inv1[16][8]{};
  alignas(32) std::int32_t inv2[16][8]{};
  alignas(32) std::int32_t inv4[16][8]{};

  constexpr Tables() {
    for (unsigned i = 0; i < 256; ++i) zeta[i] = static_cast<std::int32_t>(pqc_detail::dsa::zeta(i));
    for (int g = 0; g < 16; ++g)
      for (int lane = 0; lane < 8; ++lane) {
        fwd4[g][lane] = zeta[32 + 2 * g + lane / 4];
        fwd2[g][lane] = zeta[64 + 4 * g + lane / 2];
        fwd1[g][lane] = zeta[128 + 8 * g + lane];
        inv1[g][lane] = zeta[255 - (8 * g + lane)];
        inv2[g][lane] = zeta[127 - (4 * g + lane / 2)];
        inv4[g][lane] = zeta[63 - (2 * g + lane / 4)];
      }
  }
};
constexpr Tables T{};

// Permutation indexes that move the 32-bit lanes selected by an 8-bit mask to the front, in
// order, and how many there are.
struct Compaction {
  alignas(8) std::uint8_t index[256][8]{};
  std::uint8_t count[256]{};
  constexpr Compaction() {
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int b = 0; b < 8; ++b)
        if (m & (1 << b)) index[m][n++] = static_cast<std::uint8_t>(b);
      count[m] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr Compaction COMPACT{};

template <class U>
inline __m256i load(const U* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
template <class U>
inline void store(U* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m128i load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i set1(std::int32_t x) { return _mm256_set1_epi32(x); }

// (p - t q) / 2^32 with t = p q^-1 mod 2^32, for the 64-bit values p of the even lanes (pe)
// and of the odd lanes (po, moved down): the low halves cancel, so the high halves are exact.
inline __m256i reduce64(__m256i pe, __m256i po) {
  const __m256i qinv = set1(static_cast<std::int32_t>(QINV)), q = set1(Q);
  const __m256i re = _mm256_sub_epi64(pe, _mm256_mul_epi32(_mm256_mul_epi32(pe, qinv), q));
  const __m256i ro = _mm256_sub_epi64(po, _mm256_mul_epi32(_mm256_mul_epi32(po, qinv), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

inline __m256i odd(__m256i a) { return _mm256_srli_epi64(a, 32); }

inline __m256i mont_mul(__m256i a, __m256i b) {
  return reduce64(_mm256_mul_epi32(a, b), _mm256_mul_epi32(odd(a), odd(b)));
}

inline void butterfly(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = mont_mul(b, z);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

inline void inverse_butterfly(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = mont_mul(_mm256_sub_epi32(b, t), z);
}

inline __m256i zeta(int k) { return set1(T.zeta[k]); }

// With a = coefficients 0-7 and b = 8-15 of a group, pair4 makes pairs (j, j + 4) face each
// other across a and b; pair2 from there pairs (j, j + 2), and pair1 from there pairs (j, j + 1).
inline void pair4(__m256i& a, __m256i& b) { pqc_detail::exchange128(a, b); }
inline void pair2(__m256i& a, __m256i& b) { pqc_detail::exchange64(a, b); }
inline void pair1(__m256i& a, __m256i& b) { pqc_detail::exchange32(a, b); }

// [0, q) from (-q, 2q).
inline __m256i freeze(__m256i r) {
  const __m256i q = set1(Q);
  r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srai_epi32(r, 31), q));
  return _mm256_sub_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(r, set1(Q - 1)), q));
}

// Lanes where |a| >= bound, as a mask.
inline __m256i exceeds(__m256i a, std::int32_t bound) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(a), set1(bound - 1));
}

// Decompose for a in [0, q), as the portable decompose_into: the high part in [0, 15], and
// the centred low part. 2 gamma2 = 2^19 - 2^9.
inline __m256i high_bits(__m256i a) {
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, set1(127)), 7);
  a1 = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(a1, 10), a1), set1(1 << 21));
  return _mm256_and_si256(_mm256_srai_epi32(a1, 22), set1(15));
}
inline __m256i low_bits(__m256i a, __m256i a1) {
  static_assert(2 * GAMMA2 == (1 << 19) - (1 << 9));
  __m256i a0 = _mm256_sub_epi32(a, _mm256_sub_epi32(_mm256_slli_epi32(a1, 19), _mm256_slli_epi32(a1, 9)));
  const __m256i above_half = _mm256_srai_epi32(_mm256_sub_epi32(set1((Q - 1) / 2), a0), 31);
  return _mm256_sub_epi32(a0, _mm256_and_si256(above_half, set1(Q)));
}

// Four vectors of values below 16 (32 coefficients) as 16 bytes, two values a byte, low first.
inline void pack4(__m256i x0, __m256i x1, __m256i x2, __m256i x3, std::uint8_t* out) {
  __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(x0, x1), _mm256_packus_epi32(x2, x3));
  b = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  const __m256i m = _mm256_maddubs_epi16(b, _mm256_set1_epi16(0x1001));
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(m, m), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

inline std::uint32_t any_lane(__m256i mask) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(mask)); }

}  // namespace

void ntt(std::uint32_t out[256], const std::int32_t in[256]) {
  __m256i v[32];
  for (int i = 0; i < 32; ++i) v[i] = load(in + 8 * i);
  for (int i = 0; i < 16; ++i) butterfly(v[i], v[i + 16], zeta(1));
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 8; ++i) butterfly(v[16 * m + i], v[16 * m + 8 + i], zeta(2 + m));
  for (int m = 0; m < 4; ++m)
    for (int i = 0; i < 4; ++i) butterfly(v[8 * m + i], v[8 * m + 4 + i], zeta(4 + m));
  for (int m = 0; m < 8; ++m)
    for (int i = 0; i < 2; ++i) butterfly(v[4 * m + i], v[4 * m + 2 + i], zeta(8 + m));
  for (int m = 0; m < 16; ++m) butterfly(v[2 * m], v[2 * m + 1], zeta(16 + m));
  for (int g = 0; g < 16; ++g) {
    __m256i a = v[2 * g], b = v[2 * g + 1];
    pair4(a, b);
    butterfly(a, b, load(T.fwd4[g]));
    pair2(a, b);
    butterfly(a, b, load(T.fwd2[g]));
    pair1(a, b);
    butterfly(a, b, load(T.fwd1[g]));
    pair1(a, b);
    pair2(a, b);
    pair4(a, b);
    store(out + 16 * g, a);
    store(out + 16 * g + 8, b);
  }
}

void invntt(std::int32_t out[256], const std::uint32_t in[256]) {
  __m256i v[32];
  for (int g = 0; g < 16; ++g) {
    __m256i a = load(in + 16 * g), b = load(in + 16 * g + 8);
    // x - round(x / 2^23) q lies within 2^22 + 2^21 < 3q/4.
    const auto reduce = [](__m256i x) {
      const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(x, set1(1 << 22)), 23);
      return _mm256_sub_epi32(x, _mm256_mullo_epi32(t, set1(Q)));
    };
    a = reduce(a);
    b = reduce(b);
    pair4(a, b);
    pair2(a, b);
    pair1(a, b);
    inverse_butterfly(a, b, load(T.inv1[g]));
    pair1(a, b);
    inverse_butterfly(a, b, load(T.inv2[g]));
    pair2(a, b);
    inverse_butterfly(a, b, load(T.inv4[g]));
    pair4(a, b);
    v[2 * g] = a;
    v[2 * g + 1] = b;
  }
  for (int m = 0; m < 16; ++m) inverse_butterfly(v[2 * m], v[2 * m + 1], zeta(31 - m));
  for (int m = 0; m < 8; ++m)
    for (int i = 0; i < 2; ++i) inverse_butterfly(v[4 * m + i], v[4 * m + 2 + i], zeta(15 - m));
  for (int m = 0; m < 4; ++m)
    for (int i = 0; i < 4; ++i) inverse_butterfly(v[8 * m + i], v[8 * m + 4 + i], zeta(7 - m));
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 8; ++i) inverse_butterfly(v[16 * m + i], v[16 * m + 8 + i], zeta(3 - m));
  for (int i = 0; i < 16; ++i) inverse_butterfly(v[i], v[i + 16], zeta(1));
  const __m256i scale = set1(T.inv_scale);
  for (int i = 0; i < 32; ++i) store(out + 8 * i, freeze(mont_mul(v[i], scale)));
}

void pointwise(std::uint32_t out[256], const std::uint32_t a[256], const std::uint32_t b[256]) {
  for (int i = 0; i < N; i += 8) store(out + i, mont_mul(load(a + i), load(b + i)));
}

void row_times_vector(std::uint32_t out[256], const std::uint32_t* const row[5], const std::uint32_t* const v[5],
                      const std::uint32_t* c, const std::uint32_t* t) {
  for (int i = 0; i < N; i += 8) {
    __m256i pe = _mm256_setzero_si256(), po = _mm256_setzero_si256();
    for (int j = 0; j < 5; ++j) {
      const __m256i x = load(row[j] + i), y = load(v[j] + i);
      pe = _mm256_add_epi64(pe, _mm256_mul_epi32(x, y));
      po = _mm256_add_epi64(po, _mm256_mul_epi32(odd(x), odd(y)));
    }
    if (c != nullptr) {
      const __m256i x = load(c + i), y = load(t + i);
      pe = _mm256_sub_epi64(pe, _mm256_mul_epi32(x, y));
      po = _mm256_sub_epi64(po, _mm256_mul_epi32(odd(x), odd(y)));
    }
    store(out + i, reduce64(pe, po));
  }
}

unsigned reject_uniform(std::uint32_t* out, unsigned count, const std::uint8_t* buf, std::size_t len) {
  // Lane 0 takes bytes 0-11, lane 1 bytes 12-23 (bytes 4-15 of the load at 8).
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  std::size_t pos = 0;
  for (; count < N && pos + 24 <= len; pos += 24) {
    __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(load128(buf + pos + 8), load128(buf + pos)), gather);
    x = _mm256_and_si256(x, set1(0x7FFFFF));
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(set1(Q), x))));
    const __m256i index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPACT.index[m])));
    store(out + count, _mm256_permutevar8x32_epi32(x, index));
    count += COMPACT.count[m];
  }
  for (; count < N && pos + 3 <= len; pos += 3) {
    const std::uint32_t c = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7Fu) << 16);
    out[count] = c;
    count += c < static_cast<std::uint32_t>(Q);
  }
  return count;
}

void unpack_gamma1(std::int32_t out[256], const std::uint8_t* in) {
  // Four 20-bit values in ten bytes; lane 1 loads from byte 10.
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                                          0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  for (int i = 0; i < N; i += 8, in += 20) {
    __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(load128(in + 10), load128(in)), gather);
    x = _mm256_and_si256(_mm256_srlv_epi32(x, shift), set1(0xFFFFF));
    store(out + i, _mm256_sub_epi32(set1(GAMMA1), x));
  }
}

// On bytes, 32 coefficients a vector. Slot i = 256 - TAU + t is still zero when step t moves
// the value of slot j = positions[t] there (j <= i); the value is found by masking every slot
// against j and folding the vector, never by indexing with j.
void sample_in_ball(std::int32_t c[256], const std::uint8_t positions[TAU], std::uint64_t signs) {
  __m256i v[8], slot[8];
  const __m256i lane = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  for (int b = 0; b < 8; ++b) {
    v[b] = _mm256_setzero_si256();
    slot[b] = _mm256_add_epi8(lane, _mm256_set1_epi8(static_cast<char>(32 * b)));
  }
  for (int t = 0; t < TAU; ++t) {
    const __m256i j = _mm256_set1_epi8(static_cast<char>(positions[t]));
    const __m256i i = _mm256_set1_epi8(static_cast<char>(N - TAU + t));
    const __m256i sign = _mm256_set1_epi8(static_cast<char>(1 - 2 * static_cast<int>((signs >> t) & 1)));
    __m256i moved = _mm256_setzero_si256();
    for (int b = 0; b < 8; ++b) moved = _mm256_or_si256(moved, _mm256_and_si256(v[b], _mm256_cmpeq_epi8(slot[b], j)));
    moved = _mm256_or_si256(moved, _mm256_permute2x128_si256(moved, moved, 0x01));
    moved = _mm256_or_si256(moved, _mm256_bsrli_epi128(moved, 8));
    moved = _mm256_or_si256(moved, _mm256_bsrli_epi128(moved, 4));
    moved = _mm256_or_si256(moved, _mm256_bsrli_epi128(moved, 2));
    moved = _mm256_or_si256(moved, _mm256_bsrli_epi128(moved, 1));
    moved = _mm256_broadcastb_epi8(_mm256_castsi256_si128(moved));
    for (int b = 0; b < 8; ++b) {
      v[b] = _mm256_blendv_epi8(v[b], moved, _mm256_cmpeq_epi8(slot[b], i));
      v[b] = _mm256_blendv_epi8(v[b], sign, _mm256_cmpeq_epi8(slot[b], j));
    }
  }
  for (int b = 0; b < 8; ++b)
    for (int k = 0; k < 4; ++k) {
      const __m128i part = k < 2 ? _mm256_castsi256_si128(v[b]) : _mm256_extracti128_si256(v[b], 1);
      store(c + 32 * b + 8 * k, _mm256_cvtepi8_epi32(k % 2 == 0 ? part : _mm_srli_si128(part, 8)));
    }
}

std::uint32_t make_z(std::int32_t z[256], const std::int32_t y[256], const std::int32_t cs1[256]) {
  const __m256i q = set1(Q), half = set1((Q - 1) / 2), minus_half = set1(-(Q - 1) / 2);
  __m256i reject = _mm256_setzero_si256();
  for (int i = 0; i < N; i += 8) {
    __m256i s = _mm256_add_epi32(load(y + i), load(cs1 + i));
    s = _mm256_sub_epi32(s, _mm256_and_si256(_mm256_cmpgt_epi32(s, half), q));
    s = _mm256_add_epi32(s, _mm256_and_si256(_mm256_cmpgt_epi32(minus_half, s), q));
    store(z + i, s);
    reject = _mm256_or_si256(reject, exceeds(s, GAMMA1 - BETA));
  }
  return any_lane(reject);
}

std::uint32_t make_r(std::int32_t r[256], const std::int32_t w[256], const std::int32_t cs2[256]) {
  __m256i reject = _mm256_setzero_si256();
  for (int i = 0; i < N; i += 8) {
    const __m256i x = freeze(_mm256_sub_epi32(load(w + i), load(cs2 + i)));
    store(r + i, x);
    reject = _mm256_or_si256(reject, exceeds(low_bits(x, high_bits(x)), GAMMA2 - BETA));
  }
  return any_lane(reject);
}

std::uint32_t make_hint(std::int32_t h[256], std::int32_t* count, const std::int32_t r[256],
                        const std::int32_t ct0[256]) {
  __m256i reject = _mm256_setzero_si256(), ones = _mm256_setzero_si256();
  for (int i = 0; i < N; i += 8) {
    const __m256i x = load(r + i), c = load(ct0 + i);
    reject = _mm256_or_si256(reject, exceeds(c, GAMMA2));
    const __m256i same = _mm256_cmpeq_epi32(high_bits(freeze(_mm256_add_epi32(x, c))), high_bits(x));
    const __m256i differ = _mm256_andnot_si256(same, set1(1));
    store(h + i, differ);
    ones = _mm256_add_epi32(ones, differ);
  }
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(ones), _mm256_extracti128_si256(ones, 1));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
  *count = _mm_cvtsi128_si32(sum);
  return any_lane(reject);
}

void pack_high_bits(const std::int32_t w[256], std::uint8_t out[128]) {
  for (int i = 0; i < N; i += 32, out += 16)
    pack4(high_bits(load(w + i)), high_bits(load(w + i + 8)), high_bits(load(w + i + 16)), high_bits(load(w + i + 24)),
          out);
}

void pack_use_hint(const std::int32_t w[256], const std::int32_t h[256], std::uint8_t out[128]) {
  const auto use_hint = [](__m256i a, __m256i hint) {
    const __m256i a1 = high_bits(a);
    const __m256i up = _mm256_cmpgt_epi32(low_bits(a, a1), _mm256_setzero_si256());
    const __m256i step = _mm256_sub_epi32(_mm256_and_si256(up, set1(2)), set1(1));  // +1 or -1
    const __m256i delta = _mm256_and_si256(step, _mm256_cmpgt_epi32(hint, _mm256_setzero_si256()));
    return _mm256_and_si256(_mm256_add_epi32(a1, delta), set1(15));
  };
  for (int i = 0; i < N; i += 32, out += 16)
    pack4(use_hint(load(w + i), load(h + i)), use_hint(load(w + i + 8), load(h + i + 8)),
          use_hint(load(w + i + 16), load(h + i + 16)), use_hint(load(w + i + 24), load(h + i + 24)), out);
}

void decompose(const std::int32_t in[256], std::int32_t r1[256], std::int32_t r0[256]) {
  for (int i = 0; i < N; i += 8) {
    const __m256i a = load(in + i), a1 = high_bits(a);
    store(r1 + i, a1);
    store(r0 + i, low_bits(a, a1));
  }
}

}  // namespace rodad::crypto::mldsa65::avx2
