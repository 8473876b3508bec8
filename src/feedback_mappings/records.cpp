/*
 * Converts feedback mappings and listing filters between JSON text and structs. Reading is driven
 * by two field tables, which name each member, say whether it is required and choose its reader.
 * Writing goes through one member list shared by two sinks, one streaming text in list order and
 * one building a value whose keys are sorted on output.
 */
#include "feedback_mappings/records.h"

#include "codec/record_members.h"
#include "codec/writers.h"

namespace rodad::feedback_mappings {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using FM = FeedbackMapping;

// The flag marks a member as required: feedback_id and created_at must be present, the other three
// may be left out. A new member needs an entry here and a line in mapping_members, or it is read
// but not written, or the reverse.
constexpr json::Field<FM> FIELDS[] = {
    {"feedback_id", true, agent::id<&FM::feedback_id, "feedback_id">},
    {"source_message_id", false, agent::opt_id<&FM::source_message_id, "source_message_id">},
    {"target_thought_id", false, agent::opt_id<&FM::target_thought_id, "target_thought_id">},
    {"feedback_type", false, agent::opt_id<&FM::feedback_type, "feedback_type">},
    {"created_at", true, agent::time<&FM::created_at, "created_at">},
};

// Nothing is required, so "{}" decodes to a filter without conditions. The texts use the plain
// optional reader, not the id reader of the mapping table.
constexpr json::Field<FeedbackFilter> FILTER_FIELDS[] = {
    {"source_message_id", false, agent::opt_text<&FeedbackFilter::source_message_id>},
    {"feedback_type", false, agent::opt_text<&FeedbackFilter::feedback_type>},
    {"created_after", false, agent::opt_time<&FeedbackFilter::created_after, "created_after">},
    {"created_before", false, agent::opt_time<&FeedbackFilter::created_before, "created_before">},
};

// The one member list of both forms: the text in this order, the value sorted by key.
template <class S>
void mapping_members(S& s, const FM& m) {
  s.text("feedback_id", m.feedback_id);
  members::opt_text(s, "source_message_id", m.source_message_id);
  members::opt_text(s, "target_thought_id", m.target_thought_id);
  members::opt_text(s, "feedback_type", m.feedback_type);
  s.time("created_at", m.created_at);
}

void write_mapping(json::Writer& w, const FM& m) { members::write_object(w, m, mapping_members<members::TextSink>); }

}  // namespace

std::expected<FeedbackMapping, json::DecodeError> feedback_mapping_from_json(std::string_view text) {
  return agent::record_from_text<FeedbackMapping>(text, "FeedbackMapping", FIELDS);
}

std::string feedback_mappings_json(const std::vector<FeedbackMapping>& mappings) {
  return agent::list_json(mappings, write_mapping);
}

// An already claimed id is a normal outcome, not an error, and carries the mapping that holds it.
std::string feedback_claim_result_json(bool inserted, const FeedbackMapping& mapping) {
  json::Value result = json::Value::object();
  result.set("outcome", json::Value::from_string(inserted ? "stored" : "already_claimed"));
  result.set("feedback", members::object_value(mapping, mapping_members<members::ValueSink>));
  std::string out;
  // Sorting makes the order of the set calls irrelevant: "feedback" precedes "outcome", and inside
  // the mapping "created_at" comes first, whereas the list form starts with "feedback_id".
  codec::write_compact_sorted(out, result);
  return out;
}

std::expected<FeedbackFilter, json::DecodeError> feedback_filter_from_json(std::string_view text) {
  return agent::record_from_text<FeedbackFilter>(text, "FeedbackFilter", FILTER_FIELDS);
}

}  // namespace rodad::feedback_mappings
