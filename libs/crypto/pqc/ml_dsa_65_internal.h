// The inner ML-DSA-65 routines beneath ml_dsa_65.h, with the context string and the signing
// randomness rnd as parameters: key generation with the encoded private key, decoding of an
// encoded private key, Sign_internal (on M' or on an external mu), the external signing and
// verification interfaces with a context, and Verify_internal. The test vectors, the cross-check
// tool and the benchmark drive the algorithm through them; engine code uses ml_dsa_65.h.
//
// Thread-safety: plain functions without shared state; an `ExpandedKey` is immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "crypto/pqc/ml_dsa_65.h"

namespace rodad::crypto::mldsa65 {

inline constexpr std::int32_t Q = 8380417;
inline constexpr std::int32_t GAMMA2 = (Q - 1) / 32;
inline constexpr std::size_t SEED_BYTES = 32;
inline constexpr std::size_t PK_BYTES = 1952;
inline constexpr std::size_t SK_BYTES = 4032;
inline constexpr std::size_t SIG_BYTES = 3309;
inline constexpr std::size_t MU_BYTES = 64;
inline constexpr std::size_t RND_BYTES = 32;
inline constexpr std::size_t MAX_CONTEXT_BYTES = 255;

using Bytes = std::span<const std::uint8_t>;

// ML-DSA.KeyGen_internal(xi): the expanded key and the public key, and when `sk` is not empty
// (then exactly SK_BYTES long) the encoded private key.
ExpandedKeyPtr keygen_internal(std::span<const std::uint8_t, SEED_BYTES> xi,
                               std::span<std::uint8_t, PK_BYTES> pk, std::span<std::uint8_t> sk = {});

// skDecode, refusing (nullptr) another length than SK_BYTES and coefficients of s1 or s2
// outside [-eta, eta].
ExpandedKeyPtr decode_private_key(Bytes sk);

// ML-DSA.Sign_internal(sk, M', rnd).
void sign_internal(const ExpandedKey& key, Bytes message_prime,
                   std::span<const std::uint8_t, RND_BYTES> rnd, std::span<std::uint8_t, SIG_BYTES> sig);

// Sign_internal from the message representative mu (the "external mu" form).
void sign_mu(const ExpandedKey& key, std::span<const std::uint8_t, MU_BYTES> mu,
             std::span<const std::uint8_t, RND_BYTES> rnd, std::span<std::uint8_t, SIG_BYTES> sig);

// ML-DSA.Sign in pure mode: M' = 0 || |ctx| || ctx || M. False (and nothing written) when the
// context is longer than 255 bytes.
bool sign(const ExpandedKey& key, Bytes message, Bytes context,
          std::span<const std::uint8_t, RND_BYTES> rnd, std::span<std::uint8_t, SIG_BYTES> sig);

enum class Verdict {
  valid,
  invalid,    // well formed, but does not verify
  malformed,  // wrong key or signature length, bad hint encoding, z out of range, context too long
};

// ML-DSA.Verify_internal(pk, M', sigma).
Verdict verify_internal(Bytes pk, Bytes message_prime, Bytes sig);

// ML-DSA.Verify in pure mode with a context.
Verdict verify(Bytes pk, Bytes message, Bytes context, Bytes sig);

// Decompose(r) for r in [0, q): (r1, r0) with r = r1 * 2 * GAMMA2 + r0 (mod q). Computed
// without division or branch; exposed so tests can compare it with the definition.
std::pair<std::int32_t, std::int32_t> decompose(std::int32_t r);

// Decompose of 256 values in [0, q) on the active path (pqc_detail::use_avx2()): the AVX2 path
// computes it with other instructions than `decompose`.
void decompose_poly(const std::int32_t in[256], std::int32_t r1[256], std::int32_t r0[256]);

// Multiplication in Z_q[X]/(X^256 + 1) through the NTT, for tests against schoolbook
// multiplication. Inputs and output in [0, q).
void ntt_multiply(const std::int32_t a[256], const std::int32_t b[256], std::int32_t out[256]);

}  // namespace rodad::crypto::mldsa65
