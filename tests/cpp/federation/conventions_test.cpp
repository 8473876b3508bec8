// The rules every federation record shares: object and positional forms, missing, repeated and
// unknown keys, the timestamp and number forms, held JSON values, nesting depth, and the syntax
// errors of the text, each with its position.
#include <gtest/gtest.h>

#include <string>

#include "codec/timestamp.h"
#include "codec/writers.h"
#include "federation/records/attestation_json.h"
#include "federation/records/group_member_json.h"
#include "federation/records/key_record_json.h"
#include "federation/records/revocation_json.h"
#include "records_test_util.h"

namespace {

using namespace records_test;
using rodad::codec::KeyRecord;

// A key record holding its twelve required keys, with `registration_envelope` and one further key
// spliced in.
std::string key_record(std::string_view envelope = R"({"a":1})", std::string_view extra = "") {
  // Nothing puts a separator before `extra`, so a caller's text has to begin with its own comma.
  // The record opens with `{"key_id":"k1"`, and later tests count on that: the value of `key_id`
  // starts at byte 10.
  return std::string(R"({"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
                     R"("identity_ref":"r","valid_from":"2026-01-02T03:04:05Z","registration_envelope":)") +
         std::string(envelope) +
         R"(,"original_content_hash":"00","scrub_signature_classical":"c2ln","scrub_key_id":"k1",)"
         R"("scrub_timestamp":"2026-01-02T03:04:05Z","vazariv_row_hash":"")" +
         std::string(extra) + "}";
}

// The prefix `{"record":` is 10 bytes long, so the inner record starts at byte 10, which is column
// 11. The position sums in the tests below rest on that length.
std::string signed_key_record(std::string_view envelope = R"({"a":1})", std::string_view extra = "") {
  return R"({"record":)" + key_record(envelope, extra) + "}";
}

// Times are read through the smallest record that holds one.
std::string member_failure(std::string_view text) {
  // Returns the full text with its position, so callers can check where a refused time is reported
  // as well as why.
  auto r = roster_member_from_json(text, RosterRecord::roster_member);
  return r ? "decoded" : r.error().to_string();
}

// A depth of 2 gives `[[]]`. A depth of 0 gives an empty text, which is no JSON value, so callers
// pass at least 1.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Where the reader reports a fault at the byte `text[index]` (of a one-line text).
std::string at_byte(const std::string&, size_t index) {
  // Columns count bytes from 1, so byte 0 is column 1. The text itself is not looked at; it is
  // passed so that a call shows which text the index belongs to. The line is fixed at 1, so a text
  // with a line break cannot use this.
  return " at line 1 column " + std::to_string(index + 1);
}

TEST(RecordForms, WrapperTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A fault in a scalar is placed at its last byte: the closing quote of `"x"` is column 3 and the
  // end of `null` column 4. Trailing input is placed at its first byte: in `[` record `,1]` the
  // record fills bytes 1 to size, the comma is at size + 1 and the `1` at size + 2. A text that is
  // cut off reports its own length, 10 for the prefix plus the record.
  const Case cases[] = {
      {"{}", "missing field `record` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct SignedKeyRecord with 1 element at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct SignedKeyRecord at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct SignedKeyRecord at line 1 column 3)"},
      {"null", "invalid type: null, expected struct SignedKeyRecord at line 1 column 4"},
      {R"({"record":null})", "invalid type: null, expected struct KeyRecord at line 1 column 14"},
      {"[" + key_record() + ",1]", "trailing characters" + at_byte("[" + key_record() + ",1]", key_record().size() + 2)},
      {signed_key_record() + " x", "trailing characters" + at_byte(signed_key_record() + " x", signed_key_record().size() + 1)},
      {R"({"record":)" + key_record() + ",}", "trailing comma" + at_byte(R"({"record":)" + key_record() + ",}", 11 + key_record().size())},
      {R"({"record":)" + key_record() + "", "EOF while parsing an object at line 1 column " + std::to_string(10 + key_record().size())},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<SignedKeyRecord>(c.text), c.error) << c.text;
}

TEST(RecordForms, MissingRepeatedAndUnknownKeys) {
  // The first missing required key in declared order is the one named.
  EXPECT_EQ(failure<KeyRecord>(R"({"identity_ref":"r"})"), "missing field `key_id` at line 1 column 20");
  // Two required keys are taken out so that the order of reporting shows: `algorithm` is declared
  // well before `vazariv_row_hash` and has to be the one named.
  std::string no_algorithm_no_hash = key_record();
  // The counts 21 and 22 are the exact lengths of the pieces searched for, each with one comma, so
  // the text stays well-formed after the cut.
  no_algorithm_no_hash.replace(no_algorithm_no_hash.find(R"("algorithm":"hybrid",)"), 21, "");
  no_algorithm_no_hash.replace(no_algorithm_no_hash.find(R"(,"vazariv_row_hash":"")"), 22, "");
  // The first 25 characters are the message up to the closing backquote; the position after it is
  // not compared.
  EXPECT_EQ(failure<KeyRecord>(no_algorithm_no_hash).substr(0, 25), "missing field `algorithm`");

  // A known key twice fails even with equal values, at the repeat's key.
  const std::string twice = R"({"key_id":"k1",)" + key_record().substr(1);
  // The spliced prefix `{"key_id":"k1",` is 15 bytes, so the search from byte 10 skips the first
  // key and finds the second name at byte 16. Six bytes on is its closing quote, byte 22, reported
  // as column 23.
  EXPECT_EQ(failure<KeyRecord>(twice), "duplicate field `key_id`" + at_byte(twice, twice.find("key_id", 10) + 6));

  // Unknown keys may repeat and carry anything well-formed; none comes back out.
  const std::string unknown = key_record(R"({"a":1})", R"(,"trust_type":1,"trust_type":{"x":[1,{"y":null}]})");
  // Comparing the two encodings shows that the unknown members were dropped and also that they
  // changed none of the known ones.
  EXPECT_EQ(encode_json(decoded<KeyRecord>(unknown)), encode_json(decoded<KeyRecord>(key_record())));
  EXPECT_EQ(failure<SignedKeyRecord>(R"({"record":)" + key_record() + R"(,"extra":[1,2]})"), "decoded");
}

TEST(RecordForms, NullsAndDefaults) {
  // Bytes 10 to 13 hold `"k1"`, which has the same length as `null`. The null therefore ends at
  // byte 13, hence column 14 in the message.
  const std::string null_id = key_record().replace(10, 4, "null");  // "key_id":null
  EXPECT_EQ(failure<KeyRecord>(null_id), "invalid type: null, expected a string at line 1 column 14");
  const std::string null_roles = key_record(R"({"a":1})", R"(,"roles":null)");
  // `roles` may be left out, yet a null for it is refused: having a default does not make a member
  // nullable. The two optional members below do take null and read it as absent.
  EXPECT_EQ(failure<KeyRecord>(null_roles),
            "invalid type: null, expected a sequence" + at_byte(null_roles, null_roles.rfind("null") + 3));
  const KeyRecord r = decoded<KeyRecord>(key_record(R"({"a":1})", R"(,"valid_until":null,"consent_role":null)"));
  EXPECT_FALSE(r.valid_until);
  EXPECT_FALSE(r.consent_role);
}

TEST(RecordForms, PositionalFormStopsAtTheFirstMissingRequiredField) {
  // After `key_id` and the Ed25519 key the array may end where only optional fields follow
  // (`pubkey_ml_dsa_65_base64`, position 2); the next required position is 3.
  EXPECT_EQ(failure<KeyRecord>(R"(["k","e"])"), "invalid length 3, expected struct KeyRecord with 20 elements at line 1 column 9");
  // Position 1 is required, so reading stops there and the length named is the number of elements
  // given. With `["k","e"]` the optional position 2 is counted as passed, so the message names 3
  // although the array holds two. The column is that of the closing bracket in both cases.
  EXPECT_EQ(failure<KeyRecord>(R"(["k"])"), "invalid length 1, expected struct KeyRecord with 20 elements at line 1 column 5");
  // Sixteen elements reach `vazariv_row_hash`; the defaulted and optional rest take their absent values.
  const std::string sixteen = R"(["k","e",null,"hybrid","agent","r","2026-01-02T03:04:05Z",null,{},"00","c",null,"k",)"
                              R"("2026-01-02T03:04:05Z",null,""])";
  // The null at position 7 and the `{}` at position 8 show the difference between an optional
  // member and a held value, which has to have an element of its own.
  const KeyRecord r = decoded<KeyRecord>(sixteen);
  EXPECT_TRUE(r.roles.empty());
  EXPECT_TRUE(r.additional_scrubs.empty());
  EXPECT_FALSE(r.attestation_evidence);
  // Cutting the closing bracket and adding five elements makes 21, one more than the record
  // declares. Read from an already parsed value, the array's whole length is known, so the message
  // names 21 and carries no position.
  EXPECT_EQ(tree_failure<KeyRecord>(sixteen.substr(0, sixteen.size() - 1) + R"(,[],null,null,[],7])"),
            "invalid length 21, expected fewer elements in array");
}

TEST(RecordTimestamps, InputFormsAndOutputForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each offset is taken off to reach UTC: 03:15:34 on the 24th at +23:59 is 03:16:34 on the 23rd.
  // On output a fraction has 3, 6 or 9 digits, the fewest that lose nothing, so `.5` becomes
  // `.500`, `.4995350` becomes `.499535` and `.000` vanishes. The third input has the Unicode
  // minus sign; its literal is split because the hex escape would otherwise swallow the digits of
  // `02`.
  const Case cases[] = {
      {"2026-06-23T05:16:34+02:00", "2026-06-23T03:16:34Z"},
      {"2026-06-23T01:16:34-02:00", "2026-06-23T03:16:34Z"},
      {"2026-06-23T01:16:34\xE2\x88\x92" "02:00", "2026-06-23T03:16:34Z"},
      {"2026-06-23T03:16:34.5Z", "2026-06-23T03:16:34.500Z"},
      {"2026-06-23T03:16:34.000001Z", "2026-06-23T03:16:34.000001Z"},
      {"2026-06-23T03:16:34.000000001Z", "2026-06-23T03:16:34.000000001Z"},
      {"2026-06-23T03:16:34.499535577Z", "2026-06-23T03:16:34.499535577Z"},
      {"2026-06-23T03:16:34.4995350Z", "2026-06-23T03:16:34.499535Z"},
      {"2026-06-23T03:16:34.000Z", "2026-06-23T03:16:34Z"},
      {"2026-06-23 03:16:34Z", "2026-06-23T03:16:34Z"},
      {"2026-06-23t03:16:34z", "2026-06-23T03:16:34Z"},
      {"2026-06-23T03:16:34 UTC", "2026-06-23T03:16:34Z"},
      {"2026-06-23T03:16:34uTc ", "2026-06-23T03:16:34Z"},
      {"2026-06-23T05:16:34 +02:00", "2026-06-23T03:16:34Z"},
      {"2026-06-24T03:15:34+23:59", "2026-06-23T03:16:34Z"},
      {"2026-06-23T05:16:34+0200", "2026-06-23T03:16:34Z"},
      {"2026-06-23t03:16:34-0000", "2026-06-23T03:16:34Z"},
  };
  for (const auto& c : cases) {
    const auto m = roster_member_from_json(R"({"key_id":"k","joined_at":")" + c.in + R"("})", RosterRecord::roster_member);
    // The assertion has to be fatal, since the next line reads through `m`.
    ASSERT_TRUE(m.has_value()) << c.in << ": " << m.error().to_string();
    EXPECT_EQ(rodad::codec::timestamp_text(m->joined_at), c.out) << c.in;
  }
}

TEST(RecordTimestamps, RefusedForms) {
  struct Case {
    std::string in;
    std::string reason;
  };
  // The largest offset taken is 23:59, as the accepted forms above show, so `+24:00` fails by
  // range and not by form. The year limit applies after conversion: 9999-12-31T23:59:59 at -01:00
  // is 00:59:59 on the first day of year 10000 in UTC.
  const Case cases[] = {
      {"2026-06-23T03:16Z", "input contains invalid characters"},   // no seconds
      {"2026-06-23T03:16:34",
       "premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"},  // no offset
      {"2026-06-23T03:16:34+24:00", "input is out of range"},       // a whole day
      {"2026-06-23T03:16:34+2400", "input is out of range"},
      {"2026-06-23T03:16:34+020", "premature end of input"},
      {"2026-06-23T03:16:34+02-00", "input contains invalid characters"},
      {"2026-06-23T03:16:34Zx", "trailing input"},
      {"2026-06-23T03:16:34Z x", "trailing input"},
      {"2026-02-30T03:16:34Z", "input is out of range"},
      {"2026-06-23X03:16:34Z", "input contains invalid characters"},
      {"2026-06-23T03:16:34.Z", "input contains invalid characters"},
      {"2026-06-23T03:16:34 UT", "input contains invalid characters"},
      // A record's year has four digits and its instant lies in the years 0001 to 9999, in UTC.
      {"+294247-01-01T00:00:00Z", "input contains invalid characters"},
      {"+10000-01-01T00:00:00Z", "input contains invalid characters"},
      {"0000-12-31T23:59:59Z", "input is out of range"},
      {"9999-12-31T23:59:59-01:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"key_id":"k","joined_at":")" + c.in + R"("})";
    // Each text ends in `"}`, so `size() - 2` is the closing quote of the time. The fault is
    // placed there whichever character of the time caused it.
    EXPECT_EQ(member_failure(text), c.reason + at_byte(text, text.size() - 2)) << c.in;
  }
  EXPECT_EQ(member_failure(R"({"key_id":"k","joined_at":5})"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 27");
}

TEST(RecordHeldValues, KeysSortedLastRepeatWinsNumbersAsWritten) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Keys are ordered by their bytes: `Z` (0x5A), then `z` (0x7A), then `é`, whose first UTF-8 byte
  // is 0xC3. Numbers keep their spelling, so `1.50` keeps its zero and `1e400`, too large for a
  // double, still passes. In strings an escaped `é` comes out as UTF-8, while the control
  // character stays escaped.
  const Case cases[] = {
      {R"({"b":1,"a":1.50,"c":-0})", R"({"a":1.50,"b":1,"c":-0})"},
      {R"({"a":1,"a":{"z":1,"y":2}})", R"({"a":{"y":2,"z":1}})"},
      {R"([1E3,-0.0,1e400,18446744073709551615,18446744073709551616,-9223372036854775808])",
       R"([1E3,-0.0,1e400,18446744073709551615,18446744073709551616,-9223372036854775808])"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {R"("a/b\u00e9\u0001")", "\"a/b\xC3\xA9\\u0001\""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    const KeyRecord r = decoded<KeyRecord>(key_record(c.in));
    json::Writer w;
    // The value is written on its own here, so the expected text is not buried in a whole record.
    write_held_value(w, r.registration_envelope);
    EXPECT_EQ(w.str(), c.out) << c.in;
    // The held form is what decoding keeps, so the record compares equal after a round trip.
    EXPECT_EQ(decoded<KeyRecord>(encode_json(r)), r) << c.in;
  }
}

TEST(RecordDepth, LimitHoldsOnlyWhereTheRecordReads) {
  // The wrapper and the record open two levels; 125 arrays in the envelope reach the limit of 127.
  EXPECT_EQ(failure<SignedKeyRecord>(signed_key_record(nested_arrays(125))), "decoded");
  const std::string too_deep = signed_key_record(nested_arrays(126));
  // `first` is the envelope's outermost bracket, level 3. The bracket 125 bytes further on opens
  // level 128, the first one over the limit, and the error points at it.
  const size_t first = too_deep.find(std::string(126, '['));
  EXPECT_EQ(failure<SignedKeyRecord>(too_deep), "recursion limit exceeded" + at_byte(too_deep, first + 125));
  EXPECT_EQ(failure<SignedKeyRecord>(signed_key_record(nested_arrays(200))).substr(0, 24), "recursion limit exceeded");
  // The same under a key the record does not know is passed over, however deep.
  EXPECT_EQ(failure<SignedKeyRecord>(signed_key_record(R"({})", R"(,"x":)" + nested_arrays(200))), "decoded");
  // A hundred thousand levels show that the work of passing over a value is not bound by the
  // limit, which a depth of 200 alone would show less plainly.
  EXPECT_EQ(failure<SignedKeyRecord>(signed_key_record(R"({})", R"(,"x":)" + nested_arrays(100000))), "decoded");
  // Also where a later repeat of the same name replaces it, since the earlier value is still read.
  EXPECT_EQ(failure<KeyRecord>(key_record(R"({"a":)" + nested_arrays(200) + R"(,"a":1})")).substr(0, 24),
            "recursion limit exceeded");
}

TEST(RecordDepth, PassedOverValuesAreStillCheckedForSyntax) {
  struct Case {
    std::string deep_value;
    std::string error;
  };
  // 130 brackets exceed the limit of 127 by themselves, so the fault in each case lies deeper than
  // the reader would go for a value it keeps.
  const std::string open(130, '[');
  const std::string close(130, ']');
  const Case cases[] = {
      {open + "1," + close, "trailing comma"},
      {open + "1 2" + close, "expected `,` or `]`"},
      {open + R"({"a" 1})" + close, "expected `:`"},
      {open + R"({1:1})" + close, "key must be a string"},
      {open + R"("\x")" + close, "invalid escape"},
      {open + "01" + close, "invalid number"},
      {open + "tru" + close, "expected ident"},
      {open + "}" + close, "expected value"},
      {open + R"({"a":1,})" + close, "trailing comma"},
  };
  for (const auto& c : cases) {
    const std::string text = signed_key_record(R"({})", R"(,"x":)" + c.deep_value);
    // The comparison takes in ` at `, so the message has to end where the expected one does and
    // not merely begin like it. On failure only the last two opening brackets and what follows are
    // printed.
    EXPECT_EQ(failure<SignedKeyRecord>(text).substr(0, c.error.size() + 4), c.error + " at ") << c.deep_value.substr(128);
  }
  const std::string comma = signed_key_record(R"({})", R"(,"x":)" + open + "1," + close);
  // The trailing comma is reported at the bracket after it, two bytes past the `1`.
  EXPECT_EQ(failure<SignedKeyRecord>(comma), "trailing comma" + at_byte(comma, comma.find("1,]") + 2));
  // The prefix `{"x":` is 5 bytes, so the text ends, and the error is placed, at column 135.
  const std::string cut = R"({"x":)" + open;
  EXPECT_EQ(failure<SignedKeyRecord>(cut), "EOF while parsing a list at line 1 column " + std::to_string(cut.size()));
}

TEST(RecordDepth, DeepParsedValuesAgreeWithTheReaderAboutTheRest) {
  // A value passed over leaves the document's other members in place, positions included.
  const std::string text = R"({"x":)" + nested_arrays(300) + R"(,"revocation":5})";
  EXPECT_EQ(failure<SignedRevocation>(text),
            "invalid type: integer `5`, expected struct Revocation" + at_byte(text, text.size() - 2));
}

TEST(RecordNumbers, F64Members) {
  // The object is left open right after `"weight":`, so each case adds its number and the closing
  // brace.
  const std::string base =
      R"({"attestation_id":"a","attesting_key_id":"p","attested_key_id":"s","attestation_type":"t",)"
      R"("asserted_at":"2026-01-02T03:04:05Z","attestation_envelope":null,"original_content_hash":"h",)"
      R"("scrub_signature_classical":"c","scrub_key_id":"p","scrub_timestamp":"2026-01-02T03:04:05Z",)"
      R"("vazariv_row_hash":"","weight":)";
  struct Case {
    std::string weight;
    std::string written;  // "" when refused
  };
  // A weight is read as a double and written in its shortest form, unlike a held number, which
  // keeps its spelling. A whole value gets `.0`, so `1` becomes `1.0`. `1e15` is written out in
  // full while `1e16` takes an exponent; at the small end `1e-5` is written out and `1.5e-7` is
  // not. The sign of `-0` is kept.
  const Case cases[] = {
      {"1", "1.0"},         {"1e16", "1e+16"},      {"100", "100.0"},
      {"0.25", "0.25"},     {"1e-5", "0.00001"},    {"1e15", "1000000000000000.0"},
      {"1.5e-7", "1.5e-7"}, {"-0", "-0.0"},          {"0", "0.0"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) {
    const std::string out = reencoded<rodad::codec::Attestation>(base + c.weight + "}");
    // The comma in the search pins the end of the number, so `1.0` cannot match the start of a
    // longer one. It can be there because `weight`, last in the input, is written before other
    // members.
    EXPECT_NE(out.find(R"("weight":)" + c.written + ","), std::string::npos) << c.weight << " -> " << out;
  }
  EXPECT_EQ(failure<rodad::codec::Attestation>(base + R"("1"})"),
            R"(invalid type: string "1", expected f64)" + at_byte(base + R"("1"})", base.size() + 2));
  // `1e400` is above the largest double, about 1.8e308. It is refused here, although the same
  // spelling is accepted inside an envelope.
  EXPECT_EQ(failure<rodad::codec::Attestation>(base + "1e400}").substr(0, 19), "number out of range");
}

}  // namespace
