#include "engine/services/op_text.h"

#include <algorithm>
#include <string>

#include "json/decode.h"
#include "json/prefix.h"

namespace rodad::engine::services {

namespace {

using json::ParseError;

ParseError fault_after(std::string_view text, std::string_view message, size_t consumed) {
  return ParseError(std::string(message), position_after(text, consumed));
}

// The end (one past the closing quote) of the string token at `i`, or npos when it never closes.
size_t string_end(std::string_view text, size_t i) {
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\') ++j;
    else if (text[j] == '"') return j + 1;
  }
  return std::string_view::npos;
}

// The decoded text of the string token [begin, end), or nothing when it is not a sound string
// (the whole-text reader then names the fault with its place).
std::optional<std::string> string_token(std::string_view text, size_t begin, size_t end) {
  if (end == std::string_view::npos) return std::nullopt;
  auto v = json::parse(text.substr(begin, end - begin));
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<size_t> variant_index(std::span<const std::string_view> names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<size_t>(it - names.begin());
}

// A fields value the fault left open ends one column after the fault (see `json::Prefix`).
bool left_open(const OpText& op) {
  if (!op.fault || !(op.fields.is_array() || op.fields.is_object())) return false;
  const json::Position at = op.fault->position();
  return op.fields.span().end == json::Position{at.line, at.column + 1};
}

}  // namespace

std::expected<OpText, ParseError> read_op_text(std::string_view text, std::span<const std::string_view> names) {
  size_t i = skip_space(text, 0);
  if (i == text.size()) return std::unexpected(fault_after(text, "EOF while parsing a value", i));
  if (text[i] == '"') {
    const size_t end = string_end(text, i);
    if (auto name = string_token(text, i, end)) {
      if (!variant_index(names, *name))
        return std::unexpected(json::unknown_variant(*name, names, position_after(text, end)));
      // Every variant has fields, so none can be written as a bare name.
      return std::unexpected(ParseError("invalid type: unit variant, expected struct variant"));
    }
  } else if (text[i] != '{') {
    return std::unexpected(fault_after(text, "expected value", i + 1));
  } else {
    i = skip_space(text, i + 1);
    if (i == text.size()) return std::unexpected(fault_after(text, "EOF while parsing an object", i));
    if (text[i] == '}') return std::unexpected(fault_after(text, "expected value", i + 1));
    if (text[i] != '"') return std::unexpected(fault_after(text, "key must be a string", i + 1));
    const size_t end = string_end(text, i);
    if (auto name = string_token(text, i, end)) {
      if (!variant_index(names, *name))
        return std::unexpected(json::unknown_variant(*name, names, position_after(text, end)));
      i = skip_space(text, end);
      if (i == text.size()) return std::unexpected(fault_after(text, "EOF while parsing an object", i));
      if (text[i] != ':') return std::unexpected(fault_after(text, "expected `:`", i + 1));
    }
  }
  json::Prefix read = json::parse_prefix(text, json::Deep::defer);
  // Past the checks above the reader has begun the outer object; without a member in it, the
  // fault stands where the variant's fields value should be.
  if (!read.value || !read.value->is_object() || read.value->members().empty()) {
    if (read.fault) return std::unexpected(std::move(*read.fault));
    return std::unexpected(fault_after(text, "expected value", skip_space(text, 0) + 1));
  }
  auto& [name, fields] = read.value->members().front();
  const auto variant = variant_index(names, name);
  if (!variant) return std::unexpected(json::unknown_variant(name, names, fields.span().key_end));
  return OpText{text, *variant, fields, std::move(read.fault)};
}

std::optional<ParseError> settle_op_text(const OpText& op, const std::optional<ParseError>& decoding) {
  if (decoding) {
    // A decoding fault at the fault's own place is about a value that ended there, as the text
    // did: the reader met it first.
    if (!op.fault) return decoding;
    const json::Position at = decoding->position();
    if (at.known() && !json::before(op.fault->position(), at)) return decoding;
    return op.fault;
  }
  if (left_open(op)) return op.fault;
  const std::string_view text = op.text;
  size_t i = skip_space(text, byte_after(text, op.fields.span().end));
  if (i == text.size()) return fault_after(text, "EOF while parsing an object", i);
  // The outer object holds one member: a comma that would open a second is refused.
  if (text[i] != '}') return fault_after(text, "expected value", i + 1);
  i = skip_space(text, i + 1);
  if (i < text.size()) return fault_after(text, "trailing characters", i + 1);
  return std::nullopt;
}

}  // namespace rodad::engine::services
