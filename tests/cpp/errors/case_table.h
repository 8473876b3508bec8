// A table of error cases: each row builds one variant and states its position, its code and its
// exact message. The check also demands that the table covers every variant of the type, so a
// variant added without a test fails here.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

template <class E>
struct ErrorCase {
  E error;
  std::size_t index;
  std::string_view code;  // empty for types that answer no code
  std::string message;
};

template <class E>
void expect_error_table(const std::vector<ErrorCase<E>>& cases) {
  std::set<std::size_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.index(), c.index);
    if constexpr (requires { c.error.code(); }) EXPECT_EQ(c.error.code(), c.code);
    else EXPECT_TRUE(c.code.empty());
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    seen.insert(c.index);
  }
  EXPECT_EQ(seen.size(), E::variant_count) << "the table must cover every variant";
}
