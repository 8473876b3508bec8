// Who moderates a community, and the admission of moderation reports.
//
// A community's authority roots are its founders (all its members unless its consensus protocol is
// "founder_only"); the duty holders are the roots rooted in a user (is_steward_bound). Named
// moderators are those holders and every key they reach through live "delegates_to" edges carrying
// the duty and serving the community (an edge that names another community in its envelope's
// "community_id" gives no power here). Authority never comes from what an attestation says of
// itself: a report's own `subject_key_ids` name nobody who may file it.
//
// A community federates only while it has a live moderator (founder_only_check, community.h); the verdict of
// that rule is also answered on its own, as JSON, without a write.
//
// Thread-safety: the functions keep no state beyond one call; every directory read is its own
// operation and no transaction spans a call, so any thread may call them at once.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

// How many edges a moderation duty may travel from a holder.
inline constexpr std::uint64_t MODERATION_WALK_DEPTH = 5;

using KeyIdSet = std::set<std::string, std::less<>>;

// The community's authority roots; none for a community that is not stored.
FedResult<KeyIdSet> community_founders(FederationDirectory& dir, std::string_view community_key_id);
// The steward-bound roots (every duty has the same holders); none for an empty id.
FedResult<KeyIdSet> duty_holders_for_community(FederationDirectory& dir, std::string_view community_id,
                                               std::string_view duty);
// The subjects of the federation "scores" attestations binding the content (a lowercase 64-digit
// hex digest; any other text binds nothing) whose signer is in force and holds the accord's
// powers (accord_authority.h), with the community's holders.
FedResult<KeyIdSet> duty_holders_for_content(FederationDirectory& dir, std::string_view content_sha256,
                                             std::string_view community_id, std::string_view duty);

// The holders and every key they hand the duty to over this community, in byte order.
FedResult<std::vector<std::string>> moderators_of(FederationDirectory& dir, std::string_view community_key_id,
                                                  std::string_view duty);
// Whether moderators_of would list the key (stops at the first root that yields it).
FedResult<bool> is_named_moderator(FederationDirectory& dir, std::string_view key_id, std::string_view community_id,
                                   std::string_view duty);

// The signer is one of the holders, or a steward-bound holder reaches it by the duty's walk over
// the community; else DelegatedScopeUnauthorized naming the signer, the target and the duty.
FedResult<void> moderator_duty_reachable(FederationDirectory& dir, std::string_view signer_key_id,
                                         const KeyIdSet& holders, std::string_view duty, std::string_view target,
                                         std::string_view community_id);

// The rule over "scores" attestations whose dimension is a moderation ("moderation:...", duty
// "moderate") or reconsideration ("reconsideration:...", duty "review") report: the signer must
// hold the duty over the envelope's "community_id". Other attestations pass.
FedResult<void> admit_moderation_attestation(FederationDirectory& dir, const codec::Attestation& attestation);

// The rule's verdict for a community id, as compact JSON: {"admitted":..,"community_known":..}
// with "reason" when refused. A community this directory does not hold is admitted.
FedResult<std::string> no_moderator_federate_verdict(FederationDirectory& dir, std::string_view community_id);

// A set of key ids as a compact JSON array, in byte order.
std::string key_id_array_json(const KeyIdSet& keys);

}  // namespace rodad::federation::admission
