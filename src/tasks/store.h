// The one interface behind which each back-end keeps its task SQL: sqlite.cpp implements it over
// the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The argument
// checks and the listing's conditions are decided outside (tasks.cpp); the bodies here assume
// their arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/backend.h"
#include "store/keyset.h"
#include "tasks/records.h"

namespace rodad::tasks {

// The 18 columns in table order; every statement that reads or writes whole rows lists them so.
inline constexpr std::string_view TASK_COLUMNS =
    "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, "
    "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, "
    "agent_occurrence_id, images_json";

// The listing's conditions in the order they enter the query; each dialect names them in this
// order.
enum class ListCondition : std::size_t {
  agent_occurrence_id,
  status,
  channel_id,
  parent_task_id,
  updated_after,
  updated_before,
  created_before,
  created_after,
};
inline constexpr std::size_t LIST_CONDITION_COUNT = 8;

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  virtual std::expected<std::optional<Task>, TaskError> get(std::string_view task_id) = 0;
  // Newest first by (updated_at, task_id), at most `query.limit` rows.
  virtual std::expected<std::vector<Task>, TaskError> list(const store::KeysetQuery& query) = 0;
  // Writes the task over any row of its id and reads it back; when the correlation index refuses
  // it, reads the task of the same occurrence holding `correlation_id` instead.
  virtual std::expected<std::pair<UpsertOutcome, Task>, TaskError> upsert(
      const Task& task, const std::optional<std::string>& correlation_id) = 0;
  // Inserts the task unless its id is taken; whether it did, and the row as stored.
  virtual std::expected<std::pair<bool, Task>, TaskError> claim(const Task& task) = 0;
  virtual std::expected<bool, TaskError> update_status(std::string_view task_id, TaskStatus status, Instant now,
                                                       const std::optional<json::Value>& outcome) = 0;
  virtual std::expected<bool, TaskError> remove(std::string_view task_id) = 0;
};

std::unique_ptr<TaskStore> sqlite_task_store(store::SqliteBackend& backend);
std::unique_ptr<TaskStore> postgres_task_store(store::PostgresBackend& backend);

}  // namespace rodad::tasks
