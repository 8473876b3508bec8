/*
 * Runs the JSON reader over a directory of test files, where the file name's prefix tells whether
 * a text must be read, must be refused or is left to the implementation, and over tables of short
 * texts with exact results. A parse gives either a tree of values or an error with message and
 * position, and both sides are pinned down here. Two modes are covered for nesting beyond the
 * limit: by default the text is refused, with Deep::defer the deep part is checked but replaced by
 * a placeholder. The suite tests need the vector files and fail if none are found.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "json/json.h"
#include "../support/vectors.h"

namespace {

using rodad::json::Kind;
using rodad::json::parse;
using rodad::json::Position;

// What the reader does with the cases JSON leaves to the implementation, by file name; the
// first rule whose fragment occurs in the name decides.
struct ImplementationChoice {
  // Matched as a case-sensitive substring anywhere in the name, hence separate entries for "utf16"
  // and "UTF-16".
  std::string_view fragment;
  bool accept;
  // Shown only when an expectation fails; it takes no part in the decision.
  std::string_view reason;
};

// Order matters. The broad "i_string_" stands after the encoding and surrogate entries, because a
// name such as i_string_ followed by utf16 matches both and should get the narrower reason. Put a
// new special case before the general entry that would also match it.
constexpr std::array I_CHOICES{
    ImplementationChoice{"i_number_", true,
                         "number text is kept verbatim; range and precision are the consumer's concern"},
    ImplementationChoice{"utf16", false, "the input must be UTF-8; UTF-16 text is not read"},
    ImplementationChoice{"UTF-16", false, "the input must be UTF-8; UTF-16 text is not read"},
    ImplementationChoice{"BOM", false, "a byte order mark is not JSON whitespace"},
    ImplementationChoice{"nested", false, "nesting beyond the depth limit is refused"},
    ImplementationChoice{"surrogate", false,
                         "strings hold Unicode scalar values: lone or inverted surrogates are refused"},
    ImplementationChoice{"i_string_", false, "strings must be well-formed UTF-8 (no overlong, truncated "
                                             "or out-of-range sequences)"},
    ImplementationChoice{"i_object_key", false, "keys follow the string rules"},
};

// Returns a pointer into the constant table, valid for the whole run, or nullptr if no fragment
// occurs. The caller treats nullptr as a failure, so a new i_ file needs an entry here.
const ImplementationChoice* choice_for(const std::string& name) {
  for (const auto& c : I_CHOICES)
    if (name.find(c.fragment) != std::string::npos) return &c;
  return nullptr;
}

// Removes the four JSON whitespace characters everywhere, even inside strings, so it suits only
// texts such as a list with one number: "[ 1 ]" becomes "[1]".
std::string strip_whitespace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

TEST(JsonReaderSuite, AcceptsRejectsAndDecidesEveryParsingCase) {
  const auto files = test_support::suite_files("json_parsing/test_parsing");
  ASSERT_FALSE(files.empty()) << "no vectors under " << test_support::vectors_dir();
  // Counts per prefix, checked at the end.
  int y = 0, n = 0, i = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string text = test_support::read_file(path);
    const auto result = parse(text);
    if (name.starts_with("y_")) {
      ++y;
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error().to_string();
    } else if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(result.has_value()) << name << " was accepted";
      if (!result) {
        // Refusal is not enough: the error must also say where the fault lies.
        EXPECT_TRUE(result.error().position().known()) << name;
      }
    } else if (name.starts_with("i_")) {
      ++i;
      const auto* choice = choice_for(name);
      // Has to stop the test here, as the next line dereferences the pointer.
      ASSERT_NE(choice, nullptr) << name << " has no documented choice";
      EXPECT_EQ(result.has_value(), choice->accept) << name << ": " << choice->reason;
      // An accepted number keeps its exact text.
      if (result && choice->accept && result->is_array() && result->items().size() == 1) {
        // Drops the brackets to get the number as written: "[1e400]" has 7 characters, and
        // substr(1, 5) leaves "1e400". Only the i_number_ entry accepts, so the single element is
        // a number.
        const std::string inner = strip_whitespace(text);
        EXPECT_EQ(result->items()[0].number_text(), inner.substr(1, inner.size() - 2)) << name;
      }
    }
  }
  // Without these three checks, a set of files missing one prefix would pass with that group
  // untested.
  EXPECT_GT(y, 0);
  EXPECT_GT(n, 0);
  EXPECT_GT(i, 0);
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, ErrorTextsAndPositions) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"1e", "invalid number at line 1 column 2"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[.5]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonReader, DepthLimitAllowsExactlyTheLimit) {
  // The columns written as 128 in this test and in the placeholder test are MAX_DEPTH + 1, the
  // first bracket too many, so they must change along with the constant.
  const int limit = rodad::json::MAX_DEPTH;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  const auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // A hostile depth fails fast instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '{')).has_value());
  // The run of '{' above already fails at its second character, where a key is due. Only the run
  // of '[' really nests, so this is the line that exercises the depth limit.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

// Passed-over values are checked by the non-recursive walk; it must find every fault the tree
// builder finds, with the same text at the same place. Each suite text, placed just beyond the
// depth limit, is compared with the same text one level deep (no closing brackets follow, so the
// two documents fail alike unless the text closes brackets it did not open).
TEST(JsonReaderSuite, DeferredDepthFindsWhatTheTreeBuilderFinds) {
  const auto files = test_support::suite_files("json_parsing/test_parsing");
  ASSERT_FALSE(files.empty());
  // As many open brackets as the limit allows, so a list or object at the start of the appended
  // text is already too deep and goes to the walk.
  const std::string beyond(rodad::json::MAX_DEPTH, '[');
  int compared = 0;
  for (const auto& path : files) {
    const std::string text = test_support::read_file(path);
    // The reference result, from the tree builder. Valid texts are useful too: their leading
    // bracket stays open, so both documents fail at the end of input and the positions can be
    // compared.
    const auto shallow = parse("[" + text);
    const auto deep = parse(beyond + text, rodad::json::Deep::defer);
    // Holds even for a text that closes one bracket too many, since the others remain open.
    ASSERT_FALSE(deep.has_value()) << path.filename();
    // A text that closes the bracket before it, or nests past the limit one level deep, tells
    // nothing about the walk.
    if (shallow || shallow.error().message() == "recursion limit exceeded") continue;
    ++compared;
    const auto want = shallow.error().position();
    const auto got = deep.error().position();
    EXPECT_EQ(deep.error().message(), shallow.error().message()) << path.filename();
    EXPECT_EQ(got.line, want.line) << path.filename();
    EXPECT_EQ(got.column, want.line == 1 ? want.column + beyond.size() - 1 : want.column) << path.filename();
  }
  // Guards against the skip above: if more and more texts were passed over, the loop would succeed
  // while comparing almost nothing.
  EXPECT_GT(compared, static_cast<int>(files.size() / 4));
}

TEST(JsonReader, DeferredDepthLeavesAPlaceholder) {
  const int limit = rodad::json::MAX_DEPTH;
  // The outer brackets use up the whole limit, so the list between them is the first value beyond
  // it. It holds both a list and an object, and all brackets are closed, so only the depth can be
  // at fault.
  const std::string text = std::string(limit, '[') + "[[1],{\"a\":[]}]" + std::string(limit, ']');
  EXPECT_EQ(parse(text).error().to_string(), "recursion limit exceeded at line 1 column 128");
  const auto v = parse(text, rodad::json::Deep::defer);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const rodad::json::Value* at = &*v;
  // The root is depth 1, so limit - 1 steps lead to the innermost list that was still built. The
  // pointer leads into v, which has to outlive it.
  for (int d = 1; d < limit; ++d) at = &at->items().front();
  ASSERT_EQ(at->items().size(), 1u);
  const auto& placeholder = at->items().front();
  EXPECT_TRUE(placeholder.is_null());
  // The placeholder also answers is_null(), so this flag is what tells it from a null written in
  // the text.
  EXPECT_TRUE(placeholder.is_beyond_depth_limit());
  EXPECT_EQ(placeholder.span().begin, (rodad::json::Position{1, 128}));
  // The mark belongs to the replaced value alone; the list around it is an ordinary one.
  EXPECT_FALSE(at->is_beyond_depth_limit());
  // Depth within the limit reads as ever, and a million open brackets still fail at once.
  EXPECT_EQ(parse("[[1]]", rodad::json::Deep::defer), parse("[[1]]"));
  // Deferred mode goes on past the limit, so the fault found is the missing end and not the depth.
  EXPECT_EQ(parse(std::string(1'000'000, '['), rodad::json::Deep::defer).error().message(), "EOF while parsing a list");
}

// No number is converted while reading. Values outside the range of a double (1e400, 1e-999), the
// sign of -0 and the trailing zero of 0.10 all survive, and the consumer chooses the conversion.
TEST(JsonReader, NumberTextSurvivesVerbatim) {
  const auto v = parse("[1.0, 1E+2, -0, 0.10, 1e400, 123456789012345678901234567890, 1e-999]");
  ASSERT_TRUE(v.has_value());
  const std::vector<std::string> expected = {"1.0",  "1E+2", "-0", "0.10", "1e400",
                                             "123456789012345678901234567890", "1e-999"};
  ASSERT_EQ(v->items().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(v->items()[i].kind(), Kind::number);
    EXPECT_EQ(v->items()[i].number_text(), expected[i]);
  }
}

// members() keeps all three entries in document order, so a repetition can be detected, while
// find("a") returns "two". Lookup is case-sensitive and gives nullptr for an absent key, so test
// the pointer before use.
TEST(JsonReader, RepeatedKeysStayVisibleAndFindTakesTheLast) {
  const auto v = parse(R"({"a":1,"b":true,"a":"two"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].first, "a");
  EXPECT_EQ(v->members()[0].second.number_text(), "1");
  EXPECT_EQ(v->members()[2].first, "a");
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->as_string(), "two");
  EXPECT_TRUE(v->find("b")->as_bool());
  EXPECT_EQ(v->find("c"), nullptr);
  EXPECT_EQ(v->find("A"), nullptr);
}

TEST(JsonReader, StringsDecodeEscapesIntoUtf8) {
  // The pair d83d de00 is joined into one character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600,
  // four bytes in UTF-8. The escaped and the literal é both end as the same two bytes.
  const auto v = parse(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000é")");
  ASSERT_TRUE(v.has_value());
  // The zero is appended as a char because a string built from a literal would stop at it, losing
  // whatever follows.
  EXPECT_EQ(v->as_string(), std::string("\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t") + '\0' + "\xc3\xa9");
}

// Asking a value for another kind yields something empty and no failure: the number 7 has string
// "", no items and no members. An empty answer therefore does not prove the kind; check that first
// where it matters.
TEST(JsonReader, ScalarsAtTopLevelAndAccessorsOnOtherKinds) {
  EXPECT_TRUE(parse(" null ")->is_null());
  EXPECT_TRUE(parse("true")->as_bool());
  EXPECT_FALSE(parse("false")->as_bool());
  EXPECT_EQ(parse("\"x\"")->as_string(), "x");
  EXPECT_TRUE(parse("[]")->items().empty());
  const auto n = parse("7");
  EXPECT_EQ(n->as_string(), "");
  EXPECT_TRUE(n->items().empty());
  EXPECT_TRUE(n->members().empty());
  EXPECT_EQ(n->find("x"), nullptr);
  EXPECT_EQ(parse("\"7\"")->number_text(), "");
}

// The decision rests on the spelling as well as the range: 1.0 and 1e2 are whole numbers but give
// nothing. 9223372036854775808 is one above INT64_MAX and fits only the unsigned type,
// 18446744073709551616 is one above the unsigned range and fits neither, and negative numbers have
// no unsigned value.
TEST(JsonReader, IntegerAccessors) {
  struct Case {
    std::string text;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->as_int64(), c.i64) << c.text;
    EXPECT_EQ(v->as_uint64(), c.u64) << c.text;
  }
}

TEST(JsonReader, SpansLocateValuesAndKeys) {
  const auto v = parse("{\n  \"k\": [true, 12],\n  \"s\": \"ab\"\n}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->span().begin, (Position{1, 1}));
  EXPECT_EQ(v->span().end, (Position{4, 1}));
  const auto& k = v->members()[0].second;
  EXPECT_EQ(k.span().key_end, (Position{2, 5}));
  EXPECT_EQ(k.span().begin, (Position{2, 8}));
  EXPECT_EQ(k.span().end, (Position{2, 17}));
  EXPECT_EQ(k.items()[1].span().begin, (Position{2, 15}));
  EXPECT_EQ(k.items()[1].span().end, (Position{2, 16}));
  const auto& s = v->members()[1].second;
  EXPECT_EQ(s.span().begin, (Position{3, 8}));
  EXPECT_EQ(s.span().end, (Position{3, 11}));
}

}  // namespace
