#include "federation/admission/rules.h"

namespace rodad::federation::admission {

// These families are not built yet; each admits until its rules land.
FedResult<void> admit_withdraws_rules(FederationDirectory&, codec::Attestation&) { return {}; }
FedResult<void> admit_moderation(FederationDirectory&, const codec::Attestation&) { return {}; }
FedResult<void> admit_steward_binding(FederationDirectory&, const codec::Attestation&) { return {}; }
FedResult<void> admit_delegation_rules(FederationDirectory&, const codec::Attestation&) { return {}; }
FedResult<void> admit_community_federation_gate(FederationDirectory&, const codec::Attestation&) { return {}; }

}  // namespace rodad::federation::admission
