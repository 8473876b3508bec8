/*
 * Checks how values become text in error messages, against exact strings. Two helpers format a
 * value through Shown, one with {:?} and one with {}, and the tests for text, lists, numbers,
 * times, durations and JSON failures call them. The forms differ for text, which {:?} quotes and
 * escapes, and agree for durations.
 */
#include "errors/render.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rodad::errors {
namespace {

using namespace std::chrono;

// T is deduced from the argument, so a caller with an empty optional must spell out its type, as
// in std::optional<Duration>{}.
template <class T>
std::string quoted_form(const T& v) {
  return fmt::format("{:?}", Shown<T>{v});
}
template <class T>
std::string plain_form(const T& v) {
  return fmt::format("{}", Shown<T>{v});
}

TEST(ErrorRender, QuotedTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"de\"bug", R"("de\"bug")"},
      {"a\\b", R"("a\\b")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"caf\xc3\xa9 \xe2\x88\x88", "\"caf\xc3\xa9 \xe2\x88\x88\""},  // printable non-ASCII kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
    EXPECT_EQ(plain_form(c.in), c.in);  // {} prints the text as it is
  }
}

TEST(ErrorRender, ListsAndOptionals) {
  EXPECT_EQ(quoted_form(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quoted_form(std::vector<std::string>{"2.7.0", "a\"b"}), R"(["2.7.0", "a\"b"])");
  EXPECT_EQ(quoted_form(std::optional<std::string>{}), "None");
  // The inner value is rendered in its quoted form, so a string gets quotes, while a Duration
  // gives a bare Some(3600s).
  EXPECT_EQ(quoted_form(std::optional<std::string>{"k"}), R"(Some("k"))");
  EXPECT_EQ(quoted_form(std::optional<Duration>{}), "None");
  EXPECT_EQ(quoted_form(std::optional<Duration>{hours(1)}), "Some(3600s)");
  EXPECT_EQ(quoted_form(Tagged{"HashDatabaseId", "ncmec\"x"}), R"(HashDatabaseId("ncmec\"x"))");
  constexpr StaticText field = "ed25519_signature";
  EXPECT_EQ(plain_form(field), "ed25519_signature");
  EXPECT_EQ(quoted_form(field), R"("ed25519_signature")");
}

TEST(ErrorRender, FloatsAreShortestDecimalsWithoutExponent) {
  struct Case {
    double in;
    std::string out;
  };
  // The digits are the fewest that read back as the same double: 0.25 needs two, 0.1 + 0.2 needs
  // 17. Zero keeps its sign.
  const std::vector<Case> cases = {
      {0.5, "0.5"},
      {0.25, "0.25"},
      {3.0, "3"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456.789, "123456.789"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_form(c.in), c.out) << c.out;
  // The longest finite value still prints every digit, with no exponent.
  const std::string max = plain_form(std::numeric_limits<double>::max());
  // 309 digits are 17 significant ones and 292 zeros that fill the places, not the exact digits of
  // the value.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
}

TEST(ErrorRender, UtcTimestamps) {
  const UtcTime base = sys_days{2024y / May / 1} + 12h;
  struct Case {
    UtcTime in;
    std::string out;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing, so 120us gives
  // .000120 with its last zero. A 64-bit nanosecond count from 1970 ends in the year 2262, so
  // UtcTime needs a wider range for the last rows.
  const std::vector<Case> cases = {
      {base, "2024-05-01 12:00:00 UTC"},
      {base + 500ms, "2024-05-01 12:00:00.500 UTC"},
      {base + 1us, "2024-05-01 12:00:00.000001 UTC"},
      {base + 120us, "2024-05-01 12:00:00.000120 UTC"},
      {base + 7ns, "2024-05-01 12:00:00.000000007 UTC"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s, "1969-12-31 23:59:59 UTC"},
      // A signed year moves the date's end; the day keeps both its digits.
      {sys_days{year{10000} / December / 5}, "+10000-12-05 00:00:00 UTC"},
      {sys_days{year{-1} / December / 31} + 500ms, "-0001-12-31 00:00:00.500 UTC"},
      {UtcTime::max(), "+294246-12-31 23:59:59.999999 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_form(c.in), c.out);
}

TEST(ErrorRender, CompactDurations) {
  struct Case {
    Duration in;
    std::string out;
  };
  // The unit is the largest of s, ms, µs and ns that leaves at least 1 before the point, and
  // trailing zeros are dropped: 1500us is 1.5ms. Nothing above seconds is used, so 24 hours print
  // as 86400s.
  const std::vector<Case> cases = {
      {hours(24), "86400s"},     {1500ms, "1.5s"},
      {seconds(1) + 1ns, "1.000000001s"},
      {250ms, "250ms"},          {1500us, "1.5ms"},
      {40us, "40µs"},            {1250ns, "1.25µs"},
      {7ns, "7ns"},              {0ns, "0ns"},
      {-250ms, "-250ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_form(c.in), c.out);
    EXPECT_EQ(quoted_form(c.in), c.out);  // durations print alike in both forms
  }
}

TEST(ErrorRender, LongDurations) {
  struct Case {
    LongDuration in;
    std::string out;
  };
  // The fields are whole seconds, then nanoseconds. The last row holds the largest unsigned 64-bit
  // second count, which arithmetic in double would round.
  const std::vector<Case> cases = {
      {{300, 0}, "300s"},
      {{299, 999'999'999}, "299.999999999s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 1'250}, "1.25µs"},
      {{0, 0}, "0ns"},
      // Beyond the 292 years of std::chrono::nanoseconds.
      {{18'446'744'073'709'551'615u, 5}, "18446744073709551615.000000005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_form(c.in), c.out);
  EXPECT_EQ(quoted_form(std::optional<LongDuration>{LongDuration{12, 500'000'000}}), "Some(12.5s)");
}

TEST(ErrorRender, JsonFailures) {
  EXPECT_EQ(plain_form(JsonFailure{"expected value", JsonFailure::Position{3, 14}}),
            "expected value at line 3 column 14");
  // Without a position the message stands alone, with no " at line" part.
  EXPECT_EQ(plain_form(JsonFailure{"recursion limit exceeded", std::nullopt}),
            "recursion limit exceeded");
}

}  // namespace
}  // namespace rodad::errors
