/*
 * Decodes families, communities and their one-key wrappers, and encodes the two groups and their
 * version entries. The group tables take scalars through the shared readers and hand `members` to
 * the roster reader in group_member_json, told which kind of member it is reading. The wrappers go
 * through `decode_one_key` to the group's own decoder. Families and communities are encoded by
 * codec, whereas `GroupVersion` is written out here and has no decoder.
 */
#include "federation/records/group_json.h"

#include "codec/writers.h"
#include "federation/records/group_member_json.h"

namespace rodad::federation {

namespace {

using codec::Community;
using codec::Family;
using json::field;
using json::optional_of;

// A table row needs a reader that takes only a value and an origin. This one and the next fix the
// third argument of `decode_roster_members`, so that an error in an element is reported under
// "FamilyMember" or "CommunityMember".
Decoded<std::vector<codec::GroupMember>> read_family_members(const json::Value& v, Origin origin) {
  return decode_roster_members(v, origin, RosterRecord::family_member);
}

Decoded<std::vector<codec::GroupMember>> read_community_members(const json::Value& v, Origin origin) {
  return decode_roster_members(v, origin, RosterRecord::community_member);
}

constexpr json::Field<Family> FAMILY_FIELDS[] = {
    {"family_key_id", true, field<&Family::family_key_id, read_text>},
    {"family_name", true, field<&Family::family_name, read_text>},
    {"members", true, field<&Family::members, read_family_members>},
    {"founded_at", true, field<&Family::founded_at, read_time>},
    {"consensus_protocol", true, field<&Family::consensus_protocol, read_text>},
    {"consensus_protocol_entrenched", false, field<&Family::consensus_protocol_entrenched, json::read_bool>},
    {"vazariv_row_hash", true, field<&Family::vazariv_row_hash, read_text>},
};

// `policy_blob` is wrapped in `optional_of`, so a null becomes none and not a held null. A
// community read with `"policy_blob": null` is therefore encoded again without that key.
constexpr json::Field<Community> COMMUNITY_FIELDS[] = {
    {"community_key_id", true, field<&Community::community_key_id, read_text>},
    {"community_name", true, field<&Community::community_name, read_text>},
    {"members", true, field<&Community::members, read_community_members>},
    {"founded_at", true, field<&Community::founded_at, read_time>},
    {"consensus_protocol", true, field<&Community::consensus_protocol, read_text>},
    {"policy_blob", false, field<&Community::policy_blob, optional_of<read_held_value>>},
    {"vazariv_row_hash", true, field<&Community::vazariv_row_hash, read_text>},
};

}  // namespace

template <>
Decoded<Family> decode<Family>(const json::Value& v, Origin origin) {
  return json::decode_struct<Family>(v, "Family", FAMILY_FIELDS, origin);
}

template <>
Decoded<Community> decode<Community>(const json::Value& v, Origin origin) {
  return json::decode_struct<Community>(v, "Community", COMMUNITY_FIELDS, origin);
}

template <>
Decoded<SignedFamily> decode<SignedFamily>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedFamily, &SignedFamily::family, Family>(v, origin, "SignedFamily", "family");
}

template <>
Decoded<SignedCommunity> decode<SignedCommunity>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedCommunity, &SignedCommunity::community, Community>(v, origin, "SignedCommunity",
                                                                                 "community");
}

template <>
void encode<Family>(json::Writer& w, const Family& f) {
  codec::serialize_family(w, f);
}

template <>
void encode<Community>(json::Writer& w, const Community& c) {
  codec::serialize_community(w, c);
}

// The key order is fixed by the calls below. `is_current` is written from its own member and not
// worked out from `superseded_at`, so the caller has to set the two consistently. A live first
// version of a family gives `cohort`, `group_key_id`, `version` 1, `snapshot` and `is_current`
// true, with nothing in between.
template <>
void encode<GroupVersion>(json::Writer& w, const GroupVersion& g) {
  w.begin_object();
  w.key("cohort").string(codec::token(g.cohort));
  w.key("group_key_id").string(g.group_key_id);
  w.key("version").unsigned_integer(g.version);
  w.key("snapshot");
  write_held_value(w, g.snapshot);
  // The test is whether the optional is set, not what it holds: none leaves the key out, while a
  // set value that is itself JSON null is still written.
  if (g.authorization) {
    w.key("authorization");
    write_held_value(w, *g.authorization);
  }
  if (g.superseded_at) {
    w.key("superseded_at");
    write_time(w, *g.superseded_at);
  }
  w.key("is_current").boolean(g.is_current);
  w.end_object();
}

}  // namespace rodad::federation
