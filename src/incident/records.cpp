/*
 * Turns incidents, transition requests, filters and cursors from JSON text into records, and
 * incidents, references and pages back into JSON. Reading is driven by constant tables that pair a
 * member name with a required flag and a typed reader; the deserialize functions hand their table
 * to one shared reader. Writing goes through a function per record, which the list and page
 * writers receive as a callback. The order of incident states is kept here too, as a rank per
 * state that the transition check compares. Nothing is shared between calls except constants.
 */
#include "incident/records.h"

#include "codec/record_members.h"

namespace rodad::incident {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using I = Incident;

// The flag says whether the member must be present; those marked false land in optionals. A new
// member of Incident has to be added here and in write_incident, and in a back-end's column lists,
// parameters and row reader if it is to be stored.
constexpr json::Field<I> FIELDS[] = {
    {"incident_id", true, agent::id<&I::incident_id, "incident_id">},
    {"tenant_id", true, agent::id<&I::tenant_id, "tenant_id">},
    {"severity", true, agent::identifier<&I::severity, IncidentSeverity>},
    {"category", true, agent::text<&I::category>},
    {"title", true, agent::text<&I::title>},
    {"description", false, agent::opt_text<&I::description>},
    {"correlation_keys", true, agent::texts<&I::correlation_keys>},
    {"state", true, agent::identifier<&I::state, IncidentState>},
    {"first_seen_at", true, agent::time<&I::first_seen_at, "first_seen_at">},
    {"last_seen_at", true, agent::time<&I::last_seen_at, "last_seen_at">},
    {"resolved_at", false, agent::opt_time<&I::resolved_at, "resolved_at">},
    {"resolution_notes", false, agent::opt_text<&I::resolution_notes>},
    {"occurrences", true, agent::i32<&I::occurrences>},
    {"incident_type", false, agent::opt_text<&I::incident_type>},
    {"source_component", false, agent::opt_id<&I::source_component, "source_component">},
    {"handler_name", false, agent::opt_text<&I::handler_name>},
    {"exception_type", false, agent::opt_text<&I::exception_type>},
    {"stack_trace", false, agent::opt_text<&I::stack_trace>},
    {"filename", false, agent::opt_id<&I::filename, "filename">},
    {"line_number", false, agent::opt_i32<&I::line_number>},
    {"function_name", false, agent::opt_text<&I::function_name>},
    {"impact", false, agent::opt_text<&I::impact>},
    {"urgency", false, agent::opt_text<&I::urgency>},
    {"detection_method", false, agent::opt_text<&I::detection_method>},
};

// Writes the names that FIELDS reads, in the same order, so a written incident can be read back by
// deserialize_incident.
void write_incident(json::Writer& w, const Incident& i) {
  w.begin_object();
  members::TextSink s(w);
  s.text("incident_id", i.incident_id);
  s.text("tenant_id", i.tenant_id);
  s.text("severity", codec::token(i.severity));
  s.text("category", i.category);
  s.text("title", i.title);
  members::opt_text(s, "description", i.description);
  s.texts("correlation_keys", i.correlation_keys);
  s.text("state", codec::token(i.state));
  s.time("first_seen_at", i.first_seen_at);
  s.time("last_seen_at", i.last_seen_at);
  members::opt_time(s, "resolved_at", i.resolved_at);
  members::opt_text(s, "resolution_notes", i.resolution_notes);
  s.integer("occurrences", i.occurrences);
  members::opt_text(s, "incident_type", i.incident_type);
  members::opt_text(s, "source_component", i.source_component);
  members::opt_text(s, "handler_name", i.handler_name);
  members::opt_text(s, "exception_type", i.exception_type);
  members::opt_text(s, "stack_trace", i.stack_trace);
  members::opt_text(s, "filename", i.filename);
  // An absent line number leaves the member out instead of writing null.
  if (i.line_number) s.integer("line_number", *i.line_number);
  members::opt_text(s, "function_name", i.function_name);
  members::opt_text(s, "impact", i.impact);
  members::opt_text(s, "urgency", i.urgency);
  members::opt_text(s, "detection_method", i.detection_method);
  w.end_object();
}

// Any of the five state words is accepted as new_state; whether the move is allowed depends on the
// stored state and is decided later. The id is read as plain text here, not with the id reader of
// FIELDS.
constexpr json::Field<IncidentTransition> TRANSITION_FIELDS[] = {
    {"incident_id", true, agent::text<&IncidentTransition::incident_id>},
    {"new_state", true, agent::identifier<&IncidentTransition::new_state, IncidentState>},
    {"resolution_notes", false, agent::opt_text<&IncidentTransition::resolution_notes>},
};

using F = IncidentFilter;
// Only the tenant is required, so a listing is bound to one tenant. An absent has_correlation_keys
// leaves its vector empty, which is why it needs no optional.
constexpr json::Field<F> FILTER_FIELDS[] = {
    {"tenant_id", true, agent::text<&F::tenant_id>},
    {"state", false, agent::opt_word<&F::state, IncidentState>},
    {"severity", false, agent::opt_word<&F::severity, IncidentSeverity>},
    {"category", false, agent::opt_text<&F::category>},
    {"has_correlation_keys", false, agent::texts<&F::has_correlation_keys>},
    {"first_seen_after", false, agent::opt_time<&F::first_seen_after, "first_seen_after">},
    {"first_seen_before", false, agent::opt_time<&F::first_seen_before, "first_seen_before">},
};

// Recurring shares rank 0 with open, so a recurring incident can be investigated, resolved or
// closed again.
constexpr std::array<int, 5> kRank = {0, 1, 2, 3, 0};  // in IncidentState order
// Indexed by the enum's value like kRank, so both arrays must grow and keep their order together
// with IncidentState.
constexpr std::array<std::string_view, 5> kDebugName = {"Open", "Investigating", "Resolved", "Closed", "Recurring"};

// A reference carries no tenant, since the correlation lookup is already made for one.
void write_ref(json::Writer& w, const IncidentRef& r) {
  w.begin_object();
  members::TextSink s(w);
  s.text("incident_id", r.incident_id);
  s.text("severity", severity_text(r.severity));
  s.text("category", r.category);
  s.text("state", state_text(r.state));
  s.time("last_seen_at", r.last_seen_at);
  w.end_object();
}

}  // namespace

// A word outside the vocabulary gives an empty optional, and the caller decides which error that
// is.
std::optional<IncidentState> parse_incident_state(std::string_view text) {
  return agent::parse_word<IncidentState>(text);
}

std::optional<IncidentSeverity> parse_incident_severity(std::string_view text) {
  return agent::parse_word<IncidentSeverity>(text);
}

std::string_view incident_state_debug_name(IncidentState s) { return kDebugName[static_cast<std::size_t>(s)]; }

// Steps may be skipped: open to closed compares 0 with 3 and passes. Resolved to investigating
// compares 2 with 1 and fails, and so does repeating a state, because the comparison is strict.
bool is_forward_transition(IncidentState current, IncidentState target) {
  return kRank[static_cast<std::size_t>(current)] < kRank[static_cast<std::size_t>(target)];
}

std::expected<IncidentTransition, json::DecodeError> deserialize_incident_transition(std::string_view text) {
  return agent::record_from_text<IncidentTransition>(text, "IncidentTransition", TRANSITION_FIELDS);
}

std::expected<IncidentFilter, json::DecodeError> deserialize_incident_filter(std::string_view text) {
  return agent::record_from_text<IncidentFilter>(text, "IncidentFilter", FILTER_FIELDS);
}

// The cursor has the shape shared with other record listings, so it needs no field table here; the
// name is passed for the messages.
std::expected<IncidentCursor, json::DecodeError> deserialize_incident_cursor(std::string_view text) {
  return agent::cursor_from_json(text, "IncidentCursor");
}

// No keys give an empty array, not null, so the column still holds an array for the key operators
// to search. The writer escapes quotes and control characters within a key.
std::string correlation_keys_json(const std::vector<std::string>& keys) {
  json::Writer w;
  w.begin_array();
  for (const auto& k : keys) w.string(k);
  w.end_array();
  return w.take();
}

std::string write_incident_refs_json(const std::vector<IncidentRef>& refs) {
  return agent::list_json(refs, write_ref);
}

// A missing required member or an unknown severity or state word is a decode error, so no partly
// filled incident is returned.
std::expected<Incident, json::DecodeError> deserialize_incident(std::string_view text) {
  return agent::record_from_text<Incident>(text, "Incident", FIELDS);
}

// Each incident on the page is written in full by write_incident, unlike the short references of
// the correlation lookup.
std::string write_incident_page_json(const IncidentListPage& page) {
  return agent::page_json(page, write_incident);
}

}  // namespace rodad::incident
