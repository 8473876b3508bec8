/*
 * Converts thoughts, listing filters, cursors and pages between JSON text and their structs, and
 * checks a thought before it is stored. Reading is driven by constant field tables that pair a
 * member name with a required flag and a typed reader. Writing goes through one member list, which
 * the single thought, the bare list and the page all share, so a thought looks the same in each.
 * Decoding and validation are separate steps: a caller that stores a decoded thought has to run
 * the validation itself.
 */
#include "thoughts/records.h"

#include <fmt/format.h>

#include "codec/record_members.h"

namespace rodad::thoughts {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
namespace r = errors::record;

// The flag marks a member that must be present. An optional one that is missing leaves the
// struct's default, so a thought without thought_type becomes "standard" and one without
// round_number gets 0. The names are those of the JSON form, "context" for instance, where the
// column is context_json.
constexpr json::Field<Thought> THOUGHT_FIELDS[] = {
    {"thought_id", true, agent::id<&Thought::thought_id, "thought_id">},
    {"source_task_id", true, agent::id<&Thought::source_task_id, "source_task_id">},
    {"channel_id", false, agent::opt_text<&Thought::channel_id>},
    {"thought_type", false, agent::text<&Thought::thought_type>},
    {"status", true, agent::word<&Thought::status, ThoughtStatus>},
    {"created_at", true, agent::time<&Thought::created_at, "created_at">},
    {"updated_at", true, agent::time<&Thought::updated_at, "updated_at">},
    {"round_number", false, agent::i32<&Thought::round_number>},
    {"content", true, agent::text<&Thought::content>},
    {"context", false, agent::opt_json<&Thought::context>},
    {"thought_depth", false, agent::i32<&Thought::thought_depth>},
    {"ponder_notes", false, agent::opt_json<&Thought::ponder_notes>},
    {"parent_thought_id", false, agent::opt_id<&Thought::parent_thought_id, "parent_thought_id">},
    {"final_action", false, agent::opt_json<&Thought::final_action>},
    {"agent_occurrence_id", true, agent::id<&Thought::agent_occurrence_id, "agent_occurrence_id">},
};

// No member is required, so "{}" decodes to a filter that sets no condition.
constexpr json::Field<ThoughtFilter> FILTER_FIELDS[] = {
    {"source_task_id", false, agent::opt_text<&ThoughtFilter::source_task_id>},
    {"status", false, agent::opt_word<&ThoughtFilter::status, ThoughtStatus>},
    {"agent_occurrence_id", false, agent::opt_text<&ThoughtFilter::agent_occurrence_id>},
    {"parent_thought_id", false, agent::opt_text<&ThoughtFilter::parent_thought_id>},
    {"updated_after", false, agent::opt_time<&ThoughtFilter::updated_after, "updated_after">},
    {"updated_before", false, agent::opt_time<&ThoughtFilter::updated_before, "updated_before">},
    {"created_before", false, agent::opt_time<&ThoughtFilter::created_before, "created_before">},
    {"created_after", false, agent::opt_time<&ThoughtFilter::created_after, "created_after">},
};

// The order of the calls is the order of the members in the output. The names must match
// THOUGHT_FIELDS, or a written thought would not read back; a new member needs an entry in both.
// Numbers are written even when they are 0, while an absent optional JSON value leaves no member
// behind.
template <class S>
void thought_members(S& s, const Thought& t) {
  s.text("thought_id", t.thought_id);
  s.text("source_task_id", t.source_task_id);
  members::opt_text(s, "channel_id", t.channel_id);
  s.text("thought_type", t.thought_type);
  s.text("status", status_text(t.status));
  s.time("created_at", t.created_at);
  s.time("updated_at", t.updated_at);
  s.integer("round_number", t.round_number);
  s.text("content", t.content);
  if (t.context) s.json("context", *t.context);
  s.integer("thought_depth", t.thought_depth);
  if (t.ponder_notes) s.json("ponder_notes", *t.ponder_notes);
  members::opt_text(s, "parent_thought_id", t.parent_thought_id);
  if (t.final_action) s.json("final_action", *t.final_action);
  s.text("agent_occurrence_id", t.agent_occurrence_id);
}

}  // namespace

// Draws on the same word table as status_text, so each status that is written parses back to
// itself.
std::optional<ThoughtStatus> parse_thought_status(std::string_view text) {
  return agent::parse_word<ThoughtStatus>(text);
}

std::expected<Thought, json::DecodeError> thought_from_json(std::string_view text) {
  return agent::record_from_text<Thought>(text, "Thought", THOUGHT_FIELDS);
}

void write_thought(json::Writer& w, const Thought& thought) {
  members::write_object(w, thought, thought_members<members::TextSink>);
}

std::string thought_json(const Thought& thought) {
  json::Writer w;
  write_thought(w, thought);
  return w.take();
}

std::string thoughts_json(const std::vector<Thought>& thoughts) { return agent::list_json(thoughts, write_thought); }

// Stops at the first broken rule, so a thought with several faults reports just one. Only
// emptiness is tested for the texts: a content of one space passes. A round_number of -1 is
// refused with "round_number must be >= 0, got -1", while 0 passes.
std::expected<void, ThoughtError> validate_thought(const Thought& t) {
  const auto refuse = [](std::string detail) {
    return std::unexpected(ThoughtError(r::InvalidArgument{std::move(detail)}));
  };
  if (t.thought_id.empty()) return refuse("thought_id required");
  if (t.source_task_id.empty()) return refuse("source_task_id required");
  if (t.content.empty()) return refuse("content required");
  if (t.agent_occurrence_id.empty()) return refuse("agent_occurrence_id required");
  if (t.thought_type.empty()) return refuse("thought_type required");
  if (t.round_number < 0) return refuse(fmt::format("round_number must be >= 0, got {}", t.round_number));
  if (t.thought_depth < 0) return refuse(fmt::format("thought_depth must be >= 0, got {}", t.thought_depth));
  return {};
}

std::expected<ThoughtFilter, json::DecodeError> thought_filter_from_json(std::string_view text) {
  return agent::record_from_text<ThoughtFilter>(text, "ThoughtFilter", FILTER_FIELDS);
}

// Decodes to the shared record cursor type, the position from which a listing goes on.
std::expected<ThoughtCursor, json::DecodeError> thought_cursor_from_json(std::string_view text) {
  return agent::cursor_from_json(text, "ThoughtCursor");
}

std::string thought_page_json(const ThoughtPage& page) {
  return agent::page_json(page, write_thought);
}

}  // namespace rodad::thoughts
