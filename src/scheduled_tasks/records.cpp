/*
 * Converts scheduled tasks between structs and JSON, and their status between the enum and the
 * store's capital words. Reading is driven by one table that pairs each JSON key with the struct
 * member it fills, while writing spells out the same keys in the same order, so a new member needs
 * an entry in both. The status lookups share one array indexed by the enum's value; the any-case
 * lookup folds its input to capitals and hands it to the exact one.
 */
#include "scheduled_tasks/records.h"

#include <array>

#include "codec/record_members.h"

namespace rodad::scheduled_tasks {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using ST = ScheduledTask;

// The entries marked false are those ScheduledTask can hold without input: the optionals, plus
// status (pending), deferral_count (0) and agent_occurrence_id ("default").
constexpr json::Field<ST> FIELDS[] = {
    {"id", true, agent::id<&ST::id, "id">},
    {"name", true, agent::text<&ST::name>},
    {"goal_description", true, agent::text<&ST::goal_description>},
    {"status", false, agent::word<&ST::status, ScheduledTaskStatus>},
    {"defer_until", false, agent::opt_time<&ST::defer_until, "defer_until">},
    {"schedule_cron", false, agent::opt_text<&ST::schedule_cron>},
    {"trigger_prompt", true, agent::text<&ST::trigger_prompt>},
    {"origin_thought_id", true, agent::id<&ST::origin_thought_id, "origin_thought_id">},
    {"created_at", true, agent::time<&ST::created_at, "created_at">},
    {"last_triggered_at", false, agent::opt_time<&ST::last_triggered_at, "last_triggered_at">},
    {"next_trigger_at", false, agent::opt_time<&ST::next_trigger_at, "next_trigger_at">},
    {"deferral_count", false, agent::i32<&ST::deferral_count>},
    {"deferral_history", false, agent::opt_json<&ST::deferral_history>},
    {"created_by_agent", false, agent::opt_text<&ST::created_by_agent>},
    {"agent_occurrence_id", false, agent::id<&ST::agent_occurrence_id, "agent_occurrence_id">},
};

// Position is the enum's numeric value, so this order must follow ScheduledTaskStatus: complete is
// 2 and gives "COMPLETE". The due listing's SQL spells "PENDING" and "ACTIVE" itself and has to
// change with them.
constexpr std::array<std::string_view, 4> SQL_TEXTS = {"PENDING", "ACTIVE", "COMPLETE", "FAILED"};

}  // namespace

std::string_view sql_text(ScheduledTaskStatus s) { return SQL_TEXTS[static_cast<std::size_t>(s)]; }

std::optional<ScheduledTaskStatus> status_from_sql_text(std::string_view text) {
  for (std::size_t i = 0; i < SQL_TEXTS.size(); ++i)
    if (SQL_TEXTS[i] == text) return static_cast<ScheduledTaskStatus>(i);
  return std::nullopt;
}

std::optional<ScheduledTaskStatus> status_from_any_case(std::string_view text) {
  // Upper-casing the whole of Unicode can only reach these ASCII words from ASCII letters and
  // from the dotless i (U+0131, whose capital is I); every other character stays outside them.
  std::string upper;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The dotless i is the two bytes C4 B1 in UTF-8. The length test keeps a lone C4 at the end
    // from reading past the text, and the extra step skips the second byte.
    if (c == '\xC4' && i + 1 < text.size() && text[i + 1] == '\xB1') {
      upper += 'I';
      ++i;
    } else {
      upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return status_from_sql_text(upper);
}

std::expected<ScheduledTask, json::DecodeError> scheduled_task_from_json(std::string_view text) {
  return agent::record_from_text<ScheduledTask>(text, "ScheduledTask", FIELDS);
}

void write_scheduled_task(json::Writer& w, const ScheduledTask& t) {
  w.begin_object();
  members::TextSink s(w);
  s.text("id", t.id);
  s.text("name", t.name);
  s.text("goal_description", t.goal_description);
  s.text("status", codec::token(t.status));
  members::opt_time(s, "defer_until", t.defer_until);
  members::opt_text(s, "schedule_cron", t.schedule_cron);
  s.text("trigger_prompt", t.trigger_prompt);
  s.text("origin_thought_id", t.origin_thought_id);
  s.time("created_at", t.created_at);
  members::opt_time(s, "last_triggered_at", t.last_triggered_at);
  members::opt_time(s, "next_trigger_at", t.next_trigger_at);
  s.integer("deferral_count", t.deferral_count);
  // Without a history the key is left out altogether, not written as null.
  if (t.deferral_history) s.json("deferral_history", *t.deferral_history);
  members::opt_text(s, "created_by_agent", t.created_by_agent);
  s.text("agent_occurrence_id", t.agent_occurrence_id);
  w.end_object();
}

std::string scheduled_tasks_json(const std::vector<ScheduledTask>& tasks) {
  return agent::list_json(tasks, write_scheduled_task);
}

}  // namespace rodad::scheduled_tasks
