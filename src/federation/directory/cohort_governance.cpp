#include "federation/directory/cohort_governance.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/time.h"
#include "verify/membership_change.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

std::string_view change_kind(codec::Cohort cohort) {
  return cohort == codec::Cohort::family ? "family_membership_change" : "community_membership_change";
}

// The admission's event: kind, group, member and the whole second of the admission.
verify::HardCaseEvent admission_event(codec::Cohort cohort, std::string_view group, const std::string& member,
                                      time::Instant at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  const std::string kind(change_kind(cohort));
  json::Value detail = json::Value::object({{"change_kind", json::Value::from_string("added")},
                                            {"cohort_key_id", json::Value::from_string(std::string(group))},
                                            {"subject_key_id", json::Value::from_string(member)}});
  return {fmt::format("{}:{}:{}:{}", kind, group, member, seconds), kind, std::string(group), member,
          std::move(detail), at};
}

FederationError self_refused(std::string_view text) { return fe::InvalidArgument{std::string(text)}; }

}  // namespace

FedResult<bool> add_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                           codec::GroupMember member) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(self_refused(
        "add_member: the `self` cohort admits members via put_identity_occurrence (an occurrence carries "
        "device_class / hardware_attestation / encryption_pubkeys a RosterMember cannot)"));
  const std::string key = member.key_id;
  auto added = cohort == codec::Cohort::family ? dir.add_family_member(group_key_id, std::move(member))
                                               : dir.add_community_member(group_key_id, std::move(member));
  if (!added || !*added) return added;
  if (auto ok = dir.record_hard_case(admission_event(cohort, group_key_id, key, time::now())); !ok)
    return std::unexpected(std::move(ok.error()));
  return true;
}

// The family and community stores write the removal's hard-case event in the revocation's own
// transaction, so a removal is never stored without it.
FedResult<void> revoke_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                              std::string_view removed_key_id, const RevokeSpec& spec) {
  const auto now = time::now();
  switch (cohort) {
    case codec::Cohort::self_: {
      codec::IdentityOccurrenceRevocation r;
      r.identity_key_id = std::string(group_key_id);
      r.occurrence_key_id = std::string(removed_key_id);
      r.revoked_at = now;
      r.effective_at = spec.effective_at;
      r.reason = spec.reason;
      r.witness_set = spec.witness_set;
      return dir.put_identity_occurrence_revocation(std::move(r));
    }
    case codec::Cohort::family: {
      codec::FamilyMembershipRevocation r;
      r.family_key_id = std::string(group_key_id);
      r.removed_identity_key_id = std::string(removed_key_id);
      r.removed_at = now;
      r.effective_at = spec.effective_at;
      r.reason = spec.reason;
      r.witness_set = spec.witness_set;
      return dir.put_family_membership_revocation(std::move(r));
    }
    case codec::Cohort::community:
    case codec::Cohort::affiliations: {
      codec::CommunityMembershipRevocation r;
      r.community_key_id = std::string(group_key_id);
      r.removed_identity_key_id = std::string(removed_key_id);
      r.removed_at = now;
      r.effective_at = spec.effective_at;
      r.reason = spec.reason;
      r.witness_set = spec.witness_set;
      return dir.put_community_membership_revocation(std::move(r));
    }
  }
  return std::unexpected(fe::InvalidArgument{"revoke_member: unknown cohort"});
}

FedResult<bool> swap_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                            std::string_view out_key_id, codec::GroupMember in_member, const RevokeSpec& spec) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(self_refused(
        "swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation"));
  auto added = add_member(dir, cohort, group_key_id, std::move(in_member));
  if (!added) return added;
  if (auto ok = revoke_member(dir, cohort, group_key_id, out_key_id, spec); !ok)
    return std::unexpected(std::move(ok.error()));
  return *added;
}

FedResult<std::uint32_t> supersede_group(FederationDirectory& dir, codec::Cohort cohort, const json::Value& new_group,
                                         std::optional<json::Value> authorization) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(self_refused("supersede: the `self` cohort is not versioned"));
  const json::Value* key =
      new_group.find(cohort == codec::Cohort::family ? "family_key_id" : "community_key_id");
  if (!key || !key->is_string())
    return std::unexpected(fe::InvalidArgument{"supersede: the new group names no key id"});
  auto versions = dir.list_group_versions(cohort, key->as_string());
  if (!versions) return std::unexpected(std::move(versions.error()));
  const auto live = std::find_if(versions->begin(), versions->end(), [](const GroupVersion& v) { return v.is_current; });
  if (live == versions->end())
    return std::unexpected(fe::InvalidArgument{fmt::format("supersede: unknown group {} (nothing to supersede)",
                                                           key->as_string())});
  // Entrenchment binds the group to its protocol until its own quorum agrees otherwise.
  if (const json::Value* e = live->snapshot.find("consensus_protocol_entrenched"); e && e->is_bool() && e->as_bool())
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "supersede: group {} is entrenched; only a quorum-authorised change may supersede it", key->as_string())});
  json::Value::Members record{{"road", json::Value::from_string("operator")}};
  if (authorization) record.insert(record.begin(), {"authorization", std::move(*authorization)});
  return dir.supersede(cohort, new_group, json::Value::object(std::move(record)), live->version);
}

FedResult<std::vector<GroupVersion>> group_history(FederationDirectory& dir, codec::Cohort cohort,
                                                   std::string_view group_key_id) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(fe::InvalidArgument{"group_history: the `self` cohort is not versioned"});
  return dir.list_group_versions(cohort, group_key_id);
}

FedResult<std::optional<GroupVersion>> group_at(FederationDirectory& dir, codec::Cohort cohort,
                                                std::string_view group_key_id, std::uint32_t version) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(fe::InvalidArgument{"group_at: the `self` cohort is not versioned"});
  auto versions = dir.list_group_versions(cohort, group_key_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  for (auto& v : *versions)
    if (v.version == version) return std::optional<GroupVersion>(std::move(v));
  return std::optional<GroupVersion>();
}

namespace {

template <class Group>
json::Value prior_value(const std::string& key, const std::string& name, const Group& g, bool entrenched) {
  json::Value::Items members;
  for (const auto& m : g.members)
    members.push_back(json::Value::object({{"key_id", json::Value::from_string(m.key_id)},
                                           {"role", json::Value::from_string(m.role.value_or("member"))}}));
  return json::Value::object({{"consensus_protocol", json::Value::from_string(g.consensus_protocol)},
                              {"consensus_protocol_entrenched", json::Value::from_bool(entrenched)},
                              {"family_key_id", json::Value::from_string(key)},
                              {"family_name", json::Value::from_string(name)},
                              {"members", json::Value::array(std::move(members))}});
}

}  // namespace

FedResult<json::Value> membership_change_prior(FederationDirectory& dir, codec::Cohort cohort,
                                               std::string_view group_key_id) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(fe::InvalidArgument{"the `self` cohort has no quorum / membership-change envelope"});
  if (cohort == codec::Cohort::family) {
    auto f = dir.lookup_family(group_key_id);
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) return std::unexpected(fe::InvalidArgument{fmt::format("unknown family group {}", group_key_id)});
    return prior_value((*f)->family_key_id, (*f)->family_name, **f, (*f)->consensus_protocol_entrenched);
  }
  auto c = dir.lookup_community(group_key_id);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!*c) return std::unexpected(fe::InvalidArgument{fmt::format("unknown community group {}", group_key_id)});
  return prior_value((*c)->community_key_id, (*c)->community_name, **c, false);
}

FedResult<json::Value> build_membership_change_envelope(FederationDirectory& dir, codec::Cohort cohort,
                                                        std::string_view group_key_id,
                                                        std::span<const std::string> new_member_key_ids,
                                                        bool entrenched,
                                                        const std::optional<std::string>& consensus_protocol) {
  auto prior = membership_change_prior(dir, cohort, group_key_id);
  if (!prior) return prior;
  const auto role = cohort == codec::Cohort::family ? verify::SeatRole::founder : verify::SeatRole::member;
  return verify::build_membership_change(*prior, new_member_key_ids, role, entrenched, consensus_protocol);
}

}  // namespace rodad::federation
