// The incident record and its forms: one problem an agent reports about its own running, filed
// under a tenant and a category, tagged with the correlation keys by which later reports of the
// same problem are recognised, with the `IncidentSeverity` and `IncidentState` vocabularies and
// the incident page. The incident store reads and writes these.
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

namespace rodad::incident {

using Instant = codec::Instant;

// Two ladders side by side (info..critical and low..high), kept apart so a record reads back as
// it was written.
enum class IncidentSeverity : std::uint8_t { info, warning, error, critical, low, medium, high };
enum class IncidentState : std::uint8_t { open, investigating, resolved, closed, recurring };

}  // namespace rodad::incident

namespace rodad::codec {
RODAD_WORDS(incident::IncidentSeverity, "info", "warning", "error", "critical", "low", "medium", "high");
RODAD_WORDS(incident::IncidentState, "open", "investigating", "resolved", "closed", "recurring");
}  // namespace rodad::codec

namespace rodad::incident {

struct Incident {
  std::string incident_id;
  std::string tenant_id;
  IncidentSeverity severity = IncidentSeverity::info;
  std::string category;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> correlation_keys;  // order and repeats as the sender gave them
  IncidentState state = IncidentState::open;
  Instant first_seen_at{};
  Instant last_seen_at{};
  std::optional<Instant> resolved_at;
  std::optional<std::string> resolution_notes;
  std::int32_t occurrences = 0;
  // Forensic members, in the reporter's own vocabulary.
  std::optional<std::string> incident_type;
  std::optional<std::string> source_component;
  std::optional<std::string> handler_name;
  std::optional<std::string> exception_type;
  std::optional<std::string> stack_trace;
  std::optional<std::string> filename;
  std::optional<std::int32_t> line_number;
  std::optional<std::string> function_name;
  std::optional<std::string> impact;
  std::optional<std::string> urgency;
  std::optional<std::string> detection_method;
};

// The error is the reader's message with its position, for "Incident decode: {}".
std::expected<Incident, json::DecodeError> deserialize_incident(std::string_view text);

using IncidentListPage = codec::agent::RecordPage<Incident>;  // last_ts: the last incident's first_seen_at
std::string write_incident_page_json(const IncidentListPage& page);

}  // namespace rodad::incident
