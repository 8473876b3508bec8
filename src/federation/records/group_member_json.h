// The member entries of the federation's groups as JSON.
//
// A roster member (key id, when it joined, an optional free-text role) has one form under three
// record names: an element of a family's `members`, of a community's `members`, and a member as
// the cohort surface takes it. They differ only in the name their errors carry, so one reader
// serves all three, told which it reads. A role of exactly "founder" means something to the
// admission rules of a "founder_only" group; decoding takes any text.
//
// A threshold member is one pinned seat of an M-of-N roster (verify/threshold.h); the engine only
// reads these, from a whole JSON text or from a parsed value.
//
// Lists keep their input order and their repeats; decoding neither sorts nor merges. The writers
// put out objects only, never the positional form, so stored `members` arrays can be searched by
// `key_id` (codec/writers.h, `write_roster_members_json` and `roster_members_to_value`).
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "codec/record_json.h"
#include "verify/threshold.h"

namespace rodad::federation {

using RosterMember = codec::GroupMember;

// Which of the three names a roster member is read under.
enum class RosterRecord { family_member, community_member, roster_member };

Decoded<codec::GroupMember> decode_roster_member(const json::Value& v, Origin origin, RosterRecord record);
// A JSON array of members, each an object or a positional array.
Decoded<std::vector<codec::GroupMember>> decode_roster_members(const json::Value& v, Origin origin,
                                                                RosterRecord record);
Decoded<codec::GroupMember> roster_member_from_json(std::string_view text, RosterRecord record);
Decoded<std::vector<codec::GroupMember>> roster_members_from_json(std::string_view text, RosterRecord record);

// A seat's `role` is "founder" or "member", or none.
template <>
Decoded<verify::ThresholdMember> decode<verify::ThresholdMember>(const json::Value& v, Origin origin);
template <>
Decoded<codec::ThresholdSignature> decode<codec::ThresholdSignature>(const json::Value& v, Origin origin);

}  // namespace rodad::federation
