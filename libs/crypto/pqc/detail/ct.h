// Constant-time building blocks of the ML-DSA-65 and ML-KEM-768 code: masks and selections
// that the compiler cannot turn back into branches, wiping of secret buffers, and the
// declassification points through which values that are public by design (a public key, the
// verdict of a rejection loop, a finished signature) leave the secret domain.
//
// In the normal build `declassify` compiles to nothing. The constant-time check builds the same
// sources with RODAD_PQC_CT_CHECK and runs them under valgrind memcheck with the secret inputs
// marked undefined; there `declassify` marks its bytes defined again, so that every other
// branch or memory index that depends on a secret is reported. Every call site says why the
// value it releases is public.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/crypto.h>

#ifdef RODAD_PQC_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace rodad::crypto::pqc_detail {

inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef RODAD_PQC_CT_CHECK
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

template <class T>
inline T declassified(T v) {
  declassify(&v, sizeof v);
  return v;
}

// Hides a value from the optimiser, so that masks derived from it stay arithmetic.
inline std::uint32_t value_barrier(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// All ones when `x` is non-zero, else zero.
inline std::uint32_t mask_nonzero(std::uint32_t x) {
  return value_barrier(0u - ((x | (0u - x)) >> 31));
}

// Overwrites secret material; the writes are not elided.
inline void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace rodad::crypto::pqc_detail
