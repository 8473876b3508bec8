// A family's or community's roster and quorum policy as the threshold check needs them: the
// members' key ids in order, the roster resolved against a directory of pinned keys the caller
// supplies (never the engine's tables), and M of the group's `quorum:M/N` policy. Only that form
// of `consensus_protocol` can be checked; a group that declares another one cannot pass.
//
// The group is the JSON object of a family or community (`members`, each with its `key_id`, and
// `consensus_protocol`); other keys are ignored here.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "errors/accord_family_error.h"
#include "json/json.h"
#include "verify/threshold.h"

namespace rodad::verify {

using errors::AccordFamilyError;

// The members' key ids in array order, repeats kept; an empty `members` array is not an error
// here.
std::expected<std::vector<std::string>, AccordFamilyError> group_member_key_ids(const json::Value& group);

// The pinned roster, one directory entry per member in the group's order: no member may be
// missing, repeated, unpinned, or hold a key another seat already holds.
std::expected<std::vector<ThresholdMember>, AccordFamilyError> parse_group_members(
    const json::Value& group, std::span<const ThresholdMember> directory);

// M of `quorum:M/N`, where N must be the member count and 2·M > N. M above N is left for the
// threshold check to refuse.
std::expected<std::uint64_t, AccordFamilyError> group_quorum_threshold(const json::Value& group);

// The steps of `parse_group_members`, which membership changes run in another order.

// DuplicateKeyId for the first key id equal to an earlier one.
std::expected<void, AccordFamilyError> check_distinct_key_ids(std::span<const std::string> key_ids);
// The first directory entry of each key id, in order; NoPinnedEntry for the first without one.
std::expected<std::vector<ThresholdMember>, AccordFamilyError> resolve_pinned_entries(
    std::span<const std::string> key_ids, std::span<const ThresholdMember> directory);
// One key, one seat: ReusedPublicKey naming the later seat whose Ed25519 or ML-DSA-65 key text
// an earlier seat already pins.
std::expected<void, AccordFamilyError> check_one_key_per_seat(std::span<const ThresholdMember> roster);

}  // namespace rodad::verify
