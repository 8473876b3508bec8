// Helpers of the federation record tests: decode from text, expect a failure's whole text
// (message and position), re-encode.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/time.h"
#include "codec/record_json.h"

namespace records_test {

using namespace rodad::federation;
namespace json = rodad::json;

inline rodad::time::Instant at(std::string_view rfc3339) {
  auto t = rodad::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(rodad::time::Instant{});
}

inline json::Value tree(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

template <class R>
R decoded(std::string_view text) {
  auto r = decode_json<R>(text);
  EXPECT_TRUE(r.has_value()) << text << "\n  -> " << (r ? "" : r.error().to_string());
  return r.value_or(R{});
}

// The failure's text with its position, or "decoded" when the text decoded.
template <class R>
std::string failure(std::string_view text) {
  auto r = decode_json<R>(text);
  return r ? "decoded" : r.error().to_string();
}

template <class R>
std::string tree_failure(std::string_view text) {
  auto r = decode<R>(tree(text), json::Origin::tree);
  return r ? "decoded" : r.error().to_string();
}

template <class R>
std::string reencoded(std::string_view text) {
  return encode_json(decoded<R>(text));
}

}  // namespace records_test
