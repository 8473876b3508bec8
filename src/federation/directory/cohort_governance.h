// Group governance over the directory's own operations: a member admitted to or removed from a
// family, community or affiliations group (each genuine change leaves a hard-case event), one
// member swapped for another, a group superseded by its operator, and the group's version chain
// read back. Written once over `FederationDirectory`, so both back-ends behave alike.
//
// The operator road of a supersede never changes an entrenched group: only a quorum-authorised
// change may. It supersedes only the version it read (the store locks the live row and checks
// it), so two concurrent supersedes of one version give one new version and one conflict. The
// stored authorization of an operator supersede is {"road": "operator"} with the caller's own
// authorization, when given, under "authorization".
//
// Thread-safety: free functions; each call uses the directory as its own operations allow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "federation/directory/directory.h"
#include "federation/records/revocation_json.h"
#include "json/json.h"
#include "verify/threshold.h"

namespace rodad::federation {

FedResult<bool> add_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                           codec::GroupMember member);
FedResult<void> revoke_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                              std::string_view removed_key_id, const RevokeSpec& terms);
// The incoming member is admitted and the outgoing key revoked in one transaction, the admission
// first: a failure leaves neither, so the group is never a member short.
FedResult<bool> swap_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                            std::string_view out_key_id, codec::GroupMember in_member, const RevokeSpec& terms);
FedResult<std::uint32_t> supersede_group(FederationDirectory& dir, codec::Cohort cohort, const json::Value& new_group,
                                         std::optional<json::Value> authorization);
// Oldest first, the live version last.
FedResult<std::vector<GroupVersion>> group_history(FederationDirectory& dir, codec::Cohort cohort,
                                                   std::string_view group_key_id);
FedResult<std::optional<GroupVersion>> group_at(FederationDirectory& dir, codec::Cohort cohort,
                                                std::string_view group_key_id, std::uint32_t version);

// The group's current roster in the family shape a membership change names as the roster it
// replaces: key id, name, members with their roles, protocol and entrenchment (always false for a
// community). Only active seats count: a member whose removal is in effect, whose key is not
// registered, not yet valid, expired or revoked is left out, as is a later seat holding a key an
// earlier seat holds. When seats were left out, a `quorum:M/N` protocol is judged over the seats
// that remain: N is their count and M the larger of min(M, N) and their strict majority.
FedResult<json::Value> membership_change_prior(FederationDirectory& dir, codec::Cohort cohort,
                                               std::string_view group_key_id);
// The envelope the current members cosign to replace the roster with `new_member_key_ids`; it
// names the prior roster, so it applies to that roster only. Nothing is judged here.
FedResult<json::Value> build_membership_change_envelope(FederationDirectory& dir, codec::Cohort cohort,
                                                        std::string_view group_key_id,
                                                        std::span<const std::string> new_member_key_ids,
                                                        bool entrenched,
                                                        const std::optional<std::string>& consensus_protocol);

// Whether the group's current quorum cosigned the envelope (hybrid signatures over its RFC 8785
// bytes), with the rules of `verify::verify_membership_change` over the active seats.
FedResult<void> verify_membership_quorum(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                                         const json::Value& envelope,
                                         std::span<const verify::ThresholdSignature> signatures);
// The quorum road of a supersede: the new record must be exactly the envelope's change, the
// current quorum must have cosigned it, the envelope must never have been applied before, and only
// the version the verification read is replaced. The envelope and the signatures are stored as
// the superseded version's authorization. This is the one road that may change an entrenched group.
FedResult<std::uint32_t> supersede_group_with_quorum(FederationDirectory& dir, codec::Cohort cohort,
                                                     const json::Value& new_group, const json::Value& envelope,
                                                     std::span<const verify::ThresholdSignature> signatures);

}  // namespace rodad::federation
