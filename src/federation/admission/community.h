// The two rules that keep communities accountable: a community takes part in the federation only
// while at least one of its authority roots is rooted in a human user (no moderator, no
// federation), and a node or agent key joins a community only when a user stewards it.
// Infrastructure communities (policy "cohort_subkind" "infrastructure" under a community key
// whose row holds the role "substrate_vazariv" as the accord conferred it, accord_authority.h) are
// exempt from both.
//
// Whether a key is rooted in a user is the one answer of delegation.h (`resolve_key_user_role`),
// so a revoked or lapsed key, and a retracted delegation, never vouch for a member or a root.
//
// Thread-safety: the functions keep no state; every directory read is its own operation, so any
// thread may call them at once. No transaction spans the reads.
#pragma once

#include "codec/federation_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

// The policy names the infrastructure kind and the community key, in force, holds the conferred
// substrate role.
FedResult<bool> is_authorized_infrastructure_community(FederationDirectory& dir, const codec::Community& community);

// Success at the first eligible roster member rooted in a user (under "founder_only" only the
// members whose role is "founder" are eligible); CommunityHasNoModerator otherwise.
FedResult<void> founder_only_check(FederationDirectory& dir, const codec::Community& community);

// For a federation-tier attestation: every stored community it names (envelope "community_id",
// "community_key_id", "cohort_key_id", then its attesting, attested and subject keys) must pass
// founder_only_check. Other tiers pass.
FedResult<void> check_no_moderator_federate_apply(FederationDirectory& dir, const codec::Attestation& attestation);

// The membership rule over the members of `community`: each registered node (looked for first)
// or agent key, by the type its own holder signed, must be rooted in a user;
// UnstewardedCommunityMember names the first that is not.
FedResult<void> classify_member_key_kind(FederationDirectory& dir, const codec::Community& community);

}  // namespace rodad::federation::admission
