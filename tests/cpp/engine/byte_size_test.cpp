/*
 * Checks the byte-size parser through tables of accepted and refused text. Accepted input is a
 * plain decimal number with an optional unit, in any letter case and with surrounding blanks;
 * kb-style units count in powers of 1000 and kib-style ones in powers of 1024. Refusals are
 * compared by their full message, except for the oversized number in the last test.
 */
#include <gtest/gtest.h>

#include "engine/services/byte_size.h"

namespace rodad::engine::services {
namespace {

TEST(ParseByteSize, Accepts) {
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  // A fraction is scaled before it is cut to whole bytes: 1.5kib gives 1536, while 0.5 gives 0.
  // Results past 64 bits stick at UINT64_MAX, as 2^64 and 17000 pib do. The last literal is split
  // after \xA0 because a hex escape takes in every hex digit that follows, the 1 of 1kb included.
  const Case cases[] = {
      {"0", 0},
      {"0b", 0},
      {"4096", 4096},
      {"1kb", 1000},
      {"5 KB", 5000},
      {"1KiB", 1024},
      {"  2 GiB  ", 2147483648ULL},
      {"10GiB", 10737418240ULL},
      {"10 gib ", 10737418240ULL},
      {"1.5 kb", 1500},
      {"1.5kib", 1536},
      {"0.5", 0},
      {".5kb", 500},
      {"5.", 5},
      {"007", 7},
      {"1 TB", 1000000000000ULL},
      {"1pb", 1000000000000000ULL},
      {"1 tib", 1099511627776ULL},
      {"2MiB", 2097152},
      {"3 mb", 3000000},
      {"18446744073709551616", UINT64_MAX},
      {"17 pib", 19140298416324608ULL},  // 17 × 2^50: well inside 64 bits
      {"17000 pib", UINT64_MAX},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0},
      {"\xC2\xA0" "1kb\xE2\x80\x83", 1000},  // no-break space before, em space after
  };
  for (const auto& c : cases) {
    const auto r = parse_byte_size(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(ParseByteSize, RefusesWithTheReasonAndTheUntrimmedInput) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The number is judged before the unit, so "1.2.3 xb" reports the number. There is no exponent
  // form: "5e3" is 5 with the unit e3. The quoted input keeps its blanks and capitals and has
  // quotes and newlines escaped, whereas the unit is reported trimmed and in lower case.
  const Case cases[] = {
      {"", R"(invalid byte size "": empty)"},
      {"   ", R"(invalid byte size "   ": empty)"},
      {"+5", R"(invalid byte size "+5": no numeric component)"},
      {"-5", R"(invalid byte size "-5": no numeric component)"},
      {"abc", R"(invalid byte size "abc": no numeric component)"},
      {".", R"(invalid byte size ".": numeric component not a number)"},
      {"1.2.3 xb", R"(invalid byte size "1.2.3 xb": numeric component not a number)"},
      {"5 xb", R"(invalid byte size "5 xb": unknown unit xb)"},
      {" 10 XB", R"(invalid byte size " 10 XB": unknown unit xb)"},
      {"5 k", R"(invalid byte size "5 k": unknown unit k)"},
      {"5 g b", R"(invalid byte size "5 g b": unknown unit g b)"},
      {"1 eib", R"(invalid byte size "1 eib": unknown unit eib)"},
      {"1 bytes", R"(invalid byte size "1 bytes": unknown unit bytes)"},
      {"5e3", R"(invalid byte size "5e3": unknown unit e3)"},
      {"\"1\"\n", R"(invalid byte size "\"1\"\n": no numeric component)"},
  };
  for (const auto& c : cases) {
    const auto r = parse_byte_size(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ParseByteSize, DigitsBeyondADoubleAreNotFinite) {
  // 400 nines exceed the largest double, about 1.8e308, so this is an error and not the UINT64_MAX
  // that 2^64 gives.
  const std::string huge(400, '9');
  const auto r = parse_byte_size(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with(": must be a finite non-negative number"));
}

}  // namespace
}  // namespace rodad::engine::services
