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

namespace {

// Calls `found` with the path of each string or key holding U+0000, in document order, until it
// answers true; whether it did.
template <class Found>
bool walk_nul(const Value& v, std::string_view prefix, Found& found) {
  if (v.is_string()) return holds_nul(v.as_string()) && found(std::string(prefix));
  if (v.is_array()) {
    for (const auto& item : v.items())
      if (walk_nul(item, prefix, found)) return true;
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      std::string at = joined(prefix, key);
      if (holds_nul(key) && found(at)) return true;
      if (walk_nul(value, at, found)) return true;
    }
  }
  return false;
}

std::string strip_nul(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\0') out.push_back(c);
  return out;
}

void collect_member_paths(const Value& v, std::string_view prefix, std::unordered_set<std::string>& out) {
  if (v.is_array()) {
    for (const auto& item : v.items()) collect_member_paths(item, prefix, out);
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      std::string at = joined(prefix, key);
      collect_member_paths(value, at, out);
      out.insert(std::move(at));
    }
  }
}

}  // namespace

std::optional<std::string> nul_path(const Value& v, std::string_view prefix) {
  std::optional<std::string> first;
  auto found = [&](std::string path) {
    first = std::move(path);
    return true;
  };
  walk_nul(v, prefix, found);
  return first;
}

std::vector<std::string> nul_paths(const Value& v, std::string_view prefix) {
  std::vector<std::string> all;
  auto found = [&](std::string path) {
    all.push_back(std::move(path));
    return false;
  };
  walk_nul(v, prefix, found);
  return all;
}

Value without_nul(const Value& v) {
  if (v.is_string()) return holds_nul(v.as_string()) ? Value::from_string(strip_nul(v.as_string())) : v;
  if (v.is_array()) {
    Value::Items items;
    for (const auto& item : v.items()) items.push_back(without_nul(item));
    return Value::array(std::move(items));
  }
  if (v.is_object()) {
    Value::Members members;
    for (const auto& [key, value] : v.members()) members.emplace_back(strip_nul(key), without_nul(value));
    return Value::object(std::move(members));
  }
  return v;
}

std::unordered_set<std::string> member_paths(const Value& v, std::string_view prefix) {
  std::unordered_set<std::string> out;
  collect_member_paths(v, prefix, out);
  return out;
}

std::string nul_refusal_detail(std::string_view field) {
  // A path holds the caller's keys, and a key may hold the very NUL refused (or another control
  // character): such a path is written quoted, with its escapes, never raw into the message.
  const std::string shown = rodad::quoted(field);
  const bool plain = shown.size() == field.size() + 2;
  return fmt::format("{} holds a NUL byte", plain ? std::string(field) : shown);
}

}  // namespace rodad::json
