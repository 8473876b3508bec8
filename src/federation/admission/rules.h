// The seams through which the attestation pipeline reaches the rules that walk delegations,
// communities, cohorts and organisations. Each rule admits what it does not apply to; until its
// family is built here, a seam admits every attestation.
//
// Thread-safety: as pipeline.h.
#pragma once

#include "codec/federation_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

// "withdraws" rules; sets withdraws_admission_rule to the rule that admitted it.
FedResult<void> admit_withdraws_rules(FederationDirectory& dir, codec::Attestation& attestation);
FedResult<void> admit_moderation(FederationDirectory& dir, const codec::Attestation& attestation);
FedResult<void> admit_steward_binding(FederationDirectory& dir, const codec::Attestation& attestation);
// Ownership delegations over node keys.
FedResult<void> admit_delegation_rules(FederationDirectory& dir, const codec::Attestation& attestation);
// Federation-tier writes about communities.
FedResult<void> admit_community_federation_gate(FederationDirectory& dir, const codec::Attestation& attestation);

// The single live owner of a key, none when it has none or several (who may anchor its row).
FedResult<std::optional<std::string>> sole_owner(FederationDirectory& dir, std::string_view key_id);

}  // namespace rodad::federation::admission
