// Method rows of the task store. The entries decode what the caller sent (the task, the list's
// filter and cursor, the new status and outcome) and encode the results; everything else is the
// task domain's.
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "tasks/tasks.h"

namespace rodad::ffi {
namespace {

using tasks::TaskError;
using TaskFailure = std::variant<TaskError, ValueErrorText>;

// Shared by task_upsert_body and task_try_claim_shared_body, so a bad task gives the same "Task
// decode: " text from both methods. It touches no store, which is why its error type is
// ValueErrorText alone and not the wider TaskFailure.
std::expected<tasks::Task, ValueErrorText> decode_task(const std::string& text) {
  auto task = tasks::task_from_json(text);
  if (!task) return std::unexpected(ValueErrorText{"Task decode: " + task.error().to_string()});
  // The decoded task is moved out of the local result, so its strings and JSON members are not
  // copied. The result must not be read after this line.
  return std::move(*task);
}

// Two kinds of failure leave by one return type: text that does not decode is a ValueErrorText, a
// refusal by the store is a TaskError. The alternative held by the TaskFailure is what tells them
// apart, so each error is passed on with its own type and not turned into a plain string.
std::expected<std::string, TaskFailure> task_upsert_body(const engine::Handle& h, std::string task_json) {
  auto task = decode_task(task_json);
  if (!task) return std::unexpected(std::move(task.error()));
  auto stored = tasks::upsert_task(h.backend, *task);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A successful call still has two endings, stored or already_exists. The first half of the pair
  // says which one it was and the second half goes with it into the JSON, so a correlation_id
  // already held by another task is an answer to the caller and not an error.
  return tasks::upsert_outcome_json(stored->first, stored->second);
}

// There are three endings: an error, a success holding nothing, and a success holding the JSON
// text. The id is used as plain text with nothing to decode, so TaskError is the only error type
// needed.
std::expected<std::optional<std::string>, TaskError> task_get_body(const engine::Handle& h, std::string task_id) {
  auto task = tasks::get_task(h.backend, task_id);
  // This test has to come before the next one. Dereferencing an expected that holds an error is
  // undefined behaviour, so *task may be read only once success is known.
  if (!task) return std::unexpected(std::move(task.error()));
  // The inner optional is empty when no task has the id. Returning nullopt makes a success with no
  // value, which the method text promises as None, so an absent task raises nothing.
  if (!*task) return std::nullopt;
  return tasks::task_json(**task);
}

// The order is filter, cursor, then store. A call with both a bad filter and a bad cursor reports
// only the filter, and neither mistake costs a query.
std::expected<std::string, TaskFailure> task_list_body(const engine::Handle& h, std::string filter_json,
                                                       std::optional<std::string> cursor_json, int64_t limit) {
  auto filter = tasks::task_filter_from_json(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"TaskFilter decode: " + filter.error().to_string()});
  std::optional<tasks::TaskCursor> cursor;
  // A missing cursor leaves the optional empty, which asks for the first page. Any text that is
  // present, even an empty string, goes to the decoder and must pass it.
  if (cursor_json) {
    auto decoded = tasks::task_cursor_from_json(*cursor_json);
    if (!decoded) return std::unexpected(ValueErrorText{"TaskCursor decode: " + decoded.error().to_string()});
    cursor = std::move(*decoded);
  }
  // limit is handed on as it came. The range [1, 10000] given in the method text is not tested in
  // this body, so a change to that range does not belong here.
  auto page = tasks::list_tasks(h.backend, *filter, cursor, limit);
  if (!page) return std::unexpected(std::move(page.error()));
  return tasks::task_page_json(*page);
}

// Both the status word and the outcome are decoded before the store is called, so a call with a
// valid status and malformed outcome JSON changes nothing in the row.
std::expected<bool, TaskFailure> task_update_status_body(const engine::Handle& h, std::string task_id,
                                                         std::string new_status,
                                                         std::optional<std::string> outcome_json) {
  const auto status = tasks::parse_task_status(new_status);
  // The refused word is repeated in the message: "finished", which is not among the listed
  // statuses, gives "unknown TaskStatus: finished".
  if (!status) return std::unexpected(ValueErrorText{"unknown TaskStatus: " + new_status});
  // Two levels of absence meet here. With no outcome_json the optional stays empty and the stored
  // outcome is kept; with the text "null" it holds a JSON null, which is a given value and
  // replaces the stored outcome. Folding the two together would take away the caller's way to
  // store a null.
  std::optional<json::Value> outcome;
  if (outcome_json) {
    auto value = json::parse(*outcome_json);
    if (!value) return std::unexpected(ValueErrorText{"outcome_json decode: " + value.error().to_string()});
    outcome = std::move(*value);
  }
  auto updated = tasks::update_task_status(h.backend, task_id, *status, outcome);
  // This tests for an error, not for the bool inside. An id that matches no task is a success
  // holding false, and it passes on to the return below.
  if (!updated) return std::unexpected(std::move(updated.error()));
  return *updated;
}

// Takes the same input as task_upsert_body but has a different contract: an existing row is left
// as it is, and the caller learns whether this call or another writer created the task. Replacing
// one store call by the other would therefore lose the exactly-once promise.
std::expected<std::string, TaskFailure> task_try_claim_shared_body(const engine::Handle& h, std::string task_json) {
  auto task = decode_task(task_json);
  if (!task) return std::unexpected(std::move(task.error()));
  auto claimed = tasks::try_claim_shared_task(h.backend, *task);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return tasks::claim_result_json(claimed->first, claimed->second);
}

std::expected<bool, TaskError> task_delete_body(const engine::Handle& h, std::string task_id) {
  // The domain's result already has the shape this entry returns, so value and error pass through
  // untouched. False means there was no such task, while a refused deletion comes back as the
  // error.
  return tasks::delete_task(h.backend, task_id);
}

}  // namespace

// In each row the names after $self follow the body's parameters after the handle, in the same
// order; a parameter added to a body needs its name in the row too. CPython reads a method table
// up to an all-null entry and keeps pointers into it, so the rows need such an end entry and
// storage that outlives the type before they are handed over.
std::vector<PyMethodDef> engine_task_methods() {
  return {
      RODAD_METHOD(Engine, task_upsert, "$self, task_json",
                   "Store a task, overwriting the row of its task_id. Returns {\"outcome\":\"stored\",\"task\":...} "
                   "with the row as stored, or \"already_exists\" with the task of the same agent occurrence that "
                   "already holds its context's correlation_id (nothing is written then)."
                   "\n\ntask_json: a Task object — required: task_id, channel_id, description, status, "
                   "created_at, updated_at, agent_occurrence_id; optional: priority, parent_task_id, context, "
                   "outcome, retry_count, signed_by, signature, signed_at, updated_info_available, "
                   "updated_info_content, images. status is pending, active, completed, failed, cancelled or "
                   "deferred; times are RFC 3339 with an offset.",
                   task_upsert_body, checked),
      RODAD_METHOD(Engine, task_get, "$self, task_id", "The task's JSON, or None when no task has the id.",
                   task_get_body, checked),
      RODAD_METHOD(Engine, task_list, "$self, filter_json, cursor_json, limit",
                   "One page of tasks, newest updated_at first (ties by task_id, descending), under a filter "
                   "(\"{}\" for none). A page holding `limit` tasks carries next_cursor; pass it back for the next "
                   "page. limit must lie in [1, 10000]."
                   "\n\nfilter_json: a TaskFilter object — optional: agent_occurrence_id, status, channel_id, "
                   "parent_task_id, updated_after, updated_before, created_after, created_before. "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   task_list_body, checked),
      RODAD_METHOD(Engine, task_update_status, "$self, task_id, new_status, outcome_json",
                   "Set a task's status and stamp updated_at with the engine's clock; a given outcome_json replaces "
                   "the stored outcome whole, None keeps it. False when no task has the id."
                   "\n\noutcome_json: any JSON value, stored as the task's outcome.",
                   task_update_status_body, checked),
      RODAD_METHOD(Engine, task_try_claim_shared, "$self, task_json",
                   "Create a task exactly once among processes that share the store: {\"outcome\":\"stored\"} when "
                   "this call wrote it, \"already_claimed\" with the row another writer stored first. An existing "
                   "row is never changed."
                   "\n\ntask_json: a Task object — required: task_id, channel_id, description, status, "
                   "created_at, updated_at, agent_occurrence_id; optional: priority, parent_task_id, context, "
                   "outcome, retry_count, signed_by, signature, signed_at, updated_info_available, "
                   "updated_info_content, images. status is pending, active, completed, failed, cancelled or "
                   "deferred; times are RFC 3339 with an offset.",
                   task_try_claim_shared_body, checked),
      RODAD_METHOD(Engine, task_delete, "$self, task_id",
                   "Delete a task and its thoughts; True when a task was deleted, False when no task has the id. "
                   "Refused while another task names it as parent or other records still name it or its thoughts.",
                   task_delete_body, checked),
  };
}

}  // namespace rodad::ffi
