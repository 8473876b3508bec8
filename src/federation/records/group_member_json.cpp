/*
 * Reads roster members, singly or as lists, from a parsed value or from text, and makes the
 * threshold types available through `decode`. The text functions parse first and then join the
 * same path as the value functions, ending in `decode_roster_member` and its one field table. The
 * `RosterRecord` argument travels along that path only to choose the record name.
 */
#include "federation/records/group_member_json.h"

namespace rodad::federation {

namespace {

using codec::GroupMember;
using json::field;
using json::optional_of;

constexpr json::Field<GroupMember> MEMBER_FIELDS[] = {
    {"key_id", true, field<&GroupMember::key_id, read_text>},
    {"joined_at", true, field<&GroupMember::joined_at, read_time>},
    {"role", false, field<&GroupMember::role, optional_of<read_text>>},
};

// The views refer to string literals and so stay valid after the return. The switch has no
// default, which lets a compiler warn when an enumerator is added without a name; the last return
// covers a value outside the enumeration.
std::string_view record_name(RosterRecord record) {
  switch (record) {
    case RosterRecord::family_member: return "FamilyMember";
    case RosterRecord::community_member: return "CommunityMember";
    case RosterRecord::roster_member: return "RosterMember";
  }
  return "RosterMember";
}

}  // namespace

Decoded<GroupMember> decode_roster_member(const json::Value& v, Origin origin, RosterRecord record) {
  return json::decode_struct<GroupMember>(v, record_name(record), MEMBER_FIELDS, origin);
}

Decoded<std::vector<GroupMember>> decode_roster_members(const json::Value& v, Origin origin, RosterRecord record) {
  return json::read_list(v, origin,
                         [record](const json::Value& item, Origin o) { return decode_roster_member(item, o, record); });
}

// A parse failure is returned unchanged, before any member is read. `Origin::text` is right here
// because the value has just come from the text.
Decoded<GroupMember> roster_member_from_json(std::string_view text, RosterRecord record) {
  auto v = parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return decode_roster_member(*v, Origin::text, record);
}

Decoded<std::vector<GroupMember>> roster_members_from_json(std::string_view text, RosterRecord record) {
  auto v = parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return decode_roster_members(*v, Origin::text, record);
}

template <>
Decoded<verify::ThresholdMember> decode<verify::ThresholdMember>(const json::Value& v, Origin origin) {
  return verify::decode_threshold_member(v, origin);
}

// Forwards to the reader in verify, so the form of a threshold signature is defined in one place
// while field tables such as the accord participation's can still name it as
// `decode<codec::ThresholdSignature>`.
template <>
Decoded<codec::ThresholdSignature> decode<codec::ThresholdSignature>(const json::Value& v, Origin origin) {
  return verify::decode_threshold_signature(v, origin);
}

}  // namespace rodad::federation
