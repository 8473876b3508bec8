#include "crypto/pqc/detail/vector_path.h"

#include <cstdlib>

namespace rodad::crypto::pqc_detail {

bool cpu_has_avx2() {
  // libgcc checks that the operating system saves the YMM registers before it reports AVX2.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool use_avx2() {
  static const bool use = [] {
    const char* portable = std::getenv(PORTABLE_SWITCH);
    return cpu_has_avx2() && (portable == nullptr || *portable == '\0');
  }();
  return use;
}

}  // namespace rodad::crypto::pqc_detail
