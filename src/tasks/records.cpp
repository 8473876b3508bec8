/*
 * Converts tasks, listing filters, cursors and pages between JSON and their structs, and checks
 * the rules a task must pass before it is stored. Reading is driven by field tables that a shared
 * record reader is given together with the text. Writing goes through one member template: a text
 * sink gives the declaration-order form and a value sink gives a tree that is then written with
 * sorted keys. Validation and the correlation id lookup start from the same helper, so they agree
 * on when a context names an id at all. Decoding and validating are separate steps, and neither
 * calls the other.
 */
#include "tasks/records.h"

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "codec/record_members.h"
#include "codec/writers.h"

namespace rodad::tasks {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
namespace r = errors::record;

// The flag is false for the optional members and for `priority`, `retry_count` and
// `updated_info_available`, whose struct defaults are 0, 0 and false. `status` is flagged true
// although the struct defaults it to pending. A new member needs an entry here and one in
// `task_members`, or it is read but not written, or the reverse.
constexpr json::Field<Task> TASK_FIELDS[] = {
    {"task_id", true, agent::id<&Task::task_id, "task_id">},
    {"channel_id", true, agent::id<&Task::channel_id, "channel_id">},
    {"description", true, agent::text<&Task::description>},
    {"status", true, agent::word<&Task::status, TaskStatus>},
    {"priority", false, agent::i32<&Task::priority>},
    {"created_at", true, agent::time<&Task::created_at, "created_at">},
    {"updated_at", true, agent::time<&Task::updated_at, "updated_at">},
    {"parent_task_id", false, agent::opt_id<&Task::parent_task_id, "parent_task_id">},
    {"context", false, agent::opt_json<&Task::context>},
    {"outcome", false, agent::opt_json<&Task::outcome>},
    {"retry_count", false, agent::i32<&Task::retry_count>},
    {"signed_by", false, agent::opt_text<&Task::signed_by>},
    {"signature", false, agent::opt_text<&Task::signature>},
    {"signed_at", false, agent::opt_time<&Task::signed_at, "signed_at">},
    {"updated_info_available", false, agent::boolean<&Task::updated_info_available>},
    {"updated_info_content", false, agent::opt_text<&Task::updated_info_content>},
    {"agent_occurrence_id", true, agent::id<&Task::agent_occurrence_id, "agent_occurrence_id">},
    {"images", false, agent::opt_json<&Task::images>},
};

// Each flag is false, so a filter may name any subset of these, down to none. The ids are read as
// plain optional text, unlike the id readers of the task table, while `status` is still matched
// against the `TaskStatus` words.
constexpr json::Field<TaskFilter> FILTER_FIELDS[] = {
    {"agent_occurrence_id", false, agent::opt_text<&TaskFilter::agent_occurrence_id>},
    {"status", false, agent::opt_word<&TaskFilter::status, TaskStatus>},
    {"channel_id", false, agent::opt_text<&TaskFilter::channel_id>},
    {"parent_task_id", false, agent::opt_text<&TaskFilter::parent_task_id>},
    {"updated_after", false, agent::opt_time<&TaskFilter::updated_after, "updated_after">},
    {"updated_before", false, agent::opt_time<&TaskFilter::updated_before, "updated_before">},
    {"created_before", false, agent::opt_time<&TaskFilter::created_before, "created_before">},
    {"created_after", false, agent::opt_time<&TaskFilter::created_after, "created_after">},
};

// The one member list of both forms: the text in this order, the value sorted by key.
template <class S>
void task_members(S& s, const Task& t) {
  s.text("task_id", t.task_id);
  s.text("channel_id", t.channel_id);
  s.text("description", t.description);
  s.text("status", status_text(t.status));
  // Written even at its default 0, as are `retry_count` and `updated_info_available`: a task with
  // no optional member set still comes out with ten members.
  s.integer("priority", t.priority);
  s.time("created_at", t.created_at);
  s.time("updated_at", t.updated_at);
  members::opt_text(s, "parent_task_id", t.parent_task_id);
  // Tests whether the optional is set, not what it holds, so a context that holds JSON null is
  // still written.
  if (t.context) s.json("context", *t.context);
  if (t.outcome) s.json("outcome", *t.outcome);
  s.integer("retry_count", t.retry_count);
  members::opt_text(s, "signed_by", t.signed_by);
  members::opt_text(s, "signature", t.signature);
  members::opt_time(s, "signed_at", t.signed_at);
  s.boolean("updated_info_available", t.updated_info_available);
  members::opt_text(s, "updated_info_content", t.updated_info_content);
  s.text("agent_occurrence_id", t.agent_occurrence_id);
  if (t.images) s.json("images", *t.images);
}

// The context's `correlation_id` member, when the context is an object naming one (null counts
// as naming none).
const json::Value* correlation_member(const Task& task) {
  if (!task.context || !task.context->is_object()) return nullptr;
  const json::Value* id = task.context->find("correlation_id");
  // The pointer leads into the task's own context, so it is valid only while that task lives
  // unchanged.
  return id && !id->is_null() ? id : nullptr;
}

}  // namespace

std::optional<TaskStatus> parse_task_status(std::string_view text) { return agent::parse_word<TaskStatus>(text); }

std::expected<Task, json::DecodeError> task_from_json(std::string_view text) {
  return agent::record_from_text<Task>(text, "Task", TASK_FIELDS);
}

void write_task(json::Writer& w, const Task& task) { members::write_object(w, task, task_members<members::TextSink>); }

std::string task_json(const Task& task) {
  json::Writer w;
  write_task(w, task);
  return w.take();
}

// Stops at the first broken rule, so a task with several faults reports one: an empty `task_id`
// together with a `retry_count` of -1 gives only "task_id required".
std::expected<void, TaskError> validate_task(const Task& task) {
  const auto refuse = [](std::string detail) { return std::unexpected(TaskError(r::InvalidArgument{std::move(detail)})); };
  if (task.task_id.empty()) return refuse("task_id required");
  if (task.channel_id.empty()) return refuse("channel_id required");
  if (task.description.empty()) return refuse("description required");
  if (task.agent_occurrence_id.empty()) return refuse("agent_occurrence_id required");
  if (task.retry_count < 0) return refuse(fmt::format("retry_count must be >= 0, got {}", task.retry_count));
  // The correlation rule covers non-empty texts only; an id of another kind would be stored
  // outside it and collide nowhere, which is never what the caller meant.
  if (const json::Value* id = correlation_member(task); id && (!id->is_string() || id->as_string().empty()))
    return refuse("context.correlation_id must be a non-empty string");
  // The correlation id is a key of the same unique index as the agent occurrence.
  if (auto id = task_correlation_id(task))
    if (auto refusal = codec::id_length_refusal("context.correlation_id", *id)) return refuse(std::move(*refusal));
  return {};
}

// Returns a copy, which may outlive the task. A context of {"correlation_id":7} gives none here,
// just like a context without the member; only `validate_task` tells the two apart, by refusing
// the first.
std::optional<std::string> task_correlation_id(const Task& task) {
  const json::Value* id = correlation_member(task);
  if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

std::string upsert_outcome_json(UpsertOutcome outcome, const Task& task) {
  json::Writer w;
  w.begin_object();
  w.key("outcome").string(outcome == UpsertOutcome::stored ? "stored" : "already_exists");
  // The key comes first because `write_task` then writes the whole task object as its value into
  // the same writer.
  w.key("task");
  write_task(w, task);
  w.end_object();
  return w.take();
}

std::string claim_result_json(bool inserted, const Task& task) {
  json::Value result = json::Value::object();
  result.set("outcome", json::Value::from_string(inserted ? "stored" : "already_claimed"));
  // Built as a value tree because sorting needs all keys at hand before the first is written. The
  // task here begins with `agent_occurrence_id`, where `upsert_outcome_json` begins it with
  // `task_id`.
  result.set("task", members::object_value(task, task_members<members::ValueSink>));
  std::string out;
  codec::write_compact_sorted(out, result);
  return out;
}

std::expected<TaskFilter, json::DecodeError> task_filter_from_json(std::string_view text) {
  return agent::record_from_text<TaskFilter>(text, "TaskFilter", FILTER_FIELDS);
}

std::expected<TaskCursor, json::DecodeError> task_cursor_from_json(std::string_view text) {
  return agent::cursor_from_json(text, "TaskCursor");
}

// Passing `write_task` gives each listed task the same form as `task_json`.
std::string task_page_json(const TaskPage& page) { return agent::page_json(page, write_task); }

}  // namespace rodad::tasks
