// The one interface behind which each back-end keeps its scheduled-task SQL: sqlite.cpp
// implements it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL
// pool. The argument checks are made outside (scheduled_tasks.cpp); the bodies here assume their
// arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduled_tasks/records.h"
#include "store/backend.h"

namespace rodad::scheduled_tasks {

// The 15 columns in table order; every statement that reads or writes whole rows lists them so.
inline constexpr std::string_view SCHEDULED_TASK_COLUMNS =
    "id, name, goal_description, status, defer_until, schedule_cron, trigger_prompt, origin_thought_id, created_at, "
    "last_triggered_at, next_trigger_at, deferral_count, deferral_history, created_by_agent, agent_occurrence_id";

// What the scheduler records after firing a task; an absent history or status keeps its column.
struct TriggerUpdate {
  std::string task_id;
  Instant last_triggered_at{};
  std::optional<Instant> next_trigger_at;  // absent writes NULL
  std::int32_t deferral_count = 0;
  std::optional<json::Value> deferral_history;
  std::optional<ScheduledTaskStatus> status;
};

class ScheduledTaskStore {
 public:
  virtual ~ScheduledTaskStore() = default;

  // Inserts, or overwrites every column but the key and created_at.
  virtual std::expected<void, ScheduledTaskError> upsert(const ScheduledTask& task) = 0;
  // The occurrence's pending or active tasks whose next_trigger_at is at or before `now`,
  // earliest first, at most `limit`.
  virtual std::expected<std::vector<ScheduledTask>, ScheduledTaskError> list_due(std::string_view occurrence,
                                                                                 Instant now, std::int64_t limit) = 0;
  // False when no task has the id.
  virtual std::expected<bool, ScheduledTaskError> update_after_trigger(const TriggerUpdate& update) = 0;
};

std::unique_ptr<ScheduledTaskStore> sqlite_scheduled_task_store(store::SqliteBackend& backend);
std::unique_ptr<ScheduledTaskStore> postgres_scheduled_task_store(store::PostgresBackend& backend);

// The SET list of a post-trigger update in the statement's numbering, the mark before each
// number being the dialect's: the three fixed columns, then the history and the status when
// given.
std::string trigger_update_assignments(const TriggerUpdate& update, char mark);

}  // namespace rodad::scheduled_tasks
