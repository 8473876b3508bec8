// The task record and its forms: the `Task` with its JSON reader and writers (the record in
// declaration order, the claim result with every object's keys sorted), the `TaskStatus`
// vocabulary, the listing's filter, cursor and page, and the rules a task passes before it is
// written. Nothing here touches the store.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::tasks {

using Instant = codec::Instant;
using TaskError = errors::RecordErrorOf<errors::RecordDomain::tasks>;

enum class TaskStatus : std::uint8_t { pending, active, completed, failed, cancelled, deferred };

}  // namespace rodad::tasks

namespace rodad::codec {
RODAD_WORDS(tasks::TaskStatus, "pending", "active", "completed", "failed", "cancelled", "deferred");
}  // namespace rodad::codec

namespace rodad::tasks {

// The word of a status, the same in JSON, in the status column and at the Python boundary.
inline std::string_view status_text(TaskStatus s) { return codec::token(s); }
// Exact, case-sensitive: no trimming, no other spellings.
std::optional<TaskStatus> parse_task_status(std::string_view text);

struct Task {
  std::string task_id;
  std::string channel_id;
  std::string description;
  TaskStatus status = TaskStatus::pending;
  std::int32_t priority = 0;
  Instant created_at{};
  Instant updated_at{};
  std::optional<std::string> parent_task_id;
  std::optional<json::Value> context;
  std::optional<json::Value> outcome;
  std::int32_t retry_count = 0;
  std::optional<std::string> signed_by;
  std::optional<std::string> signature;
  std::optional<Instant> signed_at;
  bool updated_info_available = false;
  std::optional<std::string> updated_info_content;
  std::string agent_occurrence_id;
  std::optional<json::Value> images;
};

// The error is the reader's message with its position, for "Task decode: {}".
std::expected<Task, json::DecodeError> task_from_json(std::string_view text);
// Compact, declaration order, absent optional members left out.
void write_task(json::Writer& w, const Task& task);
std::string task_json(const Task& task);

// The write-side rules, in this order: non-empty task_id, channel_id, description and
// agent_occurrence_id, a retry_count not below 0, and a correlation id (see below) that is a
// non-empty string when the context names one at all.
std::expected<void, TaskError> validate_task(const Task& task);

// The text of `context.correlation_id` when the context is an object and the member a non-empty
// string; the correlation-unique index covers exactly these.
std::optional<std::string> task_correlation_id(const Task& task);

enum class UpsertOutcome : std::uint8_t { stored, already_exists };

// {"outcome":...,"task":{...}} with the task in declaration order.
std::string upsert_outcome_json(UpsertOutcome outcome, const Task& task);
// {"outcome":"stored"|"already_claimed","task":{...}}, every object's keys in byte order.
std::string claim_result_json(bool inserted, const Task& task);

// ---------------------------------------------------------------------------------------------
// Listing

struct TaskFilter {
  std::optional<std::string> agent_occurrence_id;
  std::optional<TaskStatus> status;
  std::optional<std::string> channel_id;
  std::optional<std::string> parent_task_id;
  std::optional<Instant> updated_after;
  std::optional<Instant> updated_before;
  std::optional<Instant> created_before;
  std::optional<Instant> created_after;
};

using TaskCursor = codec::agent::RecordCursor;

std::expected<TaskFilter, json::DecodeError> task_filter_from_json(std::string_view text);
std::expected<TaskCursor, json::DecodeError> task_cursor_from_json(std::string_view text);

using TaskPage = codec::agent::RecordPage<Task>;

std::string task_page_json(const TaskPage& page);

}  // namespace rodad::tasks
