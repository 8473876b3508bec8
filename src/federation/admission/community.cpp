#include "federation/admission/community.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/time.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/delegation.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/rules.h"

namespace rodad::federation::admission {

namespace fe = errors::federation;

namespace {

constexpr std::string_view kFederationTier = "federation";

// The keys that may name a community, in the order they are looked up, empty texts and repeats
// left out.
std::vector<std::string> candidate_community_keys(const codec::Attestation& a) {
  std::vector<std::string> keys;
  auto add = [&](std::string_view k) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.emplace_back(k);
  };
  if (a.attestation_envelope.is_object())
    for (const std::string_view member : {"community_id", "community_key_id", "cohort_key_id"})
      if (const json::Value* v = a.attestation_envelope.find(member); v && v->is_string()) add(v->as_string());
  add(a.attesting_key_id);
  add(a.attested_key_id);
  for (const auto& s : a.subject_key_ids) add(s);
  return keys;
}

// The rule itself, whatever tier the record names.
FedResult<void> no_moderator_rule(FederationDirectory& dir, const codec::Attestation& a) {
  for (const auto& key : candidate_community_keys(a)) {
    auto community = dir.lookup_community(key);
    if (!community) return std::unexpected(std::move(community.error()));
    // A community this directory does not hold is not ours to judge.
    if (!*community) continue;
    if (auto ok = founder_only_check(dir, **community); !ok) return ok;
  }
  return {};
}

}  // namespace

FedResult<bool> is_authorized_infrastructure_community(FederationDirectory& dir, const codec::Community& c) {
  if (!c.policy_blob || !c.policy_blob->is_object()) return false;
  const json::Value* kind = c.policy_blob->find("cohort_subkind");
  if (!kind || !kind->is_string() || kind->as_string() != "infrastructure") return false;
  // The exemption rests on the community's own key holding the substrate role the accord conferred
  // (a row's own claim to it exempts nothing), and only while that key is in force.
  auto own = key_standing(dir, c.community_key_id, time::now());
  if (!own) return std::unexpected(std::move(own.error()));
  if (!own->in_force()) return false;
  return holds_role(dir, *own->record, "substrate_vazariv");
}

FedResult<void> founder_only_check(FederationDirectory& dir, const codec::Community& c) {
  auto exempt = is_authorized_infrastructure_community(dir, c);
  if (!exempt) return std::unexpected(std::move(exempt.error()));
  if (*exempt) return {};
  const bool founders_only = c.consensus_protocol == "founder_only";
  for (const auto& m : c.members) {
    if (founders_only && m.role != "founder") continue;
    auto rooted = resolve_key_user_role(dir, m.key_id);
    if (!rooted) return std::unexpected(std::move(rooted.error()));
    if (*rooted) return {};
  }
  return std::unexpected(fe::CommunityHasNoModerator{c.community_key_id});
}

FedResult<void> check_no_moderator_federate_apply(FederationDirectory& dir, const codec::Attestation& a) {
  if (a.tier != kFederationTier) return {};
  return no_moderator_rule(dir, a);
}

// The pipeline's seam. Every write that reaches it (the federation write and a promotion) is
// stored as a federation row whatever its tier field says, so the rule is applied to it as to
// one: a record calling itself "local" would otherwise slip an unmoderated community into the
// federation.
FedResult<void> admit_community_federation_gate(FederationDirectory& dir, const codec::Attestation& a) {
  return no_moderator_rule(dir, a);
}

FedResult<void> classify_member_key_kind(FederationDirectory& dir, const codec::Community& c) {
  auto exempt = is_authorized_infrastructure_community(dir, c);
  if (!exempt) return std::unexpected(std::move(exempt.error()));
  if (*exempt) return {};
  for (const auto& m : c.members) {
    auto key = dir.lookup_public_key(m.key_id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) continue;
    // Only the type the key's own holder signed makes it a node or an agent: a type a relay put
    // beside the registration, or a row another key vouched for, would let that sender keep an
    // honest member out. A key whose holder stated no type is judged as one the directory does not
    // hold: nothing signed says it needs a steward.
    auto type = signed_identity_type(dir, **key);
    if (!type) return std::unexpected(std::move(type.error()));
    const bool node = has_role(*type, "node");
    if (!node && !has_role(*type, "agent")) continue;
    auto rooted = resolve_key_user_role(dir, m.key_id);
    if (!rooted) return std::unexpected(std::move(rooted.error()));
    if (*rooted) continue;
    if (node) return std::unexpected(fe::UnstewardedCommunityMember{c.community_key_id, m.key_id, "node"});
    return std::unexpected(fe::UnstewardedCommunityMember{c.community_key_id, m.key_id, "agent"});
  }
  return {};
}

}  // namespace rodad::federation::admission
