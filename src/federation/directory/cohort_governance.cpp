/*
 * Changes the membership of family, community and affiliations groups, revokes occurrences of an
 * identity, and replaces a group's record by a new version. Additions, removals and swaps build
 * their record or event here and pass it to the directory in one call. A group is superseded on
 * one of two roads: supersede_group refuses an entrenched group, while supersede_group_with_quorum
 * demands signatures. The quorum road ties the typed group to the signed envelope, checks the
 * signatures against the roster in force, rejects an envelope applied before, and only then
 * stores. Both roads hand the store the live version they were judged against.
 */
#include "federation/directory/cohort_governance.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "codec/timestamp.h"
#include "common/time.h"
#include "federation/admission/envelope.h"
#include "federation/admission/key_standing.h"
#include "json/jcs.h"
#include "json/writer.h"
#include "verify/membership_change.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// Affiliations groups share the community kind, as they share the community row. The self cohort
// does not get here, because add_member and swap_member refuse it first.
std::string_view change_kind(codec::Cohort cohort) {
  return cohort == codec::Cohort::family ? "family_membership_change" : "community_membership_change";
}

// The admission's event: kind, group, member and the whole second of the admission. It is written
// in the roster's transaction: a roster stored on its own would keep the member without its event,
// and the admission sent again finds the member listed and writes nothing.
FederationDirectory::HardCaseRow admission_event(codec::Cohort cohort, std::string_view group,
                                                 const std::string& member, time::Instant at) {
  // The whole second ends the event's id, kind:group:member:second. Admissions of one member to
  // one group at 12.1 s and 12.9 s therefore build the same id, while `at` itself goes into the
  // row uncut.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  const std::string kind(change_kind(cohort));
  json::Writer detail;
  detail.value(json::Value::object({{"change_kind", json::Value::from_string("added")},
                                    {"cohort_key_id", json::Value::from_string(std::string(group))},
                                    {"subject_key_id", json::Value::from_string(member)}}));
  return {fmt::format("{}:{}:{}:{}", kind, group, member, seconds), kind, std::string(group), member, detail.take(),
          at};
}

FederationError self_refused(std::string_view text) { return fe::InvalidArgument{std::string(text)}; }

}  // namespace

FedResult<bool> add_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                           codec::GroupMember member) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(self_refused(
        "add_member: the `self` cohort admits members via put_identity_occurrence (an occurrence carries "
        "device_class / hardware_attestation / encryption_pubkeys a RosterMember cannot)"));
  // The member's key enters the admission's hard-case event, which the store indexes.
  if (auto ok = ids_within_bound({{"key_id", member.key_id}}); !ok) return std::unexpected(std::move(ok.error()));
  // Built in a statement of its own, before the member is moved. Inside the call the order in
  // which arguments are evaluated is not fixed, and the event could read a key that was already
  // moved away.
  auto event = admission_event(cohort, group_key_id, member.key_id, time::now());
  return cohort == codec::Cohort::family ? dir.add_family_member(group_key_id, std::move(member), std::move(event))
                                         : dir.add_community_member(group_key_id, std::move(member), std::move(event));
}

namespace {

// The three revocation records share one shape; only the names of their fields differ.
template <class R>
R revocation(std::string_view group, std::string_view removed, time::Instant now, const RevokeSpec& terms,
             std::string R::*group_field, std::string R::*removed_field, time::Instant R::*at_field) {
  // The pointers to members choose the fields to fill: for a family, `removed` lands in
  // removed_identity_key_id, for an occurrence in occurrence_key_id. A new kind of revocation
  // needs the same three roles plus effective_at, reason and witness_set.
  R r;
  r.*group_field = std::string(group);
  r.*removed_field = std::string(removed);
  r.*at_field = now;
  // Both back-ends keep the instant to the microsecond: cut there before it is hashed and keyed,
  // so two times that differ only below it are one removal on both (the second a conflict).
  r.effective_at = codec::truncate_to_micros(terms.effective_at);
  r.reason = terms.reason;
  r.witness_set = terms.witness_set;
  return r;
}

}  // namespace

// The family and community stores write the removal's hard-case event in the revocation's own
// transaction, so a removal is never stored without it.
FedResult<void> revoke_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                              std::string_view removed_key_id, const RevokeSpec& terms) {
  // Both keys make the revocation's row key and its hard-case event.
  if (auto ok = ids_within_bound({{"group_key_id", group_key_id}, {"removed_key_id", removed_key_id}}); !ok) return ok;
  // This is the time at which the removal is recorded. When it takes effect is a separate matter,
  // taken from `terms`, and may lie earlier or later.
  const auto now = time::now();
  using Occ = codec::IdentityOccurrenceRevocation;
  using Fam = codec::FamilyMembershipRevocation;
  using Com = codec::CommunityMembershipRevocation;
  switch (cohort) {
    // For self, the group key is the identity and the removed key is one of its occurrences, so
    // the removal becomes an occurrence revocation.
    case codec::Cohort::self_:
      return dir.put_identity_occurrence_revocation(revocation<Occ>(
          group_key_id, removed_key_id, now, terms, &Occ::identity_key_id, &Occ::occurrence_key_id, &Occ::revoked_at));
    case codec::Cohort::family:
      return dir.put_family_membership_revocation(revocation<Fam>(
          group_key_id, removed_key_id, now, terms, &Fam::family_key_id, &Fam::removed_identity_key_id, &Fam::removed_at));
    case codec::Cohort::community:
    case codec::Cohort::affiliations:
      return dir.put_community_membership_revocation(revocation<Com>(group_key_id, removed_key_id, now, terms,
                                                                     &Com::community_key_id,
                                                                     &Com::removed_identity_key_id, &Com::removed_at));
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets a
  // compiler warn when a cohort is added without a case.
  return std::unexpected(fe::InvalidArgument{"revoke_member: unknown cohort"});
}

FedResult<bool> swap_member(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                            std::string_view out_key_id, codec::GroupMember in_member, const RevokeSpec& terms) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(self_refused(
        "swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation"));
  if (auto ok = ids_within_bound({{"out_key_id", out_key_id}, {"key_id", in_member.key_id}}); !ok)
    return std::unexpected(std::move(ok.error()));
  // One instant serves both halves of the swap: the removal time of the member who leaves and the
  // admission event of the one who joins.
  const auto now = time::now();
  auto event = admission_event(cohort, group_key_id, in_member.key_id, now);
  using Fam = codec::FamilyMembershipRevocation;
  using Com = codec::CommunityMembershipRevocation;
  // Removal and admission go to the store as one operation, not as revoke_member followed by
  // add_member, so this code has no point at which only one of them was requested. The event
  // already holds its own copy of the incoming key, so in_member can be moved.
  return cohort == codec::Cohort::family
             ? dir.swap_family_member(std::move(in_member),
                                      revocation<Fam>(group_key_id, out_key_id, now, terms, &Fam::family_key_id,
                                                      &Fam::removed_identity_key_id, &Fam::removed_at),
                                      std::move(event))
             : dir.swap_community_member(std::move(in_member),
                                         revocation<Com>(group_key_id, out_key_id, now, terms, &Com::community_key_id,
                                                         &Com::removed_identity_key_id, &Com::removed_at),
                                         std::move(event));
}

FedResult<std::uint32_t> supersede_group(FederationDirectory& dir, codec::Cohort cohort, const json::Value& new_group,
                                         std::optional<json::Value> authorization) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(self_refused("supersede: the `self` cohort is not versioned"));
  // The new group is read as plain JSON here; only its key id is needed to find the chain, and the
  // name of that field depends on the cohort.
  const json::Value* key =
      new_group.find(cohort == codec::Cohort::family ? "family_key_id" : "community_key_id");
  if (!key || !key->is_string())
    return std::unexpected(fe::InvalidArgument{"supersede: the new group names no key id"});
  auto versions = dir.list_group_versions(cohort, key->as_string());
  if (!versions) return std::unexpected(std::move(versions.error()));
  // The entrenchment check below reads this stored snapshot, not the caller's new group. A new
  // group that leaves the flag out, or sets it to false, therefore doesn't lift it. A snapshot
  // whose flag is missing or not a boolean counts as not entrenched.
  const auto live = std::find_if(versions->begin(), versions->end(), [](const GroupVersion& v) { return v.is_current; });
  if (live == versions->end())
    return std::unexpected(fe::InvalidArgument{fmt::format("supersede: unknown group {} (nothing to supersede)",
                                                           key->as_string())});
  // Entrenchment binds the group to its protocol until its own quorum agrees otherwise.
  if (const json::Value* e = live->snapshot.find("consensus_protocol_entrenched"); e && e->is_bool() && e->as_bool())
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "supersede: group {} is entrenched; only a quorum-authorised change may supersede it", key->as_string())});
  // Marks the version as made on the operator road. Whatever authorization the caller gave is
  // nested under its own key, so it cannot replace the mark.
  json::Value::Members record{{"road", json::Value::from_string("operator")}};
  // Inserted in front of "road", which keeps the members in alphabetical order like the other
  // objects built here.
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
  // Searches the whole chain, superseded versions included. A number that is not in it gives none
  // rather than an error.
  for (auto& v : *versions)
    if (v.version == version) return std::optional<GroupVersion>(std::move(v));
  return std::optional<GroupVersion>();
}

namespace {

// What a membership change is judged against. The seats in `directory` and the members inside
// `value` are appended in pairs by read_prior, so position i names the same seat in both.
struct Prior {
  json::Value value;                                // the family-shaped current roster
  std::vector<verify::ThresholdMember> directory;   // the pinned keys of its seats
  std::uint32_t version = 0;                        // the live version it was read from
  std::vector<GroupVersion> versions;               // the group's whole chain, as read
};

// The pinned entry of a key in force, or none.
FedResult<std::optional<verify::ThresholdMember>> active_entry(FederationDirectory& dir, const std::string& key_id,
                                                               time::Instant now) {
  // An unknown key and a key out of force give the same empty answer, and callers treat both as no
  // seat. An error is returned only when a read or the check itself failed, so a failing store is
  // never mistaken for a missing member.
  auto k = dir.lookup_public_key(key_id);
  if (!k) return std::unexpected(std::move(k.error()));
  if (!*k) return std::optional<verify::ThresholdMember>();
  auto out = admission::out_of_force(dir, **k, now);
  if (!out) return std::unexpected(std::move(out.error()));
  if (*out) return std::optional<verify::ThresholdMember>();
  return std::optional<verify::ThresholdMember>(
      verify::ThresholdMember{(*k)->key_id, (*k)->pubkey_ed25519_base64, (*k)->pubkey_ml_dsa_65_base64, std::nullopt});
}

// "quorum:M/N" over the `kept` seats that remain of `stored`.
std::string judged_protocol(const std::string& protocol, std::size_t stored, std::size_t kept) {
  // A full roster, or a protocol of another form, is judged by its text as it stands. The
  // threshold is recalculated only when seats have dropped out.
  if (kept == stored || !protocol.starts_with("quorum:")) return protocol;
  const auto slash = protocol.find('/');
  std::uint64_t m = 0;
  // Reads the number between "quorum:" and the slash. stoull throws when there is no number or it
  // is too large, and the text then stays as stored.
  try {
    m = std::stoull(protocol.substr(7, slash - 7));
  } catch (...) {
    return protocol;
  }
  const std::uint64_t n = kept;
  // M is lowered to the seats that are left but not below a majority of them. "quorum:4/5" with 3
  // seats kept gives min(4, 3) = 3 against a majority of 2, so "quorum:3/3"; "quorum:2/5" with 4
  // kept gives 2 against 3, so "quorum:3/4". With no seat left the result is "quorum:1/0", one
  // signature more than there are seats.
  return fmt::format("quorum:{}/{}", std::max<std::uint64_t>(std::min(m, n), n / 2 + 1), n);
}

// Goes from the version chain to the live snapshot for name and protocol, then to the active
// roster for the members, and finally to the key records for the seats. Building an envelope and
// verifying one both start here, so both see a group by the same rules.
FedResult<Prior> read_prior(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(fe::InvalidArgument{"the `self` cohort has no quorum / membership-change envelope"});
  const bool family = cohort == codec::Cohort::family;
  auto versions = dir.list_group_versions(cohort, group_key_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  const auto live = std::find_if(versions->begin(), versions->end(), [](const GroupVersion& v) { return v.is_current; });
  if (live == versions->end())
    return std::unexpected(fe::InvalidArgument{
        fmt::format("unknown {} group {}", family ? "family" : "community", group_key_id)});
  Prior p;
  p.version = live->version;
  std::string key, name, protocol;
  bool entrenched = false;
  // `stored` is the roster in the snapshot and is needed only for its size; the seats themselves
  // come from `active`. The difference between the two sizes is what makes judged_protocol adjust
  // the threshold.
  std::vector<codec::GroupMember> stored, active;
  if (family) {
    // A snapshot that doesn't decode is a back-end error, since it came from the store. The same
    // failure in supersede_group_with_quorum is an invalid argument, since there the caller sent
    // the record.
    auto f = decode<codec::Family>(live->snapshot, Origin::tree);
    if (!f) return std::unexpected(fe::Backend{"membership_change_prior decode: " + f.error().to_string()});
    key = f->family_key_id, name = f->family_name, protocol = f->consensus_protocol;
    entrenched = f->consensus_protocol_entrenched;
    stored = std::move(f->members);
    auto a = dir.active_family_members(group_key_id);
    if (!a) return std::unexpected(std::move(a.error()));
    active = std::move(*a);
  } else {
    // A community has no entrenchment to read, so `entrenched` stays false for it.
    auto c = decode<codec::Community>(live->snapshot, Origin::tree);
    if (!c) return std::unexpected(fe::Backend{"membership_change_prior decode: " + c.error().to_string()});
    key = c->community_key_id, name = c->community_name, protocol = c->consensus_protocol;
    stored = std::move(c->members);
    auto a = dir.active_community_members(group_key_id);
    if (!a) return std::unexpected(std::move(a.error()));
    active = std::move(*a);
  }
  // Taken once for the loop, so that all seats are judged at the same instant.
  const auto now = time::now();
  json::Value::Items members;
  for (const auto& m : active) {
    // One key, one vote: a repeated key id or a key another seat already holds is not a new seat.
    if (std::any_of(p.directory.begin(), p.directory.end(), [&](const verify::ThresholdMember& d) {
          return d.member_id == m.key_id;
        }))
      continue;
    auto entry = active_entry(dir, m.key_id, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A member whose key is unknown or out of force loses the seat but does not stop the read.
    // With "quorum:3/5" and one such member among five, 4 seats remain and the change is judged by
    // "quorum:3/4".
    if (!*entry) continue;
    const auto& e = **entry;
    // Compares the key material, so one key pair listed under two ids holds one seat, that of the
    // member who comes first in the active roster. The ML-DSA key is compared only when the seated
    // member has one; otherwise two members without it would count as equal.
    if (std::any_of(p.directory.begin(), p.directory.end(), [&](const verify::ThresholdMember& d) {
          return d.ed25519_public_key_base64 == e.ed25519_public_key_base64 ||
                 (d.mldsa65_public_key_base64 && d.mldsa65_public_key_base64 == e.mldsa65_public_key_base64);
        }))
      continue;
    p.directory.push_back(e);
    // Appended together with the directory entry, after the last `continue`, so that neither list
    // can hold a seat the other lacks. A member without a role is written out as "member", the
    // same reading that bind_to_change uses.
    members.push_back(json::Value::object({{"key_id", json::Value::from_string(m.key_id)},
                                           {"role", json::Value::from_string(m.role.value_or("member"))}}));
  }
  // Communities are put into the family field names too, so that building and verifying deal with
  // a single shape. The seat count is read in the first element and `members` is moved in the
  // last; a braced list is evaluated from left to right, so the count is taken before the move.
  p.value = json::Value::object(
      {{"consensus_protocol", json::Value::from_string(judged_protocol(protocol, stored.size(), members.size()))},
       {"consensus_protocol_entrenched", json::Value::from_bool(entrenched)},
       {"family_key_id", json::Value::from_string(key)},
       {"family_name", json::Value::from_string(name)},
       {"members", json::Value::array(std::move(members))}});
  // Moved only now, because `live` points into this vector and is used up to the decoding above.
  p.versions = std::move(*versions);
  return p;
}

}  // namespace

FedResult<json::Value> membership_change_prior(FederationDirectory& dir, codec::Cohort cohort,
                                               std::string_view group_key_id) {
  // The envelope is built over the prior as it is at this moment. verified_prior reads the prior
  // again when the signed envelope comes back, so a roster that changed in between is judged in
  // its newer state.
  auto p = read_prior(dir, cohort, group_key_id);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::move(p->value);
}

FedResult<json::Value> build_membership_change_envelope(FederationDirectory& dir, codec::Cohort cohort,
                                                        std::string_view group_key_id,
                                                        std::span<const std::string> new_member_key_ids,
                                                        bool entrenched,
                                                        const std::optional<std::string>& consensus_protocol) {
  auto prior = membership_change_prior(dir, cohort, group_key_id);
  if (!prior) return prior;
  // The role handed over for the new seats follows the cohort: founder in a family, member in a
  // community or an affiliations group.
  const auto role = cohort == codec::Cohort::family ? verify::SeatRole::founder : verify::SeatRole::member;
  return verify::build_membership_change(*prior, new_member_key_ids, role, entrenched, consensus_protocol);
}

namespace {

// Reads the prior, adds the keys of the proposed roster and has the signatures checked. It returns
// the prior it used, so a caller can store against that very version instead of reading the chain
// again.
FedResult<Prior> verified_prior(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                                const json::Value& envelope, std::span<const verify::ThresholdSignature> signatures) {
  auto p = read_prior(dir, cohort, group_key_id);
  if (!p) return p;
  // The new roster's keys join the directory the check resolves seats against: in force only.
  std::vector<verify::ThresholdMember> directory = p->directory;
  if (const json::Value* members = envelope.is_object() ? envelope.find("members") : nullptr;
      members && members->is_array()) {
    const auto now = time::now();
    for (const auto& m : members->items()) {
      const json::Value* id = m.is_object() ? m.find("key_id") : nullptr;
      // A malformed member is passed over here and not reported; this loop only gathers keys, and
      // the envelope goes to verify_membership_change as it came.
      if (!id || !id->is_string()) continue;
      // A member who already has an entry is not looked up again. This also covers an id that the
      // envelope lists twice.
      if (std::any_of(directory.begin(), directory.end(),
                      [&](const verify::ThresholdMember& d) { return d.member_id == id->as_string(); }))
        continue;
      auto entry = active_entry(dir, id->as_string(), now);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // A proposed member without a key in force is left out of the directory, and the loop goes
      // on. Only a failed read ends it.
      if (*entry) directory.push_back(std::move(**entry));
    }
  }
  // The envelope is checked against the prior's value, which carries the adjusted threshold, and
  // the seats are resolved in the widened directory. Any refusal reaches the caller as an invalid
  // argument with the verifier's reason in the text.
  if (auto ok = verify::verify_membership_change(p->value, envelope, signatures, directory); !ok)
    return std::unexpected(fe::InvalidArgument{
        fmt::format("verify_membership_quorum: membership change not authorized: {}", ok.error().message())});
  return p;
}

// The superseding row is what the quorum signed, field for field: the group's key id and name,
// the protocol and its entrenchment (a community's is never entrenched), and the roster in the
// envelope's order with each seat's role. Join and founding times are not signed there; they stay
// the sender's word. Otherwise a relay holding a quorum's signatures could
// store a row the quorum never agreed to under their authority.
FedResult<void> bind_to_change(const json::Value& envelope, std::string_view key, std::string_view name,
                               std::string_view protocol, bool entrenched,
                               const std::vector<codec::GroupMember>& members) {
  // The comparison uses the family field names for communities as well, because read_prior gives
  // the envelope's prior that shape. The label "supersede" is handed to the matcher along with the
  // envelope.
  admission::EnvelopeMatch match(envelope, "supersede");
  match.text("family_key_id", key);
  match.text("family_name", name);
  match.text("consensus_protocol", protocol);
  match.boolean("consensus_protocol_entrenched", entrenched);
  if (auto ok = match.result(); !ok) return ok;
  const json::Value* signed_members = envelope.is_object() ? envelope.find("members") : nullptr;
  // A missing or non-string field gives none, and none never equals a present text. A seat without
  // a readable key_id or role is therefore a mismatch, not a default.
  const auto seat = [](const json::Value& m, std::string_view member) -> std::optional<std::string_view> {
    const json::Value* v = m.is_object() ? m.find(member) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->as_string());
  };
  // The sizes must agree before the loop runs, since it indexes the signed list by the position in
  // `members`. An envelope without a member array fails here as well.
  bool same = signed_members && signed_members->is_array() && signed_members->items().size() == members.size();
  // Seats are compared by position and the first difference ends the loop. Signed seats A, B
  // against typed members B, A do not match. The default "member" applies to the typed side only:
  // a typed member without a role matches a signed "member" but not a signed "founder".
  for (std::size_t i = 0; same && i < members.size(); ++i) {
    const json::Value& m = signed_members->items()[i];
    // A seat without a role is a plain member, as the prior roster reads it.
    same = seat(m, "key_id") == std::string_view(members[i].key_id) &&
           seat(m, "role") == (members[i].role ? std::string_view(*members[i].role) : std::string_view("member"));
  }
  if (!same)
    return std::unexpected(
        fe::InvalidArgument{"supersede: typed members diverge from the signed envelope (rejected): the superseding "
                            "roster must list the envelope's seats, in its order and with its roles"});
  return {};
}

}  // namespace

FedResult<void> verify_membership_quorum(FederationDirectory& dir, codec::Cohort cohort, std::string_view group_key_id,
                                         const json::Value& envelope,
                                         std::span<const verify::ThresholdSignature> signatures) {
  // Runs the check that supersede_group_with_quorum makes before it stores, and drops the prior.
  // It doesn't tie a typed record to the envelope or look for an earlier use of it, so success
  // here does not promise that superseding will succeed.
  auto p = verified_prior(dir, cohort, group_key_id, envelope, signatures);
  if (!p) return std::unexpected(std::move(p.error()));
  return {};
}

// The steps build on each other: decode the typed group, bind it to the envelope, verify the
// envelope's signatures, look for an earlier use, then store. The signatures cover the envelope
// and not new_group, so without the binding a valid quorum would say nothing about the row being
// written.
FedResult<std::uint32_t> supersede_group_with_quorum(FederationDirectory& dir, codec::Cohort cohort,
                                                     const json::Value& new_group, const json::Value& envelope,
                                                     std::span<const verify::ThresholdSignature> signatures) {
  if (cohort == codec::Cohort::self_)
    return std::unexpected(fe::InvalidArgument{"supersede: the `self` cohort is not versioned"});
  std::string key, name, protocol;
  bool entrenched = false;
  std::vector<codec::GroupMember> members;
  if (cohort == codec::Cohort::family) {
    auto f = decode<codec::Family>(new_group, Origin::tree);
    if (!f) return std::unexpected(fe::InvalidArgument{"supersede family decode: " + f.error().to_string()});
    key = f->family_key_id, name = f->family_name, protocol = f->consensus_protocol;
    entrenched = f->consensus_protocol_entrenched, members = std::move(f->members);
  } else {
    // `entrenched` keeps its false for a community, so the envelope must say false too or the
    // binding refuses it.
    auto c = decode<codec::Community>(new_group, Origin::tree);
    if (!c) return std::unexpected(fe::InvalidArgument{"supersede community decode: " + c.error().to_string()});
    key = c->community_key_id, name = c->community_name, protocol = c->consensus_protocol;
    members = std::move(c->members);
  }
  // Needs no directory read, so a record that differs from its envelope is turned away before the
  // roster and its keys are loaded.
  if (auto ok = bind_to_change(envelope, key, name, protocol, entrenched, members); !ok)
    return std::unexpected(std::move(ok.error()));
  // The key comes from the typed group and has just been matched with the envelope's, so the
  // quorum asked is that of the group being replaced. Entrenchment is no reason for refusal on
  // this road, unlike in supersede_group: here the group's own quorum has to agree.
  auto p = verified_prior(dir, cohort, key, envelope, signatures);
  if (!p) return std::unexpected(std::move(p.error()));
  // An envelope names a roster, and a later version may list that roster again: an envelope that
  // was applied once is never applied twice. Envelopes are the same when their signed bytes are,
  // whatever order or spacing their text had (and however the store hands JSON back).
  const auto signed_bytes = json::jcs_canonicalize(envelope);
  // Every version of the chain is searched, not just the live one. Versions made by
  // supersede_group are passed over, because their record has no change_envelope at its top level.
  // Should the envelope have no canonical form, direct equality alone decides.
  for (const auto& v : p->versions)
    if (v.authorization && v.authorization->is_object())
      if (const json::Value* applied = v.authorization->find("change_envelope");
          applied && (*applied == envelope || (signed_bytes && json::jcs_canonicalize(*applied) == *signed_bytes)))
        return std::unexpected(fe::Conflict{fmt::format(
            "supersede: this change_envelope was applied to version {} of group {} already", v.version, key)});
  // The signatures are kept with the new version, so the record shows who agreed and to what.
  json::Value::Items sigs;
  for (const auto& s : signatures) {
    json::Value::Members m{{"ed25519_signature_base64", json::Value::from_string(s.ed25519_signature_base64)},
                           {"member_id", json::Value::from_string(s.member_id)}};
    // A signature without an ML-DSA part leaves the field out instead of storing an empty one.
    if (s.mldsa65_signature_base64)
      m.push_back({"mldsa65_signature_base64", json::Value::from_string(*s.mldsa65_signature_base64)});
    sigs.push_back(json::Value::object(std::move(m)));
  }
  // The name change_envelope has to stay the one the loop above looks for; under another name, a
  // later call would no longer recognise this envelope as applied.
  json::Value authorization = json::Value::object(
      {{"change_envelope", envelope}, {"quorum_signatures", json::Value::array(std::move(sigs))}});
  // Passes the version the quorum was judged against, not a fresh read, so the store is told which
  // state of the group the signatures were checked on.
  return dir.supersede(cohort, new_group, std::move(authorization), p->version);
}

}  // namespace rodad::federation
