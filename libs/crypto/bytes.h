// Byte-buffer vocabulary of the crypto library: owned buffers, read-only views, and the
// conversions between text and bytes that callers need at every boundary.
//
// Thread-safety: plain value types and pure functions; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rodad::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without a terminator (messages, passwords, labels are signed as UTF-8).
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string to_string(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Overwrites a buffer that held key material; the compiler may not drop the writes.
void secure_zero(std::span<std::uint8_t> buf);

}  // namespace rodad::crypto
