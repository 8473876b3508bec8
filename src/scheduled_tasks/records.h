// The scheduled-task record and its forms: the scheduler's named goal with its trigger times,
// deferrals and owner, and the `ScheduledTaskStatus` vocabulary (lowercase on the wire; the store
// keeps the same words in capitals). The store of scheduled tasks reads and writes these.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::scheduled_tasks {

using Instant = codec::Instant;
using ScheduledTaskError = errors::RecordErrorOf<errors::RecordDomain::scheduled_tasks>;

enum class ScheduledTaskStatus : std::uint8_t { pending, active, complete, failed };

}  // namespace rodad::scheduled_tasks

namespace rodad::codec {
RODAD_WORDS(scheduled_tasks::ScheduledTaskStatus, "pending", "active", "complete", "failed");
}  // namespace rodad::codec

namespace rodad::scheduled_tasks {

// The word the status column keeps: the wire word in capitals ("PENDING", ..., "COMPLETE").
std::string_view sql_text(ScheduledTaskStatus s);
// The column's word back, matched exactly (a lower-case word is no status there).
std::optional<ScheduledTaskStatus> status_from_sql_text(std::string_view text);
// A status named by a caller in any letter case ("complete", "COMPLETE", "Complete").
std::optional<ScheduledTaskStatus> status_from_any_case(std::string_view text);

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string goal_description;
  ScheduledTaskStatus status = ScheduledTaskStatus::pending;
  std::optional<Instant> defer_until;
  std::optional<std::string> schedule_cron;  // stored and returned exactly, never parsed
  std::string trigger_prompt;
  std::string origin_thought_id;
  Instant created_at{};
  std::optional<Instant> last_triggered_at;
  std::optional<Instant> next_trigger_at;
  std::int32_t deferral_count = 0;
  std::optional<json::Value> deferral_history;
  std::optional<std::string> created_by_agent;
  std::string agent_occurrence_id = "default";
};

// The error is the reader's message with its position, for "ScheduledTask decode: {}".
std::expected<ScheduledTask, json::DecodeError> scheduled_task_from_json(std::string_view text);
void write_scheduled_task(json::Writer& w, const ScheduledTask& task);
// A bare JSON array, "[]" for none.
std::string scheduled_tasks_json(const std::vector<ScheduledTask>& tasks);

}  // namespace rodad::scheduled_tasks
