// Record decoding helpers, through a small record shaped like the engine's wire records.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/json.h"

namespace {

using namespace rodad::json;

// Decodes JSON texts into a five-field struct and compares the fields, or the whole error text,
// with literals. A text is parsed into a Value, the struct decoder works from the field table, and
// each table entry calls assign, which runs a reader and stores its result through a member
// pointer. The Origin handed down the same path decides how errors read: those from text carry a
// line and column, those from a tree carry none and are sometimes worded differently. Table order
// matters, as it sets the positional layout and which missing field is named first.
constexpr std::array<std::string_view, 2> PROVENANCE{"rooted", "advisory"};

struct Lease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::optional<std::string> note;
  std::int64_t lease_version = 0;
  // This is an index into PROVENANCE, so reordering that array changes what 0 and 1 mean here.
  size_t provenance = 0;  // rooted unless given
};

// The member is a template argument, so one body serves fields of different types. On failure the
// reader's error is passed on unchanged and the field keeps its earlier value.
template <auto Member, class Read>
std::expected<void, DecodeError> assign(const Value& v, Origin o, Lease& into, Read read) {
  auto r = read(v, o);
  if (!r) return std::unexpected(r.error());
  into.*Member = std::move(*r);
  return {};
}

// The flag marks a required field; one marked false may be absent and then keeps the default from
// Lease. Positional input follows this order, so the fourth element is lease_version, and the
// table's size shows up in errors as "with 5 elements".
const std::array<Field<Lease>, 5> LEASE_FIELDS{{
    {"instance_name", true,
     [](const Value& v, Origin o, Lease& l) { return assign<&Lease::instance_name>(v, o, l, read_string); }},
    {"owner_pid", true,
     [](const Value& v, Origin o, Lease& l) {
       // The template type sets the accepted range, while "i32" is only the name printed in
       // errors, so the two must be changed together.
       return assign<&Lease::owner_pid>(v, o, l, [](const Value& x, Origin y) { return read_integer<std::int32_t>(x, "i32", y); });
     }},
    {"note", false,
     [](const Value& v, Origin o, Lease& l) {
       // null becomes an empty optional, and any other value goes to read_string, which refuses
       // what is not a string.
       return assign<&Lease::note>(v, o, l, [](const Value& x, Origin y) { return read_optional(x, y, read_string); });
     }},
    {"lease_version", true,
     [](const Value& v, Origin o, Lease& l) {
       return assign<&Lease::lease_version>(v, o, l, [](const Value& x, Origin y) { return read_integer<std::int64_t>(x, "i64", y); });
     }},
    {"provenance", false,
     [](const Value& v, Origin o, Lease& l) {
       return assign<&Lease::provenance>(v, o, l, [](const Value& x, Origin y) { return read_unit_variant(x, PROVENANCE, y); });
     }},
}};

std::expected<Lease, DecodeError> decode_lease(std::string_view text, Origin origin) {
  const auto v = parse(text);
  // A syntax error is returned here under either origin, before any field is looked at.
  if (!v) return std::unexpected(v.error());
  return decode_struct<Lease>(*v, "Lease", LEASE_FIELDS, origin);
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(RecordDecoding, ErrorTextsFromText) {
  // Columns depend on the kind of error. A bad number is reported at its last digit, a repeated
  // key at its closing quote, a missing field at the closing brace, and a wrong array or object
  // just before its opening bracket. ["a",1] gives length 3, not 2: the absent third element is
  // optional, and the fourth is the first one whose absence is an error.
  const std::vector<ErrorCase> cases = {
      {"{}", "missing field `instance_name` at line 1 column 2"},
      {R"({"instance_name":"a"})", "missing field `owner_pid` at line 1 column 21"},
      // Declared order decides which missing field is named.
      {R"({"lease_version":1,"instance_name":"a"})", "missing field `owner_pid` at line 1 column 39"},
      {R"({"instance_name":"a","instance_name":"a"})", "duplicate field `instance_name` at line 1 column 36"},
      {R"({"owner_pid":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {R"({"owner_pid":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 24"},
      {R"({"owner_pid":2.5})", "invalid type: floating point `2.5`, expected i32 at line 1 column 16"},
      {R"({"owner_pid":1e2})", "invalid type: floating point `1e2`, expected i32 at line 1 column 16"},
      {R"({"owner_pid":"x\ny"})", "invalid type: string \"x\\ny\", expected i32 at line 1 column 19"},
      {R"({"instance_name":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"instance_name": [1]})", "invalid type: sequence, expected a string at line 1 column 18"},
      {R"({"instance_name":{}})", "invalid type: map, expected a string at line 1 column 17"},
      {R"({"instance_name":true})", "invalid type: boolean `true`, expected a string at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected struct Lease at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Lease at line 1 column 3"},
      {R"(["a",1])", "invalid length 3, expected struct Lease with 5 elements at line 1 column 7"},
      {R"(["a",1,null,7,"rooted","extra"])", "trailing characters at line 1 column 24"},
      {R"(["a",1,null,7,"Rooted"])", "unknown variant `Rooted`, expected `rooted` or `advisory` at line 1 column 22"},
      {R"(["a",1,null,7,{"rooted":1}])", "invalid type: integer `1`, expected unit at line 1 column 25"},
      {R"(["a",1,null,7,{"rooted":null,"advisory":null}])",
       "invalid value: map, expected map with a single key at line 1 column 14"},
      {R"(["a",1,null,7,null])", "expected value at line 1 column 15"},
      // A decoding error in the text comes before anything is decoded.
      {R"({"owner_pid":"x",)", "EOF while parsing a value at line 1 column 17"},
  };
  for (const auto& c : cases) {
    const auto r = decode_lease(c.text, Origin::text);
    // Reading error() from a result that holds a value is undefined, so this check has to stop the
    // test first.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(RecordDecoding, ErrorTextsFromTree) {
  // A number that is fractional or out of range gives the same "invalid number" here. Surplus
  // elements are reported by the full count, 6, where text input points at the first surplus
  // element.
  const std::vector<ErrorCase> cases = {
      {"{}", "missing field `instance_name`"},
      {R"({"owner_pid":2.5})", "invalid number"},
      {R"({"owner_pid":2147483648})", "invalid number"},
      {R"({"owner_pid":"x"})", "invalid type: string \"x\", expected i32"},
      {R"({"instance_name":7})", "invalid type: number, expected a string"},
      {R"(["a",1])", "invalid length 3, expected struct Lease with 5 elements"},
      {R"(["a",1,null,7,"rooted","extra"])", "invalid length 6, expected fewer elements in array"},
      {R"(["a",1,null,7,null])", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    const auto r = decode_lease(c.text, Origin::tree);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(RecordDecoding, ObjectAndPositionalFormsDecode) {
  // Members may come in any order. The unknown key "x" is skipped however deep its value, and may
  // repeat, unlike a known field. The provenance is given as a one-key map with a null value,
  // which means the same as the plain string.
  const auto full = decode_lease(
      R"({"x":{"deep":[[{"a":[]}]]},"lease_version":-9223372036854775808,"owner_pid":-1,)"
      R"("instance_name":"i","note":"n","provenance":{"advisory":null},"x":1})",
      Origin::text);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->instance_name, "i");
  EXPECT_EQ(full->owner_pid, -1);
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->lease_version, INT64_MIN);
  EXPECT_EQ(full->provenance, 1u);

  // The two optional fields reach their defaults by different routes: note is an explicit null,
  // provenance is absent.
  const auto defaults = decode_lease(R"({"instance_name":"i","owner_pid":3,"lease_version":4,"note":null})",
                                     Origin::text);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->note, std::nullopt);
  EXPECT_EQ(defaults->provenance, 0u);

  const auto positional = decode_lease(R"(["i",3,null,4])", Origin::text);
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->lease_version, 4);
  EXPECT_EQ(positional->provenance, 0u);

  // A stored value has lost its repeats: the last one counts.
  const auto tree = decode_lease(R"({"instance_name":"a","instance_name":"b","owner_pid":1,"lease_version":2})",
                                 Origin::tree);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->instance_name, "b");
}

// A positional form may be held to a number of leading elements, optional ones among them, and
// leave off the rest; every other check is as decode_struct's.
TEST(RecordDecoding, PositionalFormWithLeadingElementsRequired) {
  const auto decode = [](std::string_view text) {
    const auto v = parse(text);
    // The 4 is the number of leading elements that must be present, so the third one, note, has to
    // be there even if only as null. The parse result is used unchecked, so each text given to
    // this lambda must be valid JSON.
    return decode_struct_at_least<Lease>(*v, "Lease", LEASE_FIELDS, Origin::text, 4);
  };
  const std::vector<ErrorCase> refused = {
      {"[]", "invalid length 0, expected struct Lease with 5 elements at line 1 column 2"},
      {R"(["a",1,null])", "invalid length 3, expected struct Lease with 5 elements at line 1 column 12"},
      {R"(["a",1,null,7,"rooted",8])", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : refused) {
    const auto r = decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  const auto short_form = decode(R"(["a",1,null,7])");
  ASSERT_TRUE(short_form.has_value()) << short_form.error().to_string();
  EXPECT_EQ(short_form->lease_version, 7);
  EXPECT_EQ(short_form->provenance, 0u);
  // The minimum applies to the positional form only: this object has three members and still
  // decodes.
  ASSERT_TRUE(decode(R"({"instance_name":"a","owner_pid":1,"lease_version":2})").has_value());
}

TEST(FieldReaders, BytesListsAndVariants) {
  // The parsed temporary lives until the end of the full expression, so the reader has a live
  // Value to work on.
  const auto bytes = [](std::string_view text) { return read_bytes(*parse(text), Origin::text); };
  EXPECT_EQ(bytes("[0, 255]").value(), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_TRUE(bytes("[]").value().empty());
  EXPECT_EQ(bytes("[256]").error().to_string(), "invalid value: integer `256`, expected u8 at line 1 column 4");
  EXPECT_EQ(bytes("[-1]").error().to_string(), "invalid value: integer `-1`, expected u8 at line 1 column 3");
  EXPECT_EQ(bytes("[7.5]").error().to_string(), "invalid type: floating point `7.5`, expected u8 at line 1 column 4");
  EXPECT_EQ(bytes("null").error().to_string(), "invalid type: null, expected a sequence at line 1 column 4");

  const auto names = read_list(*parse(R"(["a","b"])"), Origin::tree, read_string);
  EXPECT_EQ(names.value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_bool(*parse("null"), Origin::text).error().to_string(),
            "invalid type: null, expected a boolean at line 1 column 4");
  EXPECT_EQ(read_number_text(*parse("1E+2"), Origin::text).value(), "1E+2");
  EXPECT_EQ(read_integer<std::uint64_t>(*parse("18446744073709551615"), "u64", Origin::text).value(),
            UINT64_MAX);
  // 18446744073709551616 is 2^64, one more than the type can hold. An integer too big for 64 bits
  // counts as floating point, so the error is about type, whereas 2147483648 for an i32 is an
  // invalid value. message() leaves out the position that to_string() adds.
  EXPECT_EQ(read_integer<std::uint64_t>(*parse("18446744073709551616"), "u64", Origin::text).error().message(),
            "invalid type: floating point `18446744073709551616`, expected u64");

  constexpr std::array<std::string_view, 5> five{"a", "b", "c", "d", "e"};
  // The wording follows the number of names: one stands alone, two are joined by "or", and this
  // longer list gets "one of".
  EXPECT_EQ(read_unit_variant(*parse(R"("foo")"), five, Origin::text).error().to_string(),
            "unknown variant `foo`, expected one of `a`, `b`, `c`, `d`, `e` at line 1 column 5");
  EXPECT_EQ(unknown_variant("x", std::span<const std::string_view>(five).first(1), {}).to_string(),
            "unknown variant `x`, expected `a`");
  // The result is the position in the list, so "c" gives 2.
  EXPECT_EQ(read_unit_variant(*parse(R"({"c":null})"), five, Origin::tree).value(), 2u);
}

}  // namespace
