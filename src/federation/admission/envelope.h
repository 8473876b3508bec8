// What admission reads out of a signed attestation envelope (its dimension, referenced
// attestation and scope set), the withdrawal reference that "withdraws" attestations carry, and
// the closed vocabularies of cohort scope and observed region with the write-side cohort check.
//
// A target group key id is what a "family" or "community" scope is checked against: the caller's
// own key never admits such a scope, so a write that passes no target cannot use them.
//
// Thread-safety: pure functions; any thread, any number at once.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "errors/federation_error.h"
#include "errors/scope_error.h"
#include "json/json.h"

namespace rodad::federation::admission {

using errors::FederationError;
using errors::ScopeRefusal;

// The member's text when the envelope is an object and the member a string.
std::optional<std::string_view> envelope_dimension(const json::Value& envelope);
std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope);
// "scope" as a set: a string alone, or the string elements of an array; empty otherwise.
std::set<std::string> envelope_scope_set(const json::Value& envelope);

// {"kind":"withdraws","references_attestation_id":..,"references_attestation_type":..}
json::Value attestation_reference(std::string_view references_attestation_id,
                                  std::string_view references_attestation_type);

std::string_view default_cohort_scope();     // "federation"
std::string_view default_observed_region();  // "us"

std::expected<void, FederationError> validate_cohort_scope(std::string_view cohort_scope);
std::expected<void, FederationError> check_observed_region(std::string_view observed_region);

// The sets of the caller admission that the cohort check reads.
struct CohortMemberships {
  std::set<std::string> family_key_ids;
  std::set<std::string> community_key_ids;
};

// Open scopes pass; "family" and "community" only for a target in the matching set; anything else
// is an unknown label.
std::expected<void, ScopeRefusal> check_cohort_scope_admission(const CohortMemberships* admission,
                                                              std::string_view cohort_scope,
                                                              std::optional<std::string_view> target_key_id);

}  // namespace rodad::federation::admission
