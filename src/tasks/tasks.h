// The task store as the engine's methods reach it: get, keyset-paged listing, the
// correlation-unique upsert, the write-once shared claim, the status update and deletion, each
// on the engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are task errors ("tasks_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "store/backend.h"
#include "tasks/records.h"

namespace rodad::tasks {

std::expected<std::optional<Task>, TaskError> get_task(const store::BackendDispatch& backend,
                                                       std::string_view task_id);
std::expected<TaskPage, TaskError> list_tasks(const store::BackendDispatch& backend, const TaskFilter& filter,
                                              const std::optional<TaskCursor>& cursor, std::int64_t limit);
std::expected<std::pair<UpsertOutcome, Task>, TaskError> upsert_task(const store::BackendDispatch& backend,
                                                                     const Task& task);
// (inserted, the row as stored).
std::expected<std::pair<bool, Task>, TaskError> try_claim_shared_task(const store::BackendDispatch& backend,
                                                                      const Task& task);
// Sets the status and updated_at (the engine's clock) and, when given, replaces the outcome;
// false when no task has the id.
std::expected<bool, TaskError> update_task_status(const store::BackendDispatch& backend, std::string_view task_id,
                                                  TaskStatus status, const std::optional<json::Value>& outcome);
std::expected<bool, TaskError> delete_task(const store::BackendDispatch& backend, std::string_view task_id);

}  // namespace rodad::tasks
