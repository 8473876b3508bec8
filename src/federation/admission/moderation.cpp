/*
 * Works out which keys hold a moderation duty over a community or a piece of content, and admits
 * or refuses reports on that basis. A community's members are narrowed first to its roots, then to
 * the steward-bound ones; those are the holders from which delegation walks start. Admission runs
 * in that order too: the report's dimension picks the duty, its envelope picks the community, and
 * the signer must be a holder or be reached from one. Directory failures are passed up as errors,
 * so an empty set means that nobody holds the duty, not that a read failed.
 */
#include "federation/admission/moderation.h"

#include <algorithm>

#include "common/time.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/community.h"
#include "federation/admission/delegation.h"
#include "federation/admission/envelope.h"
#include "federation/admission/key_standing.h"
#include "json/writer.h"

namespace rodad::federation::admission {

namespace fe = errors::federation;

namespace {

// The letter case is part of the test: 64 digits with a single 'A' among them fail, as do 63
// correct ones.
bool lowercase_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Any protocol text other than "founder_only", an empty one included, makes each member a root.
// With one founder and two other members, "founder_only" yields one root and any other value
// yields three.
bool eligible_root(const codec::Community& community, const codec::CommunityMember& m) {
  return community.consensus_protocol != "founder_only" || m.role == "founder";
}

// The duty a report's dimension calls for; none for an attestation that is no report.
std::optional<std::string_view> report_duty(const codec::Attestation& a) {
  if (a.attestation_type != "scores" || !a.attestation_envelope.is_object() ||
      a.attestation_envelope.members().empty())
    return std::nullopt;
  const auto dimension = envelope_dimension(a.attestation_envelope);
  if (!dimension) return std::nullopt;
  // The prefix itself is 11 characters, so a bare "moderation:" with nothing after the colon
  // already counts as a report; "reconsideration:" is 16 and passes its own bound the same way.
  if (dimension->size() > 10 && dimension->starts_with("moderation:")) return "moderate";
  if (dimension->size() >= 16 && dimension->starts_with("reconsideration:")) return "review";
  return std::nullopt;
}

// Naming a statement's subjects hands them duties over the content it cites, so only the
// accord's word does it: a signer in force holding the accord's powers. Anyone else's statement,
// a key naming itself or a second key of its own among them, binds nobody.
FedResult<bool> binds_content_parties(FederationDirectory& dir, std::string_view signer_key_id) {
  // Standing is judged at the present moment, not at the statement's own time, so a statement
  // stops binding once its signer expires or is revoked.
  auto signer = key_standing(dir, signer_key_id, time::now());
  if (!signer) return std::unexpected(std::move(signer.error()));
  // This also covers a signer the directory does not hold, and it must come before the next line,
  // which dereferences the record.
  if (!signer->in_force()) return false;
  return holds_accord_powers(dir, *signer->record);
}

}  // namespace

FedResult<KeyIdSet> community_founders(FederationDirectory& dir, std::string_view community_key_id) {
  auto community = dir.lookup_community(community_key_id);
  if (!community) return std::unexpected(std::move(community.error()));
  KeyIdSet roots;
  // An unknown community is a success with no roots; callers that need to tell it from a community
  // without eligible members must look it up themselves.
  if (!*community) return roots;
  for (const auto& m : (*community)->members)
    if (eligible_root(**community, m)) roots.insert(m.key_id);
  return roots;
}

namespace {

// The roots of the community that is_steward_bound accepts.
FedResult<KeyIdSet> steward_bound_roots(FederationDirectory& dir, std::string_view community_key_id) {
  auto roots = community_founders(dir, community_key_id);
  if (!roots) return std::unexpected(std::move(roots.error()));
  KeyIdSet bound_roots;
  for (const auto& root : *roots) {
    auto bound = is_steward_bound(dir, root);
    // One failed check discards the roots gathered so far, since a partial set would pass for a
    // complete one with fewer holders.
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (*bound) bound_roots.insert(root);
  }
  return bound_roots;
}

}  // namespace

FedResult<KeyIdSet> duty_holders_for_community(FederationDirectory& dir, std::string_view community_id,
                                               std::string_view) {
  // The duty parameter is unnamed because the answer does not depend on it; the duty matters only
  // later, when delegations are walked.
  if (community_id.empty()) return KeyIdSet{};
  return steward_bound_roots(dir, community_id);
}

FedResult<KeyIdSet> duty_holders_for_content(FederationDirectory& dir, std::string_view content_sha256,
                                             std::string_view community_id, std::string_view duty) {
  KeyIdSet holders;
  // A malformed digest is not an error: the lookup is skipped and the result is the community's
  // holders alone.
  if (lowercase_sha256_hex(content_sha256)) {
    auto binding = dir.attestations_binding_content(content_sha256);
    if (!binding) return std::unexpected(std::move(binding.error()));
    for (const auto& a : *binding) {
      auto binds = binds_content_parties(dir, a.attesting_key_id);
      if (!binds) return std::unexpected(std::move(binds.error()));
      // Only the subjects the accord's signed bytes name: a relay filing its statement names
      // whomever it likes beside them.
      if (*binds) {
        // These subjects join the set without a steward-bound test, unlike the community's
        // holders, so a caller must not assume that each member of the result is bound.
        const auto subjects = stated_subject_key_ids(a);
        holders.insert(subjects.begin(), subjects.end());
      }
    }
  }
  auto community = duty_holders_for_community(dir, community_id, duty);
  if (!community) return std::unexpected(std::move(community.error()));
  // Merging moves the entries over; a key present on both sides stays once in the result.
  holders.merge(*community);
  return holders;
}

FedResult<std::vector<std::string>> moderators_of(FederationDirectory& dir, std::string_view community_key_id,
                                                  std::string_view duty) {
  auto holders = steward_bound_roots(dir, community_key_id);
  if (!holders) return std::unexpected(std::move(holders.error()));
  // A separate copy collects the reached keys while the loop runs over the holders. Inserting into
  // the set being iterated could make reached keys starting points as well, carrying the duty past
  // its five-edge limit.
  KeyIdSet named = *holders;
  for (const auto& holder : *holders) {
    auto walked = reachable_under_duty(dir, holder, duty, community_key_id, MODERATION_WALK_DEPTH, {}, &named);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return std::vector<std::string>(named.begin(), named.end());
}

FedResult<bool> is_named_moderator(FederationDirectory& dir, std::string_view key_id, std::string_view community_id,
                                   std::string_view duty) {
  auto roots = community_founders(dir, community_id);
  if (!roots) return std::unexpected(std::move(roots.error()));
  const KeyIdSet target{std::string(key_id)};
  for (const auto& root : *roots) {
    auto bound = is_steward_bound(dir, root);
    if (!bound) return std::unexpected(std::move(bound.error()));
    // An unbound root is skipped before it is compared with the key, so being a root is not enough
    // by itself; the key may still be reached from another root that is bound.
    if (!*bound) continue;
    if (root == key_id) return true;
    auto reached = reachable_under_duty(dir, root, duty, community_id, MODERATION_WALK_DEPTH, target);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (*reached) return true;
  }
  return false;
}

FedResult<void> moderator_duty_reachable(FederationDirectory& dir, std::string_view signer_key_id,
                                         const KeyIdSet& holders, std::string_view duty, std::string_view target,
                                         std::string_view community_id) {
  // Membership settles the matter without a steward-bound check or any walk, so whoever builds the
  // set decides who passes here.
  if (holders.contains(signer_key_id)) return {};
  const KeyIdSet signer{std::string(signer_key_id)};
  for (const auto& holder : holders) {
    auto bound = is_steward_bound(dir, holder);
    if (!bound) return std::unexpected(std::move(bound.error()));
    // The set may come from content subjects that were never tested, so each holder is checked
    // before its delegations count. With an empty set the loop does nothing and the signer is
    // refused.
    if (!*bound) continue;
    auto reached = reachable_under_duty(dir, holder, duty, community_id, MODERATION_WALK_DEPTH, signer);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (*reached) return {};
  }
  return std::unexpected(
      fe::DelegatedScopeUnauthorized{std::string(signer_key_id), std::string(target), std::string(duty)});
}

FedResult<void> admit_moderation_attestation(FederationDirectory& dir, const codec::Attestation& a) {
  const auto duty = report_duty(a);
  if (!duty) return {};
  const json::Value* named = a.attestation_envelope.find("community_id");
  // A missing or non-string "community_id" becomes the empty id, which has no holders, so such a
  // report is refused rather than let through.
  const std::string_view community = named && named->is_string() ? std::string_view(named->as_string()) : "";
  // The report's own subjects are the signer's say-so, so they grant nothing: the holders come
  // from the community alone.
  auto holders = duty_holders_for_community(dir, community, *duty);
  if (!holders) return std::unexpected(std::move(holders.error()));
  // The dimension can be dereferenced here because a duty is returned only after one was found in
  // this same envelope.
  return moderator_duty_reachable(dir, a.attesting_key_id, *holders, *duty, *envelope_dimension(a.attestation_envelope),
                                  community);
}

FedResult<std::string> no_moderator_federate_verdict(FederationDirectory& dir, std::string_view community_id) {
  auto community = dir.lookup_community(community_id);
  if (!community) return std::unexpected(std::move(community.error()));
  bool admitted = true;
  if (*community) {
    auto checked = founder_only_check(dir, **community);
    if (!checked) {
      // Only the missing-moderator error turns into a verdict; any other failure stays an error,
      // so a failed read is not reported as a refusal.
      if (!checked.error().get_if<fe::CommunityHasNoModerator>()) return std::unexpected(std::move(checked.error()));
      admitted = false;
    }
  }
  json::Writer w;
  // A community that is not held gives {"admitted":true,"community_known":false}; a held one
  // without a moderator gives false and true, followed by the reason code.
  w.begin_object().key("admitted").boolean(admitted).key("community_known").boolean(community->has_value());
  if (!admitted) w.key("reason").string(fe::CommunityHasNoModerator::code());
  w.end_object();
  return w.take();
}

// The order comes from the set itself, so equal sets give identical text; an empty set gives [].
std::string key_id_array_json(const KeyIdSet& keys) {
  json::Writer w;
  w.begin_array();
  for (const auto& k : keys) w.string(k);
  w.end_array();
  return w.take();
}

}  // namespace rodad::federation::admission
