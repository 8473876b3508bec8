// Which code path the ML-DSA-65 and ML-KEM-768 operations take. The AVX2 path runs on a CPU that
// has AVX2 (and an operating system that saves its registers); setting RODAD_OVIZARA_PQC_PORTABLE
// to a non-empty value forces the portable path, so that both paths can be tested on one machine.
// Both paths give the same bytes for every operation; only their speed differs.
//
// The choice is made once, at the first call, and holds for the life of the process: keys
// expanded by one path keep their transform-domain data in that path's representation.
//
// Thread-safety: may be called from any thread at any time.
#pragma once

namespace rodad::crypto::pqc_detail {

inline constexpr const char* PORTABLE_SWITCH = "RODAD_OVIZARA_PQC_PORTABLE";

// True when the CPU can run the AVX2 kernels, whatever the switch says.
bool cpu_has_avx2();

// True when the operations use the AVX2 kernels.
bool use_avx2();

}  // namespace rodad::crypto::pqc_detail
