// The engine's instant at the edges of its span: RFC 3339 text in and out, the store forms, and
// arithmetic that must be refused rather than wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/rfc3339_error.h"
#include "common/time.h"

namespace rodad::time {
namespace {

using namespace std::chrono;

// The engine's own texts, signed years included.
Instant at(std::string_view text) {
  // The stored grammar is the one that admits signed years. A text that fails to parse marks the
  // test failed but does not stop it, since a function returning a value can't use ASSERT; the
  // caller then gets the zero instant, 1970-01-01T00:00:00Z.
  auto t = parse_rfc3339(text, Rfc3339Grammar::stored);
  EXPECT_TRUE(t) << text;
  return t.value_or(Instant{});
}

// An edge instant and its two written forms. Grouped writes no fraction for a whole second and
// otherwise three, six or nine digits, so .5 becomes .500; micros writes six digits even for a
// whole second, and .999999999 becomes .999999.
struct RoundTrip {
  const char* text;
  const char* grouped;  // Fraction::grouped
  const char* micros;   // Fraction::micros, the SQLite column form
};

class TextRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(TextRoundTrip, ParsesAndWritesBack) {
  const auto& c = GetParam();
  const Instant t = at(c.text);
  EXPECT_EQ(format_rfc3339(t, Suffix::z, Fraction::grouped), c.grouped);
  EXPECT_EQ(format_rfc3339(t, Suffix::z, Fraction::micros), c.micros);
  EXPECT_EQ(parse_rfc3339(c.grouped, Rfc3339Grammar::stored), t);
  // The micros form loses the nanoseconds, so it reads back as the instant floored. Floor matters
  // before 1970: one nanosecond before the epoch becomes one microsecond before it, where cutting
  // toward zero would give the epoch itself.
  EXPECT_EQ(parse_rfc3339(c.micros, Rfc3339Grammar::stored), floor<microseconds>(t));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TextRoundTrip,
    ::testing::Values(
        RoundTrip{"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
        RoundTrip{"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999Z"},
        RoundTrip{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000Z"},
        RoundTrip{"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000Z"},
        RoundTrip{"0000-02-29T12:00:00.5Z", "0000-02-29T12:00:00.500Z", "0000-02-29T12:00:00.500000Z"},
        // Either side of the old 64-bit nanosecond span.
        RoundTrip{"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224Z"},
        RoundTrip{"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775Z"},
        RoundTrip{"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999Z"},
        RoundTrip{"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00.000000Z"},
        RoundTrip{"+294246-12-31T23:59:59.999999Z", "+294246-12-31T23:59:59.999999Z",
                  "+294246-12-31T23:59:59.999999Z"},
        // Years before 0000 are written with a minus sign and read back the same.
        RoundTrip{"-0001-12-31T00:01:00Z", "-0001-12-31T00:01:00Z", "-0001-12-31T00:01:00.000000Z"},
        RoundTrip{"-4713-11-24T00:00:00Z", "-4713-11-24T00:00:00Z", "-4713-11-24T00:00:00.000000Z"}));

TEST(Instant, OffsetsMoveAcrossTheYearEdges) {
  // 23:00 at -01:00 is midnight UTC of the next day, whose year needs a fifth digit and so a plus
  // sign.
  EXPECT_EQ(format_rfc3339(at("9999-12-31T23:00:00-01:00")), "+10000-01-01T00:00:00Z");
  // 00:30 at +01:00 is 23:30 UTC the day before. Year 0000 exists in this count, so the year
  // before it is -0001.
  EXPECT_EQ(format_rfc3339(at("0000-01-01T00:30:00+01:00")), "-0001-12-31T23:30:00Z");
}

TEST(Instant, TextsOutsideTheGrammarOrTheSpanAreRefused) {
  constexpr auto stored = Rfc3339Grammar::stored;
  // A plus sign needs more than four digits, so +9999 is no second spelling of 9999, just as -0000
  // is none of 0000. -4713-11-23T23:59:59Z is one second before the span, year +294247 begins just
  // after it, and the last text has no time of day.
  for (const char* text : {"+9999-01-01T00:00:00Z", "+1000-01-01T00:00:00Z", "-0000-01-01T00:00:00Z",
                           "-001-01-01T00:00:00Z", "-4713-11-23T23:59:59Z", "+294247-01-01T00:00:00Z",
                           "+1000000000-01-01T00:00:00Z", "+10000-02-30T00:00:00Z", "9999-13-01T00:00:00Z",
                           "2023-02-29T00:00:00Z", "+10000-01-01"})
    EXPECT_FALSE(parse_rfc3339(text, stored)) << text;
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z", stored));
  EXPECT_TRUE(parse_rfc3339("+10400-02-29T00:00:00Z", stored));
  // An impossible month or a year past the span is out of range, while a plus sign on a four-digit
  // year breaks the grammar itself and is reported as invalid characters.
  EXPECT_EQ(rfc3339_error_text("+294247-01-01T00:00:00Z", stored), "input is out of range");
  EXPECT_EQ(rfc3339_error_text("+1000-01-01T00:00:00Z", stored), "input contains invalid characters");
  EXPECT_EQ(rfc3339_error_text("+10000-13-01T00:00:00Z", stored), "input is out of range");
}

// What a caller gives: four-digit years, the instant in UTC within 0001 to 9999, in either
// grammar; every refusal with the reason the method quotes.
TEST(Instant, ACallerGivesFourDigitYearsWhoseInstantLiesInTheYears1To9999) {
  struct Case {
    const char* text;
    const char* reason;  // nullptr: accepted
  };
  for (const Case& c : {
           // The limit holds for the instant after the offset is applied, not for the written
           // year: 0001-01-01T01:00:00+01:00 is the first allowed instant, while
           // 0001-01-01T00:00:00+01:00 falls in year 0000 and is refused.
           Case{"0001-01-01T00:00:00Z", nullptr},
           Case{"0001-01-01T01:00:00+01:00", nullptr},
           Case{"9999-12-31T23:59:59.999999999Z", nullptr},
           Case{"9999-12-31T22:59:59-01:00", nullptr},
           Case{"0000-01-01T00:00:00Z", "input is out of range"},
           Case{"0000-12-31T23:59:59.999999999Z", "input is out of range"},
           Case{"0001-01-01T00:00:00+01:00", "input is out of range"},
           Case{"0000-01-01T00:00:00+23:59", "input is out of range"},
           Case{"9999-12-31T23:59:59-01:00", "input is out of range"},
           Case{"9999-12-31T23:59:60Z", "input is out of range"},
           Case{"+10000-01-01T00:00:00Z", "input contains invalid characters"},
           Case{"-0001-12-31T00:00:00Z", "input contains invalid characters"},
       }) {
    for (const auto grammar : {Rfc3339Grammar::strict, Rfc3339Grammar::relaxed}) {
      const auto t = parse_rfc3339(c.text, grammar);
      if (!c.reason) {
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t, parse_rfc3339(c.text, Rfc3339Grammar::stored)) << c.text;
      } else {
        EXPECT_FALSE(t) << c.text;
        EXPECT_EQ(rfc3339_error_text(c.text, grammar), c.reason) << c.text;
      }
    }
  }
  EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z"), Instant(Duration(kEarliestGivenNanos)));
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999999999Z"), Instant(Duration(kLatestGivenNanos)));
}

TEST(Instant, TheSpanFitsAPostgresTimestampAndSixtyFourBitMicroseconds) {
  // A signed 64-bit count of microseconds from 1970 runs out early in year 294247, so the span
  // stops at the last microsecond of the year before.
  EXPECT_EQ(format_rfc3339(Instant::max(), Suffix::z, Fraction::grouped), "+294246-12-31T23:59:59.999999Z");
  // Cut to the microsecond, the latest instant keeps its place.
  EXPECT_EQ(Instant(floor<microseconds>(Instant::max())), Instant::max());
  EXPECT_EQ(format_rfc3339(Instant::min()), "-4713-11-24T00:00:00Z");
  EXPECT_TRUE(in_range(Instant::max()));
  // The sum itself is representable, so a plain + can leave the span without any sign of it;
  // in_range is what tells.
  EXPECT_FALSE(in_range(Instant::max() + nanoseconds(1)));
  EXPECT_FALSE(in_range(Instant::min() - nanoseconds(1)));
}

TEST(Instant, OrdersAcrossTheWholeSpan) {
  EXPECT_LT(at("0001-01-01T00:00:00Z"), at("1677-09-21T00:00:00Z"));
  EXPECT_LT(at("2262-04-12T00:00:00Z"), at("9999-12-31T23:59:59.999999Z"));
  EXPECT_LT(at("9999-12-31T23:59:59.999999Z"), at("9999-12-31T23:59:59.999999001Z"));
  EXPECT_LT(at("9999-12-31T23:59:59.999999999Z"), at("+10000-01-01T00:00:00Z"));
  EXPECT_EQ(at("+10000-01-01T00:00:00Z") - at("9999-12-31T23:59:59.999999999Z"), nanoseconds(1));
}

TEST(Instant, ArithmeticIsExactAndCheckedAtTheEdges) {
  const Instant t = at("2026-01-01T00:00:00Z");
  // Any 64-bit count of seconds converts without overflow; the sum is refused beyond the span.
  EXPECT_FALSE(checked_add(t, seconds(std::numeric_limits<std::int64_t>::max())));
  EXPECT_FALSE(checked_add(t, seconds(std::numeric_limits<std::int64_t>::min())));
  EXPECT_FALSE(checked_add(Instant::max(), nanoseconds(1)));
  EXPECT_EQ(checked_add(Instant::max(), nanoseconds(0)), Instant::max());
  // 8000 * 366 is 2,928,000 days, about 8016.6 years, so 2026 becomes 10042. In nanoseconds that
  // is about 2.5e20, more than 64 bits hold, so an exact sum here needs a wider count.
  auto far = checked_add(t, seconds(8000LL * 366 * 86400));
  ASSERT_TRUE(far);
  EXPECT_EQ(format_rfc3339(*far).substr(0, 6), "+10042");
  EXPECT_EQ(duration_cast<seconds>(*far - t), seconds(8000LL * 366 * 86400));
  EXPECT_EQ(checked_instant(seconds(std::numeric_limits<std::int64_t>::max()), nanoseconds(0)), std::nullopt);
  // -62135596800 is 719162 days of 86400 seconds, counted back from 1970-01-01.
  EXPECT_EQ(checked_instant(seconds(-62135596800), nanoseconds(0)), at("0001-01-01T00:00:00Z"));
}

TEST(Instant, TheClockAndSixtyFourBitTimesConvertBothWays) {
  const Instant n = now();
  const sys_time<nanoseconds> narrow = time_point_cast<nanoseconds>(n);
  EXPECT_EQ(Instant(narrow), n);
  EXPECT_EQ(floor<microseconds>(at("2026-01-01T00:00:00.123456789Z")), at("2026-01-01T00:00:00.123456Z"));
  // Half a second before the epoch floors to -1; a cast toward zero would give 0.
  EXPECT_EQ(floor<seconds>(at("1969-12-31T23:59:59.5Z")).time_since_epoch().count(), -1);
}

}  // namespace
}  // namespace rodad::time
