/*
 * Builds, prints and reads 16-byte UUIDs. Both generators fill the bytes first, from random data
 * or from a SHA-1 digest, and then pass them through one stamping step that sets version and
 * variant. The parser strips any wrapper, then reads digits in a single pass, and it accepts any
 * version or variant.
 */
#include "crypto/uuid.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "crypto/random.h"

namespace rodad::crypto {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The printable form of a byte for an error text.
std::string shown_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("`{}`", c);
  return fmt::format("byte 0x{:02x}", u);
}

// Replaces the high nibble of byte 6 and the top two bits of byte 8, leaving the other 122 bits
// alone. With version 4, a byte 6 of 0xab becomes 0x4b, and a byte 8 of 0xff becomes 0xbf.
Uuid stamp(Uuid id, std::uint8_t version) {
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | (version << 4));
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return id;
}

}  // namespace

Uuid uuid_v4() {
  Uuid id{};
  fill_random(id);
  return stamp(id, 4);
}

Uuid uuid_v5(const Uuid& namespace_id, ByteView name) {
  Bytes input(namespace_id.begin(), namespace_id.end());
  input.insert(input.end(), name.begin(), name.end());
  const Sha1Digest digest = sha1(input);
  Uuid id{};
  // SHA-1 gives 20 bytes; the first 16 are kept and the last 4 dropped.
  std::copy_n(digest.begin(), id.size(), id.begin());
  return stamp(id, 5);
}

std::string uuid_to_string(const Uuid& id) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, where the parser
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += DIGITS[id[i] >> 4];
    out += DIGITS[id[i] & 15];
  }
  return out;
}

std::expected<Uuid, std::string> uuid_parse(std::string_view text) {
  constexpr std::string_view URN = "urn:uuid:";
  std::string_view body = text;
  // `offset` keeps positions in error texts relative to what the caller wrote.
  std::size_t offset = 0;
  // 45 is the 9-character prefix plus 36, so a wrapped body is necessarily the hyphenated form.
  // The prefix is matched in lower case only.
  if (text.size() == 45 && text.starts_with(URN)) {
    body = text.substr(URN.size());
    offset = URN.size();
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
    offset = 1;
  } else if (text.size() != 32 && text.size() != 36) {
    return std::unexpected(
        fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
  const bool hyphenated = body.size() == 36;
  Uuid id{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-')
        return std::unexpected(fmt::format(
            "invalid group: expected `-` at {} (groups of 8, 4, 4, 4 and 12 digits), found {}", offset + i,
            shown_char(c)));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0)
      return std::unexpected(
          fmt::format("invalid character: expected [0-9a-fA-F], found {} at {}", shown_char(c), offset + i));
    // `digit` counts hexadecimal digits without hyphens, so it stays below 32 and the index below
    // 16. An even digit fills the high half: "a7" gives 0xa0, then 0xa7. The OR relies on `id`
    // starting at zero.
    id[digit / 2] = static_cast<std::uint8_t>(id[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return id;
}

}  // namespace rodad::crypto
