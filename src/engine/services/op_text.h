// Places in an operation text, counted as the JSON reader counts them (lines from 1, the column
// counting the bytes read on the line), for the capsules that report where an operation text
// goes wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// An operation text read front to back as far as its variant's fields value. `fault` is the
// text's first syntax fault, if any; the fields value is what was read of it before that fault
// (an array or object the fault left open holds what was finished by then).
struct OpText {
  std::string_view text;
  size_t variant = 0;
  json::Value fields;
  std::optional<json::ParseError> fault;
};

// The outer form of an operation, `{"Variant": fields}`, checked token by token so that the first
// fault met is the one reported: the end of the text, a token that cannot start the object, a
// key that names no variant (`names` in declaration order), a bare variant name, a missing colon.
// Values nested deeper than the reader goes are held as stand-ins; a field that reads one fails
// with "recursion limit exceeded", a member that is thrown away does not.
std::expected<OpText, json::ParseError> read_op_text(std::string_view text, std::span<const std::string_view> names);

// The first fault of the text once its fields were decoded, in reading order: a decoding fault
// met before the text's first syntax fault wins over it; after fields that decoded, only `}` and
// white space may follow (a comma opening a second member is "expected value").
std::optional<json::ParseError> settle_op_text(const OpText& op, const std::optional<json::ParseError>& decoding);

template <class T>
std::expected<T, json::ParseError> settle_op_text(const OpText& op, std::expected<T, json::ParseError> decoded) {
  std::optional<json::ParseError> decoding;
  if (!decoded) decoding = decoded.error();
  if (auto fault = settle_op_text(op, decoding)) return std::unexpected(std::move(*fault));
  return decoded;
}

}  // namespace rodad::engine::services
