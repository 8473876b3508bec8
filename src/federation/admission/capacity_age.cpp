#include "federation/admission/capacity_age.h"

#include "federation/admission/grammar.h"

namespace rodad::federation::admission {

namespace fe = errors::federation;

FedResult<void> admit_capacity_or_age_attestation(FederationDirectory& dir, const codec::Attestation& a) {
  const std::string_view type = a.attestation_type;
  const bool self = a.attesting_key_id == a.attested_key_id;
  if ((type.starts_with("capacity:") || type.starts_with("capacity_assurance:")) && self)
    return std::unexpected(fe::CapacitySelfEmissionRejected{a.attesting_key_id, a.attestation_type});
  if (type.starts_with("age_assurance:") && self)
    return std::unexpected(fe::AgeAssuranceSelfEmissionRejected{a.attesting_key_id, a.attestation_type});
  if (type == "age_self_declared:level" || type.starts_with("age_self_declared:level:"))
    return std::unexpected(fe::DimensionRejected{a.attestation_type, "self_declared_level_reserved"});

  const bool accord = type.starts_with("accord:");
  const bool hard_case = type.starts_with("hard_case:");
  const auto table = reserved_prefix_table();
  const ReservedPrefix* entry = first_reserved_prefix(table, type);
  if (!accord && !hard_case && !entry) return {};

  auto record = dir.lookup_public_key(a.attesting_key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // An unknown attester holds no role at all.
  const std::string identity_type = *record ? (*record)->identity_type : std::string();
  if (accord && identity_type != "accord_holder")
    return std::unexpected(fe::AccordDimensionRequiresAccordHolder{a.attestation_type, identity_type});
  if (hard_case && identity_type != "substrate_vazariv")
    return std::unexpected(
        fe::ReservedPrefixEmitterMismatch{a.attestation_type, "hard_case:", {"substrate_vazariv"}, identity_type});
  if (entry && !identity_type_allowed(*entry, identity_type))
    return std::unexpected(reserved_prefix_mismatch(type, *entry, identity_type));
  return {};
}

AgeVerdict age_verdict_of(std::span<const codec::Attestation> newest_first, codec::Instant now) {
  bool self_declared_minor = false;
  for (const auto& a : newest_first) {
    if (a.expires_at && *a.expires_at <= now) continue;
    const std::string_view type = a.attestation_type;
    if (type.size() < 14) continue;
    if (type.starts_with("age_assurance:") && a.attesting_key_id != a.attested_key_id) {
      const auto band = parse_age_band(type);
      if (band == AGE_BAND_NONE) continue;
      return band == 3 ? AgeVerdict::Adult : AgeVerdict::Minor;
    }
    if (type.starts_with("age_self_declared:") && parse_age_band(type) <= 2) self_declared_minor = true;
  }
  return self_declared_minor ? AgeVerdict::Minor : AgeVerdict::Unverified;
}

FedResult<AgeVerdict> resolve_age_band(FederationDirectory& dir, std::string_view key_id, codec::Instant now) {
  auto about = dir.list_attestations_for(key_id);
  if (!about) return std::unexpected(std::move(about.error()));
  return age_verdict_of(*about, now);
}

}  // namespace rodad::federation::admission
