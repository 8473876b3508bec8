// The AVX2 kernels of ML-KEM-768: the transforms, the products in the transform domain, the
// samplers' inner loops, compression and the byte encodings, on plain arrays of 256
// coefficients in the layout of the portable code (natural order, int16). Each one computes
// exactly what its portable counterpart in ml_kem_768.cpp computes, value for value, so the two
// paths can be mixed freely and give the same bytes.
//
// Only to be called when `pqc_detail::use_avx2()` is true. None of them branches on or indexes
// memory by its data, except `reject_uniform`, which samples from public seeds.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rodad::crypto::mlkem768::avx2 {

// Forward transform, output Barrett-reduced; inverse transform, output times R.
void ntt(std::int16_t p[256]);
void invntt(std::int16_t p[256]);

// out = sum over k < 3 of a[k] o b[k], divided by R.
void multiply_accumulate(std::int16_t out[256], const std::int16_t* const a[3], const std::int16_t* const b[3]);

// SampleNTT's rejection of 12-bit candidates from buf[0, len) into out from slot `count`;
// returns the new count, which may pass 256 (out needs 256 + 16 slots; the slots past 256 are
// scratch). len is a multiple of 3.
unsigned reject_uniform(std::int16_t* out, unsigned count, const std::uint8_t* buf, std::size_t len);

// SamplePolyCBD_2 of 128 bytes.
void cbd2(std::int16_t p[256], const std::uint8_t buf[128]);

// Compress_d of 256 coefficients in [0, q), d in {1, 4, 10}.
void compress(const std::int16_t in[256], int d, std::uint16_t out[256]);

// The ciphertext of u (three polynomials) and v, coefficients centred or in [0, q); and back.
void compress_ciphertext(const std::int16_t* const u[3], const std::int16_t v[256], std::uint8_t c[1088]);
void decompress_ciphertext(const std::uint8_t c[1088], std::int16_t* const u[3], std::int16_t v[256]);

// ByteEncode_12 (coefficients centred or in [0, q)) and ByteDecode_12 (12 bits, unreduced).
void encode12(const std::int16_t p[256], std::uint8_t out[384]);
void decode12(const std::uint8_t in[384], std::int16_t p[256]);

// Compress_1 and Decompress_1 between a polynomial and a 32-byte message.
void poly_to_message(const std::int16_t p[256], std::uint8_t m[32]);
void message_to_poly(const std::uint8_t m[32], std::int16_t p[256]);

}  // namespace rodad::crypto::mlkem768::avx2
