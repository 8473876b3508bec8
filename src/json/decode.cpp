/*
 * Turns a parsed `Value` into a C++ scalar, a byte list or an enumeration index, or into a
 * `DecodeError` that says what was found and what was expected. The readers check the kind first
 * and the range or name after it, and hand a mismatch to the error builders, which join the
 * wording of `describe` to a position. `Origin` runs through the readers and decides both wording
 * and position. The `detail` functions at the end serve the `decode_struct` template in the
 * header. No state is kept between calls.
 */
#include "json/decode.h"

#include <unordered_map>

#include "logging/quote.h"
#include "json/number.h"

namespace rodad::json {

namespace {

// Lets callers pass a span position without testing the origin themselves: a tree value gets the
// default `Position`.
Position at_if_text(Position p, Origin origin) { return origin == Origin::text ? p : Position{}; }

// The byte before `p` on its line: where a reader stands when it has only peeked at `p`.
Position byte_before(Position p) { return Position{p.line, p.column ? p.column - 1 : 0}; }

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// An integer text that fits a 64-bit integer, signed or not; larger ones read as floating point.
bool is_machine_integer(std::string_view text) {
  // Both reads are needed: `-1` fits only the signed one, `18446744073709551615` only the unsigned
  // one. `18446744073709551616` and `2.5` fit neither.
  return read_int64(text).has_value() || read_uint64(text).has_value();
}

}  // namespace

std::string describe(const Value& v, Origin origin) {
  switch (v.kind()) {
    case Kind::null_: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      // Must come before the shape test, so that tree errors never quote the digits.
      if (origin == Origin::tree) return "number";
      if (is_machine_integer(v.number_text())) return "integer " + backticked(v.number_text());
      return "floating point " + backticked(v.number_text());
    case Kind::string: return "string " + rodad::quoted(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  // Reached only if the kind matches none of the cases, since the switch has no default.
  return "null";
}

Position type_error_position(const Value& v, Origin origin) {
  if (origin == Origin::tree) return {};
  const Span& s = v.span();
  // An array beginning at column 5 is reported at column 4; one at column 0 stays at 0.
  if (v.is_array() || v.is_object()) return byte_before(s.begin);
  return s.end;
}

DecodeError invalid_type(const Value& v, std::string_view expected, Origin origin) {
  return DecodeError("invalid type: " + describe(v, origin) + ", expected " + std::string(expected),
                     type_error_position(v, origin));
}

DecodeError invalid_value(const Value& v, std::string_view expected, Origin origin) {
  return DecodeError("invalid value: " + describe(v, origin) + ", expected " + std::string(expected),
                     type_error_position(v, origin));
}

// This builder and the ones for fields and variants take `at` as given, so the caller must already
// have blanked it for a tree value.
DecodeError invalid_length(size_t length, std::string_view expected, Position at) {
  return DecodeError("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

DecodeError missing_field(std::string_view name, Position at) {
  return DecodeError("missing field " + backticked(name), at);
}

DecodeError duplicate_field(std::string_view name, Position at) {
  return DecodeError("duplicate field " + backticked(name), at);
}

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants, Position at) {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = backticked(variants[0]);
  } else if (variants.size() == 2) {
    expected = backticked(variants[0]) + " or " + backticked(variants[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += backticked(variants[i]);
    }
  }
  return DecodeError("unknown variant " + backticked(name) + ", expected " + expected, at);
}

// Takes no origin: the placeholder's own span start is used as it stands.
DecodeError beyond_depth_limit(const Value& placeholder) {
  return DecodeError(std::string(RECURSION_LIMIT_EXCEEDED), placeholder.span().begin);
}

std::expected<std::string, DecodeError> read_string(const Value& v, Origin origin) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", origin));
  return v.as_string();
}

std::expected<bool, DecodeError> read_bool(const Value& v, Origin origin) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean", origin));
  return v.as_bool();
}

// Hands back the digits as written, without a trip through a double that could round them.
std::expected<std::string, DecodeError> read_number_text(const Value& v, Origin origin) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64", origin));
  return std::string(v.number_text());
}

// Both bounds are inclusive. `type_name` only words the errors; the range checked is the one
// passed in.
std::expected<std::int64_t, DecodeError> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                     std::string_view type_name, Origin origin) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, type_name, origin));
  const auto n = v.as_int64();
  if (n && *n >= min && *n <= max) return *n;
  if (origin == Origin::tree) return std::unexpected(DecodeError("invalid number"));
  // Reading `300` as an "i8" gives "invalid value: integer `300`, expected i8", while `2.5` gives
  // "invalid type: floating point `2.5`, expected i8". The range test above has already failed, so
  // an integer here is out of range.
  if (!is_machine_integer(v.number_text())) return std::unexpected(invalid_type(v, type_name, origin));
  return std::unexpected(invalid_value(v, type_name, origin));
}

std::expected<std::uint64_t, DecodeError> read_unsigned(const Value& v, std::uint64_t max,
                                                        std::string_view type_name, Origin origin) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, type_name, origin));
  const auto n = v.as_uint64();
  if (n && *n <= max) return *n;
  if (origin == Origin::tree) return std::unexpected(DecodeError("invalid number"));
  // A negative integer such as `-1` still counts as a machine integer through the signed read, so
  // it is refused as an invalid value and not as an invalid type.
  if (!is_machine_integer(v.number_text())) return std::unexpected(invalid_type(v, type_name, origin));
  return std::unexpected(invalid_value(v, type_name, origin));
}

std::expected<std::vector<std::uint8_t>, DecodeError> read_bytes(const Value& v, Origin origin) {
  // `read_list` stops at the first bad element, so `[1, 256, "x"]` reports only `256`.
  return read_list(v, origin, [](const Value& item, Origin o) { return read_integer<std::uint8_t>(item, "u8", o); });
}

std::expected<size_t, DecodeError> read_unit_variant(const Value& v, std::span<const std::string_view> variants,
                                                     Origin origin) {
  // Names match byte for byte, and the first match wins if `variants` repeats one.
  const auto lookup = [&](const std::string& name, Position at) -> std::expected<size_t, DecodeError> {
    for (size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == name) return i;
    return std::unexpected(unknown_variant(name, variants, at_if_text(at, origin)));
  };
  if (v.is_string()) return lookup(v.as_string(), v.span().end);
  if (v.is_object()) {
    // Also guards `front()` below, which must not be called on an empty object.
    if (v.members().size() != 1) return std::unexpected(invalid_value(v, "map with a single key", origin));
    const auto& [name, inner] = v.members().front();
    auto index = lookup(name, inner.span().key_end);
    // The name is judged before its value: `{"nope": 5}` reports the unknown variant, not the `5`.
    if (!index) return index;
    if (!inner.is_null()) return std::unexpected(invalid_type(inner, "unit", origin));
    return index;
  }
  // Text decoding settles an enumeration by its first byte; anything but a string or an object is
  // then no value it can start.
  if (origin == Origin::text) return std::unexpected(DecodeError("expected value", v.span().begin));
  return std::unexpected(invalid_type(v, "string or map", origin));
}

namespace detail {

std::string struct_expected(const StructShape& shape) { return "struct " + std::string(shape.type_name); }

std::string struct_length_expected(const StructShape& shape) {
  return struct_expected(shape) + " with " + std::to_string(shape.field_count) +
         (shape.field_count == 1 ? " element" : " elements");
}

std::vector<size_t> members_to_read(const Value& object, Origin origin) {
  const auto& members = object.members();
  std::vector<size_t> out;
  out.reserve(members.size());
  // Repeats are kept so that `decode_struct` meets the second one and refuses it as a duplicate
  // field.
  if (origin == Origin::text) {
    for (size_t i = 0; i < members.size(); ++i) out.push_back(i);
    return out;
  }
  // The keys are views into the object's own member names, so the map must not outlive `object`.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
  // A second pass keeps document order, which the unordered map cannot give. For keys a, b, a the
  // map holds a→2 and b→1, so the result is 1, 2: the repeated key is read at its last place.
  for (size_t i = 0; i < members.size(); ++i)
    if (last[members[i].first] == i) out.push_back(i);
  return out;
}

// Used for a missing required field, which is known only once the whole object has been gone
// through.
Position object_end(const Value& v, Origin origin) { return at_if_text(v.span().end, origin); }

// The reader has taken the closing bracket when it finds the array too short: the error stands
// after it.
Position array_last_before_end(const Value& v, Origin origin) { return at_if_text(v.span().end, origin); }

}  // namespace detail

}  // namespace rodad::json
