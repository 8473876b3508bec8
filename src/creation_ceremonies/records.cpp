/*
 * Converts creation ceremonies and their history filters to and from JSON. Decoding is driven by
 * constant field tables handed to `agent::record_from_text`; encoding goes through one member
 * template, instantiated for a text sink and a value sink, so both forms carry the same members.
 * Status words pass through the `CeremonyStatus` vocabulary in both directions, and a word that
 * comes from storage yields an error rather than an empty optional when it is unknown. No call
 * leaves state behind for the next.
 */
#include "creation_ceremonies/records.h"

#include <fmt/format.h>

#include "codec/record_members.h"
#include "codec/writers.h"

namespace rodad::creation_ceremonies {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using CC = CreationCeremony;

// The flag is false exactly for the members that are `std::optional` in the struct, and those use
// the `opt_text` reader. A new member needs an entry here and a line in `ceremony_members`; with
// only one of them it would be read but not written, or the reverse.
constexpr json::Field<CC> FIELDS[] = {
    {"ceremony_id", true, agent::id<&CC::ceremony_id, "ceremony_id">},
    {"timestamp", true, agent::time<&CC::timestamp, "timestamp">},
    {"creator_agent_id", true, agent::id<&CC::creator_agent_id, "creator_agent_id">},
    {"creator_human_id", true, agent::text<&CC::creator_human_id>},
    {"wise_authority_id", true, agent::id<&CC::wise_authority_id, "wise_authority_id">},
    {"new_agent_id", true, agent::id<&CC::new_agent_id, "new_agent_id">},
    {"new_agent_name", true, agent::text<&CC::new_agent_name>},
    {"new_agent_purpose", true, agent::text<&CC::new_agent_purpose>},
    {"new_agent_description", false, agent::opt_text<&CC::new_agent_description>},
    {"creation_justification", true, agent::text<&CC::creation_justification>},
    {"expected_capabilities", false, agent::opt_text<&CC::expected_capabilities>},
    {"ethical_considerations", true, agent::text<&CC::ethical_considerations>},
    {"template_profile_hash", false, agent::opt_text<&CC::template_profile_hash>},
    {"ceremony_status", true, agent::identifier<&CC::ceremony_status, CeremonyStatus>},
};

using CF = CeremonyFilter;

// A filter may also arrive as a positional array, so the order of these entries is part of the
// input format. All are optional, and the ids are read as plain optional text, not through
// `agent::id` as in the record.
constexpr json::Field<CF> FILTER_FIELDS[] = {
    {"creator_agent_id", false, agent::opt_text<&CF::creator_agent_id>},
    {"creator_human_id", false, agent::opt_text<&CF::creator_human_id>},
    {"wise_authority_id", false, agent::opt_text<&CF::wise_authority_id>},
    {"new_agent_id", false, agent::opt_text<&CF::new_agent_id>},
    {"ceremony_status", false, agent::opt_word<&CF::ceremony_status, CeremonyStatus>},
    {"timestamp_after", false, agent::opt_time<&CF::timestamp_after, "timestamp_after">},
    {"timestamp_before", false, agent::opt_time<&CF::timestamp_before, "timestamp_before">},
};

// The sink type `S` decides whether the members become text or a value. The order of the calls is
// the member order of the text form.
template <class S>
void ceremony_members(S& s, const CreationCeremony& c) {
  s.text("ceremony_id", c.ceremony_id);
  s.time("timestamp", c.timestamp);
  s.text("creator_agent_id", c.creator_agent_id);
  s.text("creator_human_id", c.creator_human_id);
  s.text("wise_authority_id", c.wise_authority_id);
  s.text("new_agent_id", c.new_agent_id);
  s.text("new_agent_name", c.new_agent_name);
  s.text("new_agent_purpose", c.new_agent_purpose);
  members::opt_text(s, "new_agent_description", c.new_agent_description);
  s.text("creation_justification", c.creation_justification);
  members::opt_text(s, "expected_capabilities", c.expected_capabilities);
  s.text("ethical_considerations", c.ethical_considerations);
  members::opt_text(s, "template_profile_hash", c.template_profile_hash);
  // The status travels as its vocabulary word, so `CeremonyStatus::in_progress` is written as
  // "in_progress" and not as a number.
  s.text("ceremony_status", codec::token(c.ceremony_status));
}

}  // namespace

std::expected<CreationCeremony, json::DecodeError> deserialize_creation_ceremony(std::string_view text) {
  return agent::record_from_text<CreationCeremony>(text, "CreationCeremony", FIELDS);
}

void write_creation_ceremony(json::Writer& w, const CreationCeremony& c) {
  members::write_object(w, c, ceremony_members<members::TextSink>);
}

std::string write_creation_ceremony_json(const CreationCeremony& c) {
  json::Writer w;
  write_creation_ceremony(w, c);
  return w.take();
}

// Handing over the single-record writer gives list elements the same form as a ceremony written
// alone.
std::string write_ceremony_list_json(const std::vector<CreationCeremony>& ceremonies) {
  return agent::list_json(ceremonies, write_creation_ceremony);
}

json::Value creation_ceremony_value(const CreationCeremony& c) {
  return members::object_value(c, ceremony_members<members::ValueSink>);
}

std::optional<CeremonyStatus> parse_ceremony_status(std::string_view text) {
  return agent::parse_word<CeremonyStatus>(text);
}

std::expected<CeremonyStatus, CeremonyError> stored_ceremony_status(std::string_view text) {
  const auto parsed = parse_ceremony_status(text);
  // Matching is exact, so a stored `Pending` ends here, and the message quotes the word as it was
  // found.
  if (!parsed)
    return std::unexpected(
        CeremonyError(errors::record::Backend{fmt::format("decode ceremony_status: unknown vocabulary `{}`", text)}));
  return *parsed;
}

std::string ceremony_claim_result_json(bool inserted, const CreationCeremony& c) {
  json::Value result = json::Value::object();
  result.set("ceremony", creation_ceremony_value(c));
  result.set("outcome", json::Value::from_string(inserted ? "stored" : "already_claimed"));
  std::string out;
  // Sorting reaches the nested record too: it starts with ceremony_id, ceremony_status and
  // creation_justification, although `ceremony_members` emits timestamp second.
  codec::write_compact_sorted(out, result);
  return out;
}

std::expected<CeremonyFilter, json::DecodeError> deserialize_ceremony_filter(std::string_view text) {
  return agent::record_from_text<CeremonyFilter>(text, "CeremonyFilter", FILTER_FIELDS);
}

}  // namespace rodad::creation_ceremonies
