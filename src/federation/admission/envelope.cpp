#include "federation/admission/envelope.h"

#include <array>
#include <algorithm>

namespace rodad::federation::admission {

namespace fe = errors::federation;
namespace sc = errors::scope;

namespace {

std::optional<std::string_view> string_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const auto* member = envelope.find(name);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

constexpr std::array<std::string_view, 7> kCohortScopes{"self",      "family",     "species",     "community",
                                                        "biosphere", "federation", "affiliations"};
constexpr std::array<std::string_view, 3> kRegions{"us", "eu", "apac"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

}  // namespace

std::optional<std::string_view> envelope_dimension(const json::Value& envelope) {
  return string_member(envelope, "dimension");
}

std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope) {
  return string_member(envelope, "references_attestation_id");
}

std::set<std::string> envelope_scope_set(const json::Value& envelope) {
  std::set<std::string> out;
  if (!envelope.is_object()) return out;
  const auto* scope = envelope.find("scope");
  if (!scope) return out;
  if (scope->is_string()) {
    out.insert(scope->as_string());
  } else if (scope->is_array()) {
    for (const auto& item : scope->items())
      if (item.is_string()) out.insert(item.as_string());
  }
  return out;
}

json::Value attestation_reference(std::string_view references_attestation_id,
                                  std::string_view references_attestation_type) {
  auto out = json::Value::object();
  out.set("kind", json::Value::from_string("withdraws"));
  out.set("references_attestation_id", json::Value::from_string(std::string(references_attestation_id)));
  out.set("references_attestation_type", json::Value::from_string(std::string(references_attestation_type)));
  return out;
}

std::string_view default_cohort_scope() { return "federation"; }
std::string_view default_observed_region() { return "us"; }

std::expected<void, FederationError> validate_cohort_scope(std::string_view cohort_scope) {
  if (one_of(kCohortScopes, cohort_scope)) return {};
  return std::unexpected(fe::CohortScopeRejected{std::string(cohort_scope)});
}

std::expected<void, FederationError> check_observed_region(std::string_view observed_region) {
  if (one_of(kRegions, observed_region)) return {};
  return std::unexpected(fe::RegionRejected{std::string(observed_region)});
}

std::expected<void, ScopeRefusal> check_cohort_scope_admission(const CohortMemberships* admission,
                                                              std::string_view cohort_scope,
                                                              std::optional<std::string_view> target_key_id) {
  if (cohort_scope == "self" || cohort_scope == "species" || cohort_scope == "biosphere" ||
      cohort_scope == "federation" || cohort_scope == "affiliations")
    return {};
  const auto member_of = [&](const std::set<std::string> CohortMemberships::*set) {
    return admission && target_key_id && (admission->*set).contains(std::string(*target_key_id));
  };
  if (cohort_scope == "family") {
    if (member_of(&CohortMemberships::family_key_ids)) return {};
    return std::unexpected(sc::NoFamilyMembership{});
  }
  if (cohort_scope == "community") {
    if (member_of(&CohortMemberships::community_key_ids)) return {};
    return std::unexpected(sc::NoCommunityMembership{});
  }
  return std::unexpected(sc::InvalidCohortScope{std::string(cohort_scope)});
}

}  // namespace rodad::federation::admission
