/*
 * Checks the arguments of each task operation, then hands the work to the store that matches the
 * engine's back-end kind. A store object is made for the one call and dropped when it returns, so
 * no state is kept here between calls. A refused argument comes back as a TaskError before any
 * store is made. Listing also builds the keyset query and works out the cursor of the next page
 * from the rows it got.
 */
#include "tasks/tasks.h"

#include "tasks/store.h"

namespace rodad::tasks {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// Any kind other than postgres takes the SQLite branch, so the pointer that belongs to the kind
// must be set before this is called.
std::unique_ptr<TaskStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_task_store(*backend.postgres);
  return sqlite_task_store(*backend.sqlite);
}

std::expected<void, TaskError> require_task_id(std::string_view task_id) {
  if (task_id.empty()) return std::unexpected(TaskError(r::InvalidArgument{"task_id required"}));
  return {};
}

store::KeysetQuery list_query(const TaskFilter& f, const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  store::KeysetQuery q;
  q.filter(ListCondition::agent_occurrence_id, f.agent_occurrence_id);
  q.filter(ListCondition::status, f.status ? std::optional(std::string(status_text(*f.status))) : std::nullopt);
  q.filter(ListCondition::channel_id, f.channel_id);
  q.filter(ListCondition::parent_task_id, f.parent_task_id);
  q.time_window_and_page<ListCondition>(f, cursor, limit);
  return q;
}

}  // namespace

std::expected<std::optional<Task>, TaskError> get_task(const store::BackendDispatch& backend,
                                                       std::string_view task_id) {
  if (auto ok = require_task_id(task_id); !ok) return std::unexpected(ok.error());
  return store_of(backend)->get(task_id);
}

std::expected<TaskPage, TaskError> list_tasks(const store::BackendDispatch& backend, const TaskFilter& filter,
                                              const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  if (auto refusal = agent::listing_refusal(limit, cursor, "TaskCursor"))
    return std::unexpected(TaskError(r::InvalidArgument{*refusal}));
  auto rows = store_of(backend)->list(list_query(filter, cursor, limit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  TaskPage page{std::move(*rows), std::nullopt};
  // The key pairs updated_at with task_id, so two tasks updated at the same instant still hold
  // distinct positions between pages.
  page.next_cursor = agent::next_cursor(page.items, limit, [](const Task& t) {
    return std::pair(t.updated_at, t.task_id);
  });
  return page;
}

std::expected<std::pair<UpsertOutcome, Task>, TaskError> upsert_task(const store::BackendDispatch& backend,
                                                                     const Task& task) {
  if (auto ok = validate_task(task); !ok) return std::unexpected(ok.error());
  // The correlation id is derived from the task here and passed beside it, so a caller cannot
  // supply one that disagrees with the task.
  return store_of(backend)->upsert(task, task_correlation_id(task));
}

std::expected<std::pair<bool, Task>, TaskError> try_claim_shared_task(const store::BackendDispatch& backend,
                                                                      const Task& task) {
  if (auto ok = validate_task(task); !ok) return std::unexpected(ok.error());
  return store_of(backend)->claim(task);
}

std::expected<bool, TaskError> update_task_status(const store::BackendDispatch& backend, std::string_view task_id,
                                                  TaskStatus status, const std::optional<json::Value>& outcome) {
  if (auto ok = require_task_id(task_id); !ok) return std::unexpected(ok.error());
  // The update time is read once the id has passed the check and is not the caller's to choose.
  return store_of(backend)->update_status(task_id, status, time::now(), outcome);
}

std::expected<bool, TaskError> delete_task(const store::BackendDispatch& backend, std::string_view task_id) {
  if (auto ok = require_task_id(task_id); !ok) return std::unexpected(ok.error());
  return store_of(backend)->remove(task_id);
}

}  // namespace rodad::tasks
