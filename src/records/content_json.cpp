/*
 * Reads and writes classification documents as JSON. Reading takes text or a parsed value, goes
 * through the outer list, hands each inner list to read_component and decodes its matches by the
 * field tables, which pair a JSON key with a member and a reader. The Origin passed down decides
 * the wording or position of some errors. Writing emits keys by hand in the order of the tables,
 * and the value form is made from that text. A key changed in a table has to change in its writer
 * too, because nothing here ties the two.
 */
#include "records/content_json.h"

namespace rodad::federation {

namespace {

using json::field;
using json::optional_of;
using records::ContentClass;
using records::ContentClassMatch;
using records::LearningState;
using records::MatchAddress;
using records::read_name;

// The order counts: decode<MatchAddress> takes position 0 as the batch component, and encode picks
// entry 0 or 1 by whether an index is set. Swapping the names would swap the kinds in both
// directions.
constexpr std::string_view ADDRESS_KINDS[] = {"batch_component", "inline_text"};

constexpr json::Field<MatchAddress> BATCH_COMPONENT_FIELDS[] = {
    {"index", true, field<&MatchAddress::index, read_u64>},
    {"json_path", false, field<&MatchAddress::json_path, optional_of<read_text>>},
};
constexpr json::Field<MatchAddress> INLINE_TEXT_FIELDS[] = {
    {"json_path", false, field<&MatchAddress::json_path, optional_of<read_text>>},
};

using LS = LearningState;
constexpr json::Field<LS> LEARNING_FIELDS[] = {
    {"effectiveness", true, field<&LS::effectiveness, records::read_f32>},
    {"false_positive_rate", true, field<&LS::false_positive_rate, records::read_f32>},
    {"true_positive_count", true, field<&LS::true_positive_count, read_u64>},
    {"false_positive_count", true, field<&LS::false_positive_count, read_u64>},
    {"last_triggered", false, field<&LS::last_triggered, optional_of<read_time>>},
    {"created_at", true, field<&LS::created_at, read_time>},
    {"created_by", true, field<&LS::created_by, read_text>},
    {"enabled", true, field<&LS::enabled, records::read_bool>},
};

// Exactly two u64, start then end.
Decoded<std::array<std::uint64_t, 2>> read_span(const json::Value& v, Origin origin) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, expected, origin));
  const auto& items = v.items();
  std::array<std::uint64_t, 2> out{};
  // The length is checked ahead of each read, so `[]` fails with length 0, and `[5]` reads the 5
  // and then fails with length 1. In `["x"]` the bad element is reported, not the missing one.
  for (size_t i = 0; i < 2; ++i) {
    if (i == items.size()) return std::unexpected(json::invalid_length(i, expected, json::detail::array_last_before_end(v, origin)));
    auto n = read_u64(items[i], origin);
    if (!n) return std::unexpected(n.error());
    out[i] = *n;
  }
  // Surplus elements are looked at only after both numbers have been read. For `[1,2,3]` a tree
  // reports length 3, while text reports trailing characters at the start of the third element.
  if (items.size() > 2) {
    if (origin == Origin::tree) return std::unexpected(json::invalid_length(items.size(), "fewer elements in array", {}));
    return std::unexpected(DecodeError("trailing characters", items[2].span().begin));
  }
  return out;
}

using CM = ContentClassMatch;
constexpr json::Field<CM> MATCH_FIELDS[] = {
    {"class", true, field<&CM::content_class, decode<ContentClass>>},
    {"method", true, field<&CM::method, read_name<records::MatchMethod>>},
    {"sensitivity", true, field<&CM::sensitivity, read_name<codec::SensitivityLevel>>},
    {"action", true, field<&CM::action, read_name<records::ContentAction>>},
    {"matcher_id", true, field<&CM::matcher_id, read_text>},
    {"address", true, field<&CM::address, decode<MatchAddress>>},
    {"span", false, field<&CM::span, optional_of<read_span>>},
    {"confidence", true, field<&CM::confidence, records::read_f32>},
    {"learning", false, field<&CM::learning, optional_of<decode<LearningState>>>},
    {"secret_uuid", false, field<&CM::secret_uuid, optional_of<read_text>>},
};

Decoded<std::vector<ContentClassMatch>> read_component(const json::Value& v, Origin origin) {
  return json::read_list(v, origin, decode<ContentClassMatch>);
}

void write_learning(json::Writer& w, const LearningState& l) {
  w.begin_object();
  w.key("effectiveness");
  records::write_f32(w, l.effectiveness);
  w.key("false_positive_rate");
  records::write_f32(w, l.false_positive_rate);
  w.key("true_positive_count").unsigned_integer(l.true_positive_count);
  w.key("false_positive_count").unsigned_integer(l.false_positive_count);
  w.key("last_triggered");
  records::write_optional_time(w, l.last_triggered);
  w.key("created_at");
  write_time(w, l.created_at);
  w.key("created_by").string(l.created_by);
  w.key("enabled").boolean(l.enabled);
  w.end_object();
}

}  // namespace

// The name under `kind` is looked up in CONTENT_CLASS_NAMES and its position becomes the index.
// `{"kind":"BearerToken"}` gives index 1 and an empty `custom`; `{"kind":"Custom","value":"x"}`
// gives index 36 and `custom` "x".
template <>
Decoded<ContentClass> decode<ContentClass>(const json::Value& v, Origin origin) {
  auto tag = records::read_adjacent_tag(v, records::CONTENT_CLASS_NAMES, "ContentClass", origin);
  if (!tag) return std::unexpected(tag.error());
  const std::string_view name = records::CONTENT_CLASS_NAMES[tag->index];
  // The narrowing loses nothing while the table has 37 names, as the highest index is 36.
  ContentClass c{static_cast<std::uint8_t>(tag->index), {}};
  if (tag->index != records::CUSTOM_CONTENT_CLASS) {
    // A null `value` counts as none for the built-in classes; anything else there is a type error.
    if (tag->content && !tag->content->is_null())
      return std::unexpected(json::invalid_type(*tag->content, "unit variant ContentClass::" + std::string(name), origin));
    return c;
  }
  // `Custom` needs its name. Text input places the error at the end of the class value; a tree has
  // no position to give. A null `value` is not caught here but goes on to read_text.
  if (!tag->content) return std::unexpected(json::missing_field("value", origin == Origin::text ? v.span().end : json::Position{}));
  auto custom = read_text(*tag->content, origin);
  if (!custom) return std::unexpected(custom.error());
  c.custom = std::move(*custom);
  return c;
}

template <>
Decoded<MatchAddress> decode<MatchAddress>(const json::Value& v, Origin origin) {
  auto tag = records::read_internal_tag(v, ADDRESS_KINDS, "kind", "MatchAddress", origin);
  if (!tag) return std::unexpected(tag.error());
  if (tag->index == 0)
    return json::decode_struct<MatchAddress>(tag->fields, "variant MatchAddress::BatchComponent", BATCH_COMPONENT_FIELDS, origin);
  return json::decode_struct<MatchAddress>(tag->fields, "variant MatchAddress::InlineText", INLINE_TEXT_FIELDS, origin);
}

template <>
Decoded<LearningState> decode<LearningState>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<LearningState>(v, "LearningState", LEARNING_FIELDS, origin);
}

template <>
Decoded<ContentClassMatch> decode<ContentClassMatch>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<ContentClassMatch>(v, "ContentClassMatch", MATCH_FIELDS, origin);
}

// Needs `content_class.index` below 37, since it subscripts the name table unchecked. The decoder
// keeps to that; a match built by hand must do so too.
template <>
void encode<ContentClassMatch>(json::Writer& w, const ContentClassMatch& m) {
  w.begin_object();
  w.key("class").begin_object();
  w.key("kind").string(records::CONTENT_CLASS_NAMES[m.content_class.index]);
  // Text left in `custom` under any other class is not written, so it does not survive a round
  // trip.
  if (m.content_class.index == records::CUSTOM_CONTENT_CLASS) w.key("value").string(m.content_class.custom);
  w.end_object();
  w.key("method").string(codec::token(m.method));
  w.key("sensitivity").string(codec::token(m.sensitivity));
  w.key("action").string(codec::token(m.action));
  w.key("matcher_id").string(m.matcher_id);
  w.key("address").begin_object();
  // Tests whether the index is present, not its value: component 0 is still written as a batch
  // component.
  w.key("kind").string(ADDRESS_KINDS[m.address.index ? 0 : 1]);
  // Empty address members lose their keys, unlike `span` and `learning` below, which are written
  // as null.
  if (m.address.index) w.key("index").unsigned_integer(*m.address.index);
  if (m.address.json_path) w.key("json_path").string(*m.address.json_path);
  w.end_object();
  w.key("span");
  if (m.span) w.begin_array().unsigned_integer((*m.span)[0]).unsigned_integer((*m.span)[1]).end_array();
  else w.null();
  w.key("confidence");
  records::write_f32(w, m.confidence);
  w.key("learning");
  if (m.learning) write_learning(w, *m.learning);
  else w.null();
  w.key("secret_uuid");
  records::write_optional_text(w, m.secret_uuid);
  w.end_object();
}

}  // namespace rodad::federation

namespace rodad::records {

Decoded<Classifications> classifications_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::read_list(*v, Origin::text, federation::read_component);
}

Decoded<Classifications> classifications_from_value(const json::Value& v) {
  return json::read_list(v, Origin::tree, federation::read_component);
}

std::string classifications_to_json(const Classifications& doc) {
  json::Writer w;
  w.begin_array();
  for (const auto& component : doc) encode_list(w, component);
  w.end_array();
  return w.take();
}

// Going through the text leaves one writer to maintain, so the two forms cannot drift apart, at
// the cost of a parse.
json::Value classifications_to_value(const Classifications& doc) { return text_to_value(classifications_to_json(doc)); }

// Goes in document order and, inside a match, from `confidence` to the learning rates; it names
// the key but not the match. The writers do not call it, so the caller has to. The returned view
// points at a string literal and outlives the document.
std::optional<std::string_view> non_finite_field(const Classifications& doc) {
  for (const auto& component : doc)
    for (const auto& m : component) {
      if (!std::isfinite(m.confidence)) return "confidence";
      if (m.learning) {
        if (!std::isfinite(m.learning->effectiveness)) return "learning.effectiveness";
        if (!std::isfinite(m.learning->false_positive_rate)) return "learning.false_positive_rate";
      }
    }
  return std::nullopt;
}

}  // namespace rodad::records
