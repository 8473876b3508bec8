// The scheduled-task store as the engine's methods reach it: the whole-task upsert, the due
// listing of one occurrence and the post-trigger update, each on the engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are scheduled-task errors
// ("scheduled_tasks_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "scheduled_tasks/records.h"
#include "scheduled_tasks/store.h"
#include "store/backend.h"

namespace rodad::scheduled_tasks {

std::expected<void, ScheduledTaskError> upsert_scheduled_task(const store::BackendDispatch& backend,
                                                              const ScheduledTask& task);
std::expected<std::vector<ScheduledTask>, ScheduledTaskError> list_due_scheduled_tasks(
    const store::BackendDispatch& backend, std::string_view agent_occurrence_id, Instant now, std::int64_t limit);
std::expected<bool, ScheduledTaskError> update_after_trigger(const store::BackendDispatch& backend,
                                                             const TriggerUpdate& update);

}  // namespace rodad::scheduled_tasks
