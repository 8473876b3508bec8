// The creation-ceremony store as the engine's methods reach it: the write-once recording, the
// lookup, the status change and the history query, each on the engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are ceremony errors
// ("creation_ceremonies_" codes). The status may be set to any word at any time: the store keeps
// no order of statuses, so a revoked ceremony can be taken back on purpose.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "creation_ceremonies/records.h"
#include "store/backend.h"

namespace rodad::creation_ceremonies {

// (inserted, the row as stored): a ceremony id already taken keeps its row and answers it.
std::expected<std::pair<bool, CreationCeremony>, CeremonyError> record_ceremony(const store::BackendDispatch& backend,
                                                                                const CreationCeremony& ceremony);
std::expected<std::optional<CreationCeremony>, CeremonyError> get_ceremony(const store::BackendDispatch& backend,
                                                                           std::string_view ceremony_id);
// False when no ceremony has the id.
std::expected<bool, CeremonyError> update_ceremony_status(const store::BackendDispatch& backend,
                                                          std::string_view ceremony_id, CeremonyStatus status);
std::expected<std::vector<CreationCeremony>, CeremonyError> list_ceremonies(const store::BackendDispatch& backend,
                                                                            const CeremonyFilter& filter,
                                                                            std::int64_t limit);

}  // namespace rodad::creation_ceremonies
