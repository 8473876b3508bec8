// The envelope entries: both canonical forms of an envelope, the body digest, and the
// canonical-form rules check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/canonical_validation.h"
#include "verify/envelope.h"

namespace {

using rodad::verify::VerifyError;

// Writes the high four bits before the low four, so 0xba becomes "ba"; an empty span gives an
// empty string. The digits are lowercase, as in the digests it is compared with.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct FormsCase {
  std::string input;
  std::string jcs;      // canonicalize_envelope
  std::string signing;  // canonicalize_envelope_for_signing
};

TEST(EnvelopeCanonicalisation, BothFormsSideBySide) {
  const std::vector<FormsCase> cases = {
      {R"({"b":1, "a":"é"})", "{\"a\":\"\xc3\xa9\",\"b\":1}", R"({"a":"\u00e9","b":1})"},
      {"[1.0, 2E1]", "[1,20]", "[1.0,2E1]"},
      {R"({"signature":"s","signature_pqc":"p","x":{"signature":"n"}})",
       R"({"signature":"s","signature_pqc":"p","x":{"signature":"n"}})", R"({"x":{"signature":"n"}})"},
      {R"({"a":1,"a":2})", R"({"a":2})", R"({"a":2})"},
      {"\"x\"", "\"x\"", "\"x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rodad::verify::canonicalize_envelope(c.input).value(), c.jcs) << c.input;
    EXPECT_EQ(rodad::verify::canonicalize_envelope_for_signing(c.input).value(), c.signing) << c.input;
  }
}

// 1e400 is above the largest double, about 1.8e308. The JCS form has to pass the number through a
// double and so fails; the signing form copies the text and never meets the limit.
TEST(EnvelopeCanonicalisation, NumberBeyondDoubleRange) {
  const auto jcs = rodad::verify::canonicalize_envelope(R"({"n":1e400})");
  ASSERT_FALSE(jcs.has_value());
  EXPECT_EQ(jcs.error().kind, VerifyError::Kind::canonicalize);
  EXPECT_EQ(jcs.error().message,
            "canonicalize: jcs (rfc 8785): Integrity check error: JCS canonicalization failed: invalid float value");
  EXPECT_EQ(rodad::verify::canonicalize_envelope_for_signing(R"({"n":1e400})").value(), R"({"n":1e400})");
}

TEST(EnvelopeCanonicalisation, TextThatIsNotJson) {
  // The braced list must deduce a single pointer type, so this loop compiles only while both
  // functions share one signature. Both are expected to report the same decode error, before any
  // difference between the forms matters.
  for (auto entry : {rodad::verify::canonicalize_envelope, rodad::verify::canonicalize_envelope_for_signing}) {
    const auto r = entry("{");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, VerifyError::Kind::envelope_decode);
    EXPECT_EQ(r.error().message, "envelope JSON decode: EOF while parsing an object at line 1 column 1");
  }
}

TEST(BodySha256, DigestsTheRawBytes) {
  EXPECT_EQ(hex(rodad::verify::body_sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An array and not the literal "abc", whose terminating zero would be hashed as a fourth byte.
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex(rodad::verify::body_sha256(abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The error is the complete message, compared for equality, so a change in wording, quoting or
// punctuation fails the row.
struct ValidationCase {
  std::string envelope;
  std::string now_iso;
  std::string error;  // empty: passes
};

// Folds the result into one string: empty for a pass, the message otherwise. The table can then
// compare passes and violations alike. The error kind is lost here; ArgumentFailures checks it.
std::string validate(const std::string& envelope, const std::string& now_iso) {
  const auto r = rodad::verify::validate_envelope_canonical_form(envelope, now_iso);
  return r ? std::string() : r.error().message;
}

// The reference time for most rows. The furthest signed_at it lets through is 00:05:00.000Z on the
// same day, 300 s later.
const std::string NOW = "2025-01-01T00:00:00Z";
// Stands between the quoted value and the reason in a message. shown_for also searches for it to
// find where the quoted value ends, so it has to match the validator's text exactly.
const std::string DASH = " \u2014 ";
// A full message is this prefix, the value in quotes, DASH and then the detail. The prefix must
// hold no double quote, because shown_for takes the first one as the start of the value.
const std::string TS = "canonicalization_timestamp: ZDT §0.5 invalid datetime: ";
const std::string HEX = "canonicalization_hex: ZDT §0.6 invalid hex: ";

// One message is expected even where several members are wrong, so the order of the walk is part
// of the result. Keys are visited sorted: with b_at before a_hex in the text, a_hex is still
// reported. Of a repeated key only the last value counts, which is why x_hex "1" followed by "22"
// passes.
TEST(CanonicalFormValidation, FirstViolationWithExactTexts) {
  // "2025-01-01T00:00:00Z" has 20 characters; the required form with three fractional digits has
  // 24. Length is tested first, so the later shape rows all use 24 characters to get past it.
  const std::string length_detail = "length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)";
  // Hex characters are examined before the length: "xyz" and "BAD" are both odd in length, yet the
  // bad character is what gets reported. The examination goes by byte, so é (0xC3 0xA9) is named
  // by its first byte, shown as 'Ã'. Seconds ahead are cut to whole numbers: 300.001 s reads
  // "300s". Key names match case-sensitively and by suffix, so "_at" counts as a timestamp while
  // "at" and "KEY_HEX" are ignored.
  const std::vector<ValidationCase> cases = {
      // signed_at: 300 s ahead passes, 300.001 s fails, the past always passes.
      {R"({"signed_at":"2025-01-01T00:05:00.000Z"})", NOW, ""},
      {R"({"signed_at":"2025-01-01T00:05:00.000Z"})", "2024-12-31T23:59:59.999Z",
       "signed_at_in_future: ZDT §0.7 signed_at in future: \"2025-01-01T00:05:00.000Z\" (300s ahead of now)"},
      {R"({"signed_at":"2025-01-01T00:05:00.000Z"})", "2025-01-02T00:00:00Z", ""},
      {R"({"signed_at":"1970-01-01T00:00:00.000Z"})", NOW, ""},
      {R"({"signed_at":"2025-01-01T02:00:00.000Z"})", "2025-01-01T02:00:00+02:00",
       "signed_at_in_future: ZDT §0.7 signed_at in future: \"2025-01-01T02:00:00.000Z\" (7200s ahead of now)"},
      // Far beyond the range of a nanosecond clock still counts right.
      {R"({"signed_at":"9999-12-31T23:59:59.999Z"})", NOW,
       "signed_at_in_future: ZDT §0.7 signed_at in future: \"9999-12-31T23:59:59.999Z\" (251666611199s ahead of now)"},
      {R"({"signed_at":"2025-01-01T00:00:00Z"})", NOW, TS + "\"2025-01-01T00:00:00Z\"" + DASH + length_detail},
      // The timestamp shape, step by step.
      {R"({"created_at":"2025-01-01T00:00:00Z"})", NOW, TS + "\"2025-01-01T00:00:00Z\"" + DASH + length_detail},
      {R"({"created_at":"2025-01-01T00:00:00+0000"})", NOW,
       TS + "\"2025-01-01T00:00:00+0000\"" + DASH +
           "trailing character is not literal uppercase 'Z' (ZDT §0.5 forbids '+00:00' and 'z')"},
      {R"({"created_at":"2025-01-01T00:00:00.000z"})", NOW,
       TS + "\"2025-01-01T00:00:00.000z\"" + DASH +
           "trailing character is not literal uppercase 'Z' (ZDT §0.5 forbids '+00:00' and 'z')"},
      {R"({"created_at":"2025-01-01T00:00:00,000Z"})", NOW,
       TS + "\"2025-01-01T00:00:00,000Z\"" + DASH + "expected '.' at position 19 (3 fractional digits required)"},
      {R"({"created_at":"2025-01-01T00:00:00.0a0Z"})", NOW,
       TS + "\"2025-01-01T00:00:00.0a0Z\"" + DASH + "non-digit at fractional position 21"},
      {R"({"created_at":"2025-02-30T00:00:00.000Z"})", NOW,
       TS + "\"2025-02-30T00:00:00.000Z\"" + DASH + "RFC3339 parse failed (invalid calendar values?)"},
      {R"({"created_at":"2025-01-01X00:00:00.000Z"})", NOW,
       TS + "\"2025-01-01X00:00:00.000Z\"" + DASH + "RFC3339 parse failed (invalid calendar values?)"},
      {R"({"created_at":"2025-01-01 00:00:00.000Z"})", NOW, ""},
      {R"({"created_at":"2025-01-01t00:00:00.000Z"})", NOW, ""},
      // Which keys are timestamps.
      {R"({"valid_to":"x"})", NOW, TS + "\"x\"" + DASH + "length 1 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"scrub_timestamp":"x"})", NOW, TS + "\"x\"" + DASH + "length 1 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"valid_from":"x"})", NOW, TS + "\"x\"" + DASH + "length 1 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"_at":"x"})", NOW, TS + "\"x\"" + DASH + "length 1 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"timestamp":"x","issued":"y","Signed_At":"z","at":"w","KEY_HEX":"Q"})", NOW, ""},
      // Hex.
      {R"({"key_hex":"ABCD"})", NOW,
       HEX + "\"ABCD\"" + DASH + "uppercase digit 'A' at position 0 (ZDT §0.6: hex MUST be lowercase)"},
      {R"({"key_hex":"abc"})", NOW, HEX + "\"abc\"" + DASH + "odd hex length 3 (not a whole-byte sequence)"},
      {R"({"key_hex":"xyz"})", NOW, HEX + "\"xyz\"" + DASH + "non-hex character 'x' at position 0"},
      {R"({"key_hex":""})", NOW, ""},
      {R"({"_hex":"0g"})", NOW, HEX + "\"0g\"" + DASH + "non-hex character 'g' at position 1"},
      {R"({"hash":"00Ff"})", NOW,
       HEX + "\"00Ff\"" + DASH + "uppercase digit 'F' at position 2 (ZDT §0.6: hex MUST be lowercase)"},
      {R"({"x_hex":"é"})", NOW, HEX + "\"é\"" + DASH + "non-hex character 'Ã' at position 0"},
      {R"({"x_hex":"\n'"})", NOW, HEX + "\"\\n'\"" + DASH + "non-hex character '\\n' at position 0"},
      {R"({"x_hex":"a'"})", NOW, HEX + "\"a'\"" + DASH + "non-hex character '\\'' at position 1"},
      {R"({"x_hex":"\u0001"})", NOW, HEX + "\"\\u{1}\"" + DASH + "non-hex character '\\u{1}' at position 0"},
      // A signature is checked only when it is hex-looking.
      {R"({"signature":"QUJD"})", NOW, ""},
      {R"({"signature":"ABCD"})", NOW,
       HEX + "\"ABCD\"" + DASH + "uppercase digit 'A' at position 0 (ZDT §0.6: hex MUST be lowercase)"},
      {R"({"signature":"abcd"})", NOW, ""},
      {R"({"signature":""})", NOW, ""},
      // Walk: non-strings are not checked themselves, violations are found at depth, key order decides.
      {R"({"hash":12,"signed_at":null})", NOW, ""},
      {R"({"a":[{"b":{"c":[{"revoked_at":"bad"}]}}]})", NOW,
       TS + "\"bad\"" + DASH + "length 3 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"b_at":"bad","a_hex":"BAD"})", NOW,
       HEX + "\"BAD\"" + DASH + "uppercase digit 'B' at position 0 (ZDT §0.6: hex MUST be lowercase)"},
      {R"({"z":{"a_hex":"0"},"a":{"z_hex":"1"}})", NOW,
       HEX + "\"1\"" + DASH + "odd hex length 1 (not a whole-byte sequence)"},
      {R"([{"x_hex":"1"},{"x_hex":"2"}])", NOW, HEX + "\"1\"" + DASH + "odd hex length 1 (not a whole-byte sequence)"},
      {R"({"x_hex":"1","x_hex":"22"})", NOW, ""},
      {R"("2025")", NOW, ""},
  };
  // The time is printed along with the envelope because the same envelope appears in rows with
  // different times.
  for (const auto& c : cases) EXPECT_EQ(validate(c.envelope, c.now_iso), c.error) << c.envelope << " @ " << c.now_iso;
}

TEST(CanonicalFormValidation, LongValuesAreCutOnCharacterBoundaries) {
  // Returns the value as the message shows it. The key k_at makes it a timestamp, and no value
  // used here is 24 bytes long, so each one fails and gets quoted. The value goes into the JSON
  // text unescaped and must hold no quote or backslash.
  const auto shown_for = [](const std::string& value) {
    const auto r = rodad::verify::validate_envelope_canonical_form("{\"k_at\":\"" + value + "\"}", NOW);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a lambda returning a
    // string cannot do.
    EXPECT_FALSE(r.has_value());
    const std::string& m = r.error().message;
    const size_t open = m.find('"');
    // Takes what lies strictly between the two quotes. With the opening quote at 60 and the
    // closing one at 64, the length is 64 - 60 - 1 = 3.
    return m.substr(open + 1, m.find("\"" + DASH) - open - 1);
  };
  EXPECT_EQ(shown_for(std::string(200, 'a')), std::string(128, 'a') + "\u2026");
  // Exactly 128 is still shown whole and without an ellipsis; the cut starts above that.
  EXPECT_EQ(shown_for(std::string(128, 'a')), std::string(128, 'a'));
  std::string wide, euro;
  for (int i = 0; i < 100; ++i) wide += "é";  // 100 characters, 200 bytes
  for (int i = 0; i < 50; ++i) euro += "€";   // 50 characters, 150 bytes
  // With no more than 128 characters the limit is 128 bytes. For é at two bytes each that falls
  // between characters, after the 64th.
  EXPECT_EQ(shown_for(wide), wide.substr(0, 128) + "\u2026");
  // Byte 128 would split a three-byte €, so the cut moves back to 126, after 42 whole characters.
  EXPECT_EQ(shown_for(euro), euro.substr(0, 126) + "\u2026");
  std::string many;
  for (int i = 0; i < 129; ++i) many += "é";  // more than 128 characters: cut by characters
  // 129 characters exceed the character limit, which then decides: 128 characters of two bytes are
  // 256 bytes, twice what the byte limit would leave.
  EXPECT_EQ(shown_for(many), many.substr(0, 256) + "\u2026");
}

TEST(CanonicalFormValidation, ArgumentFailures) {
  struct Case {
    std::string envelope;
    // An empty string is a given time that fails to parse; only nullopt selects the system clock.
    std::optional<std::string> now_iso;
    VerifyError::Kind kind;
    std::string message;
  };
  // Each stage has its own kind: decoding the envelope, reading the time, then the rules. The time
  // is parsed even for "{}", which has nothing to compare with it. The last row shows that a rule
  // violation arrives through the same error type.
  const std::vector<Case> cases = {
      {"{", NOW, VerifyError::Kind::envelope_decode, "envelope JSON decode: EOF while parsing an object at line 1 column 1"},
      // The envelope is decoded before the time is read.
      {"[1,]", "nonsense", VerifyError::Kind::envelope_decode, "envelope JSON decode: trailing comma at line 1 column 4"},
      {"{}", "nonsense", VerifyError::Kind::now_parse,
       "validate_envelope_canonical_form now_iso parse: input contains invalid characters"},
      {"{}", "", VerifyError::Kind::now_parse, "validate_envelope_canonical_form now_iso parse: premature end of input"},
      {"{}", "2025-01-01", VerifyError::Kind::now_parse,
       "validate_envelope_canonical_form now_iso parse: premature end of input"},
      {"{}", "2025-13-01T00:00:00Z", VerifyError::Kind::now_parse,
       "validate_envelope_canonical_form now_iso parse: input is out of range"},
      {"{}", "2025-02-30T00:00:00Z", VerifyError::Kind::now_parse,
       "validate_envelope_canonical_form now_iso parse: input is out of range"},
      {"{}", "2025-01-01T00:00:00Zx", VerifyError::Kind::now_parse,
       "validate_envelope_canonical_form now_iso parse: trailing input"},
      {R"({"a_hex":"A"})", NOW, VerifyError::Kind::violation,
       HEX + "\"A\"" + DASH + "uppercase digit 'A' at position 0 (ZDT §0.6: hex MUST be lowercase)"},
  };
  for (const auto& c : cases) {
    const auto r = rodad::verify::validate_envelope_canonical_form(c.envelope, c.now_iso);
    // Ends the test on an unexpected pass, since the next two lines read an error that would not
    // exist.
    ASSERT_FALSE(r.has_value()) << c.envelope;
    EXPECT_EQ(r.error().kind, c.kind) << c.envelope;
    EXPECT_EQ(r.error().message, c.message) << c.envelope;
  }
  // Without a time the system clock decides: a signed_at from the past passes.
  EXPECT_TRUE(rodad::verify::validate_envelope_canonical_form(R"({"signed_at":"2020-01-01T00:00:00.000Z"})",
                                                              std::nullopt)
                  .has_value());
  // The year 9000 is more than 300 s ahead of the clock on any realistic run, so this fails and
  // shows that leaving out the time does not switch the future check off.
  EXPECT_FALSE(rodad::verify::validate_envelope_canonical_form(R"({"signed_at":"9000-01-01T00:00:00.000Z"})",
                                                               std::nullopt)
                   .has_value());
}

}  // namespace
