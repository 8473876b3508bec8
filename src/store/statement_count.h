// The number of statements this thread has sent to either back-end since it started: the tests of
// a check whose cost must not grow with what a stranger can add count statements rather than time,
// which varies from one machine and one run to the next.
//
// Thread-safety: the count is the calling thread's own (thread-local); each store statement runs
// on its caller's thread, so a thread's count is the statements of its own calls.
#pragma once

#include <cstdint>

namespace rodad::store {

inline std::uint64_t& statements_sent_counter() {
  thread_local std::uint64_t count = 0;
  return count;
}

inline std::uint64_t statements_sent() { return statements_sent_counter(); }
inline void count_statement() { ++statements_sent_counter(); }

}  // namespace rodad::store
