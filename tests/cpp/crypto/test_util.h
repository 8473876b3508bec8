// Helpers shared by the crypto tests: hex literals to bytes.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "crypto/bytes.h"
#include "crypto/encoding.h"

namespace rodad::crypto::test {

inline Bytes hex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_TRUE(b.has_value()) << "bad hex literal " << text;
  return b.value_or(Bytes{});
}

template <typename Container>
std::string hex_of(const Container& c) {
  return hex_encode(ByteView(c.data(), c.size()));
}

}  // namespace rodad::crypto::test
