// The telemetry records and their forms: one observed value of a metric (`MetricObservation`),
// the roll-up of a metric over a period (`MetricSummary`, also the attributes of a summary node in
// the graph store), the order to consolidate a period (`ConsolidationRequest`) and the
// `ConsolidationLevel` vocabulary. The telemetry and time-series operations read and write these.
//
// Unlike the other agent records, the observation writes `metric_id` and `expires_at` as null
// when it has none, and a summary writes all eleven members always.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "json/json.h"

namespace rodad::telemetry {

using Instant = codec::Instant;

enum class ConsolidationLevel : std::uint8_t { basic, daily, weekly, monthly };

}  // namespace rodad::telemetry

namespace rodad::codec {
RODAD_WORDS(telemetry::ConsolidationLevel, "basic", "daily", "weekly", "monthly");
}  // namespace rodad::codec

namespace rodad::telemetry {

struct MetricObservation {
  std::optional<std::string> metric_id;
  std::string metric_name;
  std::string tenant_id;
  double value = 0;
  json::Value labels;  // absent reads as JSON null, which is then present
  Instant observed_at{};
  std::optional<Instant> expires_at;
};

struct MetricSummary {
  std::string metric_name;
  std::string tenant_id;
  Instant period_start{};
  Instant period_end{};
  double sum = 0;
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t count = 0;
  std::int64_t unique_label_combinations = 0;
  ConsolidationLevel consolidation_level = ConsolidationLevel::basic;
};

struct ConsolidationRequest {
  std::string tenant_id;
  Instant period_start{};
  Instant period_end{};
  std::string locked_by;
  ConsolidationLevel level = ConsolidationLevel::basic;
};

// Readers of text; errors carry the reader's message with its position.
std::expected<MetricObservation, json::DecodeError> deserialize_metric_observation(std::string_view text);
// A JSON array of observations, each read by the same rules.
std::expected<std::vector<MetricObservation>, json::DecodeError> deserialize_metric_observations(
    std::string_view text);
std::expected<MetricSummary, json::DecodeError> deserialize_metric_summary(std::string_view text);
// The same rules over an already parsed (stored) value: errors carry no position.
std::expected<MetricSummary, json::DecodeError> metric_summary_from_value(const json::Value& v);
std::expected<ConsolidationRequest, json::DecodeError> deserialize_consolidation_request(std::string_view text);

// All seven members in order, `metric_id` and `expires_at` as null when none.
void write_metric_observation(json::Writer& w, const MetricObservation& o);
// All eleven members in order, the level last.
void write_metric_summary(json::Writer& w, const MetricSummary& s);
std::string write_metric_summary_json(const MetricSummary& s);

// The member `consolidation_level` with the level's word: appended to an object being written,
// or set in an object value being built.
void serialize_consolidation_level(json::Writer& w, ConsolidationLevel level);
void serialize_field_consolidation_level(json::Value& object, ConsolidationLevel level);

// ---------------------------------------------------------------------------------------------
// Summary nodes and their chain

inline constexpr std::string_view SUMMARY_NODE_TYPE = "tsdb_summary";
inline constexpr std::string_view TEMPORAL_NEXT = "TEMPORAL_NEXT";

// One caller-given part of an id joined with ':': '%' and ':' become "%25" and "%3A", so that the
// parts of two ids can never run into each other ("a:b" + "c" against "a" + "b:c"); a part
// without either character is unchanged.
std::string escape_id_part(std::string_view part);

// "2026-01-01T06:00:00+00:00", cut to whole microseconds: a period start as summary ids hold it.
std::string id_time_text(Instant t);

// "tsdb:{level}:{tenant}:{metric}:{start}", tenant and metric escaped, the start cut to the
// microsecond and written "2026-01-01T06:00:00+00:00".
std::string summary_node_id(ConsolidationLevel level, std::string_view tenant_id, std::string_view metric_name,
                            Instant period_start);

// The id of the TEMPORAL_NEXT edge from one summary to the next: a version 5 UUID of the pair,
// so a run that links the same two summaries again finds the edge already there.
std::string temporal_edge_id(std::string_view source_node_id, std::string_view target_node_id);

}  // namespace rodad::telemetry
