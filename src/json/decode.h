// Building blocks for record decoders: `decode(const json::Value&) -> std::expected<Record, Error>`.
//
// A record is read from a JSON object (members in any order, unknown keys ignored whatever their
// value, a known key twice refused by name, the first missing required field in declared order
// refused by name) or from an array holding the fields in declared order. Field readers turn a
// member's value into a C++ value or into the error texts every record shares ("invalid type:
// {}, expected {}", "invalid value: {}, expected {}", ...).
//
// Two origins, because the texts differ by where the value came from:
// - `Origin::text`: the value was just parsed from text. Errors carry " at line {} column {}"
//   from the value's span, a repeated key is still visible and refused, and numbers are named by
//   their shape ("integer `5`", "floating point `2.5`").
// - `Origin::tree`: a stored or engine-built value. Errors carry no position, a repeated key
//   resolves to its last value, any number is named "number", an integer field given anything but
//   an in-range integer fails with "invalid number", and a positional form with elements left over
//   fails with "invalid length {}, expected fewer elements in array".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.h"

namespace rodad::json {

using DecodeError = ParseError;

enum class Origin { text, tree };

// How "invalid type" and "invalid value" name the value found.
std::string describe(const Value& v, Origin origin);

// Where an error about `v` is reported: after a scalar's last byte, before an array's or
// object's opening bracket (as a reader reports a value it has only peeked at).
Position type_error_position(const Value& v, Origin origin);

DecodeError invalid_type(const Value& v, std::string_view expected, Origin origin);
DecodeError invalid_value(const Value& v, std::string_view expected, Origin origin);
DecodeError invalid_length(size_t length, std::string_view expected, Position at);
DecodeError missing_field(std::string_view name, Position at);
DecodeError duplicate_field(std::string_view name, Position at);
// The expected part lists the names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants,
                            Position at);

std::expected<std::string, DecodeError> read_string(const Value& v, Origin origin);
std::expected<bool, DecodeError> read_bool(const Value& v, Origin origin);
// Any JSON number, kept as text ("f64" fields).
std::expected<std::string, DecodeError> read_number_text(const Value& v, Origin origin);
// An integer of the range of a type named `type_name` ("u8", "i32", "u64", ...).
std::expected<std::int64_t, DecodeError> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                     std::string_view type_name, Origin origin);
std::expected<std::uint64_t, DecodeError> read_unsigned(const Value& v, std::uint64_t max,
                                                        std::string_view type_name, Origin origin);
// Bytes travel as an array of integers 0 to 255.
std::expected<std::vector<std::uint8_t>, DecodeError> read_bytes(const Value& v, Origin origin);
// An enumeration: its name as a string, or an object whose only key is the name with `null`.
// Returns the index of the name in `variants`.
std::expected<size_t, DecodeError> read_unit_variant(const Value& v,
                                                     std::span<const std::string_view> variants,
                                                     Origin origin);

template <class Int>
std::expected<Int, DecodeError> read_integer(const Value& v, std::string_view type_name, Origin origin) {
  if constexpr (std::is_signed_v<Int>) {
    auto r = read_signed(v, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), type_name,
                         origin);
    if (!r) return std::unexpected(r.error());
    return static_cast<Int>(*r);
  } else {
    auto r = read_unsigned(v, std::numeric_limits<Int>::max(), type_name, origin);
    if (!r) return std::unexpected(r.error());
    return static_cast<Int>(*r);
  }
}

// `null` is none; anything else goes to `read`.
template <class Read>
auto read_optional(const Value& v, Origin origin, Read read)
    -> std::expected<std::optional<typename decltype(read(v, origin))::value_type>, DecodeError> {
  if (v.is_null()) return std::nullopt;
  auto r = read(v, origin);
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

template <class Read>
auto read_list(const Value& v, Origin origin, Read read)
    -> std::expected<std::vector<typename decltype(read(v, origin))::value_type>, DecodeError> {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence", origin));
  std::vector<typename decltype(read(v, origin))::value_type> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto r = read(item, origin);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// One field of a record: its key, whether it must be there, and how its value is read into the
// record. A field that is absent is left as the record was default-constructed, so optional and
// defaulted fields take their absent value from the record's own initialisers.
template <class Record>
struct Field {
  std::string_view name;
  bool required;
  std::expected<void, DecodeError> (*read)(const Value& v, Origin origin, Record& into);
};

namespace detail {

struct StructShape {
  std::string_view type_name;  // "TransportDestination"
  size_t field_count;
};
std::string struct_expected(const StructShape& shape);              // "struct X"
std::string struct_length_expected(const StructShape& shape);       // "struct X with N elements"
// Indexes of the members to read, in document order: every member in text origin, the last of
// each repeated key in tree origin.
std::vector<size_t> members_to_read(const Value& object, Origin origin);
Position object_end(const Value& v, Origin origin);
Position array_last_before_end(const Value& v, Origin origin);

}  // namespace detail

// The body of most `Field` readers: `read` the value and store it in the record's `Member`.
template <auto Member, class Record, class Read>
std::expected<void, DecodeError> read_into(const Value& v, Origin origin, Record& into, Read read) {
  auto r = read(v, origin);
  if (!r) return std::unexpected(r.error());
  into.*Member = std::move(*r);
  return {};
}

// A `Field` reader for a text member.
template <auto Member, class Record>
std::expected<void, DecodeError> read_text_into(const Value& v, Origin origin, Record& into) {
  return read_into<Member>(v, origin, into, read_string);
}

// The same as a constant: a `Field` reader that stores what the value reader `Read` makes of the
// value in the record's member `Member` (`field<&R::name, read_string>`).
template <auto Member, auto Read>
std::expected<void, DecodeError> field(const Value& v, Origin origin, auto& into) {
  return read_into<Member>(v, origin, into, Read);
}

// The value reader of an optional member whose present value `Read` reads: `null` is none.
template <auto Read>
auto optional_of(const Value& v, Origin origin) {
  return read_optional(v, origin, Read);
}

// The value reader `Read` of a text member (a time, say) whose refusal of a text names the
// member, "{Name}: {reason}": its reason alone ("input contains invalid characters") does not
// say which of a record's members it was. A value of another type keeps `Read`'s own text.
template <const std::string_view& Name, auto Read>
auto naming_member(const Value& v, Origin origin) -> decltype(Read(v, origin)) {
  auto r = Read(v, origin);
  if (!r && v.is_string())
    return std::unexpected(DecodeError(std::string(Name) + ": " + r.error().message(), r.error().position()));
  return r;
}

// What a value nested deeper than the reader went (`Deep::defer`) gives where it is read.
DecodeError beyond_depth_limit(const Value& placeholder);

namespace detail {

// How a positional form that runs out is judged: the fields before `min_elements` must be given
// (optional ones as `null`); after them the remaining fields keep their absent values unless a
// required one remains.
template <class Record>
std::expected<Record, DecodeError> decode_struct(const Value& v, std::string_view type_name,
                                                 std::span<const Field<Record>> fields, Origin origin,
                                                 size_t min_elements) {
  const StructShape shape{type_name, fields.size()};
  Record record{};
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    const auto& members = v.members();
    for (const size_t index : members_to_read(v, origin)) {
      const auto& [key, value] = members[index];
      size_t f = 0;
      while (f < fields.size() && fields[f].name != key) ++f;
      if (f == fields.size()) continue;  // unknown keys are ignored
      if (seen[f])
        return std::unexpected(duplicate_field(key, origin == Origin::text ? value.span().key_end : Position{}));
      seen[f] = true;
      if (auto r = fields[f].read(value, origin, record); !r) return std::unexpected(r.error());
    }
    for (size_t f = 0; f < fields.size(); ++f)
      if (fields[f].required && !seen[f])
        return std::unexpected(missing_field(fields[f].name, object_end(v, origin)));
    return record;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f < items.size()) {
        if (auto r = fields[f].read(items[f], origin, record); !r) return std::unexpected(r.error());
        continue;
      }
      // Out of elements: the rest keep their absent values; the first one that must be there is
      // reported by its position.
      for (size_t g = f; g < fields.size(); ++g)
        if (fields[g].required || g < min_elements)
          return std::unexpected(
              invalid_length(g, struct_length_expected(shape), array_last_before_end(v, origin)));
      return record;
    }
    if (items.size() > fields.size()) {
      if (origin == Origin::tree)
        return std::unexpected(invalid_length(items.size(), "fewer elements in array", {}));
      return std::unexpected(DecodeError("trailing characters", items[fields.size()].span().begin));
    }
    return record;
  }
  return std::unexpected(invalid_type(v, struct_expected(shape), origin));
}

}  // namespace detail

// Reads a record from an object or a positional array, reading fields in document order (so the
// first faulty member in the text is the one reported) and checking required fields last.
template <class Record>
std::expected<Record, DecodeError> decode_struct(const Value& v, std::string_view type_name,
                                                 std::span<const Field<Record>> fields, Origin origin) {
  return detail::decode_struct(v, type_name, fields, origin, 0);
}

// `decode_struct` for records whose positional form must give every element, optional ones
// included (as `null`): an array that runs out fails at the first position it lacks.
template <class Record>
std::expected<Record, DecodeError> decode_struct_every_element(const Value& v, std::string_view type_name,
                                                               std::span<const Field<Record>> fields,
                                                               Origin origin) {
  return detail::decode_struct(v, type_name, fields, origin, fields.size());
}

// `decode_struct` for records whose positional form must give its first `min_elements` elements
// (optional ones as `null`) and may leave off the rest.
template <class Record>
std::expected<Record, DecodeError> decode_struct_at_least(const Value& v, std::string_view type_name,
                                                          std::span<const Field<Record>> fields, Origin origin,
                                                          size_t min_elements) {
  return detail::decode_struct(v, type_name, fields, origin, min_elements);
}

}  // namespace rodad::json
