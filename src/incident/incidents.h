// The incident operations as the engine's methods reach them: recording with deduplication, the
// forward-only transition, the lookup by correlation key and the keyset-paged listing, each on
// the engine's back-end. Failures are incident errors ("incident_" codes).
//
// Each operation checks its arguments before it touches the store. The two back-ends keep ids
// differently: PostgreSQL holds a UUID and answers its lower-case hyphenated text; SQLite keeps
// the caller's text as given (after testing that it reads as a UUID).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/incident_error.h"
#include "incident/records.h"
#include "store/backend.h"

namespace rodad::incident {

// The id of the row that took the write: the new incident, or the open one it was folded into.
std::expected<std::string, errors::IncidentError> record_incident(const store::BackendDispatch& backend,
                                                                  const Incident& incident);
std::expected<void, errors::IncidentError> transition_state(const store::BackendDispatch& backend,
                                                            const IncidentTransition& transition);
std::expected<std::vector<IncidentRef>, errors::IncidentError> correlate(const store::BackendDispatch& backend,
                                                                         std::string_view tenant_id,
                                                                         std::string_view key);
std::expected<IncidentListPage, errors::IncidentError> list_incidents(const store::BackendDispatch& backend,
                                                                      const IncidentFilter& filter,
                                                                      const std::optional<IncidentCursor>& cursor,
                                                                      std::int64_t limit);

}  // namespace rodad::incident
