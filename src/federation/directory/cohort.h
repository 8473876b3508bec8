// The cohort view of the federation directory: one vocabulary for the four kinds of group an
// identity belongs to (self, family, community, affiliations), the at-rest crypto tier of a
// cohort scope, and the reads that answer uniformly over the four: a group by key, the groups of
// a member, a group's active roster and the key records of its members. An affiliations group is
// the community row of the same key; a self group is an identity and its occurrence keys.
//
// Every read is written once over the directory's own operations, so both back-ends answer alike.
// Nothing here writes or keeps state between calls.
//
// Thread-safety: pure functions and reads; callable from any thread, as the directory is.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "codec/vocabulary.h"
#include "codec/wire_records.h"
#include "federation/directory/directory.h"
#include "json/writer.h"

namespace rodad::federation::cohort {

using codec::Cohort;
using RosterMember = codec::GroupMember;

// The cohort of a token, matched whole and case-sensitively; otherwise the refusal text
// "unknown cohort \"…\" (expected one of: …)" with the rejected text quoted and escaped.
std::expected<Cohort, std::string> parse_cohort(std::string_view text);
std::string_view cohort_token(Cohort c);

// The at-rest crypto tier of a cohort scope ("invisible_encrypted", "community_dek" or
// "plaintext"). Scopes outside the four cohort tokens are plaintext.
std::string_view crypto_tier(std::string_view cohort_scope, std::optional<std::string_view> cohort_subkind);

// The group a key id names in the cohort; none when there is no such group.
FedResult<std::optional<codec::GroupRef>> lookup_group(FederationDirectory& dir, Cohort cohort,
                                                       std::string_view group_key_id);
// The groups of the cohort whose active roster holds the key (for self: the identity whose
// occurrence the key is).
FedResult<std::vector<codec::GroupRef>> groups_of(FederationDirectory& dir, Cohort cohort,
                                                  std::string_view member_key_id);

// The identity's occurrences without those a revocation in effect names, in stored order.
FedResult<std::vector<codec::IdentityOccurrence>> list_identity_occurrences_for_active(FederationDirectory& dir,
                                                                                      std::string_view identity_key_id);
// The encryption keys of an occurrence while it is live (not past valid_until) and no revocation
// of it is in effect; none otherwise, and none for a live occurrence that stores no key pair.
FedResult<std::optional<codec::EncryptionPubkeys>> lookup_identity_for_occurrence_active(
    FederationDirectory& dir, std::string_view occurrence_key_id);
// The active roster of one group, in roster order.
FedResult<std::vector<RosterMember>> active_members(FederationDirectory& dir, Cohort cohort,
                                                    std::string_view group_key_id);
// One stored key record per active member, at the member's position; a member without a key
// record refuses the whole answer, so no quorum is ever counted over fewer keys than members.
FedResult<std::vector<codec::KeyRecord>> active_member_keys(FederationDirectory& dir, Cohort cohort,
                                                            std::string_view group_key_id);

void write_group_ref_json(json::Writer& w, const codec::GroupRef& g);
void write_field_cohort(json::Writer& w, Cohort c);

}  // namespace rodad::federation::cohort
