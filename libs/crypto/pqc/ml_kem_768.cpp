#include "crypto/pqc/ml_kem_768.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/pqc/detail/ct.h"
#include "crypto/pqc/detail/os_random.h"
#include "crypto/pqc/detail/shake_x4_stream.h"
#include "crypto/pqc/detail/transform_constants.h"
#include "crypto/pqc/detail/sha3.h"
#include "crypto/pqc/detail/vector_path.h"
#include "crypto/pqc/ml_kem_768_avx2.h"
#include "crypto/pqc/ml_kem_768_internal.h"

namespace rodad::crypto {
namespace mlkem768 {
namespace {

using pqc_detail::declassify;
using pqc_detail::use_avx2;
using pqc_detail::wipe;

constexpr int N = 256;
constexpr int K = 3;
constexpr std::size_t POLY_BYTES = 384;
constexpr std::size_t PKE_BYTES = K * POLY_BYTES;  // 1152: t-hat in ek, s-hat in dk
constexpr std::size_t PRF_BYTES = 128;             // 64 * eta, eta1 = eta2 = 2

// ---------------------------------------------------------------------------------------------
// Field arithmetic: Montgomery form with R = 2^16, Barrett reduction to the centred range.

using pqc_detail::kem::INV_NTT_SCALE;
using pqc_detail::kem::MONT_SQUARED;
using pqc_detail::kem::QINV;

// zeta^BitRev7(i) in Montgomery form, zeta = 17 the primitive 256th root of unity.
constexpr std::array<std::int16_t, 128> ZETAS = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = pqc_detail::kem::zeta(i);
  return z;
}();

inline std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * QINV);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * Q) >> 16);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t V = ((1 << 26) + Q / 2) / Q;
  const auto t = static_cast<std::int16_t>((V * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * Q);
}

// [0, q) from the centred range, without a branch.
inline std::uint16_t to_unsigned(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & Q));
}

// ---------------------------------------------------------------------------------------------
// Polynomials.

struct Poly {
  alignas(32) std::int16_t c[N];
};
using PolyVec = std::array<Poly, K>;

// Each kernel below hands over to its AVX2 counterpart (ml_kem_768_avx2.h) when that path is on;
// both compute the same values.

void ntt(Poly& p) {
  if (use_avx2()) return avx2::ntt(p.c);
  std::int16_t* r = p.c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      const std::int16_t zeta = ZETAS[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (auto& x : p.c) x = barrett_reduce(x);
}

// The inverse transform, leaving its output multiplied by R (see INV_NTT_SCALE).
void invntt(Poly& p) {
  if (use_avx2()) return avx2::invntt(p.c);
  std::int16_t* r = p.c;
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      const std::int16_t zeta = ZETAS[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : p.c) x = fqmul(x, INV_NTT_SCALE);
}

// out = sum over k of a[k] * b[k] in the NTT domain, divided by R. The products of degree-one
// pairs are summed in 32 bits and reduced once: with |a|, |b| below 2^12 the sums stay below
// q * 2^15, the bound of the Montgomery reduction.
void multiply_accumulate(Poly& out, const std::array<const Poly*, K>& a,
                         const std::array<const Poly*, K>& b) {
  if (use_avx2()) {
    const std::int16_t* const x[K] = {a[0]->c, a[1]->c, a[2]->c};
    const std::int16_t* const y[K] = {b[0]->c, b[1]->c, b[2]->c};
    return avx2::multiply_accumulate(out.c, x, y);
  }
  for (unsigned i = 0; i < N / 4; ++i) {
    for (unsigned half = 0; half < 2; ++half) {
      const std::int32_t zeta = half == 0 ? ZETAS[64 + i] : -ZETAS[64 + i];
      const unsigned at = 4 * i + 2 * half;
      std::int32_t r0 = 0;
      std::int32_t r1 = 0;
      for (unsigned k = 0; k < K; ++k) {
        const std::int32_t a0 = a[k]->c[at], a1 = a[k]->c[at + 1];
        const std::int32_t b0 = b[k]->c[at], b1 = b[k]->c[at + 1];
        r0 += a0 * b0 + fqmul(static_cast<std::int16_t>(a1), static_cast<std::int16_t>(b1)) * zeta;
        r1 += a0 * b1 + a1 * b0;
      }
      out.c[at] = montgomery_reduce(r0);
      out.c[at + 1] = montgomery_reduce(r1);
    }
  }
}

std::array<const Poly*, K> pointers(const PolyVec& v) { return {&v[0], &v[1], &v[2]}; }

// ByteEncode_12 of a polynomial whose coefficients are centred or in [0, q).
void encode12(const Poly& p, std::uint8_t* out) {
  if (use_avx2()) return avx2::encode12(p.c, out);
  for (unsigned i = 0; i < N / 2; ++i) {
    const std::uint16_t t0 = to_unsigned(p.c[2 * i]);
    const std::uint16_t t1 = to_unsigned(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

void decode12(const std::uint8_t* in, Poly& p) {
  if (use_avx2()) return avx2::decode12(in, p.c);
  for (unsigned i = 0; i < N / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>((in[3 * i] | (in[3 * i + 1] << 8)) & 0xFFF);
    p.c[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

// ---------------------------------------------------------------------------------------------
// Sampling.

// Slots for SampleNTT's output: the AVX2 rejection writes whole groups of candidates, up to 16
// past the last slot it needs.
constexpr unsigned REJECT_SLOTS = N + 16;

// SampleNTT's rejection on 12-bit candidates into `out` (REJECT_SLOTS slots); returns the new
// count, which the AVX2 path may take past N. Each candidate is written at the next free slot
// and kept by advancing past it: about one in five is rejected, too often for a well-predicted
// branch.
unsigned reject_uniform(std::int16_t* out, unsigned count, const std::uint8_t* buf, std::size_t len) {
  if (use_avx2()) return avx2::reject_uniform(out, count, buf, len);
  for (std::size_t pos = 0; count < N && pos + 3 <= len; pos += 3) {
    const unsigned d1 = (buf[pos] | (buf[pos + 1] << 8)) & 0xFFF;
    const unsigned d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    out[count] = static_cast<std::int16_t>(d1);
    count += d1 < Q;
    out[count] = static_cast<std::int16_t>(d2);
    count += (d2 < Q) & (count < N);
  }
  return count;
}

// Matrix entry A[i][j] = SampleNTT(rho || j || i). The seed rho is public, so the rejection may
// branch. Three SHAKE128 blocks nearly always suffice; otherwise the stream is regenerated
// longer and sampling resumes where it stopped.
void sample_ntt(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) {
  const std::uint8_t index[2] = {j, i};
  std::array<std::uint8_t, 3 * 168> buf;
  std::int16_t out[REJECT_SLOTS];
  pqc_detail::shake128({rho, index}, buf);
  unsigned count = reject_uniform(out, 0, buf.data(), buf.size());
  for (std::size_t len = buf.size(); count < N; len *= 2) {
    std::vector<std::uint8_t> longer(2 * len);
    pqc_detail::shake128({rho, index}, longer);
    count = reject_uniform(out, count, longer.data() + len, len);
  }
  std::copy_n(out, N, p.c);
}

// SampleNTT for two to four entries at once through the four-way Keccak (AVX2 path only).
void sample_ntt_x4(Poly* const* p, const std::uint8_t (*index)[2], unsigned lanes,
                   std::span<const std::uint8_t, 32> rho) {
  std::uint8_t in[4][34];
  const std::uint8_t* in_at[4];
  for (unsigned k = 0; k < lanes; ++k) {
    std::memcpy(in[k], rho.data(), 32);
    std::memcpy(in[k] + 32, index[k], 2);
    in_at[k] = in[k];
  }
  std::int16_t out[4][REJECT_SLOTS];
  unsigned count[4] = {};
  pqc_detail::shake_x4_stream<3, pqc_detail::StreamSecrecy::is_public>(
      pqc_detail::SHAKE128_RATE, in_at, sizeof in[0], lanes, [&](unsigned k, const std::uint8_t* b, std::size_t len) {
        count[k] = reject_uniform(out[k], count[k], b, len);
        return count[k] >= N;
      });
  for (unsigned k = 0; k < lanes; ++k) std::copy_n(out[k], N, p[k]->c);
}

using Matrix = std::array<PolyVec, K>;  // [row i][column j], as in key generation

void expand_matrix(Matrix& a, std::span<const std::uint8_t, 32> rho) {
  Poly* entries[K * K];
  std::uint8_t index[K * K][2];
  for (unsigned i = 0; i < K; ++i)
    for (unsigned j = 0; j < K; ++j) {
      entries[K * i + j] = &a[i][j];
      index[K * i + j][0] = static_cast<std::uint8_t>(j);
      index[K * i + j][1] = static_cast<std::uint8_t>(i);
    }
  unsigned first = 0;
  // A lone entry costs less through libcrypto than through four lanes.
  while (use_avx2() && K * K - first >= 2) {
    const unsigned lanes = std::min(4u, K * K - first);
    sample_ntt_x4(entries + first, index + first, lanes, rho);
    first += lanes;
  }
  for (; first < K * K; ++first) sample_ntt(*entries[first], rho, index[first][0], index[first][1]);
}

// SamplePolyCBD_2 of PRF_BYTES bytes.
void cbd2(Poly& p, const std::uint8_t* buf) {
  if (use_avx2()) return avx2::cbd2(p.c, buf);
  for (unsigned i = 0; i < N / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (unsigned j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3u);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3u);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

// SamplePolyCBD_2(PRF_2(seed, nonce)).
void sample_noise(Poly& p, std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) {
  std::array<std::uint8_t, PRF_BYTES> buf;
  pqc_detail::shake256({seed, std::span(&nonce, 1)}, buf);
  cbd2(p, buf.data());
  wipe(buf.data(), buf.size());
}

// sample_noise for each polynomial, with nonces counting up from `nonce`; up to four at once
// on the AVX2 path.
void sample_noise_run(std::initializer_list<Poly*> polys, std::span<const std::uint8_t, 32> seed,
                      std::uint8_t nonce) {
  static_assert(PRF_BYTES <= pqc_detail::SHAKE256_RATE);
  const auto at = [&](std::size_t i) { return polys.begin()[i]; };
  std::size_t first = 0;
  while (use_avx2() && polys.size() - first >= 2) {
    const auto lanes = static_cast<unsigned>(std::min<std::size_t>(4, polys.size() - first));
    std::uint8_t in[4][33];
    const std::uint8_t* in_at[4];
    for (unsigned k = 0; k < lanes; ++k) {
      std::memcpy(in[k], seed.data(), 32);
      in[k][32] = static_cast<std::uint8_t>(nonce + first + k);
      in_at[k] = in[k];
    }
    pqc_detail::shake_x4_stream<1, pqc_detail::StreamSecrecy::is_secret>(
        pqc_detail::SHAKE256_RATE, in_at, sizeof in[0], lanes, [&](unsigned k, const std::uint8_t* b, std::size_t) {
          cbd2(*at(first + k), b);
          return true;
        });
    wipe(in, sizeof in);
    first += lanes;
  }
  for (; first < polys.size(); ++first)
    sample_noise(*at(first), seed, static_cast<std::uint8_t>(nonce + first));
}

// ---------------------------------------------------------------------------------------------
// Compression and messages.

inline std::uint16_t compress_unsigned(std::uint32_t x, int d) {
  // Multiplying by an approximation of 2^k / q from below and shifting by k rounds like the
  // exact quotient for every x in [0, q) (the tests check all of them); no division instruction
  // is involved, whose timing could depend on the secret operand.
  switch (d) {
    case 1:
      return static_cast<std::uint16_t>((((x << 1) + 1665) * 80635u >> 28) & 1u);
    case 4:
      return static_cast<std::uint16_t>((((x << 4) + 1665) * 80635u >> 28) & 15u);
    default:
      return static_cast<std::uint16_t>(
          ((static_cast<std::uint64_t>((x << 10) + 1665) * 1290167u) >> 32) & 1023u);
  }
}

inline std::uint16_t decompress_unsigned(std::uint32_t y, int d) {
  return static_cast<std::uint16_t>((y * Q + (1u << (d - 1))) >> d);
}

void message_to_poly(std::span<const std::uint8_t, 32> m, Poly& p) {
  if (use_avx2()) return avx2::message_to_poly(m.data(), p.c);
  for (unsigned i = 0; i < 32; ++i)
    for (unsigned j = 0; j < 8; ++j) {
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((m[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<std::int16_t>(mask & ((Q + 1) / 2));
    }
}

void poly_to_message(const Poly& p, std::span<std::uint8_t, 32> m) {
  if (use_avx2()) return avx2::poly_to_message(p.c, m.data());
  for (unsigned i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (unsigned j = 0; j < 8; ++j)
      byte |= static_cast<std::uint8_t>(compress_unsigned(to_unsigned(p.c[8 * i + j]), 1) << j);
    m[i] = byte;
  }
}

void compress_ciphertext(const PolyVec& u, const Poly& v, std::span<std::uint8_t, CT_BYTES> c) {
  if (use_avx2()) {
    const std::int16_t* const polys[K] = {u[0].c, u[1].c, u[2].c};
    return avx2::compress_ciphertext(polys, v.c, c.data());
  }
  std::uint8_t* out = c.data();
  for (const Poly& p : u) {
    for (unsigned i = 0; i < N / 4; ++i) {
      std::uint16_t t[4];
      for (unsigned j = 0; j < 4; ++j) t[j] = compress_unsigned(to_unsigned(p.c[4 * i + j]), 10);
      out[0] = static_cast<std::uint8_t>(t[0]);
      out[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
      out[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
      out[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
      out[4] = static_cast<std::uint8_t>(t[3] >> 2);
      out += 5;
    }
  }
  for (unsigned i = 0; i < N / 2; ++i) {
    const std::uint16_t t0 = compress_unsigned(to_unsigned(v.c[2 * i]), 4);
    const std::uint16_t t1 = compress_unsigned(to_unsigned(v.c[2 * i + 1]), 4);
    *out++ = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void decompress_ciphertext(std::span<const std::uint8_t, CT_BYTES> c, PolyVec& u, Poly& v) {
  if (use_avx2()) {
    std::int16_t* const polys[K] = {u[0].c, u[1].c, u[2].c};
    return avx2::decompress_ciphertext(c.data(), polys, v.c);
  }
  const std::uint8_t* in = c.data();
  for (Poly& p : u) {
    for (unsigned i = 0; i < N / 4; ++i) {
      const std::uint32_t t[4] = {
          in[0] | ((in[1] & 0x03u) << 8),
          (in[1] >> 2) | ((in[2] & 0x0Fu) << 6),
          (in[2] >> 4) | ((in[3] & 0x3Fu) << 4),
          (in[3] >> 6) | (static_cast<std::uint32_t>(in[4]) << 2),
      };
      for (unsigned j = 0; j < 4; ++j)
        p.c[4 * i + j] = static_cast<std::int16_t>(decompress_unsigned(t[j], 10));
      in += 5;
    }
  }
  for (unsigned i = 0; i < N / 2; ++i) {
    v.c[2 * i] = static_cast<std::int16_t>(decompress_unsigned(in[i] & 15u, 4));
    v.c[2 * i + 1] = static_cast<std::int16_t>(decompress_unsigned(in[i] >> 4, 4));
  }
}

// ---------------------------------------------------------------------------------------------
// K-PKE and the KEM.

// What encryption needs of a key: the matrix and t-hat (centred or in [0, q), both fine).
struct PublicPart {
  Matrix a;
  PolyVec t_hat;
};

// A whole key: the public part, s-hat, the encoded ek, H(ek) and z. The secret parts are wiped
// on destruction.
struct KeyState {
  PublicPart pub;
  PolyVec s_hat;
  std::array<std::uint8_t, EK_BYTES> ek;
  std::array<std::uint8_t, 32> h;
  std::array<std::uint8_t, 32> z;
  ~KeyState() {
    wipe(&s_hat, sizeof s_hat);
    wipe(z.data(), z.size());
  }
};

// K-PKE.KeyGen(d) followed by the encoding of ek; fills everything but h and z.
void pke_keygen(std::span<const std::uint8_t, 32> d, KeyState& key) {
  std::array<std::uint8_t, 64> rho_sigma;
  const std::uint8_t k_byte = K;
  pqc_detail::sha3_512({d, std::span(&k_byte, 1)}, rho_sigma);
  const auto rho = std::span(rho_sigma).first<32>();
  const auto sigma = std::span(rho_sigma).last<32>();
  // rho is the public seed of the matrix and goes into ek verbatim.
  declassify(rho.data(), rho.size());

  expand_matrix(key.pub.a, rho);
  PolyVec e;
  sample_noise_run({&key.s_hat[0], &key.s_hat[1], &key.s_hat[2], &e[0], &e[1], &e[2]}, sigma, 0);
  for (Poly& p : key.s_hat) ntt(p);
  for (Poly& p : e) ntt(p);
  for (unsigned i = 0; i < K; ++i) {
    Poly& t = key.pub.t_hat[i];
    multiply_accumulate(t, pointers(key.pub.a[i]), pointers(key.s_hat));
    for (unsigned n = 0; n < N; ++n)
      t.c[n] = barrett_reduce(static_cast<std::int16_t>(fqmul(t.c[n], MONT_SQUARED) + e[i].c[n]));
    encode12(t, key.ek.data() + i * POLY_BYTES);
  }
  std::memcpy(key.ek.data() + PKE_BYTES, rho.data(), rho.size());
  // ek is the public key.
  declassify(key.ek.data(), key.ek.size());
  wipe(&e, sizeof e);
  wipe(rho_sigma.data(), rho_sigma.size());
}

void pke_encrypt(const PublicPart& key, std::span<const std::uint8_t, 32> m,
                 std::span<const std::uint8_t, 32> coins, std::span<std::uint8_t, CT_BYTES> c) {
  PolyVec r, e1, u;
  Poly e2, v, mp;
  sample_noise_run({&r[0], &r[1], &r[2], &e1[0], &e1[1], &e1[2], &e2}, coins, 0);
  for (Poly& p : r) ntt(p);

  for (unsigned i = 0; i < K; ++i) {
    // Row i of A-transpose is column i of A.
    multiply_accumulate(u[i], {&key.a[0][i], &key.a[1][i], &key.a[2][i]}, pointers(r));
    invntt(u[i]);
    for (unsigned n = 0; n < N; ++n)
      u[i].c[n] = barrett_reduce(static_cast<std::int16_t>(u[i].c[n] + e1[i].c[n]));
  }
  multiply_accumulate(v, pointers(key.t_hat), pointers(r));
  invntt(v);
  message_to_poly(m, mp);
  for (unsigned n = 0; n < N; ++n)
    v.c[n] = barrett_reduce(static_cast<std::int16_t>(v.c[n] + e2.c[n] + mp.c[n]));
  compress_ciphertext(u, v, c);

  wipe(&r, sizeof r);
  wipe(&e1, sizeof e1);
  wipe(&e2, sizeof e2);
  wipe(&u, sizeof u);
  wipe(&v, sizeof v);
  wipe(&mp, sizeof mp);
}

void pke_decrypt(const PolyVec& s_hat, std::span<const std::uint8_t, CT_BYTES> c,
                 std::span<std::uint8_t, 32> m) {
  PolyVec u;
  Poly v, w;
  decompress_ciphertext(c, u, v);
  for (Poly& p : u) ntt(p);
  multiply_accumulate(w, pointers(s_hat), pointers(u));
  invntt(w);
  for (unsigned n = 0; n < N; ++n) w.c[n] = barrett_reduce(static_cast<std::int16_t>(v.c[n] - w.c[n]));
  poly_to_message(w, m);
  wipe(&w, sizeof w);
}

// Encaps_internal once H(ek) is known.
void encaps_with(const PublicPart& key, std::span<const std::uint8_t, 32> h,
                 std::span<const std::uint8_t, 32> m, std::span<std::uint8_t, SS_BYTES> shared,
                 std::span<std::uint8_t, CT_BYTES> c) {
  std::array<std::uint8_t, 64> k_r;
  pqc_detail::sha3_512({m, h}, k_r);
  pke_encrypt(key, m, std::span(k_r).last<32>(), c);
  std::memcpy(shared.data(), k_r.data(), SS_BYTES);
  wipe(k_r.data(), k_r.size());
}

// Decaps_internal on a key whose public part, s-hat, H(ek) and z are in place.
void decaps_with(const KeyState& key, std::span<const std::uint8_t, CT_BYTES> c,
                 std::span<std::uint8_t, SS_BYTES> shared) {
  std::array<std::uint8_t, 32> m;
  std::array<std::uint8_t, 64> k_r;
  std::array<std::uint8_t, 32> rejection;
  std::array<std::uint8_t, CT_BYTES> again;
  pke_decrypt(key.s_hat, c, m);
  pqc_detail::sha3_512({m, key.h}, k_r);
  pqc_detail::shake256({key.z, c}, rejection);
  pke_encrypt(key.pub, m, std::span(k_r).last<32>(), again);

  // The comparison and the choice of secret are arithmetic: which secret came out must not be
  // visible in timing or memory access.
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < CT_BYTES; ++i) diff |= static_cast<std::uint32_t>(c[i] ^ again[i]);
  const auto reject = static_cast<std::uint8_t>(pqc_detail::mask_nonzero(diff));
  for (std::size_t i = 0; i < SS_BYTES; ++i)
    shared[i] = static_cast<std::uint8_t>((k_r[i] & ~reject) | (rejection[i] & reject));

  wipe(m.data(), m.size());
  wipe(k_r.data(), k_r.size());
  wipe(rejection.data(), rejection.size());
  wipe(again.data(), again.size());
}

void decode_t_hat(std::span<const std::uint8_t, EK_BYTES> ek, PolyVec& t_hat) {
  for (unsigned i = 0; i < K; ++i) decode12(ek.data() + i * POLY_BYTES, t_hat[i]);
}

// Decoding then re-encoding changes a key exactly when a 12-bit coefficient is q or more.
bool reduced(const PolyVec& t_hat) {
  for (const Poly& p : t_hat)
    if (std::any_of(std::begin(p.c), std::end(p.c), [](std::int16_t x) { return x >= Q; })) return false;
  return true;
}

PqcError ek_length_error(std::size_t got) {
  return {PqcError::Kind::InvalidPublicKey, "ML-KEM-768 pubkey wrong length (expected " + std::to_string(EK_BYTES) +
                                                ", got " + std::to_string(got) + ")"};
}

PqcError ek_invalid_error() { return {PqcError::Kind::InvalidPublicKey, "ML-KEM-768 pubkey invalid"}; }

// The public part of an encoded encapsulation key (already checked or taken from a dk).
void load_public(std::span<const std::uint8_t, EK_BYTES> ek, PublicPart& pub) {
  decode_t_hat(ek, pub.t_hat);
  expand_matrix(pub.a, ek.subspan<PKE_BYTES, 32>());
}

void key_from_seed(Seed d, Seed z, KeyState& key) {
  pke_keygen(d, key);
  pqc_detail::sha3_256({key.ek}, key.h);
  std::memcpy(key.z.data(), z.data(), 32);
}

}  // namespace

void keygen_internal(Seed d, Seed z, std::span<std::uint8_t, EK_BYTES> ek,
                     std::span<std::uint8_t, DK_BYTES> dk) {
  KeyState key;
  key_from_seed(d, z, key);
  std::memcpy(ek.data(), key.ek.data(), EK_BYTES);
  for (unsigned i = 0; i < K; ++i) encode12(key.s_hat[i], dk.data() + i * POLY_BYTES);
  std::memcpy(dk.data() + PKE_BYTES, key.ek.data(), EK_BYTES);
  std::memcpy(dk.data() + PKE_BYTES + EK_BYTES, key.h.data(), 32);
  std::memcpy(dk.data() + PKE_BYTES + EK_BYTES + 32, z.data(), 32);
}

std::expected<void, PqcError> check_encapsulation_key(std::span<const std::uint8_t> ek) {
  if (ek.size() != EK_BYTES) return std::unexpected(ek_length_error(ek.size()));
  PolyVec t_hat;
  decode_t_hat(ek.first<EK_BYTES>(), t_hat);
  if (!reduced(t_hat)) return std::unexpected(ek_invalid_error());
  return {};
}

bool check_decapsulation_key(std::span<const std::uint8_t> dk) {
  if (dk.size() != DK_BYTES) return false;
  std::array<std::uint8_t, 32> h;
  pqc_detail::sha3_256({dk.subspan(PKE_BYTES, EK_BYTES)}, h);
  return std::equal(h.begin(), h.end(), dk.begin() + PKE_BYTES + EK_BYTES);
}

void encaps_internal(std::span<const std::uint8_t, EK_BYTES> ek, Seed m,
                     std::span<std::uint8_t, SS_BYTES> shared_secret,
                     std::span<std::uint8_t, CT_BYTES> ciphertext) {
  PublicPart pub;
  load_public(ek, pub);
  std::array<std::uint8_t, 32> h;
  pqc_detail::sha3_256({ek}, h);
  encaps_with(pub, h, m, shared_secret, ciphertext);
}

void decaps_internal(std::span<const std::uint8_t, DK_BYTES> dk,
                     std::span<const std::uint8_t, CT_BYTES> ciphertext,
                     std::span<std::uint8_t, SS_BYTES> shared_secret) {
  KeyState key;
  for (unsigned i = 0; i < K; ++i) decode12(dk.data() + i * POLY_BYTES, key.s_hat[i]);
  const auto ek = dk.subspan<PKE_BYTES, EK_BYTES>();
  std::memcpy(key.ek.data(), ek.data(), EK_BYTES);
  load_public(ek, key.pub);
  std::memcpy(key.h.data(), dk.data() + PKE_BYTES + EK_BYTES, 32);
  std::memcpy(key.z.data(), dk.data() + PKE_BYTES + EK_BYTES + 32, 32);
  decaps_with(key, ciphertext, shared_secret);
}

std::uint16_t compress(std::uint16_t x, int d) { return compress_unsigned(x, d); }
std::uint16_t decompress(std::uint16_t y, int d) { return decompress_unsigned(y, d); }

void compress_poly(const std::int16_t in[256], int d, std::uint16_t out[256]) {
  if (use_avx2()) return avx2::compress(in, d, out);
  for (unsigned n = 0; n < N; ++n) out[n] = compress_unsigned(static_cast<std::uint32_t>(in[n]), d);
}

void ntt_multiply(const std::int16_t a[256], const std::int16_t b[256], std::int16_t out[256]) {
  PolyVec x{}, y{};
  std::memcpy(x[0].c, a, sizeof x[0].c);
  std::memcpy(y[0].c, b, sizeof y[0].c);
  ntt(x[0]);
  ntt(y[0]);
  Poly r;
  multiply_accumulate(r, pointers(x), pointers(y));  // the zero entries add nothing
  invntt(r);
  for (unsigned n = 0; n < N; ++n) out[n] = static_cast<std::int16_t>(to_unsigned(barrett_reduce(r.c[n])));
}

}  // namespace mlkem768

// -------------------------------------------------------------------------------------------------
// The engine's interface.

namespace {

PqcError private_key_length(std::size_t got) {
  return {PqcError::Kind::InvalidPrivateKey,
          "ML-KEM-768 privkey wrong length (expected " +
              std::to_string(MLKEM768_PRIVATE_KEY_BYTES) + ", got " + std::to_string(got) + ")"};
}

}  // namespace

MlKem768KeyPair::~MlKem768KeyPair() { pqc_detail::wipe(private_key.data(), private_key.size()); }

std::expected<MlKem768KeyPair, PqcError> mlkem768_keypair_from_seed(
    std::span<const std::uint8_t> private_key) {
  if (private_key.size() != MLKEM768_PRIVATE_KEY_BYTES)
    return std::unexpected(private_key_length(private_key.size()));
  std::expected<MlKem768KeyPair, PqcError> out(std::in_place);
  std::memcpy(out->private_key.data(), private_key.data(), MLKEM768_PRIVATE_KEY_BYTES);
  mlkem768::KeyState key;
  mlkem768::pke_keygen(private_key.first<32>(), key);
  out->public_key = key.ek;
  return out;
}

MlKem768KeyPair mlkem768_generate() {
  std::array<std::uint8_t, MLKEM768_PRIVATE_KEY_BYTES> seed;
  pqc_detail::os_random(std::span(seed).first<32>());  // d
  pqc_detail::os_random(std::span(seed).last<32>());   // z
  auto pair = mlkem768_keypair_from_seed(seed);
  pqc_detail::wipe(seed.data(), seed.size());
  return std::move(*pair);
}

std::expected<MlKem768Encapsulation, PqcError> mlkem768_encapsulate(
    std::span<const std::uint8_t> public_key) {
  if (public_key.size() != MLKEM768_PUBLIC_KEY_BYTES)
    return std::unexpected(mlkem768::ek_length_error(public_key.size()));
  const auto ek = public_key.first<MLKEM768_PUBLIC_KEY_BYTES>();
  mlkem768::PublicPart pub;
  mlkem768::decode_t_hat(ek, pub.t_hat);
  if (!mlkem768::reduced(pub.t_hat)) return std::unexpected(mlkem768::ek_invalid_error());
  mlkem768::expand_matrix(pub.a, ek.subspan<mlkem768::PKE_BYTES, 32>());
  std::array<std::uint8_t, 32> h;
  pqc_detail::sha3_256({ek}, h);
  std::array<std::uint8_t, 32> m;
  pqc_detail::os_random(m);
  std::expected<MlKem768Encapsulation, PqcError> out(std::in_place);
  mlkem768::encaps_with(pub, h, m, out->shared_secret, out->ciphertext);
  pqc_detail::wipe(m.data(), m.size());
  return out;
}

std::expected<std::array<std::uint8_t, MLKEM768_SHARED_SECRET_BYTES>, PqcError>
mlkem768_decapsulate(std::span<const std::uint8_t> private_key,
                     std::span<const std::uint8_t> ciphertext) {
  if (private_key.size() != MLKEM768_PRIVATE_KEY_BYTES)
    return std::unexpected(private_key_length(private_key.size()));
  if (ciphertext.size() != MLKEM768_CIPHERTEXT_BYTES)
    return std::unexpected(PqcError{
        PqcError::Kind::Serialization,
        "ML-KEM-768 ciphertext wrong length (expected " +
            std::to_string(MLKEM768_CIPHERTEXT_BYTES) + ", got " + std::to_string(ciphertext.size()) + ")"});
  mlkem768::KeyState key;
  mlkem768::key_from_seed(private_key.first<32>(), private_key.last<32>(), key);
  std::expected<std::array<std::uint8_t, MLKEM768_SHARED_SECRET_BYTES>, PqcError> out(std::in_place);
  mlkem768::decaps_with(key, ciphertext.first<MLKEM768_CIPHERTEXT_BYTES>(), *out);
  return out;
}

}  // namespace rodad::crypto
