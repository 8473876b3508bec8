// Helpers of the record tests: decode from text or from a parsed value, the failure's message with
// or without its position, and the round trips every record must pass.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "../federation/records_test_util.h"
#include "records/record_forms.h"

namespace records_test {

namespace rec = rodad::records;

// The failure's message alone, or "decoded".
template <class R>
std::string message(std::string_view text) {
  auto r = decode_json<R>(text);
  return r ? "decoded" : r.error().message();
}

// A table of texts and the message each fails with.
struct Case {
  std::string text;
  std::string message;
};

template <class R>
void expect_failures(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(message<R>(c.text), c.message) << c.text;
}

template <class R>
R decoded_tree(std::string_view text) {
  auto r = decode<R>(tree(text), json::Origin::tree);
  EXPECT_TRUE(r.has_value()) << text << "\n  -> " << (r ? "" : r.error().to_string());
  return r.value_or(R{});
}

// decode(encode(x)) == x, the text is written again byte for byte, and the parsed-value reader
// agrees with the text reader.
template <class R>
void expect_round_trip(const R& record) {
  const std::string text = encode_json(record);
  auto back = decode_json<R>(text);
  ASSERT_TRUE(back.has_value()) << text << "\n  -> " << back.error().to_string();
  EXPECT_TRUE(*back == record) << text;
  EXPECT_EQ(encode_json(*back), text);
  auto from_tree = decode<R>(tree(text), json::Origin::tree);
  ASSERT_TRUE(from_tree.has_value()) << text << "\n  -> " << from_tree.error().to_string();
  EXPECT_TRUE(*from_tree == record) << text;
}

// A canonical text is written back unchanged.
template <class R>
void expect_canonical(std::string_view text) {
  EXPECT_EQ(reencoded<R>(text), text);
}

inline json::Value held(std::string_view text) {
  auto v = read_held_value(tree(text), json::Origin::tree);
  EXPECT_TRUE(v.has_value());
  return v.value_or(json::Value());
}

}  // namespace records_test
