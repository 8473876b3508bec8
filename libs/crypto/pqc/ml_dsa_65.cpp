#include "crypto/pqc/ml_dsa_65.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/pqc/detail/ct.h"
#include "crypto/pqc/detail/sha3.h"
#include "crypto/pqc/detail/shake_x4_stream.h"
#include "crypto/pqc/detail/transform_constants.h"
#include "crypto/pqc/detail/vector_path.h"
#include "crypto/pqc/ml_dsa_65_avx2.h"
#include "crypto/pqc/ml_dsa_65_internal.h"

namespace rodad::crypto {
namespace mldsa65 {
namespace {

using pqc_detail::declassified;
using pqc_detail::declassify;
using pqc_detail::use_avx2;
using pqc_detail::wipe;

constexpr int N = 256;
constexpr int K = 6;  // rows of A
constexpr int L = 5;  // columns of A
constexpr int D = 13;
constexpr std::int32_t ETA = 4;
constexpr int TAU = 49;
constexpr std::int32_t BETA = TAU * ETA;
constexpr std::int32_t GAMMA1 = 1 << 19;
constexpr int OMEGA = 55;
constexpr std::size_t CTILDE_BYTES = 48;
constexpr std::size_t TR_BYTES = 64;
constexpr std::size_t Z_POLY_BYTES = 640;   // 20 bits per coefficient
constexpr std::size_t T1_POLY_BYTES = 320;  // 10 bits
constexpr std::size_t T0_POLY_BYTES = 416;  // 13 bits
constexpr std::size_t S_POLY_BYTES = 128;   // 4 bits
constexpr std::size_t W1_POLY_BYTES = 128;  // 4 bits

// ---------------------------------------------------------------------------------------------
// Field arithmetic. In the NTT domain residues are unsigned and reduced lazily: Montgomery
// products (R = 2^32) land in [0, 2q) and sums are allowed to grow where the bounds below show
// they stay within 32 bits. The unsigned form lets the compiler vectorise the transforms with
// the baseline instruction set.

constexpr std::uint32_t UQ = Q;
constexpr std::uint32_t NEG_QINV = 0u - pqc_detail::dsa::QINV;  // -q^-1 mod 2^32
using pqc_detail::dsa::INV_NTT_SCALE;

// zeta^BitRev8(i) in Montgomery form, in [0, q); zeta = 1753 the primitive 512th root of unity.
constexpr std::array<std::uint32_t, N> ZETAS = [] {
  std::array<std::uint32_t, N> z{};
  for (unsigned i = 0; i < N; ++i) z[i] = pqc_detail::dsa::zeta(i);
  return z;
}();

// a * b / 2^32 mod q, in [0, 2q), for a * b < q * 2^32.
inline std::uint32_t montgomery(std::uint64_t ab) {
  const std::uint32_t t = static_cast<std::uint32_t>(ab) * NEG_QINV;
  return static_cast<std::uint32_t>((ab + static_cast<std::uint64_t>(t) * UQ) >> 32);
}

// [0, 2q) from any 32-bit value: subtracts floor(x / 2^23) * q, which is at most x and leaves
// below 2^23 + 511 * (2^23 - q) < 2q.
inline std::uint32_t reduce_to_2q(std::uint32_t x) { return x - (x >> 23) * UQ; }

// [0, q) from [0, 2q), without a branch.
inline std::uint32_t subtract_q(std::uint32_t x) {
  const std::uint32_t y = x - UQ;
  return y + (static_cast<std::uint32_t>(static_cast<std::int32_t>(y) >> 31) & UQ);
}

// The representative in [0, q) of any 32-bit value, and of a signed value above -q.
inline std::int32_t freeze(std::uint32_t x) { return static_cast<std::int32_t>(subtract_q(reduce_to_2q(x))); }
inline std::int32_t freeze_signed(std::int32_t x) { return freeze(static_cast<std::uint32_t>(x + Q)); }

// The centred representative in [-(q-1)/2, (q-1)/2] of a in [0, q).
inline std::int32_t centre(std::int32_t a) { return a - ((((Q - 1) / 2) - a) >> 31 & Q); }

// Decompose for a in [0, q); gamma2 = (q-1)/32, so the high part lies in [0, 15].
inline void decompose_into(std::int32_t a, std::int32_t& a1, std::int32_t& a0) {
  a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  a0 = a - a1 * 2 * GAMMA2;
  a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
}

inline std::int32_t high_bits(std::int32_t a) {
  std::int32_t a1, a0;
  decompose_into(a, a1, a0);
  return a1;
}

// 1 when |a| >= bound, for centred a; branch-free.
inline std::uint32_t exceeds(std::int32_t a, std::int32_t bound) {
  const std::int32_t sign = a >> 31;
  const std::int32_t magnitude = (a ^ sign) - sign;
  return static_cast<std::uint32_t>(bound - 1 - magnitude) >> 31;
}

// ---------------------------------------------------------------------------------------------
// Polynomials.

// Coefficients as integers: centred, or in [0, q).
struct Poly {
  alignas(32) std::int32_t c[N];
};
// Residues mod q in the NTT domain, below 2q between operations unless noted.
struct NttPoly {
  alignas(32) std::uint32_t c[N];
};
template <std::size_t M>
using PolyVec = std::array<Poly, M>;
template <std::size_t M>
using NttVec = std::array<NttPoly, M>;
using Matrix = std::array<NttVec<L>, K>;  // A-hat[row][column]

// Each kernel below hands over to its AVX2 counterpart (ml_dsa_65_avx2.h) when that path is on.
// In the NTT domain that path keeps signed values instead (the bounds are in its file); outside
// it, both paths compute the same values.

// out = NTT(in) for coefficients in (-q, q). Shifted up by q they start below 2q and each of the
// eight layers adds less than 2q, so the output stays below 18q.
void ntt(NttPoly& out, const Poly& in) {
  if (use_avx2()) return avx2::ntt(out.c, in.c);
  std::uint32_t* a = out.c;
  for (int i = 0; i < N; ++i) a[i] = static_cast<std::uint32_t>(in.c[i] + Q);
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      const std::uint64_t zeta = ZETAS[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::uint32_t t = montgomery(zeta * a[j + len]);
        a[j + len] = a[j] + 2 * UQ - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// out = NTT^-1(p) in [0, q), p below 2q (p is overwritten). After the first reduction every
// value of layer l (len = 2^l) lies below 2^l * q, so the sums of the last layer stay below
// 256q < 2^32 and each Montgomery input below q * 256q < q * 2^32.
void inverse_ntt(Poly& out, NttPoly& p) {
  if (use_avx2()) return avx2::invntt(out.c, p.c);
  std::uint32_t* a = p.c;
  for (auto& x : p.c) x = subtract_q(x);
  unsigned k = N;
  std::uint32_t bound = UQ;
  for (unsigned len = 1; len < N; len <<= 1, bound <<= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      const std::uint64_t zeta = ZETAS[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::uint32_t t = a[j];
        const std::uint32_t b = a[j + len];
        a[j] = t + b;
        a[j + len] = montgomery(zeta * (b + bound - t));  // zeta * (b - t), kept non-negative
      }
    }
  }
  for (int i = 0; i < N; ++i) out.c[i] = freeze(montgomery(static_cast<std::uint64_t>(INV_NTT_SCALE) * a[i]));
}

// out = a o b, divided by R; inputs below 18q.
void pointwise(NttPoly& out, const NttPoly& a, const NttPoly& b) {
  if (use_avx2()) return avx2::pointwise(out.c, a.c, b.c);
  for (int i = 0; i < N; ++i) out.c[i] = montgomery(static_cast<std::uint64_t>(a.c[i]) * b.c[i]);
}

// out = sum of row o v (each product divided by R).
void row_times_vector(NttPoly& out, const NttVec<L>& row, const NttVec<L>& v) {
  if (use_avx2()) {
    const std::uint32_t* const r[L] = {row[0].c, row[1].c, row[2].c, row[3].c, row[4].c};
    const std::uint32_t* const x[L] = {v[0].c, v[1].c, v[2].c, v[3].c, v[4].c};
    return avx2::row_times_vector(out.c, r, x, nullptr, nullptr);
  }
  for (int i = 0; i < N; ++i) {
    std::uint32_t acc = 0;  // five products below 2q each
    for (int j = 0; j < L; ++j) acc += montgomery(static_cast<std::uint64_t>(row[j].c[i]) * v[j].c[i]);
    out.c[i] = reduce_to_2q(acc);
  }
}

// NTT^-1(c-hat o v) with centred output, for each polynomial of v.
template <std::size_t M>
void challenge_times(PolyVec<M>& out, const NttPoly& c_hat, const NttVec<M>& v) {
  NttPoly product;
  for (std::size_t j = 0; j < M; ++j) {
    pointwise(product, c_hat, v[j]);
    inverse_ntt(out[j], product);
    for (auto& x : out[j].c) x = centre(x);
  }
  wipe(&product, sizeof product);
}

// Little-endian bit packing of n values of `bits` bits each (n * bits a multiple of 8).
void pack_bits(const std::uint32_t* v, std::size_t n, int bits, std::uint8_t* out) {
  std::uint64_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc |= static_cast<std::uint64_t>(v[i]) << have;
    for (have += bits; have >= 8; have -= 8, acc >>= 8) *out++ = static_cast<std::uint8_t>(acc);
  }
}

void unpack_bits(const std::uint8_t* in, std::size_t n, int bits, std::uint32_t* v) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (; have < bits; have += 8) acc |= static_cast<std::uint64_t>(*in++) << have;
    v[i] = static_cast<std::uint32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// BitPack(w, a, b): each coefficient stored as b - w.
void pack_offset(const Poly& p, std::int32_t b, int bits, std::uint8_t* out) {
  std::uint32_t v[N];
  for (int i = 0; i < N; ++i) v[i] = static_cast<std::uint32_t>(b - p.c[i]);
  pack_bits(v, N, bits, out);
  wipe(v, sizeof v);
}

void unpack_offset(const std::uint8_t* in, std::int32_t b, int bits, Poly& p) {
  std::uint32_t v[N];
  unpack_bits(in, N, bits, v);
  for (int i = 0; i < N; ++i) p.c[i] = b - static_cast<std::int32_t>(v[i]);
  wipe(v, sizeof v);
}

void pack_plain(const Poly& p, int bits, std::uint8_t* out) {
  std::uint32_t v[N];
  for (int i = 0; i < N; ++i) v[i] = static_cast<std::uint32_t>(p.c[i]);
  pack_bits(v, N, bits, out);
}

// ---------------------------------------------------------------------------------------------
// Sampling.

enum class Stream { is_public, is_secret };

// Runs `sample` over an XOF stream of `first` bytes; in the rare case it needs more, the stream
// is regenerated twice as long and sampling resumes at the first new byte (OpenSSL 3.0 squeezes
// an XOF once; a longer output extends the shorter one). `sample(bytes, len)` returns true once
// it is complete. A secret stream is wiped afterwards.
template <std::size_t First, Stream Kind, class Xof, class Sample>
void sample_stream(Xof xof, std::initializer_list<Bytes> input, Sample&& sample) {
  std::array<std::uint8_t, First> buf;
  xof(input, buf);
  bool done = sample(buf.data(), buf.size());
  for (std::size_t len = First; !done; len *= 2) {
    std::vector<std::uint8_t> longer(2 * len);
    xof(input, longer);
    done = sample(longer.data() + len, len);
    if constexpr (Kind == Stream::is_secret) wipe(longer.data(), longer.size());
  }
  if constexpr (Kind == Stream::is_secret) wipe(buf.data(), buf.size());
}

const auto xof128 = [](std::initializer_list<Bytes> in, std::span<std::uint8_t> out) {
  pqc_detail::shake128(in, out);
};
const auto xof256 = [](std::initializer_list<Bytes> in, std::span<std::uint8_t> out) {
  pqc_detail::shake256(in, out);
};

// Slots for RejNTTPoly's output: the AVX2 rejection writes whole groups of eight candidates.
constexpr int UNIFORM_SLOTS = N + 8;

// RejNTTPoly's rejection of 23-bit candidates into `out` (UNIFORM_SLOTS slots) from slot
// `count`; returns the new count, which the AVX2 path may take past N. The seed is public, so
// the rejection may branch.
int reject_uniform(std::uint32_t* out, int count, const std::uint8_t* b, std::size_t len) {
  if (use_avx2()) return static_cast<int>(avx2::reject_uniform(out, static_cast<unsigned>(count), b, len));
  for (std::size_t pos = 0; count < N && pos + 3 <= len; pos += 3) {
    const std::uint32_t v = b[pos] | (b[pos + 1] << 8) | ((b[pos + 2] & 0x7Fu) << 16);
    if (v < UQ) out[count++] = v;
  }
  return count;
}

// RejNTTPoly(rho || s || r).
void sample_uniform(NttPoly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t s, std::uint8_t r) {
  const std::uint8_t index[2] = {s, r};
  std::uint32_t out[UNIFORM_SLOTS];
  int count = 0;
  sample_stream<5 * 168, Stream::is_public>(xof128, {rho, index}, [&](const std::uint8_t* b, std::size_t len) {
    count = reject_uniform(out, count, b, len);
    return count >= N;
  });
  std::copy_n(out, N, p.c);
}

// ExpandA; on the AVX2 path four entries at a time (thirty entries: no lone one at the end).
void expand_matrix(Matrix& a, std::span<const std::uint8_t, 32> rho) {
  if (!use_avx2()) {
    for (int r = 0; r < K; ++r)
      for (int s = 0; s < L; ++s)
        sample_uniform(a[r][s], rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r));
    return;
  }
  constexpr int ENTRIES = K * L;
  static_assert(ENTRIES % 4 != 1);
  for (int first = 0; first < ENTRIES; first += 4) {
    const int lanes = std::min(4, ENTRIES - first);
    std::uint8_t in[4][34];
    const std::uint8_t* in_at[4];
    for (int k = 0; k < lanes; ++k) {
      std::memcpy(in[k], rho.data(), 32);
      in[k][32] = static_cast<std::uint8_t>((first + k) % L);
      in[k][33] = static_cast<std::uint8_t>((first + k) / L);
      in_at[k] = in[k];
    }
    std::uint32_t out[4][UNIFORM_SLOTS];
    int count[4] = {};
    pqc_detail::shake_x4_stream<5, pqc_detail::StreamSecrecy::is_public>(
        pqc_detail::SHAKE128_RATE, in_at, sizeof in[0], static_cast<unsigned>(lanes),
        [&](unsigned k, const std::uint8_t* b, std::size_t len) {
          count[k] = reject_uniform(out[k], count[k], b, len);
          return count[k] >= N;
        });
    for (int k = 0; k < lanes; ++k) std::copy_n(out[k], N, a[(first + k) / L][(first + k) % L].c);
  }
}

// RejBoundedPoly for eta = 4, fed its stream piece by piece.
struct BoundedSampler {
  // Every candidate is written at the next free slot and kept by advancing past it, which avoids
  // a branch per half-byte; two spare slots take the writes past the end.
  std::int32_t out[N + 2];
  int count = 0;

  // True once complete.
  bool feed(const std::uint8_t* b, std::size_t len) {
    for (std::size_t pos = 0; count < N && pos < len; ++pos) {
      const std::int32_t z0 = b[pos] & 15;
      const std::int32_t z1 = b[pos] >> 4;
      // Only whether a half-byte is kept is released, never its value: the kept values are
      // uniform on [0, 8] whatever the pattern of rejected ones, so the pattern says nothing
      // about the key. The standard samples this way too.
      out[count] = ETA - z0;
      count += declassified<int>(z0 < 9);
      out[count] = ETA - z1;
      count += count < N ? declassified<int>(z1 < 9) : 0;
    }
    return count == N;
  }
  ~BoundedSampler() { wipe(out, sizeof out); }
};

// RejBoundedPoly(rho' || r as two bytes).
void sample_bounded(Poly& p, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t r) {
  const std::uint8_t index[2] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8)};
  BoundedSampler sampler;
  sample_stream<2 * 136, Stream::is_secret>(
      xof256, {rho_prime, index}, [&](const std::uint8_t* b, std::size_t len) { return sampler.feed(b, len); });
  std::copy_n(sampler.out, N, p.c);
}

// ExpandS: s1 from r = 0 to L - 1, s2 from r = L on; on the AVX2 path four at a time.
void expand_s(PolyVec<L>& s1, PolyVec<K>& s2, std::span<const std::uint8_t, 64> rho_prime) {
  const auto poly = [&](int r) -> Poly& { return r < L ? s1[r] : s2[r - L]; };
  int first = 0;
  while (use_avx2() && L + K - first >= 2) {
    const int lanes = std::min(4, L + K - first);
    std::uint8_t in[4][66];
    const std::uint8_t* in_at[4];
    for (int k = 0; k < lanes; ++k) {
      std::memcpy(in[k], rho_prime.data(), 64);
      in[k][64] = static_cast<std::uint8_t>(first + k);
      in[k][65] = 0;
      in_at[k] = in[k];
    }
    BoundedSampler samplers[4];
    pqc_detail::shake_x4_stream<2, pqc_detail::StreamSecrecy::is_secret>(
        pqc_detail::SHAKE256_RATE, in_at, sizeof in[0], static_cast<unsigned>(lanes),
        [&](unsigned k, const std::uint8_t* b, std::size_t len) { return samplers[k].feed(b, len); });
    for (int k = 0; k < lanes; ++k) std::copy_n(samplers[k].out, N, poly(first + k).c);
    wipe(in, sizeof in);
    first += lanes;
  }
  for (; first < L + K; ++first) sample_bounded(poly(first), rho_prime, static_cast<std::uint16_t>(first));
}

// BitUnpack(in, gamma1 - 1, gamma1) of 640 bytes (a mask polynomial, or z of a signature); the
// AVX2 path reads up to six bytes past them.
void unpack_gamma1(Poly& p, const std::uint8_t* in) {
  if (use_avx2()) return avx2::unpack_gamma1(p.c, in);
  unpack_offset(in, GAMMA1, 20, p);
}

// Mask polynomials for four consecutive indexes, made together on the AVX2 path: an attempt
// takes five, so the rest serve the next attempt.
struct MaskBatch {
  PolyVec<4> y;
  std::uint16_t first = 0;
  bool valid = false;
};

// ExpandMask(rho'', kappa).
void sample_mask(PolyVec<L>& y, std::span<const std::uint8_t, 64> rho2, std::uint16_t kappa, MaskBatch& batch) {
  if (use_avx2()) {
    for (int r = 0; r < L; ++r) {
      const auto v = static_cast<std::uint16_t>(kappa + r);
      if (!batch.valid || static_cast<std::uint16_t>(v - batch.first) >= 4) {
        std::uint8_t in[4][66];
        const std::uint8_t* in_at[4];
        for (int k = 0; k < 4; ++k) {
          const auto index = static_cast<std::uint16_t>(v + k);
          std::memcpy(in[k], rho2.data(), 64);
          in[k][64] = static_cast<std::uint8_t>(index);
          in[k][65] = static_cast<std::uint8_t>(index >> 8);
          in_at[k] = in[k];
        }
        static_assert(Z_POLY_BYTES + 6 <= 5 * pqc_detail::SHAKE256_RATE);
        pqc_detail::shake_x4_stream<5, pqc_detail::StreamSecrecy::is_secret>(
            pqc_detail::SHAKE256_RATE, in_at, sizeof in[0], 4, [&](unsigned k, const std::uint8_t* b, std::size_t) {
              unpack_gamma1(batch.y[k], b);
              return true;
            });
        wipe(in, sizeof in);
        batch.first = v;
        batch.valid = true;
      }
      y[r] = batch.y[static_cast<std::uint16_t>(v - batch.first)];
    }
    return;
  }
  std::array<std::uint8_t, Z_POLY_BYTES> buf;
  for (int r = 0; r < L; ++r) {
    const auto v = static_cast<std::uint16_t>(kappa + r);
    const std::uint8_t index[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    pqc_detail::shake256({rho2, index}, buf);
    unpack_offset(buf.data(), GAMMA1, 20, y[r]);
  }
  wipe(buf.data(), buf.size());
}

// SampleInBall(c-tilde). During signing c-tilde stays secret until the attempt is accepted, so
// the positions are written by scanning every candidate slot with masks instead of indexing by
// the sampled j.
void sample_in_ball(Poly& c, std::span<const std::uint8_t, CTILDE_BYTES> c_tilde) {
  std::fill(std::begin(c.c), std::end(c.c), 0);
  std::uint64_t signs = 0;
  bool first = true;
  int i = N - TAU;
  // The AVX2 path collects the accepted positions and places them all at the end.
  static_assert(avx2::TAU == TAU);
  const bool vector = use_avx2();
  std::uint8_t positions[TAU];
  sample_stream<136, Stream::is_secret>(xof256, {c_tilde}, [&](const std::uint8_t* b, std::size_t len) {
    std::size_t pos = 0;
    if (first) {
      for (int n = 0; n < 8; ++n) signs |= static_cast<std::uint64_t>(b[n]) << (8 * n);
      pos = 8;
      first = false;
    }
    for (; i < N && pos < len; ++pos) {
      const std::uint32_t j = b[pos];
      // Releasing only "j > i" is sound: an accepted j is uniform on [0, i] whatever bytes were
      // rejected before it, so the rejection pattern carries no information about c.
      if (declassified(j > static_cast<std::uint32_t>(i))) continue;
      if (vector) {
        positions[i++ - (N - TAU)] = b[pos];
        continue;
      }
      const std::int32_t sign = 1 - 2 * static_cast<std::int32_t>(signs & 1);
      signs >>= 1;
      // c_i <- c_j, then c_j <- sign; slot i is still zero here. The comparisons become masks
      // (vector compares in the loop), never a branch on j.
      const auto at = [j](int m) { return -static_cast<std::int32_t>(static_cast<std::uint32_t>(m) == j); };
      std::int32_t moved = 0;
      for (int m = 0; m < i; ++m) {
        moved |= c.c[m] & at(m);
        c.c[m] = (c.c[m] & ~at(m)) | (sign & at(m));
      }
      c.c[i] = moved | (sign & at(i));
      ++i;
    }
    return i == N;
  });
  if (vector) avx2::sample_in_ball(c.c, positions, signs);
  wipe(positions, sizeof positions);
  wipe(&signs, sizeof signs);
}

// ---------------------------------------------------------------------------------------------
// Keys.

}  // namespace

struct ExpandedKey {
  std::array<std::uint8_t, 32> rho;
  std::array<std::uint8_t, TR_BYTES> tr;
  Matrix a_hat;  // public: expanded from rho
  struct Secret {
    std::array<std::uint8_t, 32> k;
    NttVec<L> s1_hat;
    NttVec<K> s2_hat;
    NttVec<K> t0_hat;
  } secret;
};

void ExpandedKeyDeleter::operator()(ExpandedKey* key) const {
  wipe(&key->secret, sizeof key->secret);
  delete key;
}

namespace {

ExpandedKeyPtr new_key() { return ExpandedKeyPtr(new ExpandedKey); }

void hash_public_key(Bytes pk, std::span<std::uint8_t, TR_BYTES> tr) { pqc_detail::shake256({pk}, tr); }

// The matrix and the NTT forms of s1 and s2 of an expanded key whose seeds are in place.
void prepare_key(ExpandedKey& key, const PolyVec<L>& s1, const PolyVec<K>& s2) {
  // rho is the public seed of A; it is part of the public key.
  declassify(key.rho.data(), key.rho.size());
  expand_matrix(key.a_hat, key.rho);
  for (int j = 0; j < L; ++j) ntt(key.secret.s1_hat[j], s1[j]);
  for (int j = 0; j < K; ++j) ntt(key.secret.s2_hat[j], s2[j]);
}

void set_t0(ExpandedKey& key, int i, const Poly& t0) { ntt(key.secret.t0_hat[i], t0); }

void encode_private_key(const ExpandedKey& key, const PolyVec<L>& s1, const PolyVec<K>& s2,
                        const PolyVec<K>& t0, std::uint8_t* out) {
  std::memcpy(out, key.rho.data(), 32);
  std::memcpy(out + 32, key.secret.k.data(), 32);
  std::memcpy(out + 64, key.tr.data(), TR_BYTES);
  out += 64 + TR_BYTES;
  for (const Poly& p : s1) out = (pack_offset(p, ETA, 4, out), out + S_POLY_BYTES);
  for (const Poly& p : s2) out = (pack_offset(p, ETA, 4, out), out + S_POLY_BYTES);
  for (const Poly& p : t0) out = (pack_offset(p, 1 << (D - 1), D, out), out + T0_POLY_BYTES);
}

// Secret polynomials of key generation, wiped when they go out of scope.
struct KeySecrets {
  PolyVec<L> s1;
  PolyVec<K> s2;
  PolyVec<K> t0;
  ~KeySecrets() { wipe(this, sizeof *this); }
};

// ---------------------------------------------------------------------------------------------
// Signatures.

void encode_hint(const PolyVec<K>& h, std::uint8_t* out) {
  std::memset(out, 0, OMEGA + K);
  int index = 0;
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < N; ++j)
      if (h[i].c[j] != 0) out[index++] = static_cast<std::uint8_t>(j);
    out[OMEGA + i] = static_cast<std::uint8_t>(index);
  }
}

// HintBitUnpack: false when the encoding is malformed (limits out of order or above omega,
// indices not strictly increasing within a polynomial, non-zero padding).
bool decode_hint(const std::uint8_t* in, PolyVec<K>& h) {
  for (Poly& p : h) std::fill(std::begin(p.c), std::end(p.c), 0);
  int index = 0;
  for (int i = 0; i < K; ++i) {
    const int limit = in[OMEGA + i];
    if (limit < index || limit > OMEGA) return false;
    for (int n = index; n < limit; ++n) {
      if (n > index && in[n - 1] >= in[n]) return false;
      h[i].c[in[n]] = 1;
    }
    index = limit;
  }
  for (int n = index; n < OMEGA; ++n)
    if (in[n] != 0) return false;
  return true;
}

// The steps of a signing attempt and of verification, per polynomial. The rejection flags are
// secret until the caller releases the verdict of the whole attempt.

// HighBits(w), 4-bit encoded; `scratch` holds the high bits on the portable path.
void encode_high_bits(const Poly& w, Poly& scratch, std::uint8_t* out) {
  if (use_avx2()) return avx2::pack_high_bits(w.c, out);
  for (int n = 0; n < N; ++n) scratch.c[n] = high_bits(w.c[n]);
  pack_plain(scratch, 4, out);
}

// z = y + <<c s1>>, centred; non-zero when ||z|| >= gamma1 - beta.
std::uint32_t make_z(Poly& z, const Poly& y, const Poly& cs1) {
  if (use_avx2()) return avx2::make_z(z.c, y.c, cs1.c);
  std::uint32_t reject = 0;
  for (int n = 0; n < N; ++n) {
    z.c[n] = centre(freeze_signed(y.c[n] + cs1.c[n]));
    reject |= exceeds(z.c[n], GAMMA1 - BETA);
  }
  return reject;
}

// r = w - <<c s2>>; non-zero when ||LowBits(r)|| >= gamma2 - beta.
std::uint32_t make_r(Poly& r, const Poly& w, const Poly& cs2) {
  if (use_avx2()) return avx2::make_r(r.c, w.c, cs2.c);
  std::uint32_t reject = 0;
  for (int n = 0; n < N; ++n) {
    std::int32_t r1, r0;
    r.c[n] = freeze_signed(w.c[n] - cs2.c[n]);
    decompose_into(r.c[n], r1, r0);
    reject |= exceeds(r0, GAMMA2 - BETA);
  }
  return reject;
}

// MakeHint(-<<c t0>>, r + <<c t0>>): the high bits with and without c t0, counted into `hints`;
// non-zero when ||<<c t0>>|| >= gamma2.
std::uint32_t make_hint(Poly& h, std::int32_t& hints, const Poly& r, const Poly& ct0) {
  if (use_avx2()) {
    std::int32_t count;
    const std::uint32_t reject = avx2::make_hint(h.c, &count, r.c, ct0.c);
    hints += count;
    return reject;
  }
  std::uint32_t reject = 0;
  for (int n = 0; n < N; ++n) {
    reject |= exceeds(ct0.c[n], GAMMA2);
    const std::int32_t with_ct0 = freeze_signed(r.c[n] + ct0.c[n]);
    h.c[n] = static_cast<std::int32_t>(
        pqc_detail::mask_nonzero(static_cast<std::uint32_t>(high_bits(with_ct0) ^ high_bits(r.c[n]))) & 1u);
    hints += h.c[n];
  }
  return reject;
}

// One row of A-hat z - c-hat t1-hat 2^d, in the NTT domain, ready for the inverse transform.
void row_minus_challenge(NttPoly& out, const NttVec<L>& row, const NttVec<L>& z, const NttPoly& c, const NttPoly& t1) {
  if (use_avx2()) {
    const std::uint32_t* const r[L] = {row[0].c, row[1].c, row[2].c, row[3].c, row[4].c};
    const std::uint32_t* const x[L] = {z[0].c, z[1].c, z[2].c, z[3].c, z[4].c};
    return avx2::row_times_vector(out.c, r, x, c.c, t1.c);
  }
  row_times_vector(out, row, z);
  // The difference shifted up by 2q stays below 4q.
  for (int n = 0; n < N; ++n) {
    const std::uint32_t ct1 = montgomery(static_cast<std::uint64_t>(c.c[n]) * t1.c[n]);
    out.c[n] = reduce_to_2q(out.c[n] + 2 * UQ - ct1);
  }
}

// UseHint(h, w), 4-bit encoded; w is overwritten on the portable path.
void encode_use_hint(Poly& w, const Poly& h, std::uint8_t* out) {
  if (use_avx2()) return avx2::pack_use_hint(w.c, h.c, out);
  for (int n = 0; n < N; ++n) {
    std::int32_t r1, r0;
    decompose_into(w.c[n], r1, r0);
    if (h.c[n] != 0) r1 = (r0 > 0 ? r1 + 1 : r1 - 1) & 15;
    w.c[n] = r1;
  }
  pack_plain(w, 4, out);
}

// Working state of one signing operation, wiped on return.
struct SignState {
  std::array<std::uint8_t, 64> rho2;
  PolyVec<L> y, z, cs1;
  PolyVec<K> w, w1, cs2, r, ct0, h;
  NttVec<L> y_hat;
  Poly c;
  NttPoly c_hat, product;
  std::array<std::uint8_t, K * W1_POLY_BYTES> w1_bytes;
  std::array<std::uint8_t, CTILDE_BYTES> c_tilde;
  MaskBatch mask;
  ~SignState() { wipe(this, sizeof *this); }
};

// mu = H(tr || M', 64), M' given in up to three parts.
void message_representative(std::span<const std::uint8_t, TR_BYTES> tr,
                            std::initializer_list<Bytes> message_prime,
                            std::span<std::uint8_t, MU_BYTES> mu) {
  std::array<Bytes, 4> parts{tr};
  std::copy(message_prime.begin(), message_prime.end(), parts.begin() + 1);
  pqc_detail::shake256(std::span(parts.data(), 1 + message_prime.size()), mu);
}

}  // namespace

ExpandedKeyPtr keygen_internal(std::span<const std::uint8_t, SEED_BYTES> xi,
                               std::span<std::uint8_t, PK_BYTES> pk, std::span<std::uint8_t> sk) {
  ExpandedKeyPtr key = new_key();
  std::array<std::uint8_t, 128> expanded;
  const std::uint8_t params[2] = {K, L};
  pqc_detail::shake256({xi, params}, expanded);
  std::memcpy(key->rho.data(), expanded.data(), 32);
  const auto rho_prime = std::span(expanded).subspan<32, 64>();
  std::memcpy(key->secret.k.data(), expanded.data() + 96, 32);

  KeySecrets sec;
  expand_s(sec.s1, sec.s2, rho_prime);
  prepare_key(*key, sec.s1, sec.s2);

  // t = NTT^-1(A-hat o NTT(s1)) + s2, split by Power2Round into t1 (public) and t0.
  PolyVec<K> t1;
  for (int i = 0; i < K; ++i) {
    NttPoly product;
    Poly t;
    row_times_vector(product, key->a_hat[i], key->secret.s1_hat);
    inverse_ntt(t, product);
    for (int n = 0; n < N; ++n) {
      const std::int32_t v = freeze_signed(t.c[n] + sec.s2[i].c[n]);
      t1[i].c[n] = (v + (1 << (D - 1)) - 1) >> D;
      sec.t0[i].c[n] = v - (t1[i].c[n] << D);
    }
    wipe(&t, sizeof t);
    wipe(&product, sizeof product);
    set_t0(*key, i, sec.t0[i]);
  }
  // t1 is the public key.
  declassify(&t1, sizeof t1);
  std::memcpy(pk.data(), key->rho.data(), 32);
  for (int i = 0; i < K; ++i) pack_plain(t1[i], 10, pk.data() + 32 + i * T1_POLY_BYTES);
  hash_public_key(pk, key->tr);
  if (sk.size() == SK_BYTES) encode_private_key(*key, sec.s1, sec.s2, sec.t0, sk.data());
  wipe(expanded.data(), expanded.size());
  return key;
}

ExpandedKeyPtr decode_private_key(Bytes sk) {
  if (sk.size() != SK_BYTES) return nullptr;
  ExpandedKeyPtr key = new_key();
  std::memcpy(key->rho.data(), sk.data(), 32);
  std::memcpy(key->secret.k.data(), sk.data() + 32, 32);
  std::memcpy(key->tr.data(), sk.data() + 64, TR_BYTES);
  const std::uint8_t* in = sk.data() + 64 + TR_BYTES;
  KeySecrets sec;
  std::uint32_t out_of_range = 0;
  const auto load_short = [&](Poly& p) {
    unpack_offset(in, ETA, 4, p);
    in += S_POLY_BYTES;
    for (std::int32_t x : p.c) out_of_range |= exceeds(x, ETA + 1);
  };
  for (Poly& p : sec.s1) load_short(p);
  for (Poly& p : sec.s2) load_short(p);
  for (Poly& p : sec.t0) {
    unpack_offset(in, 1 << (D - 1), D, p);
    in += T0_POLY_BYTES;
  }
  // Whether an encoded key is well formed is the public outcome of decoding it.
  if (declassified(out_of_range) != 0) return nullptr;
  prepare_key(*key, sec.s1, sec.s2);
  for (int i = 0; i < K; ++i) set_t0(*key, i, sec.t0[i]);
  return key;
}

void sign_mu(const ExpandedKey& key, std::span<const std::uint8_t, MU_BYTES> mu,
             std::span<const std::uint8_t, RND_BYTES> rnd, std::span<std::uint8_t, SIG_BYTES> sig) {
  SignState st;
  pqc_detail::shake256({key.secret.k, rnd, mu}, st.rho2);
  for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + L)) {
    sample_mask(st.y, st.rho2, kappa, st.mask);
    for (int j = 0; j < L; ++j) ntt(st.y_hat[j], st.y[j]);
    for (int i = 0; i < K; ++i) {
      row_times_vector(st.product, key.a_hat[i], st.y_hat);
      inverse_ntt(st.w[i], st.product);
      encode_high_bits(st.w[i], st.w1[i], st.w1_bytes.data() + i * W1_POLY_BYTES);
    }
    pqc_detail::shake256({mu, st.w1_bytes}, st.c_tilde);
    sample_in_ball(st.c, st.c_tilde);
    ntt(st.c_hat, st.c);
    challenge_times(st.cs1, st.c_hat, key.secret.s1_hat);
    challenge_times(st.cs2, st.c_hat, key.secret.s2_hat);

    std::uint32_t reject = 0;
    for (int j = 0; j < L; ++j) reject |= make_z(st.z[j], st.y[j], st.cs1[j]);
    for (int i = 0; i < K; ++i) reject |= make_r(st.r[i], st.w[i], st.cs2[i]);
    // The accept/reject verdict of an attempt is public: it only decides whether another
    // attempt follows, and the number of attempts is visible in any case.
    if (declassified(reject) != 0) continue;

    challenge_times(st.ct0, st.c_hat, key.secret.t0_hat);
    std::int32_t hints = 0;
    for (int i = 0; i < K; ++i) reject |= make_hint(st.h[i], hints, st.r[i], st.ct0[i]);
    reject |= static_cast<std::uint32_t>(OMEGA - hints) >> 31;
    if (declassified(reject) != 0) continue;  // public, as above

    // Accepted: c-tilde, z and the hint are the signature.
    declassify(st.c_tilde.data(), st.c_tilde.size());
    declassify(&st.z, sizeof st.z);
    declassify(&st.h, sizeof st.h);
    std::uint8_t* out = sig.data();
    std::memcpy(out, st.c_tilde.data(), CTILDE_BYTES);
    out += CTILDE_BYTES;
    for (const Poly& p : st.z) out = (pack_offset(p, GAMMA1, 20, out), out + Z_POLY_BYTES);
    encode_hint(st.h, out);
    return;
  }
}

void sign_internal(const ExpandedKey& key, Bytes message_prime,
                   std::span<const std::uint8_t, RND_BYTES> rnd, std::span<std::uint8_t, SIG_BYTES> sig) {
  std::array<std::uint8_t, MU_BYTES> mu;
  message_representative(key.tr, {message_prime}, mu);
  sign_mu(key, mu, rnd, sig);
}

bool sign(const ExpandedKey& key, Bytes message, Bytes context,
          std::span<const std::uint8_t, RND_BYTES> rnd, std::span<std::uint8_t, SIG_BYTES> sig) {
  if (context.size() > MAX_CONTEXT_BYTES) return false;
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  std::array<std::uint8_t, MU_BYTES> mu;
  message_representative(key.tr, {prefix, context, message}, mu);
  sign_mu(key, mu, rnd, sig);
  return true;
}

namespace {

// Verify_internal once mu is known; pk and the signature have their exact lengths.
Verdict verify_mu(Bytes pk, std::span<const std::uint8_t, MU_BYTES> mu, Bytes sig) {
  PolyVec<L> z;
  PolyVec<K> h;
  const std::uint8_t* in = sig.data() + CTILDE_BYTES;
  std::uint32_t z_too_large = 0;
  for (Poly& p : z) {
    unpack_gamma1(p, in);  // the hint follows, so reading past the last z stays inside sig
    in += Z_POLY_BYTES;
    for (std::int32_t x : p.c) z_too_large |= exceeds(x, GAMMA1 - BETA);
  }
  if (!decode_hint(in, h) || z_too_large != 0) return Verdict::malformed;

  Matrix a_hat;
  expand_matrix(a_hat, pk.first<32>());
  Poly c;
  NttPoly c_hat;
  sample_in_ball(c, sig.first<CTILDE_BYTES>());
  ntt(c_hat, c);
  NttVec<L> z_hat;
  for (int j = 0; j < L; ++j) ntt(z_hat[j], z[j]);

  std::array<std::uint8_t, K * W1_POLY_BYTES> w1_bytes;
  for (int i = 0; i < K; ++i) {
    Poly t1;
    std::uint32_t v[N];
    unpack_bits(pk.data() + 32 + i * T1_POLY_BYTES, N, 10, v);
    for (int n = 0; n < N; ++n) t1.c[n] = static_cast<std::int32_t>(v[n] << D);
    NttPoly t1_hat, product;
    ntt(t1_hat, t1);
    row_minus_challenge(product, a_hat[i], z_hat, c_hat, t1_hat);
    Poly w;
    inverse_ntt(w, product);
    encode_use_hint(w, h[i], w1_bytes.data() + i * W1_POLY_BYTES);
  }
  std::array<std::uint8_t, CTILDE_BYTES> c_tilde;
  pqc_detail::shake256({mu, w1_bytes}, c_tilde);
  return std::equal(c_tilde.begin(), c_tilde.end(), sig.begin()) ? Verdict::valid : Verdict::invalid;
}

// tr and mu for a verification; pk has its exact length.
void verifier_mu(Bytes pk, std::initializer_list<Bytes> message_prime, std::span<std::uint8_t, MU_BYTES> mu) {
  std::array<std::uint8_t, TR_BYTES> tr;
  hash_public_key(pk, tr);
  message_representative(tr, message_prime, mu);
}

}  // namespace

Verdict verify_internal(Bytes pk, Bytes message_prime, Bytes sig) {
  if (pk.size() != PK_BYTES || sig.size() != SIG_BYTES) return Verdict::malformed;
  std::array<std::uint8_t, MU_BYTES> mu;
  verifier_mu(pk, {message_prime}, mu);
  return verify_mu(pk, mu, sig);
}

Verdict verify(Bytes pk, Bytes message, Bytes context, Bytes sig) {
  if (pk.size() != PK_BYTES || sig.size() != SIG_BYTES || context.size() > MAX_CONTEXT_BYTES)
    return Verdict::malformed;
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  std::array<std::uint8_t, MU_BYTES> mu;
  verifier_mu(pk, {prefix, context, message}, mu);
  return verify_mu(pk, mu, sig);
}

std::pair<std::int32_t, std::int32_t> decompose(std::int32_t r) {
  std::int32_t r1, r0;
  decompose_into(r, r1, r0);
  return {r1, r0};
}

void decompose_poly(const std::int32_t in[256], std::int32_t r1[256], std::int32_t r0[256]) {
  if (use_avx2()) return avx2::decompose(in, r1, r0);
  for (int n = 0; n < N; ++n) decompose_into(in[n], r1[n], r0[n]);
}

void ntt_multiply(const std::int32_t a[256], const std::int32_t b[256], std::int32_t out[256]) {
  Poly x, y, r;
  std::memcpy(x.c, a, sizeof x.c);
  std::memcpy(y.c, b, sizeof y.c);
  NttPoly x_hat, y_hat, product;
  ntt(x_hat, x);
  ntt(y_hat, y);
  pointwise(product, x_hat, y_hat);
  inverse_ntt(r, product);
  std::memcpy(out, r.c, sizeof r.c);
}

}  // namespace mldsa65

// -------------------------------------------------------------------------------------------------
// The engine's interface.

MlDsa65SigningKey::~MlDsa65SigningKey() { pqc_detail::wipe(seed_.data(), seed_.size()); }

std::expected<MlDsa65SigningKey, PqcError> mldsa65_signer_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != MLDSA65_SEED_BYTES)
    return std::unexpected(PqcError{PqcError::Kind::InvalidPrivateKey,
                                    "ML-DSA-65 seed must be 32 bytes, got " + std::to_string(seed.size())});
  MlDsa65SigningKey key;
  std::memcpy(key.seed_.data(), seed.data(), MLDSA65_SEED_BYTES);
  key.key_ = mldsa65::keygen_internal(seed.first<MLDSA65_SEED_BYTES>(), key.public_key_);
  return key;
}

std::array<std::uint8_t, MLDSA65_SIGNATURE_BYTES> mldsa65_sign(const MlDsa65SigningKey& key,
                                                               std::span<const std::uint8_t> message) {
  static constexpr std::array<std::uint8_t, mldsa65::RND_BYTES> deterministic{};
  std::array<std::uint8_t, MLDSA65_SIGNATURE_BYTES> sig;
  mldsa65::sign(key.expanded(), message, {}, deterministic, sig);
  return sig;
}

std::expected<bool, PqcError> ml_dsa65_verify(std::span<const std::uint8_t> public_key,
                                              std::span<const std::uint8_t> message,
                                              std::span<const std::uint8_t> signature) {
  if (public_key.size() != MLDSA65_PUBLIC_KEY_BYTES)
    return std::unexpected(
        PqcError{PqcError::Kind::InvalidPublicKey, "ML-DSA-65: could not convert slice to array"});
  switch (mldsa65::verify(public_key, message, {}, signature)) {
    case mldsa65::Verdict::valid: return true;
    case mldsa65::Verdict::invalid: return false;
    case mldsa65::Verdict::malformed: break;
  }
  return std::unexpected(PqcError{PqcError::Kind::InvalidSignature, "ML-DSA-65: signature error"});
}

}  // namespace rodad::crypto
