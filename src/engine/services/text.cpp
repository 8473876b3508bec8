/*
 * Trims, lower-cases and parses setting texts and reads environment variables as UTF-8. Trimming
 * decodes one character at a time from either end, and number parsing trims first.
 */
#include "engine/services/text.h"

#include "logging/environment.h"

#include <cstdlib>

#include "json/utf8.h"

namespace rodad::engine::services {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at `i`, or 0 when there is none.
size_t white_space_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // ASCII bytes skip the decoder; a malformed sequence counts as no white space, so trimming stops
  // there.
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  const auto step = json::utf8::decode(s, i);
  return step.length > 0 && is_white_space(step.code_point) ? step.length : 0;
}

}  // namespace

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last character (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = white_space_at(s, start);
    // The decoded character must end exactly at the end of the text. For a space followed by a
    // stray 0x80, start is 0 and n is 1, but the size is 2, so nothing is cut.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  text = trim_unicode(text);
  // Only one sign is dropped: "++5" fails at the second plus, and "+" alone is refused as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never overflows. With max 255, "256" reaches value 25 and
    // digit 6, and 25 > (255 - 6) / 10 = 24 refuses it, while "255" passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_valid_utf8(std::string_view s) { return !json::utf8::first_fault(s); }

std::optional<std::string> process_env(const char* name) {
  auto value = environment::read(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace rodad::engine::services
