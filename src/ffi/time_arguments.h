// Optional time arguments given as RFC 3339 text, with the one refusal text the methods share.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/rfc3339_error.h"
#include "common/time.h"
#include "ffi/binding.h"
#include "json/writer.h"

namespace rodad::ffi {

// Absent stays absent; a text that is not RFC 3339 in `grammar` is refused naming the argument,
// quoting the text as JSON (so control characters in hostile input cannot break the message) and
// giving the parser's reason.
inline std::expected<std::optional<time::Instant>, ValueErrorText> optional_rfc3339_argument(
    std::string_view name, const std::optional<std::string>& text,
    time::Rfc3339Grammar grammar = time::Rfc3339Grammar::strict) {
  if (!text) return std::optional<time::Instant>{};
  auto t = time::parse_rfc3339(*text, grammar);
  if (!t) {
    json::Writer quoted;
    quoted.string(*text);
    return std::unexpected(ValueErrorText{
        fmt::format("{} must be ISO-8601 (got {}): {}", name, quoted.str(), time::rfc3339_error_text(*text, grammar))});
  }
  return std::optional<time::Instant>{*t};
}

}  // namespace rodad::ffi
