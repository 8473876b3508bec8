/*
 * Turns bytes into base64, base32 and hex text and back, with no state kept between calls. The
 * base64 decoder looks characters up in a table built at compile time from the alphabet the
 * encoder indexes. It decodes full quads in one loop and handles the last one to four characters
 * apart, because padding, a short quad and stray low bits are legal or reportable just there.
 * Faults are returned as values that to_string renders.
 */
#include "crypto/encoding.h"

#include <fmt/format.h>

#include <array>

namespace rodad::crypto {
namespace {

constexpr char B64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xff;
constexpr char PAD = '=';

// The table has an entry for every byte value, so a lookup needs no range check. PAD is not in the
// alphabet and stays INVALID, which is how a '=' inside an earlier quad gets refused.
constexpr std::array<std::uint8_t, 256> make_b64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = INVALID;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(B64_ALPHABET[i])] = i;
  return t;
}
constexpr auto B64_TABLE = make_b64_table();

// Without the cast, a byte of 0x80 or above would give a negative index where char is signed.
std::uint8_t b64_value(char c) { return B64_TABLE[static_cast<unsigned char>(c)]; }

// Base64Error has one number field, so InvalidLength passes its length as the offset.
// InvalidPadding leaves both values at 0.
std::unexpected<Base64Error> b64_fail(Base64Error::Kind kind, std::size_t offset = 0,
                                      char byte = 0) {
  return std::unexpected(Base64Error{kind, offset, static_cast<std::uint8_t>(byte)});
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::InvalidByte: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength: return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid base64";
}

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += B64_ALPHABET[(n >> 18) & 63];
    out += B64_ALPHABET[(n >> 12) & 63];
    out += B64_ALPHABET[(n >> 6) & 63];
    out += B64_ALPHABET[n & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    // One or two bytes are left. The single byte 0x41 gives n = 0x410000, whose top two groups are
    // both 16, so the output is "QQ==".
    const std::uint32_t n = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out += B64_ALPHABET[(n >> 18) & 63];
    out += B64_ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? B64_ALPHABET[(n >> 6) & 63] : PAD;
    out += PAD;
  }
  return out;
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view in) {
  using K = Base64Error::Kind;
  const std::size_t len = in.size();
  const std::size_t rem = len % 4;

  // A single symbol left over is most often a stray newline or similar: name that byte
  // rather than the length.
  if (rem == 1 && in.back() != PAD && b64_value(in.back()) == INVALID)
    return b64_fail(K::InvalidByte, len - 1, in.back());

  // Every quad but the last (which may hold padding) must be plain symbols.
  std::size_t body = len - rem;
  // A length of 8 leaves body at 4 and a full quad for the tail; a length of 6 also gives 4, with
  // two characters left over. Empty input keeps body at 0 and skips both loops.
  if (rem == 0 && body >= 4) body -= 4;
  Bytes out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint8_t v = b64_value(in[i + j]);
      if (v == INVALID) return b64_fail(K::InvalidByte, i + j, in[i + j]);
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  // The last one to four symbols.
  std::size_t symbols = 0, pads = 0, first_pad = 0;
  std::uint8_t values[4] = {};
  char last_symbol = 0;
  for (std::size_t i = body; i < len; ++i) {
    const char c = in[i];
    const std::size_t at = i - body;
    if (c == PAD) {
      // Padding may only follow the second or third symbol of a quad.
      if (at < 2) return b64_fail(K::InvalidByte, i, c);
      // The first '=' is remembered because a later symbol puts the blame on it: "QQ=A" reports
      // offset 2, not 3.
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return b64_fail(K::InvalidByte, first_pad, PAD);  // a symbol after padding
    const std::uint8_t v = b64_value(c);
    if (v == INVALID) return b64_fail(K::InvalidByte, i, c);
    last_symbol = c;
    values[symbols++] = v;
  }
  // Padding in the first two places has already been refused, so fewer than two symbols means a
  // single leftover character. "QUJDR" reports length 5.
  if (len > 0 && symbols < 2) return b64_fail(K::InvalidLength, body + symbols);
  // "QQ" and "QQ=" fail here, while "QQ==" adds up to 4. Empty input adds up to 0 and passes.
  if ((symbols + pads) % 4 != 0) return b64_fail(K::InvalidPadding);

  const std::uint32_t n = (std::uint32_t{values[0]} << 18) | (std::uint32_t{values[1]} << 12) |
                          (std::uint32_t{values[2]} << 6) | values[3];
  const std::size_t tail_bytes = symbols * 6 / 8;
  // Bits of the last symbol that fall outside the decoded bytes must be zero.
  const std::uint32_t unused_mask = (1u << (24 - tail_bytes * 8)) - 1;
  if (symbols > 0 && (n & unused_mask) != 0)
    return b64_fail(K::InvalidLastSymbol, body + symbols - 1, last_symbol);
  for (std::size_t b = 0; b < tail_bytes; ++b)
    out.push_back(static_cast<std::uint8_t>(n >> (16 - 8 * b)));
  return out;
}

std::string base32_encode(ByteView data) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  // Old bits may shift out of the top of the buffer: at most 4 are pending when a byte arrives, so
  // the low 12 bits are enough. The byte 0xff emits 31 ('7'), then its 3 remaining bits padded
  // with zeros, 28 ('4').
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += ALPHABET[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += ALPHABET[(buffer << (5 - bits)) & 31];
  return out;
}

std::string HexError::to_string() const {
  if (kind == Kind::OddLength) return "Odd number of digits";
  return fmt::format("Invalid character {:?} at position {}", character, position);
}

std::string hex_encode(ByteView data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

std::expected<Bytes, HexError> hex_decode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The length is judged before any character, so an odd text reports its length whatever it holds.
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength});
  // The whole text is checked before output is built, so digit cannot return -1 in the loop that
  // combines pairs. "4g" fails at position 1.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (digit(text[i]) < 0)
      return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i], i});
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  return out;
}

}  // namespace rodad::crypto
