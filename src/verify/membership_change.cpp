/*
 * Builds the envelope that replaces a group's roster and judges such an envelope against the prior
 * group. build_membership_change copies the identity and the prior ids out of the prior group and
 * validates nothing. verify_membership_change first judges the new roster, then what must carry
 * over from the prior group, and counts signatures last, using the prior group's roster and
 * threshold. The first failure ends the verification.
 */
#include "verify/membership_change.h"

#include <fmt/format.h>

#include "json/jcs.h"
#include "verify/accord_genesis.h"

namespace rodad::verify {

namespace {

namespace af = errors::accord_family;

std::unexpected<AccordFamilyError> malformed(std::string message) {
  return std::unexpected(AccordFamilyError(af::Malformed{std::move(message)}));
}

// A member of another type is treated like an absent one, so the builder falls back to its default
// for it.
const json::Value* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? v : nullptr;
}

// Only a JSON true counts; an absent member, the number 1 or the text "true" is false.
bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

// The prior roster the envelope says it replaces: the text elements of
// `supersedes.prior_member_key_ids`, anything else dropped.
std::vector<std::string> recorded_prior_key_ids(const json::Value& supersedes) {
  // A missing or non-array list gives an empty result, which cannot equal a prior roster that has
  // members.
  std::vector<std::string> out;
  const json::Value* ids = supersedes.find("prior_member_key_ids");
  if (ids == nullptr || !ids->is_array()) return out;
  for (const auto& id : ids->items())
    if (id.is_string()) out.push_back(id.as_string());
  return out;
}

}  // namespace

json::Value build_membership_change(const json::Value& prior_group, std::span<const std::string> new_key_ids,
                                    SeatRole role, bool entrenched, const std::optional<std::string>& consensus_protocol) {
  const json::Value* family_key_id = text_member(prior_group, "family_key_id");
  const json::Value* family_name = text_member(prior_group, "family_name");
  const json::Value* prior_protocol = text_member(prior_group, "consensus_protocol");

  json::Value members = json::Value::array();
  for (const auto& id : new_key_ids) {
    json::Value m = json::Value::object();
    m.set("key_id", json::Value::from_string(id));
    m.set("role", json::Value::from_string(role == SeatRole::founder ? "founder" : "member"));
    members.push_back(std::move(m));
  }

  json::Value prior_ids = json::Value::array();
  // If the prior members cannot be read, the list stays empty and building goes on; verification
  // later refuses such a prior group with the reader's error.
  if (auto ids = group_member_key_ids(prior_group))
    for (auto& id : *ids) prior_ids.push_back(json::Value::from_string(std::move(id)));
  json::Value supersedes = json::Value::object();
  supersedes.set("prior_member_key_ids", std::move(prior_ids));
  supersedes.set("prior_consensus_protocol",
                 json::Value::from_string(prior_protocol ? prior_protocol->as_string() : "quorum:2/3"));

  // Feeds the default policy: five new ids give "quorum:3/5" and four give "quorum:3/4". A
  // protocol passed by the caller is written unchanged, even if its N differs from this count.
  const std::uint64_t n = new_key_ids.size();
  json::Value envelope = json::Value::object();
  envelope.set("family_key_id",
               json::Value::from_string(family_key_id ? family_key_id->as_string() : std::string(ACCORD_FAMILY_KEY_ID)));
  envelope.set("family_name", json::Value::from_string(family_name ? family_name->as_string() : ""));
  envelope.set("members", std::move(members));
  envelope.set("consensus_protocol",
               json::Value::from_string(consensus_protocol.value_or(
                   fmt::format("quorum:{}/{}", strict_majority_threshold(n), n))));
  envelope.set("consensus_protocol_entrenched", json::Value::from_bool(entrenched));
  envelope.set("supersedes", std::move(supersedes));
  return envelope;
}

std::expected<void, AccordFamilyError> verify_membership_change(const json::Value& prior_group,
                                                                const json::Value& envelope,
                                                                std::span<const ThresholdSignature> signatures,
                                                                std::span<const ThresholdMember> directory) {
  // The new roster, under its own policy.
  const auto new_ids = group_member_key_ids(envelope);
  if (!new_ids) return std::unexpected(new_ids.error());
  if (auto r = check_distinct_key_ids(*new_ids); !r) return r;
  // The value of M is dropped, because the new policy only has to be well formed and a strict
  // majority; it does not decide how many signatures are needed. Standing before the directory
  // lookup, a bad policy is reported ahead of an unpinned member.
  if (auto m = group_quorum_threshold(envelope); !m) return std::unexpected(m.error());
  const auto new_roster = resolve_pinned_entries(*new_ids, directory);
  if (!new_roster) return std::unexpected(new_roster.error());
  if (auto r = check_one_key_per_seat(*new_roster); !r) return r;

  // The family it belongs to, and what the prior roster entrenched.
  const json::Value* prior_family = prior_group.find("family_key_id");
  const json::Value* new_family = envelope.find("family_key_id");
  // Absent on both sides counts as the same family, while absent on one side only is a change. The
  // values are compared as JSON, whatever their type.
  const bool same_family = (!prior_family && !new_family) || (prior_family && new_family && *prior_family == *new_family);
  if (!same_family) return malformed("membership change must keep the same family_key_id");
  // Entrenchment moves one way: a change may add or keep it, but once the prior group has it, an
  // envelope that omits it is refused.
  if (is_true(prior_group.find("consensus_protocol_entrenched")) &&
      !is_true(envelope.find("consensus_protocol_entrenched")))
    return malformed("membership change must not lift consensus_protocol_entrenched");

  // Bound to exactly this prior roster.
  const json::Value* supersedes = envelope.find("supersedes");
  if (supersedes == nullptr) return malformed("membership change missing `supersedes`");
  const auto prior_ids = group_member_key_ids(prior_group);
  if (!prior_ids) return std::unexpected(prior_ids.error());
  // Order and repeats count: a prior roster of a, b does not match a recorded b, a. An envelope
  // written for an earlier roster fails here once the members have changed.
  if (*prior_ids != recorded_prior_key_ids(*supersedes))
    return malformed("supersedes.prior_member_key_ids does not match the prior group");

  // The prior roster's quorum over the envelope's RFC 8785 bytes.
  const auto prior_roster = parse_group_members(prior_group, directory);
  // Here the prior roster gets the full set of checks, including the refusal of an empty one,
  // before its seats can count towards the quorum.
  if (!prior_roster) return std::unexpected(prior_roster.error());
  const auto threshold = group_quorum_threshold(prior_group);
  if (!threshold) return std::unexpected(threshold.error());
  // The whole envelope is canonicalised, `supersedes` included, so the signatures also cover the
  // prior roster it names.
  const auto bytes = json::jcs_canonicalize(envelope);
  if (!bytes) return std::unexpected(AccordFamilyError(af::Canonicalize{bytes.error().to_string()}));
  // Both the roster and the threshold are the prior group's. If that group has "quorum:2/3", the
  // threshold passed is 2, even when the envelope declares "quorum:3/5".
  const auto counted = verify_threshold(crypto::as_bytes(*bytes), *prior_roster, signatures, *threshold);
  if (!counted) {
    // Too few valid signatures is kept apart from the other refusals, so that the caller gets both
    // numbers; the rest are passed on as text.
    if (const auto* e = counted.error().get_if<errors::threshold::Insufficient>())
      return std::unexpected(AccordFamilyError(af::QuorumNotMet{e->valid, e->threshold}));
    return std::unexpected(AccordFamilyError(af::QuorumRejected{counted.error().debug_form()}));
  }
  return {};
}

}  // namespace rodad::verify
