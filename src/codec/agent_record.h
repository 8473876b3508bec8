// The conventions every agent-record form follows (tasks, thoughts, tickets, incidents and the
// other record families of the agent platform), written once:
//
// - Reading: a record comes from one JSON value with nothing but whitespace after it, as an
//   object (keys in any order, unknown keys skipped, a repeated key refused by name, the first
//   missing required member in declared order refused by name) or as an array of its members in
//   declared order. The field readers below give the member types their shared texts; every
//   error read from text ends with " at line {} column {}".
// - Times: the relaxed RFC 3339 of codec/timestamp.h (an offset or "Z", or the word UTC in any
//   letter case), converted to UTC, and written with "Z" and 0, 3, 6 or 9 fraction digits.
// - Free JSON members are kept as values and written compactly with object keys in byte order
//   and numbers as their own text; `null` read for an optional one means absent.
// - Pages: {"items":[...]} plus "next_cursor" only when a further page is offered, which is
//   exactly when the page holds `limit` items; the cursor is {"version":"v1","last_ts":...,
//   "last_id":...}, all three required when read back.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "errors/error_base.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/writer.h"

// The wire words of an agent-record vocabulary, in variant order, written inside namespace
// rodad::codec: `RODAD_WORDS(tasks::TaskStatus, "pending", "active", ...);`.
#define RODAD_WORDS(E, ...)                                                              \
  template <>                                                                            \
  struct Vocabulary<E> {                                                                 \
    static constexpr std::string_view type_name = #E;                                    \
    static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

namespace rodad::codec::agent {

using json::DecodeError;
using json::Origin;
using json::Value;

// ---------------------------------------------------------------------------------------------
// Member readers

std::expected<Instant, DecodeError> read_time(const Value& v, Origin origin);
std::expected<std::int32_t, DecodeError> read_i32(const Value& v, Origin origin);
std::expected<std::int64_t, DecodeError> read_i64(const Value& v, Origin origin);
// Any JSON number as the nearest double ("f64").
std::expected<double, DecodeError> read_float(const Value& v, Origin origin);
// Any JSON value as it stands, `null` included.
std::expected<Value, DecodeError> read_any(const Value& v, Origin origin);
std::expected<std::vector<std::string>, DecodeError> read_texts(const Value& v, Origin origin);

// A vocabulary word given as plain text (a status column, a Python argument), matched exactly:
// no trimming, no other letter case.
template <class E>
std::optional<E> parse_word(std::string_view text) {
  const auto& names = Vocabulary<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return variant_at<E>(i);
  return std::nullopt;
}

// A vocabulary word read as an identifier: its text (or an object whose only key is the word,
// with `null`); any other kind of value is "invalid type: {}, expected variant identifier".
template <class E>
std::expected<E, DecodeError> read_identifier(const Value& v, Origin origin) {
  if (!v.is_string() && !v.is_object()) return std::unexpected(json::invalid_type(v, "variant identifier", origin));
  return read_enum<E>(v, origin);
}

// Field rows: `{"key", required, agent::text<&R::member>}` and so on.
template <auto M>
std::expected<void, DecodeError> text(const Value& v, Origin o, auto& into) {
  return json::field<M, json::read_string>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> opt_text(const Value& v, Origin o, auto& into) {
  return json::field<M, &json::optional_of<json::read_string>>(v, o, into);
}
// An identifier member, one a unique or other B-tree index of the store covers: besides being a
// string, it is refused beyond the one id bound (codec/id_bound.h) with the member named, alike on
// both back-ends, before anything is written. `Name` is the row's key.
std::optional<DecodeError> id_fault_of(std::string_view name, const Value& v, Origin o);
template <auto M, errors::FixedString Name>
std::expected<void, DecodeError> id(const Value& v, Origin o, auto& into) {
  if (auto fault = id_fault_of(Name.view(), v, o)) return std::unexpected(std::move(*fault));
  return text<M>(v, o, into);
}
template <auto M, errors::FixedString Name>
std::expected<void, DecodeError> opt_id(const Value& v, Origin o, auto& into) {
  if (auto fault = id_fault_of(Name.view(), v, o)) return std::unexpected(std::move(*fault));
  return opt_text<M>(v, o, into);
}
// A time member names itself when its text is no RFC 3339 time: the parser's own words ("input
// contains invalid characters") do not say which member they are about. `Name` is the row's key.
DecodeError time_fault_of(std::string_view name, const DecodeError& e);
template <auto M, errors::FixedString Name>
std::expected<void, DecodeError> time(const Value& v, Origin o, auto& into) {
  auto r = json::field<M, read_time>(v, o, into);
  if (!r && v.is_string()) return std::unexpected(time_fault_of(Name.view(), r.error()));
  return r;
}
template <auto M, errors::FixedString Name>
std::expected<void, DecodeError> opt_time(const Value& v, Origin o, auto& into) {
  auto r = json::field<M, &json::optional_of<read_time>>(v, o, into);
  if (!r && v.is_string()) return std::unexpected(time_fault_of(Name.view(), r.error()));
  return r;
}
template <auto M>
std::expected<void, DecodeError> i32(const Value& v, Origin o, auto& into) {
  return json::field<M, read_i32>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> opt_i32(const Value& v, Origin o, auto& into) {
  return json::field<M, &json::optional_of<read_i32>>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> i64(const Value& v, Origin o, auto& into) {
  return json::field<M, read_i64>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> boolean(const Value& v, Origin o, auto& into) {
  return json::field<M, json::read_bool>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> float64(const Value& v, Origin o, auto& into) {
  return json::field<M, read_float>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> opt_float64(const Value& v, Origin o, auto& into) {
  return json::field<M, &json::optional_of<read_float>>(v, o, into);
}
// A free JSON member: `null` means absent.
template <auto M>
std::expected<void, DecodeError> opt_json(const Value& v, Origin o, auto& into) {
  return json::field<M, &json::optional_of<read_any>>(v, o, into);
}
// A free JSON member that keeps `null` as a value.
template <auto M>
std::expected<void, DecodeError> any_json(const Value& v, Origin o, auto& into) {
  return json::field<M, read_any>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> texts(const Value& v, Origin o, auto& into) {
  return json::field<M, read_texts>(v, o, into);
}
template <auto M>
std::expected<void, DecodeError> opt_texts(const Value& v, Origin o, auto& into) {
  return json::field<M, &json::optional_of<read_texts>>(v, o, into);
}
template <auto M, class E>
std::expected<void, DecodeError> word(const Value& v, Origin o, auto& into) {
  return json::field<M, &read_enum<E>>(v, o, into);
}
template <auto M, class E>
std::expected<void, DecodeError> opt_word(const Value& v, Origin o, auto& into) {
  return json::field<M, &json::optional_of<&read_enum<E>>>(v, o, into);
}
template <auto M, class E>
std::expected<void, DecodeError> identifier(const Value& v, Origin o, auto& into) {
  return json::field<M, &read_identifier<E>>(v, o, into);
}

// One record from a whole text: exactly one JSON value, then nothing but whitespace.
template <class R>
std::expected<R, DecodeError> record_from_text(std::string_view text, std::string_view type_name,
                                               std::span<const json::Field<R>> fields) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<R>(*v, type_name, fields, Origin::text);
}

// ---------------------------------------------------------------------------------------------
// Writing

// The shortest text that reads back as the same double, with ".0" on a whole number and an
// exponent without "+" (1e21, 1.5e-7); "null" when the value is not finite.
std::string float_text(double d);
void write_float(json::Writer& w, double d);
// A free JSON member's value: compact, object keys in byte order, numbers as their own text.
void write_json(json::Writer& w, const Value& v);

// ---------------------------------------------------------------------------------------------
// Required texts

// The texts a write or a lookup must not leave empty, as (name, value) in the order they are
// tested: "{name} required" for the first empty one. Only emptiness counts: a blank is a value.
std::optional<std::string> required_refusal(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

// ---------------------------------------------------------------------------------------------
// Pages and cursors

inline constexpr std::string_view CURSOR_VERSION = "v1";
inline constexpr std::int64_t MAX_PAGE_LIMIT = 10'000;

// "limit must be in [1, 10000], got {}" for a page size outside the range.
std::optional<std::string> page_limit_refusal(std::int64_t limit);

struct RecordCursor {
  std::string version;
  Instant last_ts{};
  std::string last_id;
};

// The cursor of an object or array text; `type_name` names it in the errors ("TaskCursor").
std::expected<RecordCursor, DecodeError> cursor_from_json(std::string_view text, std::string_view type_name);
// "{type_name} version {} unsupported" for a cursor of any version but "v1".
std::optional<std::string> cursor_version_refusal(const RecordCursor& cursor, std::string_view type_name);
void write_cursor(json::Writer& w, const RecordCursor& cursor);

// One page of a listing: its items in query order, and where the next page starts when one is
// offered.
template <class T>
struct RecordPage {
  std::vector<T> items;
  std::optional<RecordCursor> next_cursor;
};

// The checks a listing makes before it reads, in this order: the limit's range, then the
// cursor's version ("{cursor_type} version {} unsupported"); the text of the first refusal.
std::optional<std::string> listing_refusal(std::int64_t limit, const std::optional<RecordCursor>& cursor,
                                           std::string_view cursor_type);

// The continuation of a page: offered exactly when the page is full, from its last item.
template <class T, class Key>
std::optional<RecordCursor> next_cursor(const std::vector<T>& items, std::int64_t limit, Key key) {
  if (items.empty() || static_cast<std::int64_t>(items.size()) != limit) return std::nullopt;
  auto [ts, id] = key(items.back());
  return RecordCursor{std::string(CURSOR_VERSION), ts, std::move(id)};
}

template <class T, class Write>
std::string page_json(const std::vector<T>& items, const std::optional<RecordCursor>& next, Write write_item) {
  json::Writer w;
  w.begin_object();
  w.key("items").begin_array();
  for (const auto& item : items) write_item(w, item);
  w.end_array();
  if (next) {
    w.key("next_cursor");
    write_cursor(w, *next);
  }
  w.end_object();
  return w.take();
}

template <class T, class Write>
std::string page_json(const RecordPage<T>& page, Write write_item) {
  return page_json(page.items, page.next_cursor, write_item);
}

// A bare JSON array of records, "[]" when there are none.
template <class T, class Write>
std::string list_json(const std::vector<T>& items, Write write_item) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : items) write_item(w, item);
  w.end_array();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Free JSON members in SQLite text columns

// The compact text a column keeps (object keys in byte order); none for an absent value.
std::optional<std::string> encode_json_column(const std::optional<Value>& v);
// A stored text read back: absent stays absent, the text "null" is a present null. The error is
// the detail "json decode: {} (raw={})".
std::expected<std::optional<Value>, std::string> decode_json_column(const std::optional<std::string>& text);

}  // namespace rodad::codec::agent
