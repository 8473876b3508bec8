// What admission reads out of a signed attestation envelope (its dimension, referenced
// attestation and scope set), the withdrawal reference that "withdraws" attestations carry, and
// the closed vocabularies of cohort scope and observed region with the write-side cohort check.
//
// A target group key id is what a "family" or "community" scope is checked against: the caller's
// own key never admits such a scope, so a write that passes no target cannot use them.
//
// Thread-safety: pure functions; any thread, any number at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation_error.h"
#include "errors/scope_error.h"
#include "common/time.h"
#include "json/json.h"

namespace rodad::federation::admission {

using errors::FederationError;
using errors::ScopeRefusal;

// The member's text when the envelope is an object and the member a string.
std::optional<std::string_view> envelope_member_text(const json::Value& envelope, std::string_view name);
std::optional<std::string_view> envelope_dimension(const json::Value& envelope);
std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope);
// The string elements of the envelope's `evidence_refs` array, in order; empty otherwise.
std::vector<std::string_view> envelope_evidence_refs(const json::Value& envelope);
// The envelope is an object holding the member (null included).
bool envelope_states(const json::Value& envelope, std::string_view member);
// Past the envelope's own "valid_until": the end its signer signed; one that is no time sets none.
bool envelope_lapsed(const json::Value& envelope, time::Instant now);
// "scope" as a set: a string alone, or the string elements of an array; empty otherwise.
std::set<std::string> envelope_scope_set(const json::Value& envelope);

// A signed record's typed fields against its signed envelope, each compared with the envelope
// member of the same name (times as instants). With `required`, every member must be there (an
// absent optional field matches an absent or null member); with `where_stated`, only the members
// the envelope states bind the row. The first divergence is kept and refused as
// "{record}: typed {field} diverges from the signed envelope (rejected)".
class EnvelopeMatch {
 public:
  enum class Members : std::uint8_t { required, where_stated };
  EnvelopeMatch(const json::Value& envelope, std::string_view record, Members members = Members::required)
      : env_(envelope), record_(record), members_(members) {}

  void text(std::string_view name, std::string_view typed);
  void opt_text(std::string_view name, const std::optional<std::string>& typed);
  void time(std::string_view name, time::Instant typed);
  void opt_time(std::string_view name, const std::optional<time::Instant>& typed);
  void integer(std::string_view name, std::uint64_t typed);
  void real(std::string_view name, const std::optional<double>& typed);
  void boolean(std::string_view name, bool typed);
  // An array of strings, element for element.
  void texts(std::string_view name, const std::vector<std::string>& typed);
  // The envelope must state the member, whatever the mode.
  void require(std::string_view name);
  // The envelope is an object holding the member (null included).
  bool states(std::string_view name) const;
  std::expected<void, FederationError> result() const;

 private:
  // The member to compare, none when it is absent and need not be there (then it matches).
  const json::Value* member(std::string_view name, bool& skip) const;
  void absent(std::string_view name);
  void fail(std::string_view name);

  const json::Value& env_;
  std::string_view record_;
  Members members_;
  std::optional<std::string> mismatch_;
};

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
