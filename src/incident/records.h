// The incident record and its forms: one problem an agent reports about its own running, filed
// under a tenant and a category, tagged with the correlation keys by which later reports of the
// same problem are recognised, with the `IncidentSeverity` and `IncidentState` vocabularies, the
// forward-only order of states, the transition request, the listing's filter, cursor and page,
// and the short reference the correlation lookup answers. The incident store reads and writes
// these.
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

// Per incident: at most this many keys, each of 1 to MAX_CORRELATION_KEY_BYTES bytes of UTF-8.
inline constexpr std::size_t MAX_CORRELATION_KEYS = 32;
inline constexpr std::size_t MAX_CORRELATION_KEY_BYTES = 256;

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
  // A report carries a 32-bit count (its reader refuses more); a SQLite row counted past that by
  // an older build reads as stored, so this holds 64 bits.
  std::int64_t occurrences = 0;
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

// ---------------------------------------------------------------------------------------------
// Vocabularies and the order of states

// Exact, case-sensitive words ("open", not "Open").
std::optional<IncidentState> parse_incident_state(std::string_view text);
std::optional<IncidentSeverity> parse_incident_severity(std::string_view text);
inline std::string_view state_text(IncidentState s) { return codec::token(s); }
inline std::string_view severity_text(IncidentSeverity s) { return codec::token(s); }
// "Open", "Investigating", ...: how messages name a state.
std::string_view incident_state_debug_name(IncidentState s);
// A move is forward when the target ranks strictly higher; open and recurring both rank 0, so
// neither can be entered by a move and neither leads to the other.
bool is_forward_transition(IncidentState current, IncidentState target);

// ---------------------------------------------------------------------------------------------
// Requests

struct IncidentTransition {
  std::string incident_id;
  IncidentState new_state = IncidentState::open;
  std::optional<std::string> resolution_notes;  // "" is notes; only absence is none
};
std::expected<IncidentTransition, json::DecodeError> deserialize_incident_transition(std::string_view text);

struct IncidentFilter {
  std::string tenant_id;
  std::optional<IncidentState> state;
  std::optional<IncidentSeverity> severity;
  std::optional<std::string> category;
  std::vector<std::string> has_correlation_keys;  // every one must be among the incident's keys
  std::optional<Instant> first_seen_after;         // inclusive
  std::optional<Instant> first_seen_before;        // inclusive
};
std::expected<IncidentFilter, json::DecodeError> deserialize_incident_filter(std::string_view text);

using IncidentCursor = codec::agent::RecordCursor;  // last_ts: first_seen_at, last_id: incident_id
std::expected<IncidentCursor, json::DecodeError> deserialize_incident_cursor(std::string_view text);

// One incident naming a correlation key, as the lookup answers it.
struct IncidentRef {
  std::string incident_id;
  IncidentSeverity severity = IncidentSeverity::info;
  std::string category;
  IncidentState state = IncidentState::open;
  Instant last_seen_at{};
};
// The keys as the compact JSON array the key column holds, in the given order, repeats kept.
std::string correlation_keys_json(const std::vector<std::string>& keys);

// A compact array of {"incident_id","severity","category","state","last_seen_at"} objects.
std::string write_incident_refs_json(const std::vector<IncidentRef>& refs);

}  // namespace rodad::incident
