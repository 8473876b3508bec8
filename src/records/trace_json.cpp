/*
 * Reads trace and feature records from JSON and writes the feature record back. Struct reading is
 * driven by constexpr tables whose rows give a JSON key, whether it must be present, and the
 * member and reader that fill it; the tagged model class is read by hand instead. The feature
 * table calls the decoders of its nested records, so a failure inside one fails the whole record.
 * Writing is spelled out in a single encoder, so a key changed in a table must be changed there
 * too, or stored text stops decoding.
 */
#include "records/trace_json.h"

namespace rodad::federation {

namespace {

using codec::CorrelationMetadata;
using json::field;
using json::optional_of;
using records::DeclaredCohortAxes;
using records::Features;
using records::ModelClass;
using records::ObservationWeights;
using records::StepTimestamps;

using CM = CorrelationMetadata;
// The false flag lets a key be left out and optional_of covers an explicit null, so `{}` decodes
// to a record whose eight members are all none.
constexpr json::Field<CM> CORRELATION_FIELDS[] = {
    {"deployment_region", false, field<&CM::deployment_region, optional_of<read_text>>},
    {"deployment_type", false, field<&CM::deployment_type, optional_of<read_text>>},
    {"agent_role", false, field<&CM::agent_role, optional_of<read_text>>},
    {"agent_template", false, field<&CM::agent_template, optional_of<read_text>>},
    {"user_location", false, field<&CM::user_location, optional_of<read_text>>},
    {"user_timezone", false, field<&CM::user_timezone, optional_of<read_text>>},
    {"user_latitude", false, field<&CM::user_latitude, optional_of<read_text>>},
    {"user_longitude", false, field<&CM::user_longitude, optional_of<read_text>>},
};

using DA = DeclaredCohortAxes;
// Both the table below and the encoder pick these keys by position. Reordering the profile array
// would attach values to the wrong axis without a compile error, since all six members have the
// same type.
constexpr auto& AXES = codec::keys::DeploymentProfile;
constexpr json::Field<DA> DECLARED_FIELDS[] = {
    {AXES[0], false, field<&DA::agent_role, optional_of<read_text>>},
    {AXES[1], false, field<&DA::agent_template, optional_of<read_text>>},
    {AXES[2], false, field<&DA::deployment_domain, optional_of<read_text>>},
    {AXES[3], false, field<&DA::deployment_type, optional_of<read_text>>},
    {AXES[4], false, field<&DA::deployment_region, optional_of<read_text>>},
    {AXES[5], false, field<&DA::deployment_trust_mode, optional_of<read_text>>},
};

using ST = StepTimestamps;
// The key literals are repeated in the encoder. As these rows are optional, a spelling that
// differs between the two would lose the timestamp on reading instead of being reported as a
// missing field.
constexpr json::Field<ST> STEP_FIELDS[] = {
    {"thought_start", false, field<&ST::thought_start, optional_of<read_time>>},
    {"snapshot", false, field<&ST::snapshot, optional_of<read_time>>},
    {"dma_results", false, field<&ST::dma_results, optional_of<read_time>>},
    {"aspdma", false, field<&ST::aspdma, optional_of<read_time>>},
    {"idma", false, field<&ST::idma, optional_of<read_time>>},
    {"tsaspdma", false, field<&ST::tsaspdma, optional_of<read_time>>},
    {"conscience", false, field<&ST::conscience, optional_of<read_time>>},
    {"action_result", false, field<&ST::action_result, optional_of<read_time>>},
};

using OW = ObservationWeights;
// The readers match the 32-bit members, unlike total_tokens in the feature record, which is read
// as 64 bits.
constexpr json::Field<OW> WEIGHT_FIELDS[] = {
    {"memory_count", false, field<&OW::memory_count, optional_of<read_u32>>},
    {"context_tokens", false, field<&OW::context_tokens, optional_of<read_u32>>},
    {"conversation_turns", false, field<&OW::conversation_turns, optional_of<read_u32>>},
    {"alternatives_considered", false, field<&OW::alternatives_considered, optional_of<read_u32>>},
    {"conscience_checks_count", false, field<&OW::conscience_checks_count, optional_of<read_u32>>},
};

Decoded<json::Value> read_blobs(const json::Value& v, Origin origin) {
  // The map check comes first, so null, an array or a scalar is refused as a type error and never
  // reaches the held-value reader.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map", origin));
  return read_held_value(v, origin);
}

// Every member must be present here, although the members inside the first three records may be
// absent: `"declared":{}` is accepted, a feature record without `declared` is not. The decode
// specializations named in these rows have to be declared before this point, which the header
// does; otherwise the primary template would be picked up first.
constexpr json::Field<Features> FEATURE_FIELDS[] = {
    {"declared", true, field<&Features::declared, decode<DeclaredCohortAxes>>},
    {"step_timestamps", true, field<&Features::step_timestamps, decode<StepTimestamps>>},
    {"observation_weights", true, field<&Features::observation_weights, decode<ObservationWeights>>},
    {"models_used", true, field<&Features::models_used, read_texts>},
    {"component_blobs", true, field<&Features::component_blobs, read_blobs>},
    {"cost_estimate", true, field<&Features::cost_estimate, read_f64>},
    {"total_tokens", true, field<&Features::total_tokens, read_u64>},
    {"model_class", true, field<&Features::model_class, decode<ModelClass>>},
};

void optional_text_member(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  w.key(key);
  records::write_optional_text(w, s);
}

void optional_time_member(json::Writer& w, std::string_view key, const std::optional<codec::Instant>& t) {
  w.key(key);
  records::write_optional_time(w, t);
}

// Tests presence, not value: a count of 0 is written as 0 and only an empty optional becomes null,
// so a measured zero stays distinct from an unknown count.
void optional_count_member(json::Writer& w, std::string_view key, const std::optional<std::uint32_t>& n) {
  w.key(key);
  if (n) w.unsigned_integer(*n);
  else w.null();
}

}  // namespace

template <>
Decoded<CorrelationMetadata> decode<CorrelationMetadata>(const json::Value& v, Origin origin) {
  return json::decode_struct<CorrelationMetadata>(v, "CorrelationMetadata", CORRELATION_FIELDS, origin);
}

template <>
Decoded<ModelClass> decode<ModelClass>(const json::Value& v, Origin origin) {
  // The position in this array is the variant index tested below: 0 is Unknown, 1 is Named. The
  // two names must keep this order.
  static constexpr std::string_view NAMES[] = {"Unknown", "Named"};
  auto tag = records::read_adjacent_tag(v, NAMES, "ModelClass", origin);
  if (!tag) return std::unexpected(tag.error());
  // Unknown carries nothing, so content that came with the tag is not looked at.
  if (tag->index == 0) return ModelClass{};
  // `{"kind":"Named"}` is an error and does not fall back to Unknown. For text the error points at
  // the end of the object, where the key was still absent; a value that was not read from text has
  // no position to give.
  if (!tag->content) return std::unexpected(json::missing_field("value", origin == Origin::text ? v.span().end : json::Position{}));
  auto name = read_text(*tag->content, origin);
  if (!name) return std::unexpected(name.error());
  return ModelClass{std::move(*name)};
}

template <>
Decoded<DeclaredCohortAxes> decode<DeclaredCohortAxes>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<DA>(v, "DeclaredCohortAxes", DECLARED_FIELDS, origin);
}

template <>
Decoded<StepTimestamps> decode<StepTimestamps>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<ST>(v, "StepTimestamps", STEP_FIELDS, origin);
}

template <>
Decoded<ObservationWeights> decode<ObservationWeights>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<OW>(v, "ObservationWeights", WEIGHT_FIELDS, origin);
}

template <>
Decoded<Features> decode<Features>(const json::Value& v, Origin origin) {
  return json::decode_struct<Features>(v, "Features", FEATURE_FIELDS, origin);
}

// Writes every key that the feature table requires, in the table's order, so that its output can
// be read back by the decoder above.
template <>
void encode<Features>(json::Writer& w, const Features& f) {
  w.begin_object();
  w.key("declared").begin_object();
  // The index and the member on each of these six lines must pair up exactly as in
  // DECLARED_FIELDS.
  optional_text_member(w, AXES[0], f.declared.agent_role);
  optional_text_member(w, AXES[1], f.declared.agent_template);
  optional_text_member(w, AXES[2], f.declared.deployment_domain);
  optional_text_member(w, AXES[3], f.declared.deployment_type);
  optional_text_member(w, AXES[4], f.declared.deployment_region);
  optional_text_member(w, AXES[5], f.declared.deployment_trust_mode);
  w.end_object();
  const auto& s = f.step_timestamps;
  w.key("step_timestamps").begin_object();
  optional_time_member(w, "thought_start", s.thought_start);
  optional_time_member(w, "snapshot", s.snapshot);
  optional_time_member(w, "dma_results", s.dma_results);
  optional_time_member(w, "aspdma", s.aspdma);
  optional_time_member(w, "idma", s.idma);
  optional_time_member(w, "tsaspdma", s.tsaspdma);
  optional_time_member(w, "conscience", s.conscience);
  optional_time_member(w, "action_result", s.action_result);
  w.end_object();
  const auto& o = f.observation_weights;
  w.key("observation_weights").begin_object();
  optional_count_member(w, "memory_count", o.memory_count);
  optional_count_member(w, "context_tokens", o.context_tokens);
  optional_count_member(w, "conversation_turns", o.conversation_turns);
  optional_count_member(w, "alternatives_considered", o.alternatives_considered);
  optional_count_member(w, "conscience_checks_count", o.conscience_checks_count);
  w.end_object();
  w.key("models_used").begin_array();
  for (const auto& m : f.models_used) w.string(m);
  w.end_array();
  w.key("component_blobs");
  write_held_value(w, f.component_blobs);
  w.key("cost_estimate");
  records::write_f64(w, f.cost_estimate);
  w.key("total_tokens").unsigned_integer(f.total_tokens);
  w.key("model_class").begin_object();
  // Presence of the name decides the kind, so an empty but present name is still written as Named
  // with the value "". For Unknown the `value` key is left out altogether, unlike the other
  // optional members, which are written as null.
  w.key("kind").string(f.model_class.named ? "Named" : "Unknown");
  if (f.model_class.named) w.key("value").string(*f.model_class.named);
  w.end_object();
  w.end_object();
}

}  // namespace rodad::federation

namespace rodad::records {

// JSON has no number for NaN or infinity, so a caller can ask for the offending field's name
// before encoding. `cost_estimate` is the one floating-point member; another would need its own
// entry in this list.
std::optional<std::string_view> non_finite_field(const Features& f) {
  return first_non_finite({{"cost_estimate", f.cost_estimate}});
}

Decoded<std::optional<CorrelationMetadata>> correlation_metadata_from_value(const json::Value& v, Origin origin) {
  // Null is a success that holds no record, separate from both a decoding error and `{}`, which
  // gives a present record with empty members.
  if (v.is_null()) return std::nullopt;
  auto m = decode<CorrelationMetadata>(v, origin);
  if (!m) return std::unexpected(m.error());
  return std::move(*m);
}

Decoded<std::optional<CorrelationMetadata>> correlation_metadata_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // The text origin is passed on so that errors can carry positions in the parsed text.
  return correlation_metadata_from_value(*v, Origin::text);
}

}  // namespace rodad::records
