// The trace records read from signed batches and the per-thought feature record, as JSON.
//
// `CorrelationMetadata` (codec/trace_records.h) is optional as a whole: `null` is a batch without
// it. `Features` is kept as JSON text on SQLite and as a JSON value on PostgreSQL; its text form
// writes every key of every nested record, absent values as `null`, and `component_blobs` with
// their numbers exactly as received.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/trace_records.h"
#include "records/record_forms.h"

namespace rodad::records {

using codec::CorrelationMetadata;

// The six cohort axes; the same keys as a trace's deployment profile.
struct DeclaredCohortAxes {
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  friend bool operator==(const DeclaredCohortAxes&, const DeclaredCohortAxes&) = default;
};

struct StepTimestamps {
  std::optional<Instant> thought_start;
  std::optional<Instant> snapshot;
  std::optional<Instant> dma_results;
  std::optional<Instant> aspdma;
  std::optional<Instant> idma;
  std::optional<Instant> tsaspdma;
  std::optional<Instant> conscience;
  std::optional<Instant> action_result;
  friend bool operator==(const StepTimestamps&, const StepTimestamps&) = default;
};

struct ObservationWeights {
  std::optional<std::uint32_t> memory_count;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> conversation_turns;
  std::optional<std::uint32_t> alternatives_considered;
  std::optional<std::uint32_t> conscience_checks_count;
  friend bool operator==(const ObservationWeights&, const ObservationWeights&) = default;
};

// `{"kind":"Unknown"}` or `{"kind":"Named","value":"<model>"}`.
struct ModelClass {
  std::optional<std::string> named;  // none: Unknown
  friend bool operator==(const ModelClass&, const ModelClass&) = default;
};

struct Features {
  DeclaredCohortAxes declared;
  StepTimestamps step_timestamps;
  ObservationWeights observation_weights;
  std::vector<std::string> models_used;
  json::Value component_blobs = json::Value::object();  // held: keys in byte order, number text kept
  double cost_estimate = 0;
  std::uint64_t total_tokens = 0;
  ModelClass model_class;
  friend bool operator==(const Features&, const Features&) = default;
};

// `cost_estimate` when it is not finite.
std::optional<std::string_view> non_finite_field(const Features& f);

// `correlation_metadata` of a batch: `null` gives none.
Decoded<std::optional<CorrelationMetadata>> correlation_metadata_from_value(const json::Value& v, Origin origin);
Decoded<std::optional<CorrelationMetadata>> correlation_metadata_from_json(std::string_view text);

}  // namespace rodad::records

namespace rodad::federation {
template <>
Decoded<codec::CorrelationMetadata> decode<codec::CorrelationMetadata>(const json::Value& v, Origin origin);
template <>
Decoded<records::ModelClass> decode<records::ModelClass>(const json::Value& v, Origin origin);
template <>
Decoded<records::DeclaredCohortAxes> decode<records::DeclaredCohortAxes>(const json::Value& v, Origin origin);
template <>
Decoded<records::StepTimestamps> decode<records::StepTimestamps>(const json::Value& v, Origin origin);
template <>
Decoded<records::ObservationWeights> decode<records::ObservationWeights>(const json::Value& v, Origin origin);
template <>
Decoded<records::Features> decode<records::Features>(const json::Value& v, Origin origin);
template <>
void encode<records::Features>(json::Writer& w, const records::Features& f);
}  // namespace rodad::federation
