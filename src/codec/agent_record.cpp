#include "codec/agent_record.h"

#include <cmath>

#include "codec/id_bound.h"
#include "codec/writers.h"
#include "json/number.h"

namespace rodad::codec::agent {
namespace {

constexpr json::Field<RecordCursor> CURSOR_FIELDS[] = {
    {"version", true, text<&RecordCursor::version>},
    {"last_ts", true, time<&RecordCursor::last_ts, "last_ts">},
    {"last_id", true, text<&RecordCursor::last_id>},
};

}  // namespace

std::expected<Instant, DecodeError> read_time(const Value& v, Origin origin) { return read_timestamp(v, origin); }

DecodeError time_fault_of(std::string_view name, const DecodeError& e) {
  return DecodeError(std::string(name) + ": " + e.message(), e.position());
}

std::optional<DecodeError> id_fault_of(std::string_view name, const Value& v, Origin o) {
  if (!v.is_string()) return std::nullopt;
  auto refusal = id_length_refusal(name, v.as_string());
  if (!refusal) return std::nullopt;
  return DecodeError(std::move(*refusal), json::type_error_position(v, o));
}

std::expected<std::int32_t, DecodeError> read_i32(const Value& v, Origin origin) {
  return json::read_integer<std::int32_t>(v, "i32", origin);
}

std::expected<std::int64_t, DecodeError> read_i64(const Value& v, Origin origin) {
  return json::read_integer<std::int64_t>(v, "i64", origin);
}

std::expected<double, DecodeError> read_float(const Value& v, Origin origin) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64", origin));
  if (auto d = v.as_double()) return *d;
  return std::unexpected(DecodeError("number out of range", json::type_error_position(v, origin)));
}

std::expected<Value, DecodeError> read_any(const Value& v, Origin) { return v; }

std::expected<std::vector<std::string>, DecodeError> read_texts(const Value& v, Origin origin) {
  return json::read_list(v, origin, json::read_string);
}

std::string float_text(double d) {
  if (!std::isfinite(d)) return "null";
  std::string text = json::format_double(d);
  // The engine's layout marks a positive exponent with "+"; these records write it bare.
  if (const size_t plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  return text;
}

void write_float(json::Writer& w, double d) { w.number_text(float_text(d)); }

void write_json(json::Writer& w, const Value& v) { write_json_member_value(w, v); }

std::expected<RecordCursor, DecodeError> cursor_from_json(std::string_view text, std::string_view type_name) {
  return record_from_text<RecordCursor>(text, type_name, CURSOR_FIELDS);
}

std::optional<std::string> required_refusal(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, value] : texts)
    if (value.empty()) return std::string(name) + " required";
  return std::nullopt;
}

std::optional<std::string> page_limit_refusal(std::int64_t limit) {
  if (limit >= 1 && limit <= MAX_PAGE_LIMIT) return std::nullopt;
  return "limit must be in [1, " + std::to_string(MAX_PAGE_LIMIT) + "], got " + std::to_string(limit);
}

std::optional<std::string> cursor_version_refusal(const RecordCursor& cursor, std::string_view type_name) {
  if (cursor.version == CURSOR_VERSION) return std::nullopt;
  return std::string(type_name) + " version " + cursor.version + " unsupported";
}

std::optional<std::string> listing_refusal(std::int64_t limit, const std::optional<RecordCursor>& cursor,
                                           std::string_view cursor_type) {
  if (auto refusal = page_limit_refusal(limit)) return refusal;
  if (cursor) return cursor_version_refusal(*cursor, cursor_type);
  return std::nullopt;
}

void write_cursor(json::Writer& w, const RecordCursor& cursor) {
  w.begin_object();
  w.key("version").string(cursor.version);
  w.key("last_ts").string(timestamp_text(cursor.last_ts));
  w.key("last_id").string(cursor.last_id);
  w.end_object();
}

std::optional<std::string> encode_json_column(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  std::string text;
  write_compact_sorted(text, *v);
  return text;
}

std::expected<std::optional<Value>, std::string> decode_json_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::unexpected("json decode: " + v.error().to_string() + " (raw=" + *text + ")");
  return std::move(*v);
}

}  // namespace rodad::codec::agent
