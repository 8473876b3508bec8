// The correlation record and its forms: one entry of an agent's service telemetry (a service
// interaction, a metric sample, a span of a trace or a log line, told apart by
// `correlation_type`), its three vocabularies, the query's filter and cursor and the correlation
// page. The correlation store reads and writes these.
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

namespace rodad::correlations {

using Instant = codec::Instant;

enum class CorrelationStatus : std::uint8_t { pending, active, completed, failed, cancelled };
enum class CorrelationType : std::uint8_t { service_interaction, metric, trace, log };
enum class CorrelationRetention : std::uint8_t { raw, aggregated, summary, retained_indefinitely };

}  // namespace rodad::correlations

namespace rodad::codec {
RODAD_WORDS(correlations::CorrelationStatus, "pending", "active", "completed", "failed", "cancelled");
RODAD_WORDS(correlations::CorrelationType, "service_interaction", "metric", "trace", "log");
RODAD_WORDS(correlations::CorrelationRetention, "raw", "aggregated", "summary", "retained_indefinitely");
}  // namespace rodad::codec

namespace rodad::correlations {

struct Correlation {
  std::string correlation_id;
  std::string service_type;
  std::string handler_name;
  std::string action_type;
  std::optional<json::Value> request_data;
  std::optional<json::Value> response_data;
  CorrelationStatus status = CorrelationStatus::pending;
  Instant created_at{};
  Instant updated_at{};
  CorrelationType correlation_type = CorrelationType::service_interaction;
  std::optional<Instant> timestamp;
  std::optional<std::string> metric_name;
  std::optional<double> metric_value;
  std::optional<std::string> log_level;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> parent_span_id;  // may name a span of another service: never checked
  std::optional<json::Value> tags;
  CorrelationRetention retention_policy = CorrelationRetention::raw;
  std::string agent_occurrence_id;
};

// The error is the reader's message with its position, for "Correlation decode: {}".
std::expected<Correlation, json::DecodeError> deserialize_correlation(std::string_view text);
void write_correlation(json::Writer& w, const Correlation& c);
std::string write_correlation_json(const Correlation& c);

using CorrelationListPage = codec::agent::RecordPage<Correlation>;  // last_ts: the last entry's updated_at
std::string write_correlation_page_json(const CorrelationListPage& page);

// Exact, case-sensitive words: no trimming, no other spellings.
std::optional<CorrelationStatus> parse_correlation_status(std::string_view text);
inline std::string_view status_text(CorrelationStatus s) { return codec::token(s); }

// Every criterion optional; each given one must hold. Time bounds are inclusive.
struct CorrelationFilter {
  std::optional<std::string> service_type;
  std::optional<CorrelationType> correlation_type;
  std::optional<std::string> trace_id;
  std::optional<std::string> metric_name;
  std::optional<std::string> agent_occurrence_id;
  std::optional<CorrelationRetention> retention_policy;
  std::optional<Instant> timestamp_after;
  std::optional<Instant> timestamp_before;
  std::optional<Instant> updated_after;
  std::optional<Instant> updated_before;
};
std::expected<CorrelationFilter, json::DecodeError> deserialize_correlation_filter(std::string_view text);

using CorrelationCursor = codec::agent::RecordCursor;  // last_ts: updated_at, last_id: correlation_id
std::expected<CorrelationCursor, json::DecodeError> deserialize_correlation_cursor(std::string_view text);

}  // namespace rodad::correlations
