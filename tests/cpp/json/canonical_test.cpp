// The persist canonical form, its signing form, the record writer and the engine's number layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "json/json.h"
#include "json/number.h"
#include "json/writer.h"

namespace {

using namespace rodad::json;

// Compares exact output bytes: a text is parsed into a Value, which the canonical form, the
// signing form or the Writer turns back into text, and the result must equal a literal. Doubles,
// escaped strings and values built in code are held to literals in the same way. The tests share
// no state. The helper here records a failure when its text is rejected but still returns a null
// Value, so the calling test runs on and may report a second mismatch that only follows from the
// first.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : Value();
}

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(PersistCanonicalForm, TableOfDocuments) {
  // Numbers keep the spelling they came with: 2E1 is not rewritten, and 1e400 survives although no
  // double can hold it. Keys sort at every depth, "B" (0x42) before "a" (0x61) and "a" before the
  // longer "a0".
  const std::vector<TextCase> cases = {
      {R"({"b":1, "a":"é"})", R"({"a":"\u00e9","b":1})"},
      {"[1.0, 2E1]", "[1.0,2E1]"},
      {R"({"n":1e400})", R"({"n":1e400})"},
      {"[1.0, 1E+2, -0, 0.10]", "[1.0,1E+2,-0,0.10]"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1}})"},
      {R"({"a":1,"a0":2,"B":3,"b":4})", R"({"B":3,"a":1,"a0":2,"b":4})"},
      {R"({"é":1,"z":2})", R"({"z":2,"\u00e9":1})"},
      // Code-point order: U+FF5E before U+1F600 (RFC 8785 puts them the other way round).
      {"{\"\xf0\x9f\x98\x80\":1,\"\xef\xbd\x9e\":2}", R"({"\uff5e":2,"\ud83d\ude00":1})"},
      // A repeated key counts once, with its last value, at its sorted place.
      {R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
      {R"({"a":{"x":1,"x":[3]},"a":{"y":true}})", R"({"a":{"y":true}})"},
      {R"("a/b")", R"("a/b")"},
      {"\"\\t\\u0001\x7f\xe2\x82\xac\xf0\x9f\x98\x80\"", R"("\t\u0001\u007f\u20ac\ud83d\ude00")"},
      {R"("\" \\ \b \f \n \r \u001f")", R"("\" \\ \b \f \n \r \u001f")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"\"\"", "\"\""},
      {"null", "null"},
      {" [ true , false , null ] ", "[true,false,null]"},
      {"{\"k\":[{\"b\":[],\"a\":{}}]}", "{\"k\":[{\"a\":{},\"b\":[]}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(parsed(c.input)), c.expected) << c.input;
}

TEST(PersistCanonicalForm, OutputIsAsciiWithoutWhitespaceOutsideStrings) {
  const auto v = parsed("{ \"\xc3\xa9 \" : [ \"\xe4\xb8\xad\\n\" , 1 ] ,\n \"z\" : { } }");
  const std::string out = canonical_json(v);
  EXPECT_EQ(out, R"({"z":{},"\u00e9 ":["\u4e2d\n",1]})");
  // The loop variable must be unsigned: where plain char is signed, a byte such as 0xc3 would be
  // negative and pass the test for being below 0x80.
  for (unsigned char c : out) EXPECT_LT(c, 0x80);
}

TEST(PersistCanonicalForm, SigningFormDropsOnlyTopLevelSignatures) {
  // Members are dropped by exact name, whatever their value and however often they repeat, so
  // "signatures" and "Signature" stay. An object inside an array is not the top level and keeps
  // its signature.
  const std::vector<TextCase> cases = {
      {R"({"signature":"x","signature_pqc":"y","a":{"signature":"z"}})", R"({"a":{"signature":"z"}})"},
      {"[1,2]", "[1,2]"},
      {R"([{"signature":"x"}])", R"([{"signature":"x"}])"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"signature":"x","signature":"y","signatures":1,"Signature":2})", R"({"Signature":2,"signatures":1})"},
      {R"({"signature_pqc":null})", "{}"},
      {"\"signature\"", "\"signature\""},
  };
  for (const auto& c : cases) {
    const Value v = parsed(c.input);
    const auto out = canonical_bytes_without_signatures(v);
    ASSERT_TRUE(out.has_value()) << c.input;
    EXPECT_EQ(*out, c.expected) << c.input;
  }
  // The caller's value is left whole.
  const Value v = parsed(R"({"signature":"x","a":1})");
  ASSERT_TRUE(canonical_bytes_without_signatures(v).has_value());
  EXPECT_NE(v.find("signature"), nullptr);
  EXPECT_EQ(canonical_json(v), R"({"a":1,"signature":"x"})");
}

TEST(EngineNumberLayout, DoublesPlacedByTheEngine) {
  struct Case {
    double d;
    std::string text;
  };
  // The rows fix where plain digits give way to an exponent: 0.00001 is written out but 0.000001
  // becomes 1e-6, and 1e15 is written out but 1e16 becomes 1e+16. Whole values keep ".0", and 0.1
  // + 0.2 needs all seventeen digits to read back unchanged.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.d), c.text) << c.text;
    EXPECT_EQ(Value::from_double(c.d).number_text(), c.text);
    // What the engine writes reads back as the same double.
    EXPECT_EQ(read_double(c.text).value(), c.d) << c.text;
  }
  // JSON has no spelling for NaN or infinity, so both become null.
  EXPECT_TRUE(Value::from_double(std::nan("")).is_null());
  EXPECT_TRUE(Value::from_double(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(Value::from_int(-42).number_text(), "-42");
  EXPECT_EQ(Value::from_uint(18446744073709551615ULL).number_text(), "18446744073709551615");
}

TEST(NumberText, ReadingAsDouble) {
  struct Case {
    std::string text;
    std::optional<double> value;  // nullopt: beyond the double range
  };
  // Too large is an error, while too small rounds to a zero that keeps its sign. A zero stays zero
  // whatever its exponent, so 0e99999 is no overflow. 9007199254740993 is 2^53 + 1, halfway
  // between two doubles, and goes to the even one, 9007199254740992.
  const std::vector<Case> cases = {
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"123123e100000", std::nullopt},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"123e-10000000", 0.0},
      {"0e99999", 0.0},
      {"9007199254740993", 9007199254740992.0},
      {"1E+2", 100.0},
      {"-0", -0.0},
  };
  for (const auto& c : cases) {
    const auto r = read_double(c.text);
    if (!c.value) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), NumberReadError::overflow) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
      EXPECT_EQ(std::signbit(*r), std::signbit(*c.value)) << c.text;
    }
  }
  for (const char* bad : {"", "01", "1.", ".5", "+1", "NaN", "1e", "1 ", "0x10"}) {
    EXPECT_FALSE(is_number_text(bad)) << bad;
    EXPECT_EQ(read_double(bad).error(), NumberReadError::not_a_number) << bad;
  }
}

TEST(RecordWriter, CompactTextWithMinimalEscaping) {
  Writer w;
  const std::uint8_t raw[] = {0x00, 0xff};
  // The record writer keeps what the canonical form would change: the parsed value goes out with
  // its members in order and "z" twice, and é and 0x7f are copied as raw bytes. Only the quote,
  // the backslash and control characters are escaped.
  w.begin_object()
      .key("s").string("é/\x7f\"\\\x1f\n")
      .key("n").integer(-1)
      .key("u").unsigned_integer(18446744073709551615ULL)
      .key("d").number(1.0)
      .key("nan").number(std::nan(""))
      .key("t").number_text("1E+2")
      .key("b").bytes(raw)
      .key("e").bytes({})
      .key("l").begin_array().boolean(true).null().begin_object().end_object().end_array()
      .key("v").value(parsed(R"({"z":1,"a":[1.0],"z":2})"))
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"s\":\"\xc3\xa9/\x7f\\\"\\\\\\u001f\\n\",\"n\":-1,\"u\":18446744073709551615,\"d\":1.0,"
            "\"nan\":null,\"t\":1E+2,\"b\":[0,255],\"e\":[],\"l\":[true,null,{}],"
            "\"v\":{\"z\":1,\"a\":[1.0],\"z\":2}}");
}

// Every byte value in one array, and byte arrays next to other items: each number has its own
// digits and exactly one comma between neighbours, inside and around the array.
TEST(RecordWriter, ByteArraysHoldEveryValueAndTheirCommas) {
  std::vector<std::uint8_t> all(256);
  std::string want = "[";
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int v = 0; v < 256; ++v) {
    all[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    want += (v ? "," : "") + std::to_string(v);
  }
  want += "]";
  Writer one;
  one.bytes(all);
  EXPECT_EQ(one.str(), want);

  const std::uint8_t one_byte[] = {7}, mixed[] = {100, 9, 10, 99};
  Writer w;
  // The empty array in the middle must still count as an item, so that the array after it gets its
  // comma.
  w.begin_array().bytes(one_byte).integer(1).bytes(mixed).bytes({}).bytes(one_byte).end_array();
  EXPECT_EQ(w.str(), "[[7],1,[100,9,10,99],[],[7]]");
}

TEST(RecordWriter, RawTextTakesTheCommasOfAValue) {
  Writer w;
  w.begin_array().raw("{\"a\":1E+2}").raw("[]").begin_object().key("k").raw("\"v\"").key("n").null()
      .end_object().end_array();
  EXPECT_EQ(w.str(), R"([{"a":1E+2},[],{"k":"v","n":null}])");
}

TEST(StringEscaping, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  std::string ascii, raw;
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one. The closing 0xc3 opens a two-byte sequence that never ends, and yields one
  // replacement character.
  write_string(ascii, "a\xff" "b\xc3", Escaping::ascii);
  write_string(raw, "a\xff" "b\xc3", Escaping::utf8);
  EXPECT_EQ(ascii, R"("a\ufffdb\ufffd")");
  EXPECT_EQ(raw, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
}

// The writer copies up to sixteen bytes at a time: a byte that needs escaping must be found at
// every place in and across those blocks, in both escapings.
TEST(StringEscaping, EveryEscapedByteAtEveryOffset) {
  struct Special {
    std::string input;
    std::string ascii;
    std::string utf8;
  };
  // The NUL is built by count, since a "\0" literal would convert to an empty string. 0x7f is the
  // row where the two escapings differ over an ASCII byte, and the slash is escaped in neither.
  const std::vector<Special> specials = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\\u007f", "\x7f"},
      {"/", "/", "/"},
      {"\xc3\xa9", "\\u00e9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\xff", "\\ufffd", "\xef\xbf\xbd"},
  };
  for (size_t before = 0; before < 40; ++before) {
    for (const auto& sp : specials) {
      // The tail is 37 bytes when before is 0, 1 when it is 36, and 37 again when it is 37, so at
      // least one ordinary byte follows the special one.
      const std::string head(before, 'a'), tail(37 - before % 37, 'b');
      std::string ascii, utf8;
      write_string(ascii, head + sp.input + tail, Escaping::ascii);
      write_string(utf8, head + sp.input + tail, Escaping::utf8);
      EXPECT_EQ(ascii, "\"" + head + sp.ascii + tail + "\"") << before << " " << sp.ascii;
      EXPECT_EQ(utf8, "\"" + head + sp.utf8 + tail + "\"") << before << " " << sp.ascii;
    }
  }
}

TEST(ValueBuilding, SetKeepsEngineObjectsSortedAndReplaces) {
  Value o = Value::object();
  o.set("b", Value::from_int(1));
  o.set("a", Value::from_int(2));
  o.set("c", Value::from_bool(true));
  o.set("a", Value::from_string("x"));
  ASSERT_EQ(o.members().size(), 3u);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(o.members()[0].second.as_string(), "x");
  EXPECT_EQ(o.members()[2].first, "c");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  Writer w;
  // The writer does not sort, so this output shows that the object itself holds its members in
  // order.
  w.value(o);
  EXPECT_EQ(w.str(), R"({"a":"x","c":true})");
  Value a = Value::array();
  a.push_back(Value::from_double(2.0));
  a.push_back(Value());
  EXPECT_EQ(canonical_json(a), "[2.0,null]");
  EXPECT_EQ(a, parsed("[2.0, null]"));
  // Equality tells 2.0 from 2, although both are the same number.
  EXPECT_NE(a, parsed("[2, null]"));
}

}  // namespace
