#include "federation/admission/rules.h"

namespace rodad::federation::admission {

// These families are not built yet; each admits until its rules land.
FedResult<void> admit_withdraws_rules(FederationDirectory&, codec::Attestation&) { return {}; }
FedResult<void> admit_moderation(FederationDirectory&, const codec::Attestation&) { return {}; }
FedResult<void> admit_steward_binding(FederationDirectory&, const codec::Attestation&) { return {}; }
FedResult<void> admit_delegation_rules(FederationDirectory&, const codec::Attestation&) { return {}; }
FedResult<void> admit_community_federation_gate(FederationDirectory&, const codec::Attestation&) { return {}; }

FedResult<std::optional<std::string>> revocation_owner(FederationDirectory& dir, std::string_view key_id) {
  auto owner = owner_of(dir, key_id);
  // Several owners give no single one authority; the revocation is then refused like an unowned key's.
  if (!owner && owner.error().get_if<errors::federation::AmbiguousNodeOwner>()) return std::optional<std::string>();
  return owner;
}

}  // namespace rodad::federation::admission
