// Text encodings and UUIDs: strict base64 with its exact failure texts, base32 and hex, and
// the version and variant bits of generated UUIDs.
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "test_util.h"

namespace rodad::crypto {
namespace {

// Holds the text encoders, decoders and UUID functions to fixed strings in both directions.
// Success tables compare the produced text, while refusal tables compare the complete error
// string, so rewording a message or changing which problem is reported first breaks a test.
// Decoders and the UUID parser return a value-or-error result, and the loops assert which one they
// got before reading it, since a fatal assertion ends the test at that point. The tests share no
// state and can run in any order.
TEST(Base64, EncodesPadded) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(to_string(*back), c.plain);
  }
  // Covers byte values that the C-string cases cannot carry, zero among them. 256 bytes are 85
  // groups of three plus one, so the encoding also ends in a padded group.
  const Bytes all_bytes = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all_bytes)).value(), all_bytes);
}

// Each row fixes which complaint wins when several could apply. In "Zh==" the 'h' has index 33,
// binary 100001; one output byte needs just its top two bits, so the leftover 0001 must be zero,
// as it is for 'g' (100000). A trailing byte is named first when it is itself no symbol: "Zm9
// vYmFy" ends in a valid 'y', so its space at offset 3 is reported, ahead of the length of 9.
TEST(Base64, StrictDecodingNamesTheFirstFault) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg=", "Invalid padding"},                         // padding short
      {"Zg", "Invalid padding"},                          // padding missing
      {"Zm8", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},     // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},           // padding after one symbol
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm=v", "Invalid symbol 61, offset 2."},           // a symbol after padding
      {"Zg==\n", "Invalid symbol 10, offset 4."},         // stray trailing byte named first
      {"!m9v\n", "Invalid symbol 10, offset 4."},       // ... even after an earlier fault
      {"Zm9vY", "Invalid input length: 5"},               // one symbol cannot make a byte
      {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},       // padding inside the text
      {"Zm9v-_Fy", "Invalid symbol 45, offset 4."},       // URL-safe alphabet refused
      {"Zm9 vYmFy", "Invalid symbol 32, offset 3."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Symbols appear in the message as decimal byte values and offsets count from zero: 61 is '=',
    // 10 a newline.
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// Five bits go into each character and the last group is filled with zero bits: 'f' is 01100110,
// giving 01100 (M) and 11000 (Y). Where padding would follow, the text just stops, so six bytes
// give ten characters.
TEST(Base32, Rfc4648VectorsWithoutPadding) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},           {"f", "MY"},         {"fo", "MZXQ"},
               {"foo", "MZXW6"},   {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) EXPECT_EQ(base32_encode(as_bytes(c.plain)), c.encoded);
}

TEST(Hex, RoundTripAndFaults) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  // Decoding takes both letter cases, even mixed, whereas encoding writes lower case.
  EXPECT_EQ(hex_decode("00ABff").value(), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hex_decode("abc").error().to_string(), "Odd number of digits");
  EXPECT_EQ(hex_decode("0g").error().to_string(), "Invalid character 'g' at position 1");
  // An odd length wins over a bad character, wherever the character is.
  for (const char* odd : {"S", "g00", "00g", "SHA256:abcdefabcdef"})
    EXPECT_EQ(hex_decode(odd).error().to_string(), "Odd number of digits") << odd;
}

// The value is random, so the test can assert just the fixed bits and the layout. Index 14 opens
// the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the fourth, where the
// leading variant bits 10 leave 8, 9, a or b.
TEST(Uuid, Version4BitsAndText) {
  const Uuid a = uuid_v4(), b = uuid_v4();
  EXPECT_NE(a, b);
  const std::string text = uuid_to_string(a);
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  for (std::size_t i : {8, 13, 18, 23}) EXPECT_EQ(text[i], '-');
}

// Version 5 hashes the namespace and the name, so the same pair gives the same UUID and can be
// compared in full, unlike version 4.
TEST(Uuid, Version5KnownValues) {
  EXPECT_EQ(uuid_to_string(uuid_v5(UUID_NAMESPACE_DNS, as_bytes("python.org"))),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(uuid_to_string(uuid_v5(UUID_NAMESPACE_URL, as_bytes("http://python.org/"))),
            "4c565f0d-3f5a-5890-b41b-20cf47701c5e");
}

TEST(Uuid, ParsesEveryStandardForm) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The four forms are 36, 32, 38 and 45 characters long, the lengths that the parser's error text
  // lists. Upper and mixed case are accepted too.
  for (const std::string& form : {canonical, std::string("6BA7B8109DAD11D180B400C04FD430C8"),
                                 std::string("{6ba7b810-9DAD-11d1-80b4-00c04fd430c8}"),
                                 std::string("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8")}) {
    auto id = uuid_parse(form);
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
    EXPECT_EQ(*id, UUID_NAMESPACE_DNS) << form;
    // Printing returns the lower-case hyphenated form whichever form was parsed.
    EXPECT_EQ(uuid_to_string(*id), canonical);
  }
}

// Length is judged before content, so a row must have an accepted length to reach the later
// checks. A 38- or 45-character text with the wrong frame is still answered with the length
// message, even though its length is in the list. Reported positions count from zero.
TEST(Uuid, RefusesEverythingElse) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"6ba7b8109dad11d180b400c04fd430cg", "invalid character: expected [0-9a-fA-F], found `g` at 31"},
      {"6ba7b810-9dad-11d1-80b4_00c04fd430c8",
       "invalid group: expected `-` at 23 (groups of 8, 4, 4, 4 and 12 digits), found `_`"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8",
       "invalid group: expected `-` at 8 (groups of 8, 4, 4, 4 and 12 digits), found `9`"},
      // The braces and the prefix frame the hyphenated form only.
      {"{6ba7b8109dad11d180b400c04fd430c8}", "invalid length: expected 32, 36, 38 or 45 characters, found 34"},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "invalid length: expected 32, 36, 38 or 45 characters, found 45"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid length: expected 32, 36, 38 or 45 characters, found 38"},
      {"+ba7b8109dad11d180b400c04fd430c8", "invalid character: expected [0-9a-fA-F], found `+` at 0"},
  };
  for (const auto& c : cases) {
    auto id = uuid_parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error(), c.error) << c.text;
  }
  // The newline brings the text to 32 characters, so it passes the length check and is refused as
  // a character. It is shown as a hex byte, where a printable character is quoted.
  EXPECT_EQ(uuid_parse(std::string(31, 'a') + '\n').error(),
            "invalid character: expected [0-9a-fA-F], found byte 0x0a at 31");
}

}  // namespace
}  // namespace rodad::crypto
