#include "json/nul.h"

#include <fmt/format.h>

#include "logging/quote.h"

namespace rodad::json {
namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string joined(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

}  // namespace

bool escapes_nul(std::string_view text) {
  for (std::size_t i = text.find("\\u0000"); i != std::string_view::npos; i = text.find("\\u0000", i + 1)) {
    // The backslash starts an escape only when the backslashes before it pair up among themselves.
    std::size_t slashes = 0;
    while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return true;
  }
  return false;
}

std::optional<std::string> nul_path(const Value& v, std::string_view prefix) {
  if (v.is_string()) {
    if (holds_nul(v.as_string())) return std::string(prefix);
  } else if (v.is_array()) {
    for (const auto& item : v.items())
      if (auto f = nul_path(item, prefix)) return f;
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      std::string at = joined(prefix, key);
      if (holds_nul(key)) return at;
      if (auto f = nul_path(value, at)) return f;
    }
  }
  return std::nullopt;
}

std::string nul_refusal_detail(std::string_view field) {
  // A path holds the caller's keys, and a key may hold the very NUL refused (or another control
  // character): such a path is written quoted, with its escapes, never raw into the message.
  const std::string shown = rodad::quoted(field);
  const bool plain = shown.size() == field.size() + 2;
  return fmt::format("{} holds a NUL byte", plain ? std::string(field) : shown);
}

}  // namespace rodad::json
