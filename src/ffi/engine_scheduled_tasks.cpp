// Method rows of the scheduled-task store. The entries decode what the caller sent (the task, the
// times, the deferral history and the status word) and encode the results; everything else is
// the scheduled-task domain's.
#include "common/rfc3339_error.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "scheduled_tasks/scheduled_tasks.h"

namespace rodad::ffi {
namespace {

namespace st = scheduled_tasks;
using st::ScheduledTaskError;
using ScheduledTaskFailure = std::variant<ScheduledTaskError, ValueErrorText>;

// An RFC 3339 argument, "{name} parse: {reason}" when it is none.
std::expected<st::Instant, ValueErrorText> time_argument(std::string_view name, const std::string& text) {
  // The reason is worked out only on failure, by a second look at the text. For a bad now_iso the
  // message starts with "now_iso parse: ", so name should be the Python parameter's own name.
  if (auto t = time::parse_rfc3339(text)) return *t;
  return std::unexpected(ValueErrorText{std::string(name) + " parse: " + time::rfc3339_error_text(text)});
}

// The decoded task is stored whole and not merged with an existing one. A caller who wants to
// change one member has to send the others too, or the optional ones it omits are cleared.
std::expected<void, ScheduledTaskFailure> scheduled_task_upsert_body(const engine::Handle& h, std::string task_json) {
  auto task = st::scheduled_task_from_json(task_json);
  if (!task) return std::unexpected(ValueErrorText{"ScheduledTask decode: " + task.error().to_string()});
  // A task refused by the store keeps its domain error, while a text that does not decode became a
  // ValueErrorText above; the variant carries either to Python.
  if (auto stored = st::upsert_scheduled_task(h.backend, *task); !stored)
    return std::unexpected(std::move(stored.error()));
  return {};
}

// Due is measured against the caller's now_iso, not the engine's clock, so the same rows and the
// same time give the same answer.
std::expected<std::string, ScheduledTaskFailure> scheduled_task_list_due_body(const engine::Handle& h,
                                                                              std::string agent_occurrence_id,
                                                                              std::string now_iso, int64_t limit) {
  auto now = time_argument("now_iso", now_iso);
  if (!now) return std::unexpected(std::move(now.error()));
  auto due = st::list_due_scheduled_tasks(h.backend, agent_occurrence_id, *now, limit);
  if (!due) return std::unexpected(std::move(due.error()));
  return st::scheduled_tasks_json(*due);
}

// Every argument is decoded before the store is touched, so a bad time, history or status leaves
// the task as it was.
std::expected<bool, ScheduledTaskFailure> scheduled_task_update_after_trigger_body(
    const engine::Handle& h, std::string task_id, std::string last_triggered_at_iso,
    std::optional<std::string> next_trigger_at_iso, int32_t deferral_count,
    std::optional<std::string> deferral_history_json, std::optional<std::string> new_status) {
  // An empty optional does not mean the same for every field: an empty next_trigger_at clears the
  // stored time, whereas an empty deferral_history or status leaves the stored value alone.
  st::TriggerUpdate update;
  update.task_id = std::move(task_id);
  update.deferral_count = deferral_count;
  auto last = time_argument("last_triggered_at_iso", last_triggered_at_iso);
  if (!last) return std::unexpected(std::move(last.error()));
  update.last_triggered_at = *last;
  // None skips the parse and leaves the field empty, which ends the task's schedule of further
  // firings until a new time is set.
  if (next_trigger_at_iso) {
    auto next = time_argument("next_trigger_at_iso", *next_trigger_at_iso);
    if (!next) return std::unexpected(std::move(next.error()));
    update.next_trigger_at = *next;
  }
  // None and the text null differ: None keeps the stored history, while null is parsed as a JSON
  // value and replaces it.
  if (deferral_history_json) {
    auto history = json::parse(*deferral_history_json);
    if (!history)
      return std::unexpected(ValueErrorText{"deferral_history_json decode: " + history.error().to_string()});
    update.deferral_history = std::move(*history);
  }
  if (new_status) {
    update.status = st::status_from_any_case(*new_status);
    // This check cannot be dropped: an unknown word leaves status empty, which the update would
    // take for "no new status" and silently ignore.
    if (!update.status) return std::unexpected(ValueErrorText{"unknown ScheduledTaskStatus: " + *new_status});
  }
  auto updated = st::update_after_trigger(h.backend, update);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // False means that no task has the id. It is an ordinary result, not an error, so callers have
  // to look at it.
  return *updated;
}

}  // namespace

// The parameters with =None at the end of scheduled_task_update_after_trigger match optional
// parameters of its body. next_trigger_at_iso is optional in the body too but has no default, so
// clearing it takes an explicit None.
std::vector<PyMethodDef> engine_scheduled_task_methods() {
  return {
      RODAD_METHOD(Engine, scheduled_task_upsert, "$self, task_json",
                   "Store a scheduled task whole: the first call for an id inserts it, a later one overwrites every "
                   "column but created_at, clearing the optional members it leaves out. Its origin_thought_id must "
                   "name a stored thought."
                   "\n\ntask_json: a ScheduledTask object — required: id, name, goal_description, "
                   "trigger_prompt, origin_thought_id, created_at; optional: status, defer_until, "
                   "schedule_cron, last_triggered_at, next_trigger_at, deferral_count, deferral_history, "
                   "created_by_agent, agent_occurrence_id.",
                   scheduled_task_upsert_body, checked),
      RODAD_METHOD(Engine, scheduled_task_list_due, "$self, agent_occurrence_id, now_iso, limit",
                   "The occurrence's pending and active tasks whose next_trigger_at is at or before now_iso (RFC "
                   "3339 with an offset), earliest first, at most `limit` (1 to 10000), as a JSON array.",
                   scheduled_task_list_due_body, checked),
      RODAD_METHOD(Engine, scheduled_task_update_after_trigger,
                   "$self, task_id, last_triggered_at_iso, next_trigger_at_iso, deferral_count, "
                   "deferral_history_json=None, new_status=None",
                   "Record a firing: sets last_triggered_at, next_trigger_at (None clears it) and deferral_count, "
                   "and the deferral history and status (any letter case) when given. True when a task has the id, "
                   "False otherwise."
                   "\n\ndeferral_history_json: any JSON value, stored as the task's deferral history.",
                   scheduled_task_update_after_trigger_body, checked),
  };
}

}  // namespace rodad::ffi
