// Text encodings of bytes: base64 (RFC 4648 standard alphabet, always padded on output and
// decoded strictly), base32 (RFC 4648 alphabet, for key fingerprints) and hexadecimal.
//
// Base64 is decoded strictly because signatures and keys arrive as base64 and two texts of one
// value must not both pass: padding must be present and canonical, and the unused low bits of
// the last symbol must be zero. A failure names the first fault found, with the texts callers
// embed in their own messages ("Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding").
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace rodad::crypto {

struct Base64Error {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol: position of the symbol;
                           // InvalidLength: the length reported
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol: the symbol's byte value

  std::string to_string() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64_encode(ByteView data);
std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

// RFC 4648 base32, upper case, most significant bit first, without padding.
std::string base32_encode(ByteView data);

struct HexError {
  enum class Kind : std::uint8_t { OddLength, InvalidCharacter };
  Kind kind;
  char character = 0;
  std::size_t position = 0;

  // "Odd number of digits" or "Invalid character {:?} at position {}".
  std::string to_string() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// Lower case.
std::string hex_encode(ByteView data);
// Digits of either case; an odd length fails first, before any character is looked at.
std::expected<Bytes, HexError> hex_decode(std::string_view text);

}  // namespace rodad::crypto
