// The rules of families, communities, location proofs, membership revocations and group versions
// that every back-end shares: what a group, a member, a proof or a removal must pass before a
// store writes it, the row hashes, and the hard-case event of a removal. The stores supply only
// the statements (sqlite_groups.cpp, postgres_groups.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "codec/record_values.h"
#include "codec/row_hash.h"
#include "codec/writers.h"
#include "common/time.h"
#include "federation/admission/community.h"
#include "federation/directory/directory.h"
#include "federation/directory/group_rows.h"
#include "federation/directory/rows.h"
#include "h3cell/h3_cell.h"
#include "json/writer.h"

namespace rodad::federation {

namespace fe = errors::federation;
using codec::Community;
using codec::Family;
using codec::GroupMember;

namespace {

// A community removal may be dated at most this far ahead: removal is immediate.
constexpr std::chrono::seconds COMMUNITY_REMOVAL_AHEAD{60};
// Matched exactly, case included, by the two places that guard the role: add_group_member and the
// live check of supersede.
constexpr std::string_view FOUNDER = "founder";

// Accepts one leading plus sign, which from_chars itself does not take, so "+2" is 2 and "++2" is
// refused. The whole text must be consumed: "2x", "-1", an empty text and "4294967296", which does
// not fit, all give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Creation, addition and supersession all write the roster through this function, so the members
// column has one format whichever way a group was changed.
std::string roster_json(const std::vector<GroupMember>& members) {
  json::Writer w;
  codec::write_roster_members_json(w, members);
  return w.take();
}

// The geographic rule: every member holds a proof in force at `now` whose cell lies in `cell`.
FedResult<void> check_geographic_members(FederationDirectory& dir, const std::string& cell,
                                         const std::vector<GroupMember>& members, Instant now) {
  // The whole roster is judged at the one instant passed in, at the cost of one proof query per
  // member. The first member without a fitting proof ends the check; an empty roster passes.
  for (const auto& m : members) {
    auto proofs = dir.list_location_proofs_for(m.key_id);
    if (!proofs) return std::unexpected(std::move(proofs.error()));
    // One and the same proof must meet both conditions. An expired proof inside the cell and a
    // current proof outside it do not add up to one that satisfies the rule.
    const bool satisfied = std::any_of(proofs->begin(), proofs->end(), [&](const codec::LocationProof& p) {
      return location_proof_in_force(p, now) && h3cell::contains_text(cell, p.cell_id);
    });
    if (!satisfied)
      return std::unexpected(fe::InvalidArgument{fmt::format(
          "geographic community member {} has no in-force location_proof contained in the constraint cell {} (ZDT "
          "§8.1.13.2)",
          m.key_id, cell)});
  }
  return {};
}

// Times enter the row hash, and PostgreSQL keeps microseconds: a finer time would leave the stored
// hash describing another row than the one read back, and the back-ends disagreeing.
FedResult<void> microsecond_times(const Instant* founded_at, const std::vector<GroupMember>& members) {
  auto finer = [](Instant t) { return t != codec::truncate_to_micros(t); };
  // add_group_member passes null here, since the founding time of a stored group is not being set
  // and only the new member's time needs the test.
  if (founded_at && finer(*founded_at))
    return std::unexpected(fe::InvalidArgument{"founded_at has digits below the microsecond"});
  // The index in the error counts within the list passed in, so it is 0 for a member who is being
  // added to an existing group.
  for (std::size_t i = 0; i < members.size(); ++i)
    if (finer(members[i].joined_at))
      return std::unexpected(
          fe::InvalidArgument{fmt::format("members[{}].joined_at has digits below the microsecond", i)});
  return {};
}

// Stops at the first member whose key is not registered. A failed lookup is returned as its own
// error, so a store that cannot answer is not reported as an unregistered member.
FedResult<void> check_family_members(FederationDirectory& dir, std::string_view family_key_id,
                                     const std::vector<GroupMember>& members) {
  for (const auto& m : members) {
    auto key = dir.lookup_public_key(m.key_id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key)
      return std::unexpected(fe::InvalidArgument{fmt::format(
          "family {} member {} is not a registered federation_keys row (members MUST be registered keys)",
          family_key_id, m.key_id)});
  }
  return {};
}

// The checks a community's members pass wherever they join it: `members` is the whole roster at
// creation and supersession, the one new member at an addition.
FedResult<void> check_community_members(FederationDirectory& dir, const Community& community,
                                        const std::vector<GroupMember>& members) {
  // Without a geographic cell in the policy the proof rule is skipped; the key-kind check below
  // runs for every community that gets this far.
  if (auto cell = community_geographic_cell(community.policy_blob))
    if (auto ok = check_geographic_members(dir, *cell, members, time::now()); !ok) return ok;
  // The classifier takes a whole community, so it gets a copy holding just the members to be
  // admitted. On an addition the existing members are therefore not judged again, and one whose
  // proof has since expired does not block the newcomer.
  Community joining = community;
  joining.members = members;
  return admission::classify_member_key_kind(dir, joining);
}

FederationError founder_refused(std::string_view operation) {
  return fe::InvalidArgument{fmt::format(
      "{}: the role \"founder\" is given only at creation or by a quorum-authorised change", operation)};
}

// The removal's hard-case event, keyed by kind, group, member and the whole second it takes effect.
FederationDirectory::HardCaseRow removal_event(std::string_view kind, const std::string& group,
                                               const std::string& removed, Instant effective_at) {
  // Floor rounds down for times before 1970 as well. Removals of one member from one group at 10.2
  // s and 10.9 s both give second 10 and so the same event key, while the JSON keeps the time it
  // was given.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(effective_at).time_since_epoch().count();
  json::Writer w;
  w.begin_object();
  w.key("change_kind").string("removed");
  w.key("cohort_key_id").string(group);
  w.key("effective_at").string(store_time_text(effective_at));
  w.key("subject_key_id").string(removed);
  w.end_object();
  return {fmt::format("{}:removed:{}:{}:{}", kind, group, removed, seconds), std::string(kind), group, removed,
          w.take(), effective_at};
}

// Keeps the order of the list, and an empty list becomes "[]". That matters on reading back: the
// revocation decoder accepts an empty array but refuses NULL.
std::string witness_json(const std::vector<std::string>& witnesses) {
  json::Writer w;
  w.begin_array();
  for (const auto& k : witnesses) w.string(k);
  w.end_array();
  return w.take();
}

// "2026-05-01 12:00:00 UTC", a fraction only when there is one.
std::string utc_text(Instant t) {
  // Works on the text form: "2026-05-01T12:00:00Z" loses its last character, the Z, and the T
  // becomes a blank before " UTC" is added. A suffix longer than one character would leave a
  // remnant.
  std::string s = time::format_rfc3339(t, time::Suffix::z, time::Fraction::grouped);
  s.pop_back();
  s[s.find('T')] = ' ';
  return s + " UTC";
}

// `word` is the cohort's name in messages and `history_word` the one its history rows are filed
// under; they differ for affiliations alone.
struct CohortWords {
  FederationDirectory::GroupTable table;
  std::string_view word;
  std::string_view history_word;
};

// Used by both supersede and list_group_versions, so versions are looked up under the same table
// and word they were written with. An empty result means that the cohort has no versions, which
// both callers turn into InvalidArgument.
std::optional<CohortWords> cohort_words(codec::Cohort cohort) {
  using T = FederationDirectory::GroupTable;
  switch (cohort) {
    case codec::Cohort::family: return CohortWords{T::family, "family", "family"};
    case codec::Cohort::community: return CohortWords{T::community, "community", "community"};
    // An affiliations group is a community row, and the history table admits only "family" and
    // "community": its versions are kept, and read back, under "community".
    case codec::Cohort::affiliations: return CohortWords{T::community, "affiliations", "community"};
    case codec::Cohort::self_: return std::nullopt;
  }
  // Reached when the value is none of the enumerators, as after a cast from an integer; it is
  // handled like a cohort without versions.
  return std::nullopt;
}

// The largest version either back-end can hold (PostgreSQL's column is a signed 32-bit integer).
constexpr std::uint32_t LAST_VERSION = 2'147'483'647;

}  // namespace

// --- Admission rules ---------------------------------------------------------------------------

FedResult<void> validate_consensus_protocol(std::string_view p) {
  // Names are compared exactly, so "Majority" is refused.
  if (p == "founder_only" || p == "unanimous" || p == "majority") return {};
  // The prefix alone does not do: "weighted:" is refused and "weighted:x" accepted. What follows
  // the prefix is not examined here.
  auto with_tail = [&](std::string_view prefix) { return p.size() > prefix.size() && p.starts_with(prefix); };
  if (with_tail("weighted:") || with_tail("custom:")) return {};
  if (p.starts_with("quorum:")) {
    // Skips the seven characters of "quorum:". The split is at the first slash, so "quorum:1/2/3"
    // leaves "2/3" as the second number, which does not parse.
    const std::string_view rest = p.substr(7);
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const auto n = parse_u32(rest.substr(0, slash));
      const auto m = parse_u32(rest.substr(slash + 1));
      // The threshold may not exceed the total, and the total must be at least 1: "quorum:2/3"
      // passes, while "quorum:3/2" and "quorum:1/0" fall through to the error.
      if (n && m && *m >= 1 && *n <= *m) return {};
    }
  }
  return std::unexpected(fe::ConsensusProtocolMalformed{std::string(p)});
}

// Reads {"cohort_subkind": "geographic", "geographic_constraint": {"cell_id": "…"}} and returns
// the cell text, testing the type at each level before going deeper. Admission and
// communities_containing both use it, so they agree on which communities are geographic.
std::optional<std::string> community_geographic_cell(const std::optional<json::Value>& policy) {
  if (!policy || !policy->is_object()) return std::nullopt;
  const json::Value* kind = policy->find("cohort_subkind");
  if (!kind || !kind->is_string() || kind->as_string() != "geographic") return std::nullopt;
  const json::Value* constraint = policy->find("geographic_constraint");
  if (!constraint || !constraint->is_object()) return std::nullopt;
  const json::Value* cell = constraint->find("cell_id");
  if (!cell || !cell->is_string()) return std::nullopt;
  return cell->as_string();
}

FedResult<void> validate_location_proof_cell(std::string_view cell_id, std::uint8_t cell_resolution) {
  auto refuse = [](std::string text) { return std::unexpected(fe::InvalidArgument{std::move(text)}); };
  // The cell is stored as text in the form it was sent, so uppercase is refused to avoid two
  // spellings of one cell. Other characters that are not hex digits are left to the parser.
  if (cell_id.empty() || std::any_of(cell_id.begin(), cell_id.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return refuse(fmt::format("location_proof cell_id must be lowercase hex (got {})", cell_id));
  const auto cell = h3cell::parse_hex(cell_id);
  if (!cell) return refuse(fmt::format("location_proof cell_id is not hex: {}", cell_id));
  // Validity comes before the resolution is read, because the resolution bits of a number that is
  // no H3 cell mean nothing.
  if (!h3cell::is_valid_cell(*cell)) return refuse(fmt::format("location_proof cell_id is not a valid H3 cell: {}", cell_id));
  const int encoded = h3cell::resolution(*cell);
  // The declared number must be the one encoded in the cell. A resolution 9 cell declared as 5 is
  // refused here, so the bound below, though it tests the declared number, holds for the cell too.
  if (cell_resolution != encoded)
    return refuse(fmt::format("location_proof cell_resolution {} disagrees with cell_id's encoded resolution {}",
                              cell_resolution, encoded));
  if (cell_resolution > LOCATION_PROOF_MAX_RESOLUTION)
    return refuse(fmt::format(
        "location_proof resolution {} exceeds the §0.8.1 rough-only bound ({}) — over-precise location is refused",
        cell_resolution, LOCATION_PROOF_MAX_RESOLUTION));
  return {};
}

// The end is exclusive: a proof valid until 12:00:00 is no longer in force at 12:00:00. A
// withdrawal ends the proof whatever time it carries.
bool location_proof_in_force(const codec::LocationProof& p, Instant at) {
  return !p.withdrawn_at && (!p.valid_until || *p.valid_until > at);
}

// --- Families and communities ------------------------------------------------------------------

// The answer to a group's insert that failed (`failed`), given what the key holds now: the same
// group (its row hash) is stored, as by a first put whose answer was lost, and answers as stored;
// another group under the key is the caller's conflict; no row, or no read, keeps the failure.
template <class Group>
FedResult<void> stored_already(const FedResult<std::optional<Group>>& stored, std::string_view row_hash,
                               std::string_view key_name, std::string_view key, FedResult<void> failed) {
  if (!stored || !*stored) return failed;
  if ((*stored)->vazariv_row_hash == row_hash) return {};
  return std::unexpected(fe::Conflict{fmt::format("{} {} holds another group", key_name, key)});
}

// An empty key names no group anyone can mean (nor a stream under it that could ever get a head);
// a group stored under it before the rule is answered as stored.
template <class Lookup>
FedResult<void> key_named(std::string_view key_name, std::string_view key, Lookup lookup) {
  // The lookup runs for an empty key alone, so an ordinary put pays no extra query for this rule.
  if (!key.empty()) return {};
  auto stored = lookup(key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return {};
  return std::unexpected(fe::InvalidArgument{fmt::format("{} must be non-empty", key_name)});
}

// Checks run from the cheap ones on the record itself to those that query the directory, and the
// hash is computed after them. Any hash the caller put in the family is overwritten.
FedResult<void> FederationDirectory::put_family(Family family) {
  if (auto ok = ids_within_bound({{"family_key_id", family.family_key_id}}); !ok) return ok;
  if (auto ok = key_named("family_key_id", family.family_key_id, [&](std::string_view k) { return lookup_family(k); });
      !ok)
    return ok;
  if (auto ok = validate_consensus_protocol(family.consensus_protocol); !ok) return ok;
  if (auto ok = microsecond_times(&family.founded_at, family.members); !ok) return ok;
  if (auto ok = check_family_members(*this, family.family_key_id, family.members); !ok) return ok;
  family.vazariv_row_hash = codec::family_row_hash(family);
  // The insert is tried first and the stored group is read only if it fails. Reading first would
  // leave a gap in which another writer could store the same key.
  auto inserted = insert_family_row(family, roster_json(family.members));
  if (inserted) return inserted;
  return stored_already(lookup_family(family.family_key_id), family.vazariv_row_hash, "family_key_id",
                        family.family_key_id, std::move(inserted));
}

FedResult<void> FederationDirectory::put_community(Community community) {
  if (auto ok = ids_within_bound({{"community_key_id", community.community_key_id}}); !ok) return ok;
  if (auto ok = key_named("community_key_id", community.community_key_id,
                          [&](std::string_view k) { return lookup_community(k); });
      !ok)
    return ok;
  if (auto ok = validate_consensus_protocol(community.consensus_protocol); !ok) return ok;
  if (auto ok = microsecond_times(&community.founded_at, community.members); !ok) return ok;
  // At creation the whole roster is admitted, so in a geographic community every founding member
  // needs a proof in force now.
  if (auto ok = check_community_members(*this, community, community.members); !ok) return ok;
  community.vazariv_row_hash = codec::community_row_hash(community);
  std::optional<std::string> policy;
  // An absent policy is passed as an empty optional, which keeps it distinct from a policy that is
  // an empty JSON object.
  if (community.policy_blob) policy = compact_json(*community.policy_blob);
  auto inserted = insert_community_row(community, roster_json(community.members), policy);
  if (inserted) return inserted;
  return stored_already(lookup_community(community.community_key_id), community.vazariv_row_hash,
                        "community_key_id", community.community_key_id, std::move(inserted));
}

// The one addition algorithm over either table: read the group, drop a member already present,
// admit the new one as creation would, append, and write only over the row hash that was read.
template <class Group, class Lookup, class Admit, class Hash>
FedResult<bool> add_group_member(std::string_view operation, std::string_view key_name, std::string_view key,
                                 GroupMember member, Lookup lookup, Admit admit, Hash hash,
                                 std::function<FedResult<std::int64_t>(const std::string&, const std::string&,
                                                                       const std::string&)> write) {
  // The store access, the admission rule and the hash are passed in, so families and communities
  // differ only in those. The result is true when the member was appended and false when the key
  // was already on the roster.
  auto group = lookup(key);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group)
    return std::unexpected(fe::InvalidArgument{fmt::format("{} names unknown {} {}", operation, key_name, key)});
  Group& g = **group;
  // Copied before the group's hash is replaced, because it guards the write. Two callers read hash
  // A and the first writes B; the second's write still expects A, changes 0 rows and is reported
  // as a lost update, so the first one's member is not overwritten.
  const std::string old_hash = g.vazariv_row_hash;
  // Comes before the role and admission checks, so repeating an addition answers false even if the
  // member would not be admitted today. Members are compared by key alone: a different role in the
  // request does not change the stored one.
  if (std::any_of(g.members.begin(), g.members.end(), [&](const GroupMember& m) { return m.key_id == member.key_id; }))
    return false;
  if (member.role == FOUNDER) return std::unexpected(founder_refused(operation));
  if (auto ok = microsecond_times(nullptr, {member}); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = admit(g, member); !ok) return std::unexpected(std::move(ok.error()));
  // The member goes to the end of the roster before the hash is taken, so the new hash describes
  // the roster that is written.
  g.members.push_back(std::move(member));
  g.vazariv_row_hash = hash(g);
  auto changed = write(roster_json(g.members), g.vazariv_row_hash, old_hash);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(lost_roster_update(operation, key));
  return true;
}

// Wraps the newcomer alone in a list for the registration check, so the other members' keys are
// not looked up again. The optional hard-case row is handed to the store together with the roster
// update.
FedResult<bool> FederationDirectory::add_family_member(std::string_view family_key_id, codec::FamilyMember member,
                                                       std::optional<HardCaseRow> admitted) {
  return add_group_member<Family>(
      "add_family_member", "family_key_id", family_key_id, std::move(member),
      [&](std::string_view k) { return lookup_family(k); },
      [&](const Family&, const GroupMember& m) { return check_family_members(*this, family_key_id, {m}); },
      codec::family_row_hash,
      [&](const std::string& members, const std::string& hash, const std::string& old) {
        return update_roster(GroupTable::family, family_key_id, members, hash, old, admitted);
      });
}

// Unlike the family version, the admission step uses the group that was read, since its policy
// decides whether the newcomer needs a location proof.
FedResult<bool> FederationDirectory::add_community_member(std::string_view community_key_id,
                                                          codec::CommunityMember member,
                                                          std::optional<HardCaseRow> admitted) {
  return add_group_member<Community>(
      "add_community_member", "community_key_id", community_key_id, std::move(member),
      [&](std::string_view k) { return lookup_community(k); },
      [&](const Community& c, const GroupMember& m) { return check_community_members(*this, c, {m}); },
      codec::community_row_hash,
      [&](const std::string& members, const std::string& hash, const std::string& old) {
        return update_roster(GroupTable::community, community_key_id, members, hash, old, admitted);
      });
}

// A text that is not a valid H3 cell gives an empty list, not an error; a failing store is still
// an error.
FedResult<std::vector<Community>> FederationDirectory::communities_containing(std::string_view cell_id) {
  const auto cell = h3cell::parse_hex(cell_id);
  if (!cell || !h3cell::is_valid_cell(*cell)) return std::vector<Community>{};
  auto all = geographic_communities();
  if (!all) return all;
  // The store delivers the candidates and the cell test is done here. The argument order matters:
  // the community's cell is the container and the cell asked about must lie within it.
  std::erase_if(*all, [&](const Community& c) {
    const auto constraint = community_geographic_cell(c.policy_blob);
    return !constraint || !h3cell::contains_text(*constraint, cell_id);
  });
  return all;
}

// --- Location proofs ---------------------------------------------------------------------------

FedResult<void> FederationDirectory::put_location_proof(codec::LocationProof proof) {
  if (auto ok = ids_within_bound({{"subject_key_id", proof.subject_key_id}}); !ok) return ok;
  if (auto ok = validate_location_proof_cell(proof.cell_id, proof.cell_resolution); !ok) return ok;
  // Set after the checks and just before the insert; it replaces any hash the caller sent.
  proof.vazariv_row_hash = codec::location_proof_row_hash(proof);
  return insert_location_proof_row(proof);
}

// --- Membership revocations --------------------------------------------------------------------

FedResult<void> FederationDirectory::put_identity_occurrence_revocation(codec::IdentityOccurrenceRevocation r) {
  // The hash must be set before the row is built, as the row copies it. The last two fields stay
  // empty: an occurrence revocation brings neither a hard-case event nor a roster write.
  r.vazariv_row_hash = codec::occurrence_revocation_row_hash(r);
  return insert_revocation_row({RevocationKind::occurrence, r.identity_key_id, r.occurrence_key_id, r.revoked_at,
                                r.effective_at, r.reason, witness_json(r.witness_set), r.vazariv_row_hash,
                                std::nullopt, std::nullopt});
}

namespace {

// The event is written in the revocation's transaction, so a removal is never stored without it.
FederationDirectory::RevocationRow family_revocation_row(codec::FamilyMembershipRevocation r) {
  // No limit is put on effective_at, unlike for communities, so a family removal can be stored
  // ahead of time; the active lists in this file ignore it until that instant.
  r.vazariv_row_hash = codec::family_membership_revocation_row_hash(r);
  return {FederationDirectory::RevocationKind::family, r.family_key_id, r.removed_identity_key_id, r.removed_at,
          r.effective_at, r.reason, witness_json(r.witness_set), r.vazariv_row_hash,
          removal_event("family_membership_change", r.family_key_id, r.removed_identity_key_id, r.effective_at),
          std::nullopt};
}

FedResult<FederationDirectory::RevocationRow> community_revocation_row(codec::CommunityMembershipRevocation r) {
  // The margin is 60 seconds: a removal 45 s ahead passes and one 61 s ahead is refused. Times in
  // the past are accepted.
  if (r.effective_at > time::now() + COMMUNITY_REMOVAL_AHEAD)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "community membership revocation effective_at {} is future-dated (> now + {}s); community removal is "
        "immediate for forward-secrecy (SecReview F4)",
        utc_text(r.effective_at), COMMUNITY_REMOVAL_AHEAD.count())});
  r.vazariv_row_hash = codec::community_membership_revocation_row_hash(r);
  return FederationDirectory::RevocationRow{
      FederationDirectory::RevocationKind::community, r.community_key_id, r.removed_identity_key_id, r.removed_at,
      r.effective_at, r.reason, witness_json(r.witness_set), r.vazariv_row_hash,
      removal_event("community_membership_change", r.community_key_id, r.removed_identity_key_id, r.effective_at),
      std::nullopt};
}

}  // namespace

FedResult<void> FederationDirectory::put_family_membership_revocation(codec::FamilyMembershipRevocation r) {
  return insert_revocation_row(family_revocation_row(std::move(r)));
}

// A refused date returns before the store is touched, so neither the revocation nor its event is
// written.
FedResult<void> FederationDirectory::put_community_membership_revocation(codec::CommunityMembershipRevocation r) {
  auto row = community_revocation_row(std::move(r));
  if (!row) return std::unexpected(std::move(row.error()));
  return insert_revocation_row(*row);
}

FedResult<bool> FederationDirectory::swap_family_member(codec::FamilyMember in, codec::FamilyMembershipRevocation out,
                                                        HardCaseRow admitted) {
  // A copy, because `out` is moved from further down while the key is still in use. The group is
  // the one named by the removal, and the newcomer joins that same group.
  const std::string key = out.family_key_id;
  std::optional<RevocationRow::RosterWrite> pending;
  auto added = add_group_member<Family>(
      "add_family_member", "family_key_id", key, std::move(in), [&](std::string_view k) { return lookup_family(k); },
      [&](const Family&, const GroupMember& m) { return check_family_members(*this, key, {m}); },
      codec::family_row_hash,
      [&](const std::string& members, const std::string& hash, const std::string& old) -> FedResult<std::int64_t> {
        // Instead of writing, this records the roster change and reports one changed row, so that
        // add_group_member completes as if it had been stored. The old hash travels along, so the
        // store can still guard the write.
        pending = RevocationRow::RosterWrite{GroupTable::family, key, members, hash, old, std::move(admitted)};
        return 1;
      });
  if (!added) return added;
  auto row = family_revocation_row(std::move(out));
  // Attaches the roster change to the revocation, so both go to the store in one call. If the
  // newcomer was already a member, the recording step did not run: `pending` is empty, the removal
  // is stored without a roster change or the admission event, and the result is false.
  row.admission = std::move(pending);
  if (auto ok = insert_revocation_row(row); !ok) return std::unexpected(std::move(ok.error()));
  return *added;
}

FedResult<bool> FederationDirectory::swap_community_member(codec::CommunityMember in,
                                                           codec::CommunityMembershipRevocation out,
                                                           HardCaseRow admitted) {
  const std::string key = out.community_key_id;
  // The removal is checked before the newcomer, so a date too far ahead is refused without reading
  // the group.
  auto row = community_revocation_row(std::move(out));
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<RevocationRow::RosterWrite> pending;
  auto added = add_group_member<Community>(
      "add_community_member", "community_key_id", key, std::move(in),
      [&](std::string_view k) { return lookup_community(k); },
      [&](const Community& c, const GroupMember& m) { return check_community_members(*this, c, {m}); },
      codec::community_row_hash,
      [&](const std::string& members, const std::string& hash, const std::string& old) -> FedResult<std::int64_t> {
        // Same device as in swap_family_member: the change is recorded here and written with the
        // revocation below.
        pending = RevocationRow::RosterWrite{GroupTable::community, key, members, hash, old, std::move(admitted)};
        return 1;
      });
  if (!added) return added;
  row->admission = std::move(pending);
  if (auto ok = insert_revocation_row(*row); !ok) return std::unexpected(std::move(ok.error()));
  return *added;
}

// --- Group versions ----------------------------------------------------------------------------

FedResult<std::uint32_t> FederationDirectory::supersede(codec::Cohort cohort, const json::Value& new_group,
                                                        std::optional<json::Value> authorization,
                                                        std::optional<std::uint32_t> expected_version) {
  // Decided first, because the cohort also selects the table, and with it the decoder for
  // `new_group`.
  const auto words = cohort_words(cohort);
  if (!words)
    return std::unexpected(fe::InvalidArgument{
        "supersede: the `self` cohort is not versioned (manage occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation)"});
  SupersedeWrite w;
  w.table = words->table;
  w.history_word = words->history_word;
  w.cohort_word = words->word;
  // Cut to the microsecond, the finest time PostgreSQL keeps, so that both back-ends hold the same
  // instant.
  w.superseded_at = codec::truncate_to_micros(time::now());
  if (authorization) w.authorization_json = compact_json(*authorization);
  std::vector<GroupMember> roster;
  // The table decides, not the cohort, so an affiliations group goes through the community branch
  // and its rules.
  if (words->table == GroupTable::family) {
    auto f = decode<Family>(new_group, Origin::tree);
    if (!f) return std::unexpected(fe::InvalidArgument{fmt::format("supersede family snapshot decode: {}", f.error().to_string())});
    // A new version admits its members as creation does.
    if (auto ok = validate_consensus_protocol(f->consensus_protocol); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_family_members(*this, f->family_key_id, f->members); !ok) return std::unexpected(std::move(ok.error()));
    // Computed from the decoded snapshot, so a hash that came with it has no effect.
    f->vazariv_row_hash = codec::family_row_hash(*f);
    w.key = f->family_key_id;
    w.name = f->family_name;
    w.founded_at = f->founded_at;
    w.protocol = f->consensus_protocol;
    w.entrenched = f->consensus_protocol_entrenched;
    w.row_hash = f->vazariv_row_hash;
    // Moved out last: the member check and the hash above both need the full roster.
    roster = std::move(f->members);
  } else {
    auto c = decode<Community>(new_group, Origin::tree);
    if (!c)
      return std::unexpected(fe::InvalidArgument{fmt::format("supersede community snapshot decode: {}", c.error().to_string())});
    if (auto ok = validate_consensus_protocol(c->consensus_protocol); !ok) return std::unexpected(std::move(ok.error()));
    // The whole new roster is admitted again, so in a geographic community long-standing members
    // also need a proof in force at this moment.
    if (auto ok = check_community_members(*this, *c, c->members); !ok) return std::unexpected(std::move(ok.error()));
    c->vazariv_row_hash = codec::community_row_hash(*c);
    w.key = c->community_key_id;
    w.name = c->community_name;
    w.founded_at = c->founded_at;
    w.protocol = c->consensus_protocol;
    if (c->policy_blob) w.policy_json = compact_json(*c->policy_blob);
    w.row_hash = c->vazariv_row_hash;
    roster = std::move(c->members);
  }
  w.members_json = roster_json(roster);
  const bool authorised = authorization.has_value();
  // Handed to the store, to be run against the version and roster it finds live; checks on an
  // earlier read could be outdated by the time of the write. It refers to local variables, `w`
  // among them, so it may be called only until this function returns.
  w.check_live = [&](std::uint32_t live, const std::vector<GroupMember>& live_roster) -> FedResult<void> {
    // A caller that read version 3 while another has since written 4 gets a conflict and replaces
    // nothing. Without an expected version this test is skipped.
    if (expected_version && *expected_version != live)
      return std::unexpected(fe::Conflict{fmt::format("supersede: {} group {} is at version {}, not the expected {}",
                                                      words->word, w.key, live, *expected_version)});
    // Refuses at the limit itself, because the successor would not fit: from 2147483646 one more
    // version is possible, from 2147483647 none.
    if (live >= LAST_VERSION)
      return std::unexpected(
          fe::InvalidArgument{fmt::format("supersede: {} group {} is at the last version {}", words->word, w.key, live)});
    // Without an authorisation nobody becomes a founder who was not one already.
    if (!authorised)
      for (const auto& m : roster) {
        // Non-founders need no test here. If the live founders are A and B, a new roster in which
        // only A is founder passes, but one that makes C a founder is refused, even if C was
        // already an ordinary member.
        if (m.role != FOUNDER) continue;
        const bool was = std::any_of(live_roster.begin(), live_roster.end(), [&](const GroupMember& old) {
          return old.key_id == m.key_id && old.role == FOUNDER;
        });
        if (!was) return std::unexpected(founder_refused("supersede"));
      }
    return {};
  };
  // Must be called while `roster` and `words` are alive, since `check_live` reads them.
  return supersede_rows(w);
}

FedResult<std::vector<GroupVersion>> FederationDirectory::list_group_versions(codec::Cohort cohort,
                                                                             std::string_view group_key_id) {
  const auto words = cohort_words(cohort);
  if (!words) return std::unexpected(fe::InvalidArgument{"list_group_versions: the `self` cohort is not versioned"});
  auto versions = read_group_versions(words->table, words->history_word, group_key_id);
  if (!versions) return versions;
  for (auto& v : *versions) {
    // History rows of an affiliations group are filed under "community", so the cohort that was
    // asked for is filled in here, along with the key.
    v.cohort = cohort;
    v.group_key_id = std::string(group_key_id);
  }
  // Gives ascending versions whatever order the store returned; rows with equal versions would
  // keep the order they were read in.
  std::stable_sort(versions->begin(), versions->end(),
                   [](const GroupVersion& a, const GroupVersion& b) { return a.version < b.version; });
  return versions;
}

// --- Live group membership ----------------------------------------------------------------------

namespace {

// The groups of `groups` (the member's full history) in which no revocation of the member is in
// effect at `at`; each group's revocations are read one group after another.
template <class Group, class KeyOf, class Revocations>
FedResult<std::vector<Group>> drop_revoked_groups(std::string_view member, Instant at, FedResult<std::vector<Group>> groups,
                                                  KeyOf key_of, Revocations revocations_of) {
  if (!groups) return groups;
  std::vector<Group> kept;
  kept.reserve(groups->size());
  for (auto& g : *groups) {
    // One query per group. The key is a view into `g`, so it has to be used before `g` is moved
    // below.
    auto revocations = revocations_of(key_of(g));
    // One failed read fails the whole list; skipping the group or keeping it unchecked would give
    // a wrong membership without any sign of it.
    if (!revocations) return std::unexpected(std::move(revocations.error()));
    const bool revoked = std::any_of(revocations->begin(), revocations->end(), [&](const auto& r) {
      // A removal counts from its effective instant on, that instant included; one dated later
      // leaves the group in the list.
      return r.removed_identity_key_id == member && r.effective_at <= at;
    });
    if (!revoked) kept.push_back(std::move(g));
  }
  return kept;
}

// The roster of the group read by `lookup`, without the keys its revocations in effect name.
template <class Lookup, class Revocations>
FedResult<std::vector<GroupMember>> active_roster(std::string_view operation, std::string_view key_name,
                                                  std::string_view key, Lookup lookup, Revocations revocations_of) {
  auto group = lookup(key);
  if (!group) return std::unexpected(std::move(group.error()));
  // An unknown group is an error, so that an empty result can mean a known group in which nobody
  // is active.
  if (!*group)
    return std::unexpected(fe::InvalidArgument{fmt::format("{} names unknown {} {}", operation, key_name, key)});
  auto revocations = revocations_of(key);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  // Taken after both reads, so a removal that came into effect while they ran already counts.
  const Instant at = time::now();
  // Several revocations of one key collapse into one entry, and each member then costs one lookup,
  // not a pass over the whole revocation list.
  std::set<std::string, std::less<>> revoked;
  for (const auto& r : *revocations)
    if (r.effective_at <= at) revoked.insert(r.removed_identity_key_id);
  std::vector<GroupMember> kept;
  // Members keep their roster order. They are moved out of the local copy of the group; the stored
  // row is not changed.
  for (auto& m : (*group)->members)
    if (!revoked.contains(m.key_id)) kept.push_back(std::move(m));
  return kept;
}

}  // namespace

FedResult<std::vector<Family>> FederationDirectory::list_families_for_member_active(std::string_view member_key_id) {
  // Read once before the query, so all groups in the answer are judged at the same instant.
  const Instant at = time::now();
  return drop_revoked_groups<Family>(
      member_key_id, at, list_families_for_member(member_key_id), [](const Family& f) -> std::string_view {
        return f.family_key_id;
      },
      [&](std::string_view k) { return list_family_membership_revocations_for(k); });
}

FedResult<std::vector<Community>> FederationDirectory::list_communities_for_member_active(
    std::string_view member_key_id) {
  const Instant at = time::now();
  // The key function returns a view, which saves copying the key for each group. The revocations
  // come from the community table, so a removal from a family has no influence here.
  return drop_revoked_groups<Community>(
      member_key_id, at, list_communities_for_member(member_key_id),
      [](const Community& c) -> std::string_view { return c.community_key_id; },
      [&](std::string_view k) { return list_community_membership_revocations_for(k); });
}

// Applies removals on reading: a member still present in the stored roster is left out here once a
// revocation of its key is in effect.
FedResult<std::vector<codec::FamilyMember>> FederationDirectory::active_family_members(std::string_view family_key_id) {
  return active_roster(
      "active_family_members", "family_key_id", family_key_id, [&](std::string_view k) { return lookup_family(k); },
      [&](std::string_view k) { return list_family_membership_revocations_for(k); });
}

// Community counterpart of active_family_members. Location proofs are not looked at again, so a
// member whose proof has expired since joining still counts as active.
FedResult<std::vector<codec::CommunityMember>> FederationDirectory::active_community_members(
    std::string_view community_key_id) {
  return active_roster(
      "active_community_members", "community_key_id", community_key_id,
      [&](std::string_view k) { return lookup_community(k); },
      [&](std::string_view k) { return list_community_membership_revocations_for(k); });
}

}  // namespace rodad::federation
