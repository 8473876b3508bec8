// How a record travels as JSON, written once for the federation records and the content, signing,
// node, blob and stream records alike.
//
// In: a record is read from JSON text or from an already parsed tree (a PostgreSQL JSON column,
// an audit-chain payload), as an object or as a positional array of its fields in declared order
// (json/decode.h). Read from text, an error ends with " at line {} column {}", a known key given
// twice is refused by name, and the value of a key the record does not know is skipped whatever
// its depth; a value the record reads may nest at most json::MAX_DEPTH levels. Decoding checks
// form only: vocabularies, key ids, base64 and signatures belong to the subsystems that store or
// verify a record.
//
// Out: compact JSON, keys in declared order, optional members left out when none. Times are UTC
// with "Z" (codec/timestamp.h); numbers of kind f64 take the engine's shortest form (`1.0`,
// `1e+16`, null when not finite); held JSON values (envelopes, policies) come out with their
// object keys in byte order, since replicas compare and hash these bytes.
//
// Each record header declares its specialisations of `decode` and `encode`; the templates below
// build the text and list forms on them.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codec/timestamp.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::federation {

using json::DecodeError;
using json::Origin;

template <class T>
using Decoded = std::expected<T, DecodeError>;

// One record from a value; specialised per record type.
template <class R>
Decoded<R> decode(const json::Value& v, Origin origin);

// One record as a compact JSON object; specialised per record type that the engine writes.
template <class R>
void encode(json::Writer& w, const R& record);

// Parses one JSON document for a record reader: nesting beyond json::MAX_DEPTH is refused only
// where the record reads it.
Decoded<json::Value> parse_record_text(std::string_view text);

template <class R>
Decoded<R> decode_json(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return decode<R>(*v, Origin::text);
}

// A JSON array of records, element by element; the first failing element fails the whole list.
template <class R>
Decoded<std::vector<R>> decode_json_list(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::read_list(*v, Origin::text, decode<R>);
}

template <class R>
std::string encode_json(const R& record) {
  json::Writer w;
  encode(w, record);
  return w.take();
}

template <class R>
void encode_list(json::Writer& w, const std::vector<R>& records) {
  w.begin_array();
  for (const auto& r : records) encode(w, r);
  w.end_array();
}

// `[]` for an empty list.
template <class R>
std::string encode_json_list(const std::vector<R>& records) {
  json::Writer w;
  encode_list(w, records);
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Value readers of the field kinds, for `json::Field` tables (`json::field<&R::m, read_text>`).

Decoded<std::string> read_text(const json::Value& v, Origin origin);
Decoded<codec::Instant> read_time(const json::Value& v, Origin origin);
Decoded<std::vector<std::string>> read_texts(const json::Value& v, Origin origin);
// Any JSON number, as the nearest double; beyond the double range "number out of range".
Decoded<double> read_f64(const json::Value& v, Origin origin);
Decoded<std::uint8_t> read_u8(const json::Value& v, Origin origin);
Decoded<std::uint32_t> read_u32(const json::Value& v, Origin origin);
Decoded<std::uint64_t> read_u64(const json::Value& v, Origin origin);

// A held JSON value, `null` included. A name repeated in an object keeps its last value and the
// members are held in byte order of their names; a number keeps its text as it arrived (`-0`
// stays `-0`). A part nested beyond the reader's depth fails with "recursion limit exceeded".
Decoded<json::Value> read_held_value(const json::Value& v, Origin origin);

// A one-key wrapper: the record under `key`, nothing else read.
template <class W, auto Member, class Inner>
Decoded<W> decode_one_key(const json::Value& v, Origin origin, std::string_view type_name, std::string_view key) {
  const json::Field<W> fields[] = {{key, true, json::field<Member, decode<Inner>>}};
  return json::decode_struct<W>(v, type_name, fields, origin);
}

// Writers of member values for the encoders.
void write_time(json::Writer& w, codec::Instant t);
void write_held_value(json::Writer& w, const json::Value& v);

}  // namespace rodad::federation
