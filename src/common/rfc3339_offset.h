// The pieces of an RFC 3339 offset that only the relaxed grammar takes, shared by the parser and
// by the text that names why a date-time did not parse, so the two cannot disagree.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace rodad::time::offset {

inline constexpr std::string_view UNICODE_MINUS = "\xE2\x88\x92";  // U+2212

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The bytes of the minus sign that `rest` starts with: 1 for '-', 3 for U+2212, else 0.
inline std::size_t minus_sign_length(std::string_view rest) {
  if (rest.starts_with('-')) return 1;
  return rest.starts_with(UNICODE_MINUS) ? UNICODE_MINUS.size() : 0;
}

// "UTC" in any case.
inline bool starts_with_utc(std::string_view rest) {
  if (rest.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if ((rest[i] | 0x20) != "utc"[i]) return false;
  return true;
}

}  // namespace rodad::time::offset
