#include "crypto/pqc/detail/vector_path.h"

#include <atomic>

#include "logging/environment.h"

namespace rodad::crypto::pqc_detail {

bool cpu_has_avx2() {
  // libgcc checks that the operating system saves the YMM registers before it reports AVX2.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// Decided once, without a static's guard: the environment is read under the host's lock, which
// a thread waiting at the guard while it holds that lock would never let go. Threads that race
// to decide it reach the same answer.
bool use_avx2() {
  static std::atomic<int> decided{-1};
  int use = decided.load(std::memory_order_relaxed);
  if (use < 0) {
    const auto portable = environment::read(PORTABLE_SWITCH);
    use = cpu_has_avx2() && (!portable || portable->empty()) ? 1 : 0;
    decided.store(use, std::memory_order_relaxed);
  }
  return use == 1;
}

}  // namespace rodad::crypto::pqc_detail
