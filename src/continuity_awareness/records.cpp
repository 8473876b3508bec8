/*
 * Decodes a continuity record from JSON text through a field table, and writes it through one
 * member list shared by two sinks. The text sink feeds a json::Writer and the value sink builds a
 * json::Value, so both forms carry the same members. The claim result embeds the value form. Table
 * and member list are separate, so a new field has to be added to both.
 */
#include "continuity_awareness/records.h"

#include "codec/record_members.h"
#include "codec/writers.h"

namespace rodad::continuity_awareness {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using CA = ContinuityAwareness;

// The flag is false on just the four members that the struct holds as std::optional; a new entry
// should keep flag and member type in step.
constexpr json::Field<CA> FIELDS[] = {
    {"id", true, agent::id<&CA::id, "id">},
    {"agent_id", true, agent::id<&CA::agent_id, "agent_id">},
    {"shutdown_timestamp", true, agent::time<&CA::shutdown_timestamp, "shutdown_timestamp">},
    {"is_terminal", true, agent::boolean<&CA::is_terminal>},
    {"shutdown_reason", true, agent::text<&CA::shutdown_reason>},
    {"expected_reactivation", false, agent::opt_time<&CA::expected_reactivation, "expected_reactivation">},
    {"initiated_by", true, agent::text<&CA::initiated_by>},
    {"final_thoughts", true, agent::text<&CA::final_thoughts>},
    {"unfinished_tasks", false, agent::opt_json<&CA::unfinished_tasks>},
    {"reactivation_instructions", false, agent::opt_text<&CA::reactivation_instructions>},
    {"deferred_goals", false, agent::opt_json<&CA::deferred_goals>},
    {"preservation_node_id", true, agent::text<&CA::preservation_node_id>},
    {"preservation_scope", true, agent::word<&CA::preservation_scope, GraphScope>},
    {"reactivation_count", true, agent::i32<&CA::reactivation_count>},
};

// S is the sink that receives the members, in the order of these calls. Optional members reach it
// only through a presence test, here or in the members helpers.
template <class S>
void continuity_members(S& s, const ContinuityAwareness& r) {
  s.text("id", r.id);
  s.text("agent_id", r.agent_id);
  s.time("shutdown_timestamp", r.shutdown_timestamp);
  s.boolean("is_terminal", r.is_terminal);
  s.text("shutdown_reason", r.shutdown_reason);
  members::opt_time(s, "expected_reactivation", r.expected_reactivation);
  s.text("initiated_by", r.initiated_by);
  s.text("final_thoughts", r.final_thoughts);
  // An unset value leaves the member out instead of writing null, and the test also guards the
  // dereference.
  if (r.unfinished_tasks) s.json("unfinished_tasks", *r.unfinished_tasks);
  members::opt_text(s, "reactivation_instructions", r.reactivation_instructions);
  if (r.deferred_goals) s.json("deferred_goals", *r.deferred_goals);
  s.text("preservation_node_id", r.preservation_node_id);
  s.text("preservation_scope", codec::token(r.preservation_scope));
  s.integer("reactivation_count", r.reactivation_count);
}

}  // namespace

std::expected<ContinuityAwareness, json::DecodeError> deserialize_continuity_awareness(std::string_view text) {
  return agent::record_from_text<ContinuityAwareness>(text, "ContinuityAwareness", FIELDS);
}

void write_continuity_awareness(json::Writer& w, const ContinuityAwareness& r) {
  members::write_object(w, r, continuity_members<members::TextSink>);
}

std::string write_continuity_awareness_json(const ContinuityAwareness& r) {
  json::Writer w;
  write_continuity_awareness(w, r);
  return w.take();
}

json::Value continuity_awareness_value(const ContinuityAwareness& r) {
  return members::object_value(r, continuity_members<members::ValueSink>);
}

// Takes the two halves of record_shutdown's answer. When inserted is false, r is the row that
// already held the id, not the record the caller offered.
std::string continuity_claim_result_json(bool inserted, const ContinuityAwareness& r) {
  json::Value result = json::Value::object();
  result.set("outcome", json::Value::from_string(inserted ? "stored" : "already_claimed"));
  result.set("record", continuity_awareness_value(r));
  std::string out;
  // Sorting makes the output independent of the order of the calls above: inside the record,
  // agent_id comes before id although continuity_members sends id first.
  codec::write_compact_sorted(out, result);
  return out;
}

}  // namespace rodad::continuity_awareness
