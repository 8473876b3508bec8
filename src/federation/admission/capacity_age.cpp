#include "federation/admission/capacity_age.h"

#include "federation/admission/accord_authority.h"
#include "federation/admission/delegation.h"
#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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
  // An unknown attester holds no role at all, and a row's own word makes no accord holder.
  std::string identity_type;
  if (*record) {
    auto conferred = conferred_identity_type(dir, **record);
    if (!conferred) return std::unexpected(std::move(conferred.error()));
    identity_type = std::move(*conferred);
  }
  if (accord && identity_type != "accord_holder")
    return std::unexpected(fe::AccordDimensionRequiresAccordHolder{a.attestation_type, identity_type});
  if (hard_case && identity_type != "substrate_vazariv")
    return std::unexpected(
        fe::ReservedPrefixEmitterMismatch{a.attestation_type, "hard_case:", {"substrate_vazariv"}, identity_type});
  if (entry && !identity_type_allowed(*entry, identity_type))
    return std::unexpected(reserved_prefix_mismatch(type, *entry, identity_type));
  return {};
}

bool counts_about_its_subject(std::span<const codec::Attestation> about, const codec::Attestation& a,
                              codec::Instant now) {
  if (a.expires_at && *a.expires_at <= now) return false;
  // A statement its own signer took back says nothing any more: a withdrawn minor band or
  // incapacity would still hand another key a guardian's or a proxy's standing over its subject.
  const bool outranked = outranked_in(about, a);
  return std::ranges::none_of(about,
                              [&](const codec::Attestation& r) { return cancels_unless_outranked(r, a, outranked); });
}

FedResult<std::vector<codec::Attestation>> statements_with_their_retractions(FederationDirectory& dir,
                                                                             std::string_view key_id,
                                                                             std::span<const TypeRead> types) {
  auto about = dir.list_attestations_for_types(key_id, types);
  if (!about) return std::unexpected(std::move(about.error()));
  std::set<std::string> signers;
  for (const auto& a : *about) signers.insert(a.attesting_key_id);
  std::vector<codec::Attestation> retractions;
  for (const auto& signer : signers) {
    auto theirs = dir.list_retractions_about_by(key_id, signer);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    retractions.insert(retractions.end(), std::make_move_iterator(theirs->begin()),
                       std::make_move_iterator(theirs->end()));
  }
  // A signer's retraction naming the statement by reference, whose row a sender filed about another key.
  std::set<std::pair<std::string, std::string>> named_elsewhere;
  for (const auto& a : *about) {
    auto naming = retractions_naming(dir, a);
    if (!naming) return std::unexpected(std::move(naming.error()));
    // Those name the signer's statement that signs the id, where this one beside it does not.
    if (naming->outranked) {
      // Where that statement is of another kind or about another key, nothing read here is what
      // they name; left beside this one, they would end it by its id.
      if (!outranked_in(*about, a)) named_elsewhere.emplace(a.attesting_key_id, a.attestation_id);
      continue;
    }
    // Those about the key read here are listed already, but as naming the ids they were sent
    // naming: one that names another id the statement came under is taken as naming its row's.
    for (std::size_t i = 0; i < naming->retractions.size(); ++i)
      if (naming->retractions[i].attested_key_id != key_id || i >= naming->under_its_own_id)
        retractions.push_back(std::move(naming->retractions[i]));
  }
  std::erase_if(retractions, [&](const codec::Attestation& r) {
    const auto named = envelope_references_attestation_id(r.attestation_envelope);
    return named && named_elsewhere.contains({r.attesting_key_id, std::string(*named)});
  });
  about->insert(about->end(), std::make_move_iterator(retractions.begin()), std::make_move_iterator(retractions.end()));
  std::ranges::stable_sort(*about, std::ranges::greater{}, &codec::Attestation::asserted_at);
  return about;
}

namespace {

bool self_issued(const codec::Attestation& a) { return a.attesting_key_id == a.attested_key_id; }
constexpr std::uint8_t kAdult = 3;

template <class Resolve>
auto resolve_over(FederationDirectory& dir, std::string_view key_id, std::span<const TypeRead> types, Resolve resolve)
    -> FedResult<decltype(resolve(std::span<const codec::Attestation>{}))> {
  auto about = statements_with_their_retractions(dir, key_id, types);
  if (!about) return std::unexpected(std::move(about.error()));
  return resolve(std::span<const codec::Attestation>(*about));
}

}  // namespace

std::uint8_t age_band_fine_of(std::span<const codec::Attestation> newest_first, codec::Instant now) {
  std::uint8_t lowest_declared = AGE_BAND_NONE;
  for (const auto& a : newest_first) {
    const std::string_view type = a.attestation_type;
    // The type first: anyone may file statements about a key, few of them about its age.
    if (!type.starts_with("age_assurance:") && !type.starts_with("age_self_declared:")) continue;
    if (!counts_about_its_subject(newest_first, a, now)) continue;
    if (type.starts_with("age_assurance:")) {
      if (self_issued(a)) continue;
      const auto band = parse_age_band(type);
      if (band != AGE_BAND_NONE) return band;
      continue;
    }
    // A self-declaration can only lower the band: a declared adult is never taken. Only the key's
    // own: another key's "declaration" about it would make anyone a minor's guardian by its word.
    if (type.starts_with("age_self_declared:") && self_issued(a)) {
      const auto band = parse_age_band(type);
      if (band < kAdult && (lowest_declared == AGE_BAND_NONE || band < lowest_declared)) lowest_declared = band;
    }
  }
  return lowest_declared;
}

AgeVerdict age_verdict_of(std::span<const codec::Attestation> newest_first, codec::Instant now) {
  const auto band = age_band_fine_of(newest_first, now);
  if (band == AGE_BAND_NONE) return AgeVerdict::Unverified;
  return band == kAdult ? AgeVerdict::Adult : AgeVerdict::Minor;
}

FedResult<AgeVerdict> resolve_age_band(FederationDirectory& dir, std::string_view key_id, codec::Instant now) {
  return resolve_over(dir, key_id, AGE_TYPES, [&](auto about) { return age_verdict_of(about, now); });
}

FedResult<std::uint8_t> resolve_age_band_fine(FederationDirectory& dir, std::string_view key_id, codec::Instant now) {
  return resolve_over(dir, key_id, AGE_TYPES, [&](auto about) { return age_band_fine_of(about, now); });
}

std::string_view age_band_fine_name(std::uint8_t band) {
  static constexpr std::string_view kNames[] = {"under_13", "13_15", "16_17", "adult"};
  return band <= kAdult ? kNames[band] : "unknown";
}

std::string_view age_verdict_name(AgeVerdict verdict) {
  switch (verdict) {
    case AgeVerdict::Minor: return "minor";
    case AgeVerdict::Adult: return "adult";
    case AgeVerdict::Unverified: break;
  }
  return "unknown";
}

CapacityState capacity_state_of(std::span<const codec::Attestation> newest_first, std::string_view domain,
                                codec::Instant now) {
  for (const auto& a : newest_first) {
    if (self_issued(a)) continue;
    const auto assurance = parse_capacity_assurance(a.attestation_type);
    if (!assurance || assurance->qualifier != domain || !counts_about_its_subject(newest_first, a, now)) continue;
    return assurance->status == "incapacitated" ? CapacityState::Incapacitated : CapacityState::Capacitated;
  }
  return CapacityState::Unknown;
}

FedResult<CapacityState> resolve_capacity_state(FederationDirectory& dir, std::string_view key_id,
                                                std::string_view domain, codec::Instant now) {
  return resolve_over(dir, key_id, CAPACITY_TYPES, [&](auto about) { return capacity_state_of(about, domain, now); });
}

std::string_view capacity_state_name(CapacityState state) {
  switch (state) {
    case CapacityState::Capacitated: return "capacitated";
    case CapacityState::Incapacitated: return "incapacitated";
    case CapacityState::Unknown: break;
  }
  return "unknown";
}

}  // namespace rodad::federation::admission
