// UTF-8 decoding and encoding shared by the reader and the writers, so that "well-formed" means
// the same thing everywhere: no overlong forms, no surrogates, nothing above U+10FFFF.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rodad::json::utf8 {

struct Step {
  size_t length = 0;           // bytes of the well-formed sequence; 0 when there is none
  std::uint32_t code_point = 0;
  size_t fault = 0;            // when length is 0: offset of the first byte that breaks it
  bool truncated = false;      // when length is 0: the text ended inside the sequence
};

// The sequence starting at `s[i]`, a byte of 0x80 or above.
inline Step decode(std::string_view s, size_t i) {
  Step r;
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  size_t len;
  std::uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    r.fault = i;
    return r;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      r.truncated = true;
      r.fault = s.size();
      return r;
    }
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      r.fault = i + k;
      return r;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  r.length = len;
  r.code_point = cp;
  return r;
}

// The character at `s[i]`, whatever the byte: ASCII as itself, a well-formed sequence as its code
// point, and a byte that starts no well-formed sequence as U+FFFD of length 1 (`replaced` set),
// which is how the writers show bytes that are not UTF-8.
struct Char {
  std::uint32_t code_point;
  size_t length;
  bool replaced;
};

inline Char next(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, false};
  const Step step = decode(s, i);
  if (step.length == 0) return {0xFFFD, 1, true};
  return {step.code_point, step.length, false};
}

inline void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Where a text stops being well-formed UTF-8: the offset of the first bad sequence and how many
// bytes of it are bad (1 when the text ends inside the sequence).
struct Fault {
  size_t at = 0;
  size_t length = 1;
};

inline std::optional<Fault> first_fault(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = decode(s, i);
    if (step.length == 0) return Fault{i, step.truncated || step.fault <= i ? 1 : step.fault - i};
    i += step.length;
  }
  return std::nullopt;
}

}  // namespace rodad::json::utf8
