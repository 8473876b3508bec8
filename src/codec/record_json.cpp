/*
 * Bridges parsed JSON and typed record fields: text becomes a tree in parse_record_text, and the
 * readers then take one value each, passing the origin on so that an error can be placed. Most of
 * them delegate to the json and codec readers, while read_held_value rebuilds a whole subtree by
 * recursion. Failures come back as a DecodeError with no partial value.
 */
#include "codec/record_json.h"

#include <algorithm>

#include "codec/writers.h"

namespace rodad::federation {

using json::Value;

// With `defer`, a part nested too deep does not fail the parse; it fails later, if read_held_value
// reaches it.
Decoded<Value> parse_record_text(std::string_view text) { return json::parse(text, json::Deep::defer); }

Decoded<std::string> read_text(const Value& v, Origin origin) { return json::read_string(v, origin); }

Decoded<codec::Instant> read_time(const Value& v, Origin origin) { return codec::read_timestamp(v, origin); }

Decoded<std::vector<std::string>> read_texts(const Value& v, Origin origin) {
  return json::read_list(v, origin, json::read_string);
}

Decoded<double> read_f64(const Value& v, Origin origin) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64", origin));
  // The kind check has passed by now, so a number such as 1e999 gets the range message and not a
  // type error.
  if (const auto d = v.as_double()) return *d;
  return std::unexpected(DecodeError("number out of range", json::type_error_position(v, origin)));
}

Decoded<std::uint8_t> read_u8(const Value& v, Origin origin) { return json::read_integer<std::uint8_t>(v, "u8", origin); }
Decoded<std::uint32_t> read_u32(const Value& v, Origin origin) {
  return json::read_integer<std::uint32_t>(v, "u32", origin);
}
Decoded<std::uint64_t> read_u64(const Value& v, Origin origin) {
  return json::read_integer<std::uint64_t>(v, "u64", origin);
}

Decoded<Value> read_held_value(const Value& v, Origin origin) {
  switch (v.kind()) {
    case json::Kind::null_:
      // An over-deep part has the kind null, so this test must precede the plain null, or nested
      // data would silently turn into null.
      if (v.is_beyond_depth_limit()) return std::unexpected(json::beyond_depth_limit(v));
      return Value();
    case json::Kind::boolean: return Value::from_bool(v.as_bool());
    case json::Kind::string: return Value::from_string(v.as_string());
    case json::Kind::number:
      // The text as it arrived: a peer signed these digits, so `-0` must not become `0`.
      return Value::from_number_text(std::string(v.number_text()));
    case json::Kind::array: {
      Value::Items items;
      items.reserve(v.items().size());
      for (const auto& item : v.items()) {
        auto held = read_held_value(item, origin);
        if (!held) return held;
        items.push_back(std::move(*held));
      }
      return Value::array(std::move(items));
    }
    case json::Kind::object: {
      // Every member is read, in document order; then the last of each name stays, in byte order
      // of the names.
      Value::Members read;
      read.reserve(v.members().size());
      for (const auto& [key, value] : v.members()) {
        auto held = read_held_value(value, origin);
        if (!held) return held;
        read.emplace_back(key, std::move(*held));
      }
      // Stability keeps equal names in document order: b:1, a:2, a:3 sorts to a:2, a:3, b:1, and
      // the loop below keeps a:3 and b:1.
      std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Value::Members members;
      members.reserve(read.size());
      for (size_t i = 0; i < read.size(); ++i)
        if (i + 1 == read.size() || read[i + 1].first != read[i].first) members.push_back(std::move(read[i]));
      return Value::object(std::move(members));
    }
  }
  return Value();
}

void write_time(json::Writer& w, codec::Instant t) { w.string(codec::timestamp_text(t)); }

void write_held_value(json::Writer& w, const Value& v) { codec::write_json_member_value(w, v); }

}  // namespace rodad::federation
