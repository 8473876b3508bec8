// Helpers of the agent-record tests: the text of a failed read, an instant from RFC 3339, and
// the position suffix a reader puts after its message.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "common/time.h"
#include "json/json.h"

namespace agent_test {

template <class R>
std::string failure(const std::expected<R, rodad::json::DecodeError>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().to_string();
}

inline rodad::time::Instant at(std::string_view rfc3339) {
  auto t = rodad::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(rodad::time::Instant{});
}

// " at line 1 column N" for an error reported at the last byte of the first `fragment` in `text`.
inline std::string col(std::string_view text, std::string_view fragment) {
  const auto start = text.find(fragment);
  EXPECT_NE(start, std::string_view::npos) << fragment;
  return " at line 1 column " + std::to_string(start + fragment.size());
}

// The same at the end of `text` (an object's closing brace).
inline std::string at_end(std::string_view text) { return " at line 1 column " + std::to_string(text.size()); }

}  // namespace agent_test
