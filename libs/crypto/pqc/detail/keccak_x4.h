// SHAKE128 and SHAKE256 on four independent inputs at once: four Keccak-f[1600] states side by
// side, permuted together with AVX2. libcrypto computes SHA-3 one stream at a time; the matrix
// expansion and the samplers of ML-DSA-65 and ML-KEM-768 need many short streams of equal input
// length, which this computes for the price of about two.
//
// The four streams agree byte for byte with libcrypto's SHAKE on the same input (tested on
// random inputs of every length up to a few blocks). Only to be called when
// `cpu_has_avx2()` (vector_path.h) is true: the functions are compiled for AVX2 alone.
//
// Thread-safety: a `KeccakX4` belongs to one thread at a time; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rodad::crypto::pqc_detail {

inline constexpr std::size_t SHAKE128_RATE = 168;
inline constexpr std::size_t SHAKE256_RATE = 136;

// Lane i of state k is lanes[i][k]. Holds what was absorbed: wipe it after a secret input.
struct KeccakX4 {
  alignas(32) std::uint64_t lanes[25][4];
};

// Resets the four states and absorbs in[k][0, len) into state k with SHAKE's padding. `rate`
// is SHAKE128_RATE or SHAKE256_RATE.
void shake_x4_absorb(KeccakX4& state, std::size_t rate, const std::uint8_t* const in[4], std::size_t len);

// Squeezes the next `blocks` blocks of `rate` bytes of each stream into out[k] (blocks * rate
// bytes); a null out[k] discards stream k.
void shake_x4_squeeze(KeccakX4& state, std::size_t rate, std::uint8_t* const out[4], std::size_t blocks);

}  // namespace rodad::crypto::pqc_detail
