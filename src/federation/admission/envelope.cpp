/*
 * Reads members out of parsed envelopes of any shape, compares typed record fields with them, and
 * checks cohort and region labels. The readers answer none or empty for a missing or ill-typed
 * member, so callers need no shape check first. EnvelopeMatch collects instead of stopping: each
 * comparison goes through a lookup that applies the mode, the first divergence is remembered, and
 * result() turns it into the refusal. A caller therefore makes all its comparisons and then has to
 * ask for the result, or a divergence goes unnoticed.
 */
#include "federation/admission/envelope.h"

#include <array>
#include <algorithm>

#include <fmt/format.h>

namespace rodad::federation::admission {

namespace fe = errors::federation;
namespace sc = errors::scope;

// The view points into the envelope's own string, so the envelope must outlive it. A missing
// member and one of another type look the same to the caller; envelope_states tells them apart.
std::optional<std::string_view> envelope_member_text(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const auto* member = envelope.find(name);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

// The end itself already counts as past: with "valid_until" equal to `now` the envelope has
// lapsed, one tick earlier it has not.
bool envelope_lapsed(const json::Value& envelope, time::Instant now) {
  if (const auto until = envelope_member_text(envelope, "valid_until"))
    if (const auto t = time::parse_rfc3339(*until); t && *t <= now) return true;
  return false;
}

namespace {

// check_cohort_scope_admission spells these labels out again. One added only here would pass
// validate_cohort_scope and then be refused there as an invalid scope.
constexpr std::array<std::string_view, 7> kCohortScopes{"self",      "family",     "species",     "community",
                                                        "biosphere", "federation", "affiliations"};
constexpr std::array<std::string_view, 3> kRegions{"us", "eu", "apac"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

}  // namespace

std::optional<std::string_view> envelope_dimension(const json::Value& envelope) {
  return envelope_member_text(envelope, "dimension");
}

std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope) {
  return envelope_member_text(envelope, "references_attestation_id");
}

// Elements that are not strings are dropped, so positions in the result may differ from those in
// the array. The views live as long as the envelope.
std::vector<std::string_view> envelope_evidence_refs(const json::Value& envelope) {
  std::vector<std::string_view> out;
  const json::Value* refs = envelope.is_object() ? envelope.find("evidence_refs") : nullptr;
  if (!refs || !refs->is_array()) return out;
  for (const auto& r : refs->items())
    if (r.is_string()) out.push_back(r.as_string());
  return out;
}

// Duplicates collapse: ["a","b","a"] gives {a, b}. No scope member, an empty array and a scope of
// another type all give the empty set.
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

// The id set here is the member envelope_references_attestation_id reads back, so the two names
// must stay equal.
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

// Checks the label alone, by exact spelling; whether the caller may use it is decided by
// check_cohort_scope_admission.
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
  // These scopes return before the memberships are looked at, so they pass with a null `admission`
  // and no target.
  if (cohort_scope == "self" || cohort_scope == "species" || cohort_scope == "biosphere" ||
      cohort_scope == "federation" || cohort_scope == "affiliations")
    return {};
  // The member pointer picks which set to search. A null `admission` or an absent target counts as
  // no membership, so both end in the refusal of the scope asked for.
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

// Sets `skip` only for an absent member under where_stated. A null result without `skip` means a
// required member is missing, which the comparisons treat as a divergence. A member stated as null
// is returned as present, so it fails against a typed value in both modes.
const json::Value* EnvelopeMatch::member(std::string_view name, bool& skip) const {
  const json::Value* v = env_.is_object() ? env_.find(name) : nullptr;
  skip = !v && members_ == Members::where_stated;
  return v;
}

bool envelope_states(const json::Value& envelope, std::string_view member) {
  return envelope.is_object() && envelope.find(member) != nullptr;
}

bool EnvelopeMatch::states(std::string_view name) const { return envelope_states(env_, name); }

void EnvelopeMatch::text(std::string_view name, std::string_view typed) {
  bool skip = false;
  const json::Value* v = member(name, skip);
  if (!skip && (!v || !v->is_string() || v->as_string() != typed)) fail(name);
}

// An absent typed value is checked in both modes: if the envelope states a non-null value that the
// row lacks, that is a divergence even under where_stated.
void EnvelopeMatch::opt_text(std::string_view name, const std::optional<std::string>& typed) {
  if (!typed) return absent(name);
  text(name, *typed);
}

// Compares instants, not spelling, so two RFC 3339 texts with different offsets match when they
// name the same moment. A text that does not parse gives no instant and so diverges.
void EnvelopeMatch::time(std::string_view name, time::Instant typed) {
  bool skip = false;
  const json::Value* v = member(name, skip);
  if (!skip && (!v || !v->is_string() || time::parse_rfc3339(v->as_string()) != std::optional<time::Instant>(typed)))
    fail(name);
}

void EnvelopeMatch::opt_time(std::string_view name, const std::optional<time::Instant>& typed) {
  if (!typed) return absent(name);
  time(name, *typed);
}

// Compares the number's text with the plain decimal form, which avoids any rounding through a
// double for large values. For a typed 5, a member whose text is 5.0 diverges.
void EnvelopeMatch::integer(std::string_view name, std::uint64_t typed) {
  bool skip = false;
  const json::Value* v = member(name, skip);
  if (!skip && (!v || !v->is_number() || v->number_text() != std::to_string(typed))) fail(name);
}

// The comparison is exact, with no tolerance; a typed NaN equals nothing and so diverges from any
// number.
void EnvelopeMatch::real(std::string_view name, const std::optional<double>& typed) {
  if (!typed) return absent(name);
  bool skip = false;
  const json::Value* v = member(name, skip);
  if (!skip && (!v || !v->is_number() || v->as_double() != typed)) fail(name);
}

void EnvelopeMatch::boolean(std::string_view name, bool typed) {
  bool skip = false;
  const json::Value* v = member(name, skip);
  if (!skip && (!v || !v->is_bool() || v->as_bool() != typed)) fail(name);
}

// Order and length count: typed {a, b} diverges from ["b","a"] and from ["a"]. An empty typed list
// still needs an empty array where the member is required.
void EnvelopeMatch::texts(std::string_view name, const std::vector<std::string>& typed) {
  bool skip = false;
  const json::Value* v = member(name, skip);
  if (skip) return;
  const auto same = [&] {
    if (!v || !v->is_array() || v->items().size() != typed.size()) return false;
    for (std::size_t i = 0; i < typed.size(); ++i)
      if (!v->items()[i].is_string() || v->items()[i].as_string() != typed[i]) return false;
    return true;
  };
  if (!same()) fail(name);
}

void EnvelopeMatch::require(std::string_view name) {
  if (!states(name)) fail(name);
}

// Looks the member up directly rather than through member(), since here its absence is the match
// and the mode plays no part.
void EnvelopeMatch::absent(std::string_view name) {
  const json::Value* v = env_.is_object() ? env_.find(name) : nullptr;
  if (v && !v->is_null()) fail(name);
}

// Later divergences are ignored, so the order of the caller's comparisons decides which field the
// refusal names.
void EnvelopeMatch::fail(std::string_view name) {
  if (!mismatch_) mismatch_ = std::string(name);
}

std::expected<void, FederationError> EnvelopeMatch::result() const {
  if (!mismatch_) return {};
  return std::unexpected(errors::federation::InvalidArgument{
      fmt::format("{}: typed {} diverges from the signed envelope (rejected)", record_, *mismatch_)});
}

}  // namespace rodad::federation::admission
