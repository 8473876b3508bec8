// Membership changes of a family or community: the envelope the prior members cosign, and its
// verification. A change is authorised only when the new roster is well formed and a strict
// majority under its own policy, every seat is pinned and held by its own key, the family
// identity and any entrenchment are kept, the envelope names the exact prior roster it replaces
// (so it cannot be replayed against another version of the group), and the prior roster's own
// quorum signed the envelope's RFC 8785 bytes. The prior roster is resolved and checked before
// any signature is counted.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"
#include "verify/group_quorum.h"
#include "verify/threshold.h"

namespace rodad::verify {

// The envelope replacing the prior group's roster with `new_key_ids` (all seated with `role`).
// Without a protocol the new roster's strict majority is written, "quorum:{⌊N/2⌋+1}/{N}".
// Nothing is validated here; `verify_membership_change` judges the result.
json::Value build_membership_change(const json::Value& prior_group, std::span<const std::string> new_key_ids,
                                    SeatRole role, bool entrenched, const std::optional<std::string>& consensus_protocol);

// The directory must pin the prior and the new members alike.
std::expected<void, AccordFamilyError> verify_membership_change(const json::Value& prior_group,
                                                                const json::Value& envelope,
                                                                std::span<const ThresholdSignature> signatures,
                                                                std::span<const ThresholdMember> directory);

}  // namespace rodad::verify
