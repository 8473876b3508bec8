/*
 * Checks the arguments of each scheduled-task operation, then passes it to a store made for that
 * one call on the engine's back-end. A refused argument returns an InvalidArgument error before
 * any store is created. The SET list of the post-trigger update is also built here, so that both
 * SQL dialects can number its optional columns alike.
 */
#include "scheduled_tasks/scheduled_tasks.h"

#include <fmt/format.h>

namespace rodad::scheduled_tasks {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// Only the pointer matching the kind is dereferenced, so the dispatch must have that one set; any
// kind other than postgres takes the SQLite branch.
std::unique_ptr<ScheduledTaskStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_scheduled_task_store(*backend.postgres);
  return sqlite_scheduled_task_store(*backend.sqlite);
}

// Returning a bare unexpected lets the same helper serve the void, vector and bool results.
std::unexpected<ScheduledTaskError> refuse(std::string detail) {
  return std::unexpected(ScheduledTaskError(r::InvalidArgument{std::move(detail)}));
}

// The first failing check decides the message: a task with neither id nor name reports "id
// required". A deferral_count of 0 passes.
std::expected<void, ScheduledTaskError> validate_task(const ScheduledTask& t) {
  if (t.id.empty()) return refuse("id required");
  if (t.name.empty()) return refuse("name required");
  if (t.goal_description.empty()) return refuse("goal_description required");
  if (t.trigger_prompt.empty()) return refuse("trigger_prompt required");
  if (t.origin_thought_id.empty()) return refuse("origin_thought_id required");
  if (t.agent_occurrence_id.empty()) return refuse("agent_occurrence_id required");
  if (t.deferral_count < 0) return refuse("deferral_count must be >= 0");
  return {};
}

}  // namespace

// Number 1 is left for the id in the WHERE clause. With mark '?', a status without a history
// becomes "status = ?5"; with both, the history takes ?5 and the status ?6. The code that binds
// the values must count the same way.
std::string trigger_update_assignments(const TriggerUpdate& update, char mark) {
  std::string set = fmt::format("last_triggered_at = {0}2, next_trigger_at = {0}3, deferral_count = {0}4", mark);
  int next = 5;
  if (update.deferral_history) set += fmt::format(", deferral_history = {}{}", mark, next++);
  if (update.status) set += fmt::format(", status = {}{}", mark, next);
  return set;
}

std::expected<void, ScheduledTaskError> upsert_scheduled_task(const store::BackendDispatch& backend,
                                                              const ScheduledTask& task) {
  if (auto ok = validate_task(task); !ok) return ok;
  // The temporary store lives until the end of this statement, so it outlasts the call made on it.
  return store_of(backend)->upsert(task);
}

std::expected<std::vector<ScheduledTask>, ScheduledTaskError> list_due_scheduled_tasks(
    const store::BackendDispatch& backend, std::string_view agent_occurrence_id, Instant now, std::int64_t limit) {
  if (agent_occurrence_id.empty()) return refuse("agent_occurrence_id required");
  if (auto refusal = agent::page_limit_refusal(limit)) return refuse(*refusal);
  return store_of(backend)->list_due(agent_occurrence_id, now, limit);
}

std::expected<bool, ScheduledTaskError> update_after_trigger(const store::BackendDispatch& backend,
                                                             const TriggerUpdate& update) {
  if (update.task_id.empty()) return refuse("task_id required");
  if (update.deferral_count < 0) return refuse("deferral_count must be >= 0");
  return store_of(backend)->update_after_trigger(update);
}

}  // namespace rodad::scheduled_tasks
