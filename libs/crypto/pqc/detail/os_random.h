// The operating-system random source for ML-KEM-768 key generation and encapsulation. These
// operations treat the source as infallible: a failed read throws std::runtime_error, which the
// engine boundary reports as a fault rather than as an error value.
//
// Thread-safety: may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <span>

namespace rodad::crypto::pqc_detail {

void os_random(std::span<std::uint8_t> out);

}  // namespace rodad::crypto::pqc_detail
