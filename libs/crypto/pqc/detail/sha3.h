// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 for the ML-DSA-65 and ML-KEM-768 code, over
// OpenSSL's libcrypto. Every function hashes the concatenation of its input parts, so callers
// never copy a message just to put a prefix in front of it.
//
// OpenSSL 3.0 can squeeze an XOF only once, so the rejection samplers ask for the output they
// usually need and call `shake_*` again with a longer output in the rare case it was not enough
// (an XOF's shorter output is a prefix of its longer one).
//
// A failure inside libcrypto (out of memory) throws std::runtime_error: the callers treat the
// hash as infallible and the engine boundary reports a thrown exception as a fault.
//
// Thread-safety: every function may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace rodad::crypto::pqc_detail {

using Input = std::span<const std::uint8_t>;

void shake128(std::span<const Input> parts, std::span<std::uint8_t> out);
void shake256(std::span<const Input> parts, std::span<std::uint8_t> out);
void sha3_256(std::span<const Input> parts, std::span<std::uint8_t, 32> out);
void sha3_512(std::span<const Input> parts, std::span<std::uint8_t, 64> out);

inline void shake128(std::initializer_list<Input> parts, std::span<std::uint8_t> out) {
  shake128(std::span(parts.begin(), parts.size()), out);
}
inline void shake256(std::initializer_list<Input> parts, std::span<std::uint8_t> out) {
  shake256(std::span(parts.begin(), parts.size()), out);
}
inline void sha3_256(std::initializer_list<Input> parts, std::span<std::uint8_t, 32> out) {
  sha3_256(std::span(parts.begin(), parts.size()), out);
}
inline void sha3_512(std::initializer_list<Input> parts, std::span<std::uint8_t, 64> out) {
  sha3_512(std::span(parts.begin(), parts.size()), out);
}

}  // namespace rodad::crypto::pqc_detail
