// The inner ML-KEM-768 routines beneath ml_kem_768.h, with every random input taken as a
// parameter: key generation from d and z, encapsulation with a given message m, decapsulation
// with the expanded 2400-byte key, and the input checks on encapsulation and decapsulation keys.
// The test vectors, the cross-check tool and the benchmark drive the algorithm through them;
// engine code uses ml_kem_768.h.
//
// The scalar helpers at the end are exposed so that tests can compare them with their defining
// formulas over every input.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/pqc/pqc_error.h"

namespace rodad::crypto::mlkem768 {

inline constexpr int Q = 3329;
inline constexpr std::size_t EK_BYTES = 1184;
inline constexpr std::size_t DK_BYTES = 2400;  // expanded: dk_pke, ek, H(ek), z
inline constexpr std::size_t CT_BYTES = 1088;
inline constexpr std::size_t SS_BYTES = 32;

using Seed = std::span<const std::uint8_t, 32>;

// ML-KEM.KeyGen_internal(d, z).
void keygen_internal(Seed d, Seed z, std::span<std::uint8_t, EK_BYTES> ek,
                     std::span<std::uint8_t, DK_BYTES> dk);

// The encapsulation-key check: the length, then every 12-bit coefficient below q.
std::expected<void, PqcError> check_encapsulation_key(std::span<const std::uint8_t> ek);

// The decapsulation-key check: the length, and the stored hash of the embedded encapsulation key.
bool check_decapsulation_key(std::span<const std::uint8_t> dk);

// ML-KEM.Encaps_internal(ek, m) on a key that passed `check_encapsulation_key`.
void encaps_internal(std::span<const std::uint8_t, EK_BYTES> ek, Seed m,
                     std::span<std::uint8_t, SS_BYTES> shared_secret,
                     std::span<std::uint8_t, CT_BYTES> ciphertext);

// ML-KEM.Decaps_internal(dk, c) with implicit rejection; `dk` is not checked here.
void decaps_internal(std::span<const std::uint8_t, DK_BYTES> dk,
                     std::span<const std::uint8_t, CT_BYTES> ciphertext,
                     std::span<std::uint8_t, SS_BYTES> shared_secret);

// Compress_d for a coefficient in [0, q) and d in {1, 4, 10}: round(2^d / q * x) mod 2^d,
// computed without division.
std::uint16_t compress(std::uint16_t x, int d);
std::uint16_t decompress(std::uint16_t y, int d);

// Compress_d of 256 coefficients in [0, q) on the active path (pqc_detail::use_avx2()): the
// AVX2 path rounds with other instructions than `compress`.
void compress_poly(const std::int16_t in[256], int d, std::uint16_t out[256]);

// Multiplication of two polynomials of Z_q[X]/(X^256 + 1) through the NTT, for tests of the
// transform against schoolbook multiplication. Inputs and output in [0, q).
void ntt_multiply(const std::int16_t a[256], const std::int16_t b[256], std::int16_t out[256]);

}  // namespace rodad::crypto::mlkem768
