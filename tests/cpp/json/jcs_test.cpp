// The RFC 8785 canonicaliser against the shared vectors and the cases where it parts from the
// persist form.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>

#include "../support/vectors.h"
#include "json/canonical.h"
#include "json/jcs.h"
#include "json/json.h"
#include "json/number.h"

namespace {

using namespace rodad::json;

std::string jcs_of(std::string_view text) {
  const auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return {};
  const auto out = jcs_canonicalize(*v);
  EXPECT_TRUE(out.has_value()) << text << ": " << (out ? "" : out.error().to_string());
  return out ? *out : std::string();
}

std::string hex_bytes(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) out += static_cast<char>(std::stoi(pair, nullptr, 16));
  return out;
}

TEST(JcsVectors, EveryInputCanonicalisesToItsOutput) {
  const auto inputs = test_support::suite_files("jcs_rfc8785/input");
  ASSERT_FALSE(inputs.empty()) << "no vectors under " << test_support::vectors_dir();
  for (const auto& in : inputs) {
    const auto name = in.filename();
    const auto out_path = in.parent_path().parent_path() / "output" / name;
    const auto hex_path = in.parent_path().parent_path() / "outhex" / name.stem().concat(".txt");
    const std::string expected = test_support::read_file(out_path);
    ASSERT_FALSE(expected.empty()) << out_path;
    EXPECT_EQ(jcs_of(test_support::read_file(in)), expected) << name;
    EXPECT_EQ(hex_bytes(test_support::read_file(hex_path)), expected) << hex_path;
  }
}

TEST(JcsVectors, EveryNumberLineMatchesEcmascript) {
  const auto files = test_support::suite_files("jcs_rfc8785", ".txt");
  ASSERT_FALSE(files.empty());
  size_t lines = 0;
  for (const auto& path : files) {
    std::istringstream in(test_support::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const auto comma = line.find(',');
      ASSERT_NE(comma, std::string::npos) << line;
      const double d = std::bit_cast<double>(std::stoull(line.substr(0, comma), nullptr, 16));
      const std::string expected = line.substr(comma + 1);
      ASSERT_EQ(format_ecmascript(d), expected) << line;
      // The same double given as number text goes through the reader's path as well.
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      EXPECT_EQ(jcs_canonicalize(Value::from_number_text(buf)).value(), expected) << line;
      ++lines;
    }
  }
  EXPECT_GT(lines, 1000u);
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(Jcs, TableOfDocuments) {
  const std::vector<Case> cases = {
      {R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
      {R"({"b":1, "a":"é"})", "{\"a\":\"\xc3\xa9\",\"b\":1}"},
      {"[1.0, 2E1]", "[1,20]"},
      {"[1.0, 1E+2, -0, 0.1, 1e21, 1e-7, 0.000001, 1e308]", "[1,100,0,0.1,1e+21,1e-7,0.000001,1e+308]"},
      {"9007199254740993", "9007199254740992"},
      {"1e-400", "0"},
      // UTF-16 order: U+1F600 (high surrogate 0xD83D) before U+FF5E.
      {"{\"\xef\xbd\x9e\":2,\"\xf0\x9f\x98\x80\":1}", "{\"\xf0\x9f\x98\x80\":1,\"\xef\xbd\x9e\":2}"},
      {"\"\x7f\"", "\"\x7f\""},
      {R"("\u001f\n/")", R"("\u001f\n/")"},
      {R"({"b":{"d":[{"z":1,"y":2}],"c":3},"a":[3,1]})", R"({"a":[3,1],"b":{"c":3,"d":[{"y":2,"z":1}]}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"signature":"s","x":1})", R"({"signature":"s","x":1})"},
      {R"("x")", R"("x")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jcs_of(c.input), c.expected) << c.input;
}

// Objects the engine builds may hold keys that are not UTF-8; such a byte sorts as the U+FFFD it
// is written as. Characters above U+FFFF sort by their high surrogate: after U+D7FF, before
// U+E000, whatever their code point.
TEST(Jcs, KeysSortAsUtf16UnitsStrayBytesIncluded) {
  const std::vector<std::pair<std::string, int>> members = {
      {"\xff", 1},                 // stray byte: U+FFFD
      {"\xef\xbf\xbc", 2},         // U+FFFC
      {"\xf4\x8f\xbf\xbf", 3},     // U+10FFFF
      {"\xee\x80\x80", 4},         // U+E000
      {"\xf0\x9f\x98\x80", 5},     // U+1F600
      {"\xed\x9f\xbf", 6},         // U+D7FF
      {"z", 7},
      {"\xc3", 8},                 // stray lead byte: U+FFFD again, after the first in document order
      {"a\xc3\xa9", 9},
      {"a\xc3", 10},               // U+FFFD sorts after U+00E9
  };
  Value::Members m;
  for (const auto& [k, n] : members) m.emplace_back(k, Value::from_int(n));
  const auto out = jcs_canonicalize(Value::object(std::move(m)));
  ASSERT_TRUE(out.has_value());
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(*out, "{\"a\xc3\xa9\":9,\"a" + fffd + "\":10,\"z\":7,\"\xed\x9f\xbf\":6,\"\xf0\x9f\x98\x80\":5,"
                  "\"\xf4\x8f\xbf\xbf\":3,\"\xee\x80\x80\":4,\"\xef\xbf\xbc\":2,\"" + fffd + "\":1,\"" + fffd + "\":8}");
}

TEST(Jcs, NumberBeyondDoubleRangeFailsWithoutOutput) {
  for (const char* text : {R"({"n":1e400})", "[1,[-1e400]]", "1.8e308"}) {
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    const auto out = jcs_canonicalize(*v);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error().cause, "invalid float value");
    EXPECT_EQ(out.error().to_string(), "Integrity check error: JCS canonicalization failed: invalid float value");
    // The persist form keeps the same number as written.
    EXPECT_NE(canonical_json(*v).find("e"), std::string::npos);
  }
  const auto junk = jcs_canonicalize(Value::from_number_text("12abc"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().cause, "invalid float literal");
}

}  // namespace
