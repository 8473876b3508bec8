// Compiled with -mavx2 (and only this file and the *_avx2.cpp kernels are): nothing here may be
// reached on a CPU without AVX2. Everything but the two entry points has internal linkage, so
// no AVX2 copy of a shared inline function can stand in for the portable one at link time.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "crypto/pqc/detail/keccak_x4.h"

namespace rodad::crypto::pqc_detail {
namespace {

// The round constants from the LFSR of the standard (x^8 + x^6 + x^5 + x^4 + 1).
constexpr bool rc_bit(int t) {
  if (t % 255 == 0) return true;
  unsigned r = 1;  // bit i is R[i]
  for (int i = 1; i <= t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return (r & 1) != 0;
}

struct RoundConstants {
  std::uint64_t rc[24]{};
  constexpr RoundConstants() {
    for (int i = 0; i < 24; ++i)
      for (int j = 0; j <= 6; ++j)
        if (rc_bit(j + 7 * i)) rc[i] |= std::uint64_t{1} << ((1 << j) - 1);
  }
};
constexpr RoundConstants RC{};

// Rotation offsets of rho, indexed x + 5y.
struct RhoOffsets {
  int r[25]{};
  constexpr RhoOffsets() {
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
      r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
      const int nx = y, ny = (2 * x + 3 * y) % 5;
      x = nx;
      y = ny;
    }
  }
};
constexpr RhoOffsets RHO{};

template <int N>
inline __m256i rol(__m256i v) {
  if constexpr (N == 0) {
    return v;
  } else if constexpr (N == 8 || N == 56) {
    // Whole-byte rotations are one shuffle.
    constexpr int s = N / 8;
    const __m256i idx = _mm256_setr_epi8(
        (8 - s) % 8, (9 - s) % 8, (10 - s) % 8, (11 - s) % 8, (12 - s) % 8, (13 - s) % 8, (14 - s) % 8,
        (15 - s) % 8, 8 + (8 - s) % 8, 8 + (9 - s) % 8, 8 + (10 - s) % 8, 8 + (11 - s) % 8, 8 + (12 - s) % 8,
        8 + (13 - s) % 8, 8 + (14 - s) % 8, 8 + (15 - s) % 8, (8 - s) % 8, (9 - s) % 8, (10 - s) % 8,
        (11 - s) % 8, (12 - s) % 8, (13 - s) % 8, (14 - s) % 8, (15 - s) % 8, 8 + (8 - s) % 8, 8 + (9 - s) % 8,
        8 + (10 - s) % 8, 8 + (11 - s) % 8, 8 + (12 - s) % 8, 8 + (13 - s) % 8, 8 + (14 - s) % 8,
        8 + (15 - s) % 8);
    return _mm256_shuffle_epi8(v, idx);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
  }
}

// rho and pi for lane I: B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y]).
template <int I>
inline void rho_pi(__m256i* b, const __m256i* a, const __m256i* d) {
  constexpr int x = I % 5, y = I / 5;
  b[y + 5 * ((2 * x + 3 * y) % 5)] = rol<RHO.r[I]>(_mm256_xor_si256(a[I], d[x]));
}

template <int... I>
inline void rho_pi_all(__m256i* b, const __m256i* a, const __m256i* d, std::integer_sequence<int, I...>) {
  (rho_pi<I>(b, a, d), ...);
}

void permute(KeccakX4& st) {
  __m256i a[25], b[25], c[5], d[5];
  for (int i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.lanes[i]));
  for (int round = 0; round < 24; ++round) {
    for (int x = 0; x < 5; ++x)
      c[x] = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])), a[x + 20]);
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rol<1>(c[(x + 1) % 5]));
    rho_pi_all(b, a, d, std::make_integer_sequence<int, 25>{});
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x)
        a[y + x] = _mm256_xor_si256(b[y + x], _mm256_andnot_si256(b[y + (x + 1) % 5], b[y + (x + 2) % 5]));
    a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x(static_cast<long long>(RC.rc[round])));
  }
  for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(st.lanes[i]), a[i]);
}

// Byte p of stream k's state, little-endian within each lane.
inline std::uint8_t& state_byte(KeccakX4& st, int k, std::size_t p) {
  return reinterpret_cast<std::uint8_t*>(&st.lanes[p / 8][k])[p % 8];
}

}  // namespace

void shake_x4_absorb(KeccakX4& st, std::size_t rate, const std::uint8_t* const in[4], std::size_t len) {
  std::memset(st.lanes, 0, sizeof st.lanes);
  std::size_t off = 0;
  for (; len - off >= rate; off += rate) {
    for (std::size_t i = 0; i < rate / 8; ++i) {
      std::uint64_t w[4];
      for (int k = 0; k < 4; ++k) std::memcpy(&w[k], in[k] + off + 8 * i, 8);
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
      __m256i* lane = reinterpret_cast<__m256i*>(st.lanes[i]);
      _mm256_store_si256(lane, _mm256_xor_si256(_mm256_load_si256(lane), v));
    }
    permute(st);
  }
  for (int k = 0; k < 4; ++k) {
    for (std::size_t p = 0; p < len - off; ++p) state_byte(st, k, p) ^= in[k][off + p];
    state_byte(st, k, len - off) ^= 0x1F;
    state_byte(st, k, rate - 1) ^= 0x80;
  }
}

void shake_x4_squeeze(KeccakX4& st, std::size_t rate, std::uint8_t* const out[4], std::size_t blocks) {
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    permute(st);
    const std::size_t base = blk * rate;
    std::size_t i = 0;
    // Four lanes at a time: a 4x4 transpose turns four lanes of four streams into 32 bytes of
    // each stream.
    for (; i + 4 <= rate / 8; i += 4) {
      const __m256i l0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.lanes[i]));
      const __m256i l1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.lanes[i + 1]));
      const __m256i l2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.lanes[i + 2]));
      const __m256i l3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.lanes[i + 3]));
      const __m256i t0 = _mm256_unpacklo_epi64(l0, l1);  // streams 0 and 2
      const __m256i t1 = _mm256_unpackhi_epi64(l0, l1);  // streams 1 and 3
      const __m256i t2 = _mm256_unpacklo_epi64(l2, l3);
      const __m256i t3 = _mm256_unpackhi_epi64(l2, l3);
      const __m256i s[4] = {_mm256_permute2x128_si256(t0, t2, 0x20), _mm256_permute2x128_si256(t1, t3, 0x20),
                            _mm256_permute2x128_si256(t0, t2, 0x31), _mm256_permute2x128_si256(t1, t3, 0x31)};
      for (int k = 0; k < 4; ++k)
        if (out[k] != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + base + 8 * i), s[k]);
    }
    for (; i < rate / 8; ++i)
      for (int k = 0; k < 4; ++k)
        if (out[k] != nullptr) std::memcpy(out[k] + base + 8 * i, &st.lanes[i][k], 8);
  }
}

}  // namespace rodad::crypto::pqc_detail
