/*
 * Renders bytes and text fragments for error messages, keeping non-ASCII input readable.
 */
#include "coordination/text.h"

#include <fmt/format.h>

#include "logging/quote.h"

namespace rodad::coordination {

std::string char_literal(unsigned char byte) {
  if (byte < 0x80) return fmt::format("{:?}", static_cast<char>(byte));
  // The two UTF-8 bytes of U+0080 .. U+00FF.
  std::string out = "'";
  // 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low six into the second.
  out += static_cast<char>(0xC0 | (byte >> 6));
  out += static_cast<char>(0x80 | (byte & 0x3F));
  out += '\'';
  return out;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return quoted(text);
  // A continuation byte (10xxxxxx) at the cut means the character began before it.
  const bool inside_character = (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80;
  return quoted(inside_character ? text : text.substr(0, limit));
}

}  // namespace rodad::coordination
