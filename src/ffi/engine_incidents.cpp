// Method rows of the incident store. The entries decode what the caller sent (the incident, the
// transition, the listing's filter and cursor) and encode the results; everything else is the
// incident domain's.
#include "errors/incident_error.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "incident/incidents.h"

namespace rodad::ffi {

// The code alone chooses the class; the message is the error's text.
template <>
struct ErrorConverter<errors::IncidentError> {
  // This specialization has to stand before the code that raises an IncidentError, since C++
  // requires it to be declared ahead of the first use that would instantiate the general template.
  static PyObject* raise(errors::IncidentError e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};

namespace {

using errors::IncidentError;
using IncidentFailure = std::variant<IncidentError, ValueErrorText>;

// The id returned need not be the one sent. If report A shares a correlation key with open
// incident B of the same tenant and category, A is folded into B and the answer is B, so callers
// must go on with the returned id.
std::expected<std::string, IncidentFailure> incident_record_body(const engine::Handle& h, std::string incident_json) {
  auto incident = incident::deserialize_incident(incident_json);
  // A decode failure becomes a ValueErrorText and leaves the store untouched; a failure of the
  // store call below keeps its IncidentError.
  if (!incident) return std::unexpected(ValueErrorText{"Incident decode: " + incident.error().to_string()});
  auto id = incident::record_incident(h.backend, *incident);
  if (!id) return std::unexpected(std::move(id.error()));
  // The string is moved out of the local result into the one returned, which has a different error
  // type.
  return std::move(*id);
}

// Passes the requested step on without checking it here. By the method's rules open to resolved is
// accepted when resolution_notes are given, while resolved to investigating is refused.
std::expected<void, IncidentFailure> incident_transition_body(const engine::Handle& h, std::string transition_json) {
  auto transition = incident::deserialize_incident_transition(transition_json);
  if (!transition)
    return std::unexpected(ValueErrorText{"IncidentTransition decode: " + transition.error().to_string()});
  // The current state is not read in this function, so the check of the step belongs to this one
  // call.
  auto moved = incident::transition_state(h.backend, *transition);
  if (!moved) return std::unexpected(std::move(moved.error()));
  // An empty initializer builds a successful result; for an expected of void that means success
  // with no value.
  return {};
}

// Both arguments are plain strings, so nothing can fail to decode and the error type is
// IncidentError alone. Their order matters, as swapping tenant and key would still compile.
std::expected<std::string, IncidentError> incident_correlate_body(const engine::Handle& h, std::string tenant_id,
                                                                  std::string key) {
  auto refs = incident::correlate(h.backend, tenant_id, key);
  if (!refs) return std::unexpected(std::move(refs.error()));
  // Writes the short references, not whole incidents; no match is a result to encode and not an
  // error raised here.
  return incident::write_incident_refs_json(*refs);
}

// Decodes the filter, then the cursor, and only then asks the store. When both texts are bad the
// caller hears about the filter.
std::expected<std::string, IncidentFailure> incident_list_body(const engine::Handle& h, std::string filter_json,
                                                               std::optional<std::string> cursor_json, int64_t limit) {
  auto filter = incident::deserialize_incident_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"IncidentFilter decode: " + filter.error().to_string()});
  // Left empty for the first page. The distinction is made on None: an empty string counts as a
  // cursor and goes to the decoder.
  std::optional<incident::IncidentCursor> cursor;
  if (cursor_json) {
    auto decoded = incident::deserialize_incident_cursor(*cursor_json);
    if (!decoded) return std::unexpected(ValueErrorText{"IncidentCursor decode: " + decoded.error().to_string()});
    // `decoded` ends with this block, so its value is moved to the variable the listing reads.
    cursor = std::move(*decoded);
  }
  // The limit is passed on as received, and its range is not tested in this function. With 25
  // incidents and a limit of 10 the pages hold 10, 10 and 5, and the last has no next_cursor. With
  // 20 the second page is full and still carries one, so a third, empty page ends the listing.
  auto page = incident::list_incidents(h.backend, *filter, cursor, limit);
  if (!page) return std::unexpected(std::move(page.error()));
  // The cursor for the next page travels inside this text, so the caller has to parse the page and
  // serialize next_cursor again before passing it back.
  return incident::write_incident_page_json(*page);
}

}  // namespace

// The signature texts hold no defaults, so in incident_list the caller must pass all three
// arguments, with None as the cursor for the first page. The fields listed in the docstrings
// describe what the decoders accept and have to be kept in step with them by hand.
std::vector<PyMethodDef> engine_incident_methods() {
  return {
      RODAD_METHOD(Engine, incident_record, "$self, incident_json",
                   "Record an incident (state open or recurring). A report sharing a correlation key with an open "
                   "or investigating incident of the same tenant and category is folded into it (occurrences + 1, "
                   "last_seen_at now) instead. Returns the id of the incident that took the report. A report that "
                   "would fold into an incident already counting 2147483647 occurrences is refused (Permanent "
                   "\"invalid argument: occurrences: incident … already counts 2147483647 reports, the most its "
                   "32-bit field holds; the report is not stored\"). A taken incident_id is Conflict in any "
                   "spelling of its UUID."
                   "\n\nincident_json: an Incident object — required: incident_id (a UUID), tenant_id, "
                   "severity, category, title, correlation_keys, state, first_seen_at, last_seen_at, "
                   "occurrences; optional: description, resolved_at, resolution_notes, incident_type, "
                   "source_component, handler_name, exception_type, stack_trace, filename, line_number, "
                   "function_name, impact, urgency, detection_method.",
                   incident_record_body, checked),
      RODAD_METHOD(Engine, incident_transition, "$self, transition_json",
                   "Move an incident forward: open or recurring, then investigating, then resolved, then closed; "
                   "steps may be skipped, none goes back. Resolving or closing needs resolution_notes. "
                   "An incident_id that no incident has raises NotFound."
                   "\n\ntransition_json: an IncidentTransition object — required: incident_id (a UUID), "
                   "new_state; optional: resolution_notes.",
                   incident_transition_body, checked),
      RODAD_METHOD(Engine, incident_correlate, "$self, tenant_id, key",
                   "The tenant's incidents, in any state, that carry the correlation key: a JSON array of "
                   "{incident_id, severity, category, state, last_seen_at}, latest activity first.",
                   incident_correlate_body, checked),
      RODAD_METHOD(Engine, incident_list, "$self, filter_json, cursor_json, limit",
                   "One page of a tenant's incidents, newest first_seen_at first (ties by incident_id, "
                   "descending). A page holding `limit` incidents carries next_cursor; pass it back for the next "
                   "page. limit must lie in [1, 10000]."
                   "\n\nfilter_json: an IncidentFilter object — required: tenant_id; optional: state, "
                   "severity, category, has_correlation_keys, first_seen_after, first_seen_before. "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   incident_list_body, checked),
  };
}

}  // namespace rodad::ffi
