// The continuity-awareness store as the engine's methods reach it: the write-once recording of a
// shutdown, the agent's latest shutdown, and the reactivation counter, each on the engine's
// back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are continuity errors
// ("continuity_awareness_" codes). The reactivation counter is a 32-bit count on both back-ends:
// at 2147483647 the next reactivation fails as the back-end's and leaves the row as it was.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "continuity_awareness/records.h"
#include "store/backend.h"

namespace rodad::continuity_awareness {

// (inserted, the row as stored): an id already taken keeps its row and answers it.
std::expected<std::pair<bool, ContinuityAwareness>, ContinuityError> record_shutdown(
    const store::BackendDispatch& backend, const ContinuityAwareness& record);
std::expected<std::optional<ContinuityAwareness>, ContinuityError> get_latest_shutdown(
    const store::BackendDispatch& backend, std::string_view agent_id);
std::expected<bool, ContinuityError> record_reactivation(const store::BackendDispatch& backend,
                                                         std::string_view agent_id);

}  // namespace rodad::continuity_awareness
