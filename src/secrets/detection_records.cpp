/*
 * Turns JSON text into the records that detection works on, and turns configurations, results and
 * secret references back into JSON. Incoming text is first parsed into a value tree, then a table
 * of fields for the target struct drives the decoding, and a failure at either step comes back as
 * the error of the std::expected. Outgoing records pass through a json::Writer, where the order of
 * the calls sets the order of the members. Nothing is kept between calls, and the envelopes
 * describe a secret by its reference, without its plaintext.
 */
#include "secrets/detection_records.h"

#include <array>

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "codec/writers.h"
#include "json/decode.h"
#include "json/writer.h"

namespace rodad::secrets {
namespace {

using json::DecodeError;
using json::Origin;
using json::Value;

// The position of a word is the number cast to SensitivityLevel, so this order must stay in step
// with the enumerators: "high" is found at index 2 and becomes the level with value 2. claim_terms
// takes the maximum of levels, which relies on the same rising order.
constexpr std::array<std::string_view, 4> SENSITIVITY_WORDS = {"low", "medium", "high", "critical"};

std::expected<SensitivityLevel, DecodeError> read_sensitivity(const Value& v, Origin origin) {
  auto index = json::read_unit_variant(v, SENSITIVITY_WORDS, origin);
  if (!index) return std::unexpected(index.error());
  return static_cast<SensitivityLevel>(*index);
}

std::expected<std::vector<std::string>, DecodeError> read_strings(const Value& v, Origin origin) {
  return json::read_list(v, origin, json::read_string);
}

// Writes only the value, so the caller must have written the key. An absent text becomes null and
// the member stays in the output.
void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

// The reference with its keys in byte order, as every detection envelope writes it.
void write_reference_sorted(json::Writer& w, const SecretReference& r) {
  // The sorting is done by hand through the order of these calls; a new member has to be put at
  // its sorted place.
  w.begin_object();
  w.key("auto_decapsulate_actions").begin_array();
  for (const auto& a : r.auto_decapsulate_actions) w.string(a);
  w.end_array();
  w.key("context_hint");
  optional_string(w, r.context_hint);
  w.key("created_at").string(codec::timestamp_text(r.created_at));
  w.key("description").string(r.description);
  w.key("detected_pattern").string(r.detected_pattern);
  w.key("last_accessed");
  if (r.last_accessed) w.string(codec::timestamp_text(*r.last_accessed));
  else w.null();
  w.key("sensitivity").string(sensitivity_token(r.sensitivity));
  w.key("uuid").string(r.uuid);
  w.end_object();
}

constexpr json::Field<FilterUpdateRequest> UPDATE_FIELDS[] = {
    {"config_id", true, json::read_text_into<&FilterUpdateRequest::config_id, FilterUpdateRequest>},
    {"new_config", true,
     [](const Value& v, Origin, FilterUpdateRequest& r) -> std::expected<void, DecodeError> {
       r.new_config = v;  // any value, null included
       return {};
     }},
};

// A pattern may leave out its sensitivity and actions, but not its description, which ends up in
// the placeholder and in the error texts of a scan.
constexpr json::Field<CatalogPattern> PATTERN_FIELDS[] = {
    {"pattern_id", false, json::field<&CatalogPattern::pattern_id, json::optional_of<json::read_string>>},
    {"regex", true, json::read_text_into<&CatalogPattern::regex, CatalogPattern>},
    {"description", true, json::read_text_into<&CatalogPattern::description, CatalogPattern>},
    {"sensitivity", false, json::field<&CatalogPattern::sensitivity, read_sensitivity>},
    {"auto_decapsulate_for_actions", false, json::field<&CatalogPattern::auto_decapsulate_for_actions, read_strings>},
};

// The hint and the message id stay optional in the record, so that store_detected_secret can pass
// their absence on to the row; it puts an empty text in their place only for its checks.
constexpr json::Field<DetectedSecret> DETECTED_FIELDS[] = {
    {"secret_uuid", true, json::read_text_into<&DetectedSecret::secret_uuid, DetectedSecret>},
    {"value", true, json::read_text_into<&DetectedSecret::value, DetectedSecret>},
    {"description", true, json::read_text_into<&DetectedSecret::description, DetectedSecret>},
    {"sensitivity", true, json::field<&DetectedSecret::sensitivity, read_sensitivity>},
    {"detected_pattern", true, json::read_text_into<&DetectedSecret::detected_pattern, DetectedSecret>},
    {"context_hint", false, json::field<&DetectedSecret::context_hint, json::optional_of<json::read_string>>},
    {"source_message_id", false,
     json::field<&DetectedSecret::source_message_id, json::optional_of<json::read_string>>},
    {"auto_decapsulate_for_actions", false,
     json::field<&DetectedSecret::auto_decapsulate_for_actions, read_strings>},
    {"manual_access_only", false, json::field<&DetectedSecret::manual_access_only, json::read_bool>},
};

constexpr json::Field<DecapsulationContext> CONTEXT_FIELDS[] = {
    {"action_type", true, json::read_text_into<&DecapsulationContext::action_type, DecapsulationContext>},
    {"accessor", true, json::read_text_into<&DecapsulationContext::accessor, DecapsulationContext>},
    {"purpose", true, json::read_text_into<&DecapsulationContext::purpose, DecapsulationContext>},
    {"trace_id", false, json::field<&DecapsulationContext::trace_id, json::optional_of<json::read_string>>},
    {"thought_id", false, json::field<&DecapsulationContext::thought_id, json::optional_of<json::read_string>>},
};

}  // namespace

// Stands in when the store has no global row. Its empty object decodes to an empty catalogue, so a
// scan under it matches nothing.
FilterConfig default_filter_config(Instant now) {
  return FilterConfig{std::string(GLOBAL_FILTER_CONFIG), Value::object(), 0, now, "default"};
}

std::string config_value_text(const json::Value& v) {
  std::string out;
  codec::write_compact_sorted(out, v);
  return out;
}

// Walks the whole tree, member names included, because a NUL can sit at any depth. Numbers,
// booleans and null fall through to false.
bool holds_nul(const json::Value& v) {
  if (v.is_string()) return v.as_string().find('\0') != std::string::npos;
  if (v.is_array()) {
    for (const auto& item : v.items())
      if (holds_nul(item)) return true;
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.members())
      if (key.find('\0') != std::string::npos || holds_nul(value)) return true;
  }
  return false;
}

std::string filter_config_json(const FilterConfig& c) {
  json::Writer w(128);
  w.begin_object();
  w.key("config_id").string(c.config_id);
  // The configuration is already JSON text, so it goes in raw; written as a string it would arrive
  // quoted and escaped.
  w.key("config_value").raw(config_value_text(c.config_value));
  w.key("version").integer(c.version);
  w.key("updated_at").string(codec::timestamp_text(c.updated_at));
  w.key("updated_by").string(c.updated_by);
  w.end_object();
  return w.take();
}

std::expected<FilterUpdateRequest, json::ParseError> decode_filter_update_request(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct_every_element<FilterUpdateRequest>(*v, "FilterUpdateRequest", UPDATE_FIELDS,
                                                                Origin::text);
}

std::string filter_update_result_json(const FilterUpdateResult& r) {
  json::Writer w(80);
  w.begin_object();
  w.key("new_version").integer(r.new_version);
  w.key("updated_at").string(codec::timestamp_text(r.updated_at));
  w.end_object();
  return w.take();
}

// A value that is no object, or has no "patterns", gives an empty catalogue and no error;
// check_filter_config therefore tests for both itself. The order of the list matters to callers: a
// scan names patterns by index, and the lowest index that matched a value supplies its
// description.
std::expected<std::vector<CatalogPattern>, json::ParseError> decode_catalog(const json::Value& config_value) {
  if (!config_value.is_object()) return std::vector<CatalogPattern>{};
  const Value* patterns = config_value.find("patterns");
  if (!patterns) return std::vector<CatalogPattern>{};
  return json::read_list(*patterns, Origin::tree, [](const Value& v, Origin origin) {
    return json::decode_struct<CatalogPattern>(v, "CatalogPattern", PATTERN_FIELDS, origin);
  });
}

// Checks the shape of the record only; store_detected_secret refuses empty texts and a malformed
// UUID.
std::expected<DetectedSecret, json::ParseError> decode_detected_secret(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<DetectedSecret>(*v, "DetectedSecret", DETECTED_FIELDS, Origin::text);
}

std::string_view claim_outcome_token(ClaimOutcome outcome) {
  return outcome == ClaimOutcome::stored ? "stored" : "already_claimed";
}

// For already_claimed the reference is that of the row that held the plaintext before, so its uuid
// can differ from the one submitted.
std::string detected_secret_envelope_json(ClaimOutcome outcome, const SecretReference& ref) {
  json::Writer w(320);
  w.begin_object();
  w.key("outcome").string(claim_outcome_token(outcome));
  w.key("ref");
  write_reference_sorted(w, ref);
  w.end_object();
  return w.take();
}

std::string filtered_text_envelope_json(std::string_view filtered_text, const std::vector<SecretReference>& refs) {
  // The size grows with the content: 1000 bytes of text and two references give 64 + 1000 + 640 =
  // 1704.
  json::Writer w(64 + filtered_text.size() + refs.size() * 320);
  w.begin_object();
  w.key("filtered_text").string(filtered_text);
  w.key("refs").begin_array();
  for (const auto& r : refs) write_reference_sorted(w, r);
  w.end_array();
  w.end_object();
  return w.take();
}

// Doubled braces are literal ones in fmt, so uuid "u1" with description "API key" gives
// {SECRET:u1:API key}.
std::string secret_placeholder(const SecretReference& ref) {
  return fmt::format("{{SECRET:{}:{}}}", ref.uuid, ref.description);
}

std::expected<DecapsulationContext, json::ParseError> decode_decapsulation_context(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct_every_element<DecapsulationContext>(*v, "DecapsulationContext", CONTEXT_FIELDS,
                                                                 Origin::text);
}

}  // namespace rodad::secrets
