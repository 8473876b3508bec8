// Compiled with -mavx2, alone with the other *_avx2.cpp files: reached only through
// `pqc_detail::use_avx2()`. Everything but the kernels declared in the header has internal
// linkage and no standard-library template is used, so no AVX2 copy of a shared inline
// function can replace the portable one at link time; the tables are constant-initialised, so
// nothing here runs before main.
//
// Vectors hold 16 coefficients. The transforms keep the natural coefficient order in memory:
// the layers whose butterflies lie inside one vector rearrange two vectors of a 32-coefficient
// group in registers (`to8`, `to4`, `to2`, each its own inverse) and put them back afterwards.
// Every lane computes what the portable code computes for that coefficient, with the same
// Montgomery and Barrett steps, so the results are equal value for value.
#include "crypto/pqc/ml_kem_768_avx2.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/pqc/detail/avx2_interleave.h"
#include "crypto/pqc/detail/transform_constants.h"

namespace rodad::crypto::mlkem768::avx2 {
namespace {

using pqc_detail::kem::Q;
using pqc_detail::kem::QINV;
constexpr int N = 256;

constexpr std::int16_t times_qinv(std::int16_t z) { return static_cast<std::int16_t>(z * QINV); }

// The portable code's zetas and scale, and the lane patterns of the in-register layers: per
// 32-coefficient group g, which zeta each lane's butterfly uses once the group is rearranged.
struct Tables {
  std::int16_t zeta[128]{};
  std::int16_t inv_scale = pqc_detail::kem::INV_NTT_SCALE;
  alignas(32) std::int16_t fwd8[8][2][16]{};  // [g][zeta, zeta * qinv][lane]
  alignas(32) std::int16_t fwd4[8][2][16]{};
  alignas(32) std::int16_t fwd2[8][2][16]{};
  alignas(32) std::int16_t inv2[8][2][16]{};
  alignas(32) std::int16_t inv4[8][2][16]{};
  alignas(32) std::int16_t inv8[8][2][16]{};
  // For the products of degree-one pairs: the pair's zeta (+ for the first pair of four
  // coefficients, - for the second) at the odd position, zero at the even one.
  alignas(32) std::int16_t pair_zeta[256]{};

  static constexpr void fill(std::int16_t (&t)[2][16], int lanes_per_block, const std::int16_t* zetas) {
    for (int lane = 0; lane < 16; ++lane) {
      t[0][lane] = zetas[lane / lanes_per_block];
      t[1][lane] = times_qinv(t[0][lane]);
    }
  }

  constexpr Tables() {
    for (unsigned i = 0; i < 128; ++i) zeta[i] = pqc_detail::kem::zeta(i);
    for (int g = 0; g < 8; ++g) {
      std::int16_t z[8]{};
      for (int b = 0; b < 2; ++b) z[b] = zeta[16 + 2 * g + b];
      fill(fwd8[g], 8, z);
      for (int b = 0; b < 4; ++b) z[b] = zeta[32 + 4 * g + b];
      fill(fwd4[g], 4, z);
      for (int b = 0; b < 8; ++b) z[b] = zeta[64 + 8 * g + b];
      fill(fwd2[g], 2, z);
      for (int b = 0; b < 8; ++b) z[b] = zeta[127 - (8 * g + b)];
      fill(inv2[g], 2, z);
      for (int b = 0; b < 4; ++b) z[b] = zeta[63 - (4 * g + b)];
      fill(inv4[g], 4, z);
      for (int b = 0; b < 2; ++b) z[b] = zeta[31 - (2 * g + b)];
      fill(inv8[g], 8, z);
    }
    for (int p = 0; p < 128; ++p) {
      const std::int16_t z = zeta[64 + p / 2];
      pair_zeta[2 * p + 1] = static_cast<std::int16_t>(p % 2 == 0 ? z : -z);
    }
  }
};
constexpr Tables T{};

// Shuffle indexes that move the 16-bit lanes selected by an 8-bit mask to the front, in order,
// and how many there are.
struct Compaction {
  alignas(16) std::uint8_t index[256][16]{};
  std::uint8_t count[256]{};
  constexpr Compaction() {
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int b = 0; b < 8; ++b)
        if (m & (1 << b)) {
          index[m][2 * n] = static_cast<std::uint8_t>(2 * b);
          index[m][2 * n + 1] = static_cast<std::uint8_t>(2 * b + 1);
          ++n;
        }
      count[m] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr Compaction COMPACT{};

inline __m256i load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i q16() { return _mm256_set1_epi16(Q); }

// montgomery_reduce(a * z) with zq = z * qinv mod 2^16: the low halves of a * z and t * q are
// equal, so the difference of the high halves is the exact quotient.
inline __m256i fqmul(__m256i a, __m256i z, __m256i zq) {
  const __m256i t = _mm256_mullo_epi16(a, zq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, z), _mm256_mulhi_epi16(t, q16()));
}

inline __m256i fqmul_const(__m256i a, std::int16_t z) {
  return fqmul(a, _mm256_set1_epi16(z), _mm256_set1_epi16(times_qinv(z)));
}

// a - round(a * 20159 / 2^26) * q: floor(floor(20159 a / 2^16) + 512) / 2^10) is the same
// quotient as the portable (20159 a + 2^25) >> 26.
inline __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, q16()));
}

inline void butterfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = fqmul(b, z, zq);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

inline void inverse_butterfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = a;
  a = barrett(_mm256_add_epi16(t, b));
  b = fqmul(_mm256_sub_epi16(b, t), z, zq);
}

inline void butterfly_const(__m256i& a, __m256i& b, int k) {
  butterfly(a, b, _mm256_set1_epi16(T.zeta[k]), _mm256_set1_epi16(times_qinv(T.zeta[k])));
}

inline void inverse_butterfly_const(__m256i& a, __m256i& b, int k) {
  inverse_butterfly(a, b, _mm256_set1_epi16(T.zeta[k]), _mm256_set1_epi16(times_qinv(T.zeta[k])));
}

inline void butterfly_lanes(__m256i& a, __m256i& b, const std::int16_t (&t)[2][16], bool inverse) {
  const __m256i z = load(t[0]), zq = load(t[1]);
  if (inverse) {
    inverse_butterfly(a, b, z, zq);
  } else {
    butterfly(a, b, z, zq);
  }
}

// With a = coefficients 0-15 and b = 16-31 of a group, to8 makes pairs (j, j + 8) face each
// other across a and b; to4 from there pairs (j, j + 4), and to2 from there pairs (j, j + 2).
inline void to8(__m256i& a, __m256i& b) { pqc_detail::exchange128(a, b); }
inline void to4(__m256i& a, __m256i& b) { pqc_detail::exchange64(a, b); }
inline void to2(__m256i& a, __m256i& b) { pqc_detail::exchange32(a, b); }

inline __m256i to_unsigned(__m256i a) {
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), q16()));
}

// Compress_10 on eight 32-bit lanes in [0, q): the portable ((x << 10) + 1665) * 1290167 >> 32.
inline __m256i compress10_32(__m256i x) {
  const __m256i y = _mm256_add_epi32(_mm256_slli_epi32(x, 10), _mm256_set1_epi32(1665));
  const __m256i m = _mm256_set1_epi32(1290167);
  const __m256i even = _mm256_mul_epu32(y, m);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(y, 32), m);
  return _mm256_and_si256(_mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA), _mm256_set1_epi32(1023));
}

inline __m256i compress10(__m256i x) {
  const __m256i lo = compress10_32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(x)));
  const __m256i hi = compress10_32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1)));
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

// Compress_4 for x in [0, q): ((floor(20159 x / 2^16) + 32) >> 6) mod 16 rounds like the exact
// quotient for every such x (the tests check all of them).
inline __m256i compress4(__m256i x) {
  const __m256i t = _mm256_mulhi_epu16(x, _mm256_set1_epi16(20159));
  return _mm256_and_si256(_mm256_srli_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(32)), 6), _mm256_set1_epi16(15));
}

// Compress_1 for x in [0, q), as a lane mask: round(2x / q) is 1 exactly for 833 <= x <= 2496.
inline __m256i compress1_mask(__m256i x) {
  return _mm256_and_si256(_mm256_cmpgt_epi16(x, _mm256_set1_epi16(832)),
                          _mm256_cmpgt_epi16(_mm256_set1_epi16(2497), x));
}

// Decompress_d: (y q + 2^(d-1)) >> d is mulhrs(y << (15 - d), q).
template <int D>
inline __m256i decompress(__m256i y) {
  return _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 15 - D), q16());
}

// 24 bytes as sixteen 12-bit values (two per three bytes, low nibble first): lane 0 takes
// bytes 0-11 of `lo`, lane 1 bytes 12-23, given as bytes 4-15 of `hi` (= bytes 8-23).
inline __m256i unpack12(__m128i lo, __m128i hi) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                           4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), shuffle);
  return _mm256_blend_epi16(_mm256_and_si256(x, _mm256_set1_epi16(0xFFF)), _mm256_srli_epi16(x, 4), 0xAA);
}

inline __m128i load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

void ntt(std::int16_t p[256]) {
  __m256i v[16];
  for (int i = 0; i < 16; ++i) v[i] = load(p + 16 * i);
  for (int i = 0; i < 8; ++i) butterfly_const(v[i], v[i + 8], 1);
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 4; ++i) butterfly_const(v[8 * m + i], v[8 * m + 4 + i], 2 + m);
  for (int m = 0; m < 4; ++m)
    for (int i = 0; i < 2; ++i) butterfly_const(v[4 * m + i], v[4 * m + 2 + i], 4 + m);
  for (int m = 0; m < 8; ++m) butterfly_const(v[2 * m], v[2 * m + 1], 8 + m);
  for (int g = 0; g < 8; ++g) {
    __m256i a = v[2 * g], b = v[2 * g + 1];
    to8(a, b);
    butterfly_lanes(a, b, T.fwd8[g], false);
    to4(a, b);
    butterfly_lanes(a, b, T.fwd4[g], false);
    to2(a, b);
    butterfly_lanes(a, b, T.fwd2[g], false);
    to2(a, b);
    to4(a, b);
    to8(a, b);
    store(p + 32 * g, barrett(a));
    store(p + 32 * g + 16, barrett(b));
  }
}

void invntt(std::int16_t p[256]) {
  __m256i v[16];
  for (int g = 0; g < 8; ++g) {
    __m256i a = load(p + 32 * g), b = load(p + 32 * g + 16);
    to8(a, b);
    to4(a, b);
    to2(a, b);
    butterfly_lanes(a, b, T.inv2[g], true);
    to2(a, b);
    butterfly_lanes(a, b, T.inv4[g], true);
    to4(a, b);
    butterfly_lanes(a, b, T.inv8[g], true);
    to8(a, b);
    v[2 * g] = a;
    v[2 * g + 1] = b;
  }
  for (int m = 0; m < 8; ++m) inverse_butterfly_const(v[2 * m], v[2 * m + 1], 15 - m);
  for (int m = 0; m < 4; ++m)
    for (int i = 0; i < 2; ++i) inverse_butterfly_const(v[4 * m + i], v[4 * m + 2 + i], 7 - m);
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 4; ++i) inverse_butterfly_const(v[8 * m + i], v[8 * m + 4 + i], 3 - m);
  for (int i = 0; i < 8; ++i) inverse_butterfly_const(v[i], v[i + 8], 1);
  for (int i = 0; i < 16; ++i) store(p + 16 * i, fqmul_const(v[i], T.inv_scale));
}

// Per degree-one pair (a0 + a1 X)(b0 + b1 X) mod (X^2 - zeta): r0 = a0 b0 + fqmul(a1, b1) zeta
// and r1 = a0 b1 + a1 b0, summed in 32 bits over the three terms by madd, then one Montgomery
// reduction, as the portable code does.
void multiply_accumulate(std::int16_t out[256], const std::int16_t* const a[3], const std::int16_t* const b[3]) {
  const __m256i swap_pairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                              2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i qinv = _mm256_set1_epi16(QINV);
  const __m256i q_even = _mm256_set1_epi32(Q);  // (q, 0) as 16-bit pairs
  for (int i = 0; i < N; i += 16) {
    const __m256i zeta = load(T.pair_zeta + i);
    __m256i r0 = _mm256_setzero_si256(), r1 = _mm256_setzero_si256();
    for (int k = 0; k < 3; ++k) {
      const __m256i x = load(a[k] + i), y = load(b[k] + i);
      const __m256i lo = _mm256_mullo_epi16(x, y);
      const __m256i f = _mm256_sub_epi16(_mm256_mulhi_epi16(x, y),
                                         _mm256_mulhi_epi16(_mm256_mullo_epi16(lo, qinv), q16()));
      r0 = _mm256_add_epi32(r0, _mm256_madd_epi16(_mm256_blend_epi16(x, f, 0xAA), _mm256_blend_epi16(y, zeta, 0xAA)));
      r1 = _mm256_add_epi32(r1, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap_pairs)));
    }
    // montgomery_reduce on 32-bit lanes: t = low16(r) * qinv as a signed 16-bit value, then
    // (r - t q) >> 16; madd with (q, 0) forms t q from the even 16-bit halves exactly.
    const auto reduce = [&](__m256i r) {
      const __m256i t = _mm256_madd_epi16(_mm256_mullo_epi16(r, qinv), q_even);
      return _mm256_srai_epi32(_mm256_sub_epi32(r, t), 16);
    };
    store(out + i, _mm256_blend_epi16(reduce(r0), _mm256_slli_epi32(reduce(r1), 16), 0xAA));
  }
}

unsigned reject_uniform(std::int16_t* out, unsigned count, const std::uint8_t* buf, std::size_t len) {
  std::size_t pos = 0;
  for (; count < N && pos + 24 <= len; pos += 24) {
    const __m256i x = unpack12(load128(buf + pos), load128(buf + pos + 8));
    const __m256i good = _mm256_cmpgt_epi16(q16(), x);
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(good, good)));
    const unsigned m0 = bits & 0xFF, m1 = (bits >> 16) & 0xFF;
    const auto index = [](unsigned m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(COMPACT.index[m])); };
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(x), index(m0));
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(x, 1), index(m1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), lo);
    count += COMPACT.count[m0];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), hi);
    count += COMPACT.count[m1];
  }
  for (; count < N && pos + 3 <= len; pos += 3) {
    const unsigned d1 = (buf[pos] | (buf[pos + 1] << 8)) & 0xFFF;
    const unsigned d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    out[count] = static_cast<std::int16_t>(d1);
    count += d1 < Q;
    out[count] = static_cast<std::int16_t>(d2);
    count += d2 < Q;
  }
  return count;
}

// Per byte: the two-bit sums of bit pairs, then (sum of bits 0,1) - (sum of bits 2,3) for the
// low nibble's coefficient and likewise for the high nibble's, interleaved into natural order.
void cbd2(std::int16_t p[256], const std::uint8_t buf[128]) {
  const __m256i m55 = _mm256_set1_epi8(0x55), m3 = _mm256_set1_epi8(3);
  for (int i = 0; i < 4; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 32 * i));
    const __m256i d = _mm256_add_epi8(_mm256_and_si256(x, m55), _mm256_and_si256(_mm256_srli_epi16(x, 1), m55));
    const __m256i low = _mm256_sub_epi8(_mm256_and_si256(d, m3), _mm256_and_si256(_mm256_srli_epi16(d, 2), m3));
    const __m256i high = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(d, 4), m3),
                                         _mm256_and_si256(_mm256_srli_epi16(d, 6), m3));
    const __m256i e0 = _mm256_unpacklo_epi8(low, high), e1 = _mm256_unpackhi_epi8(low, high);
    const __m256i first = _mm256_permute2x128_si256(e0, e1, 0x20), second = _mm256_permute2x128_si256(e0, e1, 0x31);
    store(p + 64 * i, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(first)));
    store(p + 64 * i + 16, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(first, 1)));
    store(p + 64 * i + 32, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(second)));
    store(p + 64 * i + 48, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(second, 1)));
  }
}

void compress(const std::int16_t in[256], int d, std::uint16_t out[256]) {
  for (int i = 0; i < N; i += 16) {
    const __m256i x = load(in + i);
    const __m256i c = d == 10  ? compress10(x)
                      : d == 4 ? compress4(x)
                               : _mm256_and_si256(compress1_mask(x), _mm256_set1_epi16(1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), c);
  }
}

void compress_ciphertext(const std::int16_t* const u[3], const std::int16_t v[256], std::uint8_t c[1088]) {
  // Ten bits a coefficient: pairs joined by madd, then pairs of pairs into 40 bits per 64-bit
  // lane, whose five low bytes are gathered; each 128-bit half gives ten bytes.
  const __m256i gather10 = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                                            0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  std::uint8_t* out = c;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < N; i += 16, out += 20) {
      __m256i w = _mm256_madd_epi16(compress10(to_unsigned(load(u[k] + i))), _mm256_set1_epi32((1024 << 16) | 1));
      w = _mm256_or_si256(_mm256_and_si256(w, _mm256_set1_epi64x(0xFFFFFFFF)),
                          _mm256_srli_epi64(_mm256_andnot_si256(_mm256_set1_epi64x(0xFFFFFFFF), w), 12));
      w = _mm256_shuffle_epi8(w, gather10);
      // The first store's six spare bytes are overwritten by the second, which is exact.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(w));
      const __m128i hi = _mm256_extracti128_si256(w, 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 10), hi);
      const auto tail = static_cast<std::uint16_t>(_mm_extract_epi16(hi, 4));
      std::memcpy(out + 18, &tail, 2);
    }
  const __m256i gather4 = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                           0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (int i = 0; i < N; i += 16, out += 8) {
    __m256i w = _mm256_madd_epi16(compress4(to_unsigned(load(v + i))), _mm256_set1_epi32((16 << 16) | 1));
    w = _mm256_shuffle_epi8(w, gather4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_unpacklo_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1)));
  }
}

void decompress_ciphertext(const std::uint8_t c[1088], std::int16_t* const u[3], std::int16_t v[256]) {
  // Coefficient j of four starts at bit 10j: two bytes from byte floor(10j / 8), shifted right
  // by 0, 2, 4 or 6 (a multiply moves the wanted bits to the top, a shift brings them down).
  const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                          0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
  const __m256i align = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  const std::uint8_t* in = c;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < N; i += 16, in += 20) {
      // The second load reads six bytes past this group, still inside the ciphertext.
      __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(load128(in + 10), load128(in)), gather);
      x = _mm256_srli_epi16(_mm256_mullo_epi16(x, align), 6);
      store(u[k] + i, decompress<10>(x));
    }
  for (int i = 0; i < N; i += 16, in += 8) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(b, _mm_set1_epi8(15)),
                                              _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(15)));
    store(v + i, decompress<4>(_mm256_cvtepu8_epi16(nibbles)));
  }
}

void encode12(const std::int16_t p[256], std::uint8_t out[384]) {
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (int i = 0; i < N; i += 16, out += 24) {
    __m256i w = _mm256_madd_epi16(to_unsigned(load(p + i)), _mm256_set1_epi32((4096 << 16) | 1));
    w = _mm256_shuffle_epi8(w, gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(w));  // 4 spare bytes, overwritten
    const __m128i hi = _mm256_extracti128_si256(w, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), hi);
    const auto tail = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 2));
    std::memcpy(out + 20, &tail, 4);
  }
}

void decode12(const std::uint8_t in[384], std::int16_t p[256]) {
  for (int i = 0; i < N; i += 16, in += 24) store(p + i, unpack12(load128(in), load128(in + 8)));
}

void poly_to_message(const std::int16_t p[256], std::uint8_t m[32]) {
  for (int i = 0; i < N; i += 32) {
    const __m256i a = compress1_mask(to_unsigned(load(p + i)));
    const __m256i b = compress1_mask(to_unsigned(load(p + i + 16)));
    const __m256i in_order = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(in_order));
    std::memcpy(m + i / 8, &bits, 4);
  }
}

void message_to_poly(const std::uint8_t m[32], std::int16_t p[256]) {
  const __m256i select = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                           static_cast<short>(0x8000));
  for (int i = 0; i < 16; ++i) {
    const __m256i bits = _mm256_set1_epi16(static_cast<short>(m[2 * i] | (m[2 * i + 1] << 8)));
    const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(bits, select), select);
    store(p + 16 * i, _mm256_and_si256(set, _mm256_set1_epi16((Q + 1) / 2)));
  }
}

}  // namespace rodad::crypto::mlkem768::avx2
