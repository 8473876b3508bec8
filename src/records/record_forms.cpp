/*
 * Reads and writes the JSON value forms shared by several record types: fixed-width numbers, byte
 * arrays, UUIDs, durations and three ways of tagging an enumeration. The readers take a parsed
 * value plus its origin, which decides whether an error carries a text position and, in several
 * length and key checks, which message is given. The tag readers don't decode a variant; they
 * return the index of its name and its content, and the caller picks the decoder. The writers put
 * numbers, or null for absent values, into a json::Writer. No state is shared between calls, apart
 * from constant message texts.
 */
#include "records/record_forms.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace rodad::records {

using json::Value;

namespace {

// A value that did not come directly from text has no meaningful position, so it gets a default
// one. Errors built here with an explicit position pass through this unless the origin is already
// known to be text.
json::Position at_if_text(json::Position p, Origin origin) { return origin == Origin::text ? p : json::Position{}; }

}  // namespace

// The json:: qualifier is needed: an unqualified call would find this function itself as well.
Decoded<bool> read_bool(const Value& v, Origin origin) { return json::read_bool(v, origin); }
Decoded<std::uint16_t> read_u16(const Value& v, Origin origin) {
  return json::read_integer<std::uint16_t>(v, "u16", origin);
}
Decoded<std::int32_t> read_i32(const Value& v, Origin origin) {
  return json::read_integer<std::int32_t>(v, "i32", origin);
}
Decoded<std::int64_t> read_i64(const Value& v, Origin origin) {
  return json::read_integer<std::int64_t>(v, "i64", origin);
}

// Parses the number's own text straight to float. Going through double first would round twice and
// could land on a neighbouring float.
Decoded<float> read_f32(const Value& v, Origin origin) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f32", origin));
  const std::string_view text = v.number_text();
  float f = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  // Requiring the whole text to be consumed keeps a partly read number from being accepted. For
  // 1e39 or 1e-60 from_chars reports a range error and the code below chooses the result.
  if (ec == std::errc() && end == text.data() + text.size()) return f;
  // Beyond the float range: infinite when the magnitude is too large, a signed zero when too small.
  const double d = v.as_double().value_or(text.starts_with('-') ? -HUGE_VAL : HUGE_VAL);
  // What is out of float range is either above about 3.4e38 or far below 1, so comparing with 1.0
  // separates the two. Thus 1e39 becomes infinity and -1e-60 becomes -0.0.
  if (std::fabs(d) >= 1.0) return static_cast<float>(d > 0 ? HUGE_VALF : -HUGE_VALF);
  return std::signbit(d) ? -0.0f : 0.0f;
}

Decoded<std::vector<std::uint8_t>> read_byte_array(const Value& v, Origin origin) { return json::read_bytes(v, origin); }

// Elements are read in order and the length is judged along the way, so the earliest problem wins:
// with N = 4, [1, 300] fails on 300, while [1, 2] fails with length 2.
template <size_t N>
Decoded<std::array<std::uint8_t, N>> read_fixed_bytes(const Value& v, Origin origin) {
  static const std::string expected = "an array of length " + std::to_string(N);
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, expected, origin));
  const auto& items = v.items();
  std::array<std::uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    // Must come before items[i] is touched, because a short array has no such element.
    if (i == items.size()) return std::unexpected(json::invalid_length(i, expected, json::detail::array_last_before_end(v, origin)));
    auto b = json::read_integer<std::uint8_t>(items[i], "u8", origin);
    if (!b) return std::unexpected(b.error());
    out[i] = *b;
  }
  // Reached after the first N elements proved valid. A parsed value reports its full count,
  // whereas text reports the place where the first surplus element begins; items[N] exists because
  // the size is above N.
  if (items.size() > N) {
    if (origin == Origin::tree) return std::unexpected(json::invalid_length(items.size(), "fewer elements in array", {}));
    return std::unexpected(DecodeError("trailing characters", items[N].span().begin));
  }
  return out;
}
// The template body is visible only in this source, so each length used elsewhere needs an
// instantiation here or linking fails. Length 32 serves read_hash32.
template Decoded<std::array<std::uint8_t, 4>> read_fixed_bytes<4>(const Value&, Origin);
template Decoded<std::array<std::uint8_t, 32>> read_fixed_bytes<32>(const Value&, Origin);

Decoded<Hash32> read_hash32(const Value& v, Origin origin) { return read_fixed_bytes<32>(v, origin); }
Decoded<std::vector<Hash32>> read_hash32_list(const Value& v, Origin origin) {
  return json::read_list(v, origin, read_hash32);
}

// A value that is not a string and a string that is not a UUID give different errors; the second
// includes the parser's own reason.
Decoded<crypto::Uuid> read_uuid(const Value& v, Origin origin) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a formatted UUID string", origin));
  auto id = crypto::uuid_parse(v.as_string());
  if (!id) return std::unexpected(DecodeError("UUID parsing failed: " + id.error(), json::type_error_position(v, origin)));
  return *id;
}

// Both forms fill secs and nanos, then share the carry step at the end. For example, {"secs": 1,
// "nanos": 2500000000} carries 2 and yields 3 seconds and 500000000 nanoseconds.
Decoded<Duration> read_duration(const Value& v, Origin origin) {
  std::optional<std::uint64_t> secs;
  std::optional<std::uint32_t> nanos;
  if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      const json::Position key_at = at_if_text(value.span().key_end, origin);
      if (key == "secs" || key == "nanos") {
        const bool is_secs = key == "secs";
        // The optionals also record which keys were seen, so a repeated key is refused even if its
        // first value was 0. This holds for both origins, unlike in the tag readers below.
        if (is_secs ? secs.has_value() : nanos.has_value())
          return std::unexpected(json::duplicate_field(key, key_at));
        if (is_secs) {
          auto r = read_u64(value, origin);
          if (!r) return std::unexpected(r.error());
          secs = *r;
        } else {
          auto r = read_u32(value, origin);
          if (!r) return std::unexpected(r.error());
          nanos = *r;
        }
        continue;
      }
      return std::unexpected(DecodeError("unknown field `" + key + "`, expected `secs` or `nanos`", key_at));
    }
    if (!secs) return std::unexpected(json::missing_field("secs", at_if_text(v.span().end, origin)));
    if (!nanos) return std::unexpected(json::missing_field("nanos", at_if_text(v.span().end, origin)));
  } else if (v.is_array()) {
    const auto& items = v.items();
    // Checks the length before either element is read, so items[0] and items[1] exist below, and a
    // short array is reported as such even if its first element is invalid.
    for (size_t i = 0; i < 2; ++i)
      if (i == items.size())
        return std::unexpected(json::invalid_length(i, "struct Duration with 2 elements", json::detail::array_last_before_end(v, origin)));
    auto s = read_u64(items[0], origin);
    if (!s) return std::unexpected(s.error());
    auto n = read_u32(items[1], origin);
    if (!n) return std::unexpected(n.error());
    if (items.size() > 2) {
      if (origin == Origin::tree) return std::unexpected(json::invalid_length(items.size(), "fewer elements in array", {}));
      return std::unexpected(DecodeError("trailing characters", items[2].span().begin));
    }
    secs = *s;
    nanos = *n;
  } else {
    return std::unexpected(json::invalid_type(v, "struct Duration", origin));
  }
  constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;
  const std::uint64_t carry = *nanos / NANOS_PER_SEC;
  // Nanos fit 32 bits, so carry is at most 4 and the subtraction cannot wrap. Testing before
  // adding matters because unsigned addition would silently wrap to a small number of seconds.
  if (*secs > std::numeric_limits<std::uint64_t>::max() - carry)
    return std::unexpected(DecodeError("overflow deserializing Duration", at_if_text(v.span().end, origin)));
  return Duration{*secs + carry, *nanos % NANOS_PER_SEC};
}

// Returns a payload pointer into v, not a copy, so the result must not outlive v. The index refers
// to the caller's names list, whose order the caller relies on when choosing a variant.
Decoded<ExternalTag> read_external_tag(const Value& v, std::span<const std::string_view> names, Origin origin) {
  // Compares the raw name and returns the first match. The UTF-8 clean-up is applied just to the
  // name shown in the error.
  const auto lookup = [&](const std::string& name, json::Position at) -> Decoded<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(json::unknown_variant(codec::lossy_utf8(name), names, at_if_text(at, origin)));
  };
  if (v.is_string()) {
    auto index = lookup(v.as_string(), v.span().end);
    if (!index) return std::unexpected(index.error());
    return ExternalTag{*index, nullptr};
  }
  if (v.is_object()) {
    const auto& members = v.members();
    // Exactly one key is allowed, as with two there would be no telling which names the variant.
    if (members.size() != 1) {
      if (origin == Origin::tree) return std::unexpected(json::invalid_value(v, "map with a single key", origin));
      // The reader stops where a second variant would begin, or at the closing brace.
      const json::Position end = v.span().end;
      // For an empty object the position is one column before the span's end, and a column of 0
      // stays 0 instead of going below it. With two or more keys it is the end of the second key,
      // which is stored in the span of that key's value.
      const json::Position at = members.empty() ? at_if_text({end.line, end.column ? end.column - 1 : 0}, origin)
                                                : members[1].second.span().key_end;
      return std::unexpected(DecodeError("expected value", at));
    }
    const auto& [name, payload] = members.front();
    auto index = lookup(name, payload.span().key_end);
    if (!index) return std::unexpected(index.error());
    return ExternalTag{*index, &payload};
  }
  if (origin == Origin::text) return std::unexpected(DecodeError("expected value", v.span().begin));
  return std::unexpected(json::invalid_type(v, "string or map", origin));
}

// Yields pointers into v, so v must outlive the result. The array form always has content; the
// object form may leave it null, and the caller decides whether the variant can do without it.
Decoded<AdjacentTag> read_adjacent_tag(const Value& v, std::span<const std::string_view> names,
                                       std::string_view enumeration, Origin origin) {
  const std::string expected = "adjacently tagged enum " + std::string(enumeration);
  const Value* kind = nullptr;
  const Value* content = nullptr;
  if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      // Chooses which pointer this key fills; a null slot means the key is neither of the two and
      // is skipped.
      const Value** slot = key == "kind" ? &kind : key == "value" ? &content : nullptr;
      if (!slot) continue;
      // A repeated key is an error in text. In a parsed value the later one replaces the earlier.
      if (*slot && origin == Origin::text) return std::unexpected(json::duplicate_field(key, value.span().key_end));
      *slot = &value;
    }
    if (!kind) return std::unexpected(json::missing_field("kind", at_if_text(v.span().end, origin)));
  } else if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() < 2) return std::unexpected(json::invalid_length(items.size(), expected, json::detail::array_last_before_end(v, origin)));
    if (items.size() > 2) {
      if (origin == Origin::tree) return std::unexpected(json::invalid_length(items.size(), "fewer elements in array", {}));
      return std::unexpected(DecodeError("trailing characters", items[2].span().begin));
    }
    kind = &items[0];
    content = &items[1];
  } else {
    return std::unexpected(json::invalid_type(v, expected, origin));
  }
  if (!kind->is_string()) return std::unexpected(json::invalid_type(*kind, "variant identifier", origin));
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == kind->as_string()) return AdjacentTag{i, content};
  return std::unexpected(json::unknown_variant(codec::lossy_utf8(kind->as_string()), names,
                                               at_if_text(kind->span().end, origin)));
}

// Unlike the other two tag readers, this returns a value of its own, because the array form needs
// a new array without the name.
Decoded<InternalTag> read_internal_tag(const Value& v, std::span<const std::string_view> names,
                                       std::string_view tag_key, std::string_view enumeration, Origin origin) {
  const std::string expected = "internally tagged enum " + std::string(enumeration);
  const Value* tag = nullptr;
  Value fields;
  if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      if (key != tag_key) continue;
      if (tag && origin == Origin::text) return std::unexpected(json::duplicate_field(key, value.span().key_end));
      tag = &value;
    }
    if (!tag) return std::unexpected(json::missing_field(tag_key, at_if_text(v.span().end, origin)));
    fields = v;
  } else if (v.is_array()) {
    const auto& items = v.items();
    if (items.empty()) return std::unexpected(json::invalid_length(0, expected, json::detail::array_last_before_end(v, origin)));
    tag = &items.front();
    // For ["A", 1, 2] the variant's reader receives [1, 2]; for ["A"] it receives an empty array.
    fields = Value::array(Value::Items(items.begin() + 1, items.end()));
    // The new array has no place in the text, so it takes the span of the original for errors
    // raised later.
    fields.set_span(v.span());
  } else {
    return std::unexpected(json::invalid_type(v, expected, origin));
  }
  if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier", origin));
  // Moving fields out is fine while tag is in use, since tag points into v and not into fields.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == tag->as_string()) return InternalTag{i, std::move(fields)};
  return std::unexpected(json::unknown_variant(codec::lossy_utf8(tag->as_string()), names,
                                               at_if_text(tag->span().end, origin)));
}

// Returns the bare error, so callers wrap it in std::unexpected. With "struct variant" the text
// reads "invalid type: unit variant, expected struct variant".
DecodeError unit_variant_given(const Value& v, std::string_view expected, Origin origin) {
  return DecodeError("invalid type: unit variant, expected " + std::string(expected),
                     json::type_error_position(v, origin));
}

// Casting 0.1f to double would print 0.10000000149011612. Writing the shortest float text, "0.1",
// and reading that back as a double prints 0.1 instead.
void write_f32(json::Writer& w, float f) {
  if (!std::isfinite(f)) {
    w.null();
    return;
  }
  // The fewest digits that give this float back hold at most nine significant digits, so the
  // double nearest to them prints with the same digits in the engine's layout.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars adds no terminating zero, which strtod needs, hence the temporary string. The plain
  // cast is the fallback if the conversion reports an error.
  w.number(ec == std::errc() ? std::strtod(std::string(buf, end).c_str(), nullptr) : static_cast<double>(f));
}

void write_f64(json::Writer& w, double d) { w.number(d); }

// An absent string becomes null, while a present but empty one is still written as a string, so
// the two stay distinct.
void write_optional_text(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

void write_optional_time(json::Writer& w, const std::optional<Instant>& t) {
  if (t) write_time(w, *t);
  else w.null();
}

// Parses, then rebuilds the value in its held form. Either step failing gives a default Value and
// no error, so callers should pass text known to be valid JSON, as to_value does with encode_json
// output.
Value text_to_value(std::string_view compact_text) {
  auto parsed = json::parse(compact_text);
  if (!parsed) return Value();
  auto held = read_held_value(*parsed, Origin::tree);
  return held ? std::move(*held) : Value();
}

std::string non_finite_refusal(std::string_view field) {
  return std::string(field) + " must be a finite number";
}

}  // namespace rodad::records
