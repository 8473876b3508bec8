// Places in an operation text, counted as the JSON reader counts them (lines from 1, the column
// counting the bytes read on the line), for the capsules that report where an operation text
// goes wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"

namespace rodad::engine::services {

// The place after the first `n` bytes of the text.
inline json::Position position_after(std::string_view text, size_t n) {
  json::Position p{1, 0};
  for (size_t i = 0; i < n && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// The first byte after the place `p`.
inline size_t byte_after(std::string_view text, json::Position p) {
  size_t offset = 0;
  for (std::uint32_t line = 1; line < p.line && offset < text.size(); ++offset)
    if (text[offset] == '\n') ++line;
  return offset + p.column;
}

inline size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

}  // namespace rodad::engine::services
