// The value forms the content, signing, detection, node, blob and stream records share, on top of
// the federation records' rules (federation/records/record_json.h: object or positional array,
// unknown keys skipped, a known key twice refused, the first missing key in declared order
// refused, " at line {} column {}" after every error read from text).
//
// Each record header here declares its `decode` and `encode` specialisations of those templates,
// so `decode_json<R>`, `encode_json(r)` and `to_value(r)` work for every record alike.
//
// Floats: an f32 member takes the nearest 32-bit value of any JSON number (beyond the 32-bit range
// it becomes infinite) and is written in the fewest digits that read back to the same 32-bit value,
// in the engine's number layout (`0.1`, `2.0`); a value that is not finite is written as `null`.
// That `null` does not read back as a number, so whoever stores such a record first asks
// `non_finite_field` and refuses it, naming the member.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cmath>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/vocabulary.h"
#include "crypto/uuid.h"
#include "errors/render.h"
#include "codec/record_json.h"

namespace rodad::records {

using federation::decode;
using federation::decode_json;
using federation::decode_json_list;
using federation::Decoded;
using federation::encode;
using federation::encode_json;
using federation::encode_json_list;
using federation::encode_list;
using json::DecodeError;
using json::Origin;

using Instant = codec::Instant;
using Hash32 = std::array<std::uint8_t, 32>;

// ---------------------------------------------------------------------------------------------
// Readers of member values, for `json::Field` tables.

using federation::read_f64;
using federation::read_held_value;
using federation::read_text;
using federation::read_texts;
using federation::read_time;
using federation::read_u32;
using federation::read_u64;
using federation::read_u8;

Decoded<bool> read_bool(const json::Value& v, Origin origin);
Decoded<std::uint16_t> read_u16(const json::Value& v, Origin origin);
Decoded<std::int32_t> read_i32(const json::Value& v, Origin origin);
Decoded<std::int64_t> read_i64(const json::Value& v, Origin origin);
// Any JSON number as the nearest 32-bit float; a magnitude beyond the float range is infinite.
Decoded<float> read_f32(const json::Value& v, Origin origin);
// Bytes of any length: an array of integers 0 to 255.
Decoded<std::vector<std::uint8_t>> read_byte_array(const json::Value& v, Origin origin);
// Exactly N bytes: fewer fail with "invalid length {}, expected an array of length N"; more with
// "trailing characters" read from text, "invalid length {}, expected fewer elements in array"
// read from a parsed value.
template <size_t N>
Decoded<std::array<std::uint8_t, N>> read_fixed_bytes(const json::Value& v, Origin origin);
Decoded<Hash32> read_hash32(const json::Value& v, Origin origin);
Decoded<std::vector<Hash32>> read_hash32_list(const json::Value& v, Origin origin);
// Any of the four UUID texts; "UUID parsing failed: {}" when it is none of them.
Decoded<crypto::Uuid> read_uuid(const json::Value& v, Origin origin);
// `{"secs": u64, "nanos": u32}` or `[secs, nanos]`; unlike the records, any other key is refused.
// Nanoseconds of a second or more carry into the seconds.
using Duration = errors::LongDuration;
Decoded<Duration> read_duration(const json::Value& v, Origin origin);

// An enumeration of `codec::Vocabulary<E>` names (the name, or `{"name": null}`).
template <class E>
Decoded<E> read_name(const json::Value& v, Origin origin) {
  return codec::read_enum<E>(v, origin);
}

// An enumeration in the one-key object form: the bare name, or an object whose only key is the
// name and whose value is the variant's payload. Yields the name's index and the payload, or no
// payload for the bare name; whether a variant may go without one is the caller's to judge.
// Read from text, an empty object, a second key or a value of another kind fails with "expected
// value"; read from a parsed value, with "invalid value: {}, expected map with a single key" or
// "invalid type: {}, expected string or map".
struct ExternalTag {
  size_t index = 0;
  const json::Value* payload = nullptr;
};
Decoded<ExternalTag> read_external_tag(const json::Value& v, std::span<const std::string_view> names, Origin origin);
// The refusal of a bare name whose variant carries data ("newtype variant", "struct variant").
DecodeError unit_variant_given(const json::Value& v, std::string_view expected, Origin origin);

// An enumeration in the adjacently tagged form: `{"kind": name, "value": content}` with the keys in
// either order (other keys skipped), or the array `[name, content]`. Yields the name's index and
// the content, or no content when `value` is absent; "missing field `kind`" without the tag.
struct AdjacentTag {
  size_t index = 0;
  const json::Value* content = nullptr;
};
Decoded<AdjacentTag> read_adjacent_tag(const json::Value& v, std::span<const std::string_view> names,
                                       std::string_view enumeration, Origin origin);

// An enumeration in the internally tagged form: an object whose `tag_key` names the variant beside
// the variant's own keys, or the array of the name followed by the variant's values. Yields the
// name's index and what the variant's own reader takes: the object itself (the tag key is unknown
// to that reader, so it is passed over), or an array of the values after the name.
struct InternalTag {
  size_t index = 0;
  json::Value fields;
};
Decoded<InternalTag> read_internal_tag(const json::Value& v, std::span<const std::string_view> names,
                                       std::string_view tag_key, std::string_view enumeration, Origin origin);

// ---------------------------------------------------------------------------------------------
// Writers of member values.

using federation::write_held_value;
using federation::write_time;
void write_f32(json::Writer& w, float f);
void write_f64(json::Writer& w, double d);
void write_optional_text(json::Writer& w, const std::optional<std::string>& s);
void write_optional_time(json::Writer& w, const std::optional<Instant>& t);
template <size_t N>
void write_fixed_bytes(json::Writer& w, const std::array<std::uint8_t, N>& b) {
  w.bytes(b);
}

// A record's text form as a parsed value held the way a JSON value column holds it: object keys
// in byte order, numbers as their text.
json::Value text_to_value(std::string_view compact_text);
template <class R>
json::Value to_value(const R& record) {
  return text_to_value(encode_json(record));
}

// The first member holding a number that is not finite, by its key, or none. Such a record is
// written with `null` there and would not read back, so stores refuse it before writing.
inline std::optional<std::string_view> first_non_finite(std::initializer_list<std::pair<std::string_view, double>> members) {
  for (const auto& [name, value] : members)
    if (!std::isfinite(value)) return name;
  return std::nullopt;
}

// "{field} must be a finite number": the refusal a storing method gives such a record.
std::string non_finite_refusal(std::string_view field);

}  // namespace rodad::records
