// The AVX2 kernels of ML-DSA-65: the transforms and products in the transform domain, the
// samplers' inner loops, and the rounding steps of signing and verification (Decompose and
// the norm checks, MakeHint, UseHint), on plain arrays of 256 coefficients in natural order.
//
// Transform-domain arrays (std::uint32_t, as in the portable code) hold signed values in
// (-9q, 9q) on this path, where the portable code keeps unsigned residues below 18q: only these
// kernels may read what these kernels wrote there. Everything outside the transform domain is
// what the portable code has at the same point (coefficients in [0, q) after `invntt`, the same
// centred values, the same bytes), so the two paths give the same keys and signatures.
//
// Only to be called when `pqc_detail::use_avx2()` is true. None of them branches on or indexes
// memory by its data, except `reject_uniform`, which samples from public seeds; secret results
// (the rejection flags, the hint count) are returned for the caller to release.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rodad::crypto::mldsa65::avx2 {

inline constexpr int TAU = 49;

// NTT of coefficients in (-q, q).
void ntt(std::uint32_t out[256], const std::int32_t in[256]);

// NTT^-1 of what the kernels below produce, times R (undoing one Montgomery product), in [0, q).
void invntt(std::int32_t out[256], const std::uint32_t in[256]);

// a o b / R.
void pointwise(std::uint32_t out[256], const std::uint32_t a[256], const std::uint32_t b[256]);

// (sum over j < 5 of row[j] o v[j], minus c o t when c is not null) / R; row from the matrix
// (in [0, q)), v, c and t from `ntt`.
void row_times_vector(std::uint32_t out[256], const std::uint32_t* const row[5], const std::uint32_t* const v[5],
                      const std::uint32_t* c, const std::uint32_t* t);

// RejNTTPoly's rejection of 23-bit candidates from buf[0, len) into out from slot `count`;
// returns the new count, which may pass 256 (out needs 256 + 8 slots). len is a multiple of 3.
unsigned reject_uniform(std::uint32_t* out, unsigned count, const std::uint8_t* buf, std::size_t len);

// gamma1 - v for the 20-bit values v of in[0, 640) (ExpandMask, and z of a signature). Reads
// up to in[646).
void unpack_gamma1(std::int32_t out[256], const std::uint8_t* in);

// SampleInBall's placements: for t < TAU, slot 256 - TAU + t takes what slot positions[t]
// holds, then slot positions[t] takes the sign of bit t of `signs` (1 means -1).
void sample_in_ball(std::int32_t c[256], const std::uint8_t positions[TAU], std::uint64_t signs);

// z = y + c s1 centred; non-zero when some |z| >= gamma1 - beta.
std::uint32_t make_z(std::int32_t z[256], const std::int32_t y[256], const std::int32_t cs1[256]);

// r = w - c s2 in [0, q), with w in [0, q) and c s2 centred; non-zero when the low part of some
// r has |r0| >= gamma2 - beta.
std::uint32_t make_r(std::int32_t r[256], const std::int32_t w[256], const std::int32_t cs2[256]);

// The hint of r in [0, q) and c t0 centred: h = 1 where adding c t0 changes the high bits; the
// number of ones in *count; non-zero when some |c t0| >= gamma2.
std::uint32_t make_hint(std::int32_t h[256], std::int32_t* count, const std::int32_t r[256],
                        const std::int32_t ct0[256]);

// The 4-bit encodings of HighBits(w), and of UseHint(h, w), for w in [0, q).
void pack_high_bits(const std::int32_t w[256], std::uint8_t out[128]);
void pack_use_hint(const std::int32_t w[256], const std::int32_t h[256], std::uint8_t out[128]);

// Decompose of 256 values in [0, q).
void decompose(const std::int32_t in[256], std::int32_t r1[256], std::int32_t r0[256]);

}  // namespace rodad::crypto::mldsa65::avx2
