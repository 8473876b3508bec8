// The records of secret detection: the stored filter configuration and a request to change it,
// the pattern catalogue inside the configuration, a secret an agent found by itself, the context
// of a decapsulation request, and the JSON forms of their results. Configuration values are held
// as JSON values and written with every object's keys in byte order, each key once.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "secrets/records.h"

namespace rodad::secrets {

// The configuration id that detection reads.
inline constexpr std::string_view GLOBAL_FILTER_CONFIG = "global";

struct FilterConfig {
  std::string config_id;
  json::Value config_value;
  std::int32_t version = 0;
  Instant updated_at{};
  std::string updated_by;
};
// What a read gives while no "global" row exists: never stored, its time taken at the read.
FilterConfig default_filter_config(Instant now);
std::string filter_config_json(const FilterConfig& c);

struct FilterUpdateRequest {
  std::string config_id;
  json::Value new_config;
};
// The object of both keys or the array of exactly the two; the error is the reader's, for
// "FilterUpdateRequest decode: {}".
std::expected<FilterUpdateRequest, json::ParseError> decode_filter_update_request(std::string_view text);

struct FilterUpdateResult {
  std::int32_t new_version = 0;
  Instant updated_at{};
};
std::string filter_update_result_json(const FilterUpdateResult& r);

// A configuration value as its column keeps it: compact, object keys in byte order.
std::string config_value_text(const json::Value& v);
// Whether a string or key anywhere in the value holds U+0000, which PostgreSQL's JSONB refuses.
bool holds_nul(const json::Value& v);

// One entry of the catalogue under the configuration's "patterns" member.
struct CatalogPattern {
  std::optional<std::string> pattern_id;
  std::string regex;
  std::string description;
  SensitivityLevel sensitivity = SensitivityLevel::high;
  std::vector<std::string> auto_decapsulate_for_actions;
};
// The catalogue of a configuration value: empty when the value is not an object or has no
// "patterns"; otherwise the member must be an array of patterns (objects, or arrays of at least
// the first three fields).
std::expected<std::vector<CatalogPattern>, json::ParseError> decode_catalog(const json::Value& config_value);

// A secret an agent detected itself, as the caller sends it.
struct DetectedSecret {
  std::string secret_uuid;
  std::string value;
  std::string description;
  SensitivityLevel sensitivity = SensitivityLevel::high;
  std::string detected_pattern;
  std::optional<std::string> context_hint;
  std::optional<std::string> source_message_id;
  std::vector<std::string> auto_decapsulate_for_actions;
  bool manual_access_only = false;
};
// For "DetectedSecret decode: {}".
std::expected<DetectedSecret, json::ParseError> decode_detected_secret(std::string_view text);

enum class ClaimOutcome : std::uint8_t { stored, already_claimed };
std::string_view claim_outcome_token(ClaimOutcome outcome);

// {"outcome":...,"ref":{...}}, both levels with their keys in byte order.
std::string detected_secret_envelope_json(ClaimOutcome outcome, const SecretReference& ref);
// {"filtered_text":...,"refs":[...]}, both levels with their keys in byte order.
std::string filtered_text_envelope_json(std::string_view filtered_text, const std::vector<SecretReference>& refs);

// "{SECRET:{uuid}:{description}}", neither part escaped.
std::string secret_placeholder(const SecretReference& ref);

struct DecapsulationContext {
  std::string action_type;
  std::string accessor;
  std::string purpose;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};
// For "DecapsulationContext decode: {}"; the array form must hold all five values.
std::expected<DecapsulationContext, json::ParseError> decode_decapsulation_context(std::string_view text);

}  // namespace rodad::secrets
