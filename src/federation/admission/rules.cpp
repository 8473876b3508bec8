/*
 * Forwards each admission seam to the rule family that decides it, passing refusals back
 * unchanged, and reduces a key's live owners to one answer, which `owner_of` gives strictly and
 * `sole_owner` leniently.
 */
#include "federation/admission/rules.h"

#include "federation/admission/delegation.h"
#include "federation/admission/moderation.h"

namespace rodad::federation::admission {

FedResult<void> admit_withdraws_rules(FederationDirectory& dir, codec::Attestation& attestation) {
  auto rule = admit_canonical_binding_attestation(dir, attestation);
  if (!rule) return std::unexpected(std::move(rule.error()));
  // Written only when a rule is returned; an admission without one leaves the field as the caller
  // passed it.
  if (*rule) attestation.withdraws_admission_rule = *rule;
  return {};
}

FedResult<void> admit_steward_binding(FederationDirectory& dir, const codec::Attestation& attestation) {
  return binding_admission_reasons(dir, attestation);
}

FedResult<void> admit_delegation_rules(FederationDirectory& dir, const codec::Attestation& attestation) {
  return admit_delegation_attestation(dir, attestation);
}

FedResult<void> admit_moderation(FederationDirectory& dir, const codec::Attestation& attestation) {
  return admit_moderation_attestation(dir, attestation);
}

FedResult<std::optional<std::string>> sole_owner(FederationDirectory& dir, std::string_view key_id) {
  auto owner = owner_of(dir, key_id);
  // Several owners give no single one authority; its row is then anchored like an unowned key's.
  if (!owner && owner.error().get_if<errors::federation::AmbiguousNodeOwner>()) return std::optional<std::string>();
  // Any other error stays an error, so a failed lookup is never read as a key without an owner.
  return owner;
}

}  // namespace rodad::federation::admission

namespace rodad::federation {

// No owner is a success holding nothing; owners A and B give an error naming both, which
// `sole_owner` turns into nothing.
FedResult<std::optional<std::string>> owner_of(FederationDirectory& dir, std::string_view key_id) {
  auto owners = admission::live_owner_keys(dir, key_id);
  if (!owners) return std::unexpected(std::move(owners.error()));
  if (owners->empty()) return std::optional<std::string>();
  if (owners->size() > 1)
    return std::unexpected(
        errors::federation::AmbiguousNodeOwner{std::string(key_id), {owners->begin(), owners->end()}});
  // Exactly one owner remains here, so the dereference is valid.
  return std::optional<std::string>(*owners->begin());
}

}  // namespace rodad::federation
