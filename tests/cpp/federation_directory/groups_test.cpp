// Families and communities, location proofs and the geographic rule, membership revocations and
// group versions, on SQLite and (when RODAD_TEST_PG_ADMIN_DSN names a server) on PostgreSQL.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "codec/row_hash.h"
#include "common/time.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"
#include "federation/records/group_json.h"
#include "h3cell/h3_cell.h"
#include "scope/scope.h"
#include "support/pg_database.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "store/signer_identity.h"

namespace rodad::federation {
namespace {

using codec::Community;
using codec::Family;
using codec::GroupMember;
using codec::Instant;
using std::chrono::seconds;

// 1767225600 is 2026-01-01T00:00:00Z, the same instant that the hand-written INSERT statements
// below spell out as text.
const Instant T0{seconds(1'767'225'600)};

// Registers a self-signed, Ed25519-only key of the given identity type.
void register_key(FederationDirectory& dir, const std::string& key_id, std::string identity_type = "user") {
  // The seed is the key id's own bytes, cut or zero-padded to 32, so a key id gives the same key
  // pair on each run and no key material has to be stored. Ids that agree in their first 31 bytes
  // would share a key pair.
  std::array<std::uint8_t, 32> seed{};
  for (size_t i = 0; i < key_id.size() && i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(key_id[i]);
  // Set after the copy, so the last byte is 0x5a even for an id of 32 bytes or more, and an empty
  // id still gives a seed that is not all zero.
  seed[31] = 0x5a;
  // One string serves as the envelope, the hashed content and the signed message, so the three
  // cannot drift apart. Its members are in sorted order with no spaces. The id and type are pasted
  // in without escaping, so they must hold no quote or backslash.
  const std::string canonical =
      R"({"identity_type":")" + identity_type + R"(","k":")" + key_id + R"(","key_id":")" + key_id + R"("})";
  KeyRecord r;
  r.key_id = key_id;
  r.pubkey_ed25519_base64 = crypto::base64_encode(crypto::ed25519_public_from_seed(seed));
  r.algorithm = "hybrid";
  // Moved from only here, after the canonical text above has taken its copy of the type.
  r.identity_type = std::move(identity_type);
  r.identity_ref = "ref-" + key_id;
  r.valid_from = T0;
  r.registration_envelope = *json::parse(canonical);
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  r.scrub_signature_classical = crypto::base64_encode(crypto::ed25519_sign(seed, crypto::as_bytes(canonical)));
  // The key vouches for itself: the signer named here is the key being registered, and the
  // signature was made with its own seed.
  r.scrub_key_id = r.key_id;
  r.scrub_timestamp = T0;
  auto put = dir.put_public_key(r);
  // A failed ASSERT returns from this helper only. The calling area goes on, so a refused
  // registration also shows up later as failures that concern an unregistered key.
  ASSERT_TRUE(put) << put.error().message();
}

// Passing {} as the role gives a member with no role at all, which differs from leaving the
// argument out: that gives the role "member".
GroupMember member(std::string key, std::optional<std::string> role = "member") {
  return {std::move(key), T0, std::move(role)};
}

// The hash handed in is a dummy on purpose. The tests compare what is read back with a freshly
// computed row hash, so a store that kept the caller's text would fail them.
Family family(std::string key, std::vector<GroupMember> members, std::string protocol = "majority") {
  return {std::move(key), "fam", std::move(members), T0, std::move(protocol), false, "caller-hash"};
}

// Without a policy argument the community carries no policy blob, so neither the infrastructure
// nor the geographic subkind is set for it.
Community community(std::string key, std::vector<GroupMember> members, std::optional<json::Value> policy = {}) {
  return {std::move(key), "com", std::move(members), T0, "majority", std::move(policy), "caller-hash"};
}

// The first column of the first row of a query, read beside the store; "" for no row. `{s}` in
// the text stands for the schema prefix of the back-end.
using Probe = std::function<std::string(const std::string& sql)>;

// Works on a result of whatever value type and turns it into one string, so a single EXPECT_EQ
// checks both that the call failed and why. An unexpected success prints as "<success>" beside the
// expected text.
std::string message(const auto& result) { return result ? std::string("<success>") : result.error().message(); }

// Lowercase, without prefix or padding: the form that put_location_proof accepts for a cell id.
std::string hex(h3cell::CellIndex v) { return fmt::format("{:x}", v); }

// A cell of resolution 7 and its relatives, all derived by the bit layer.
constexpr std::string_view CELL7 = "872830828ffffff";
// The ancestor of CELL7 at a coarser resolution: cell_at(5) contains CELL7, and cell_at(4)
// contains cell_at(5). The containment tests below rest on this chain.
std::string cell_at(int res) { return hex(h3cell::parent(*h3cell::parse_hex(CELL7), res)); }
std::string child8() {
  const auto c = *h3cell::parse_hex(CELL7);
  // An H3 index keeps its resolution in the four bits from bit 52 and the digit of resolution 8 in
  // the three bits from bit 21. Setting the first to 8 and clearing the second gives the centre
  // child: 872830828ffffff becomes 8828308281fffff. The finer digits stay 7, which marks them as
  // not in use.
  return hex((c & ~(h3cell::CellIndex{0xF} << 52) & ~(h3cell::CellIndex{7} << 21)) | (h3cell::CellIndex{8} << 52));
}

// The cell is pasted in unchecked, so a test can build a policy whose constraint is no cell at
// all, such as "zz".
json::Value geographic_policy(const std::string& cell) {
  return *json::parse(R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":")" + cell + R"("}})");
}

// The resolution is passed apart from the cell so that a test can make the two disagree. The proof
// starts with neither an end nor a withdrawal; the callers set those afterwards.
codec::LocationProof proof(std::string subject, std::string cell, std::uint8_t res, Instant asserted) {
  codec::LocationProof p;
  p.subject_key_id = std::move(subject);
  p.cell_id = std::move(cell);
  p.cell_resolution = res;
  p.asserted_at = asserted;
  p.vazariv_row_hash = "caller-hash";
  return p;
}

// --- Families and communities --------------------------------------------------------------------

void families(FederationDirectory& dir) {
  // These three registrations outlast this function: the stewardship area later puts m1 into a
  // community without registering it again.
  for (const char* k : {"m1", "m2", "m3"}) register_key(dir, k);

  ASSERT_TRUE(dir.put_family(family("F0", {})));
  // A lookup answers in two layers: the outer one says whether the query worked, the inner one
  // whether there is such a row. Both are checked before the row is read through the double
  // dereference.
  auto empty = dir.lookup_family("F0");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->members.empty());
  EXPECT_EQ((*empty)->vazariv_row_hash, codec::family_row_hash(family("F0", {})));
  // The same group sent again (a resend after a lost answer) answers as stored; another group under
  // the key is the caller's conflict, never a back-end failure that invites a retry.
  EXPECT_TRUE(dir.put_family(family("F0", {}))) << message(dir.put_family(family("F0", {})));
  EXPECT_EQ(message(dir.put_family(family("F0", {member("m1")}))),
            "conflicts with existing row: family_key_id F0 holds another group");

  // One unregistered member refuses the whole family: m1 is registered, yet the lookup that
  // follows finds no F1 at all, not a family holding m1 alone.
  EXPECT_EQ(message(dir.put_family(family("F1", {member("m1"), member("ghost")}))),
            "invalid argument: family F1 member ghost is not a registered federation_keys row (members MUST be "
            "registered keys)");
  EXPECT_FALSE(*dir.lookup_family("F1"));

  // The consensus protocol grammar, on both puts.
  for (const char* ok : {"quorum:0/1", "quorum:+2/3", "quorum:+0/+1", "founder_only", "unanimous", "weighted:w",
                         "custom:c"}) {
    // The protocol text is part of the key, so each case creates a row of its own. Among the
    // accepted quorums are a numerator of zero and a plus sign before either number.
    EXPECT_TRUE(dir.put_family(family(std::string("A") + ok, {}, ok))) << ok;
    // Both back-ends store every community the grammar admits.
    Community c = community(std::string("A") + ok, {});
    // The builder fixes the protocol to "majority", so it has to be replaced before the put.
    c.consensus_protocol = ok;
    auto put = dir.put_community(c);
    EXPECT_TRUE(put) << ok << ": " << message(put);
  }
  // A policy is kept as written: number text and all.
  ASSERT_TRUE(dir.put_community(community("Cpol", {}, *json::parse(R"({"cohort_subkind":"x","n":1E+2})"))));
  EXPECT_EQ((*dir.lookup_community("Cpol"))->policy_blob->find("n")->number_text(), "1E+2");
  // Each text breaks the grammar in its own way: 3/2 asks for more than the whole, 1/0 divides by
  // zero, "quorum:2" has no denominator, "weighted:" and "custom:" name nothing, and blanks around
  // "majority" are not trimmed. 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
  for (const char* bad : {"quorum:3/2", "quorum:1/0", "quorum:2", "weighted:", "majority ", " majority", "quorum:-1/2",
                          "quorum:1/4294967296", "custom:", ""}) {
    auto r = dir.put_family(family(std::string("P") + bad, {}, bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "federation_consensus_protocol_malformed") << bad;
    Community bad_c = community(std::string("Q") + bad, {});
    bad_c.consensus_protocol = bad;
    EXPECT_EQ(dir.put_community(bad_c).error().code(), "federation_consensus_protocol_malformed") << bad;
  }

  Family f = family("F2", {member("m1", "founder")});
  ASSERT_TRUE(dir.put_family(f));
  // Taken before the addition that must change nothing, so that the row can be compared with its
  // earlier state.
  const std::string hash = (*dir.lookup_family("F2"))->vazariv_row_hash;
  EXPECT_EQ(hash, codec::family_row_hash(family("F2", {member("m1", "founder")})));
  // Present already (another role): nothing changes.
  EXPECT_EQ(dir.add_family_member("F2", member("m1", "elder")), false);
  EXPECT_EQ((*dir.lookup_family("F2"))->vazariv_row_hash, hash);
  // An addition runs creation's checks, and never gives "founder".
  EXPECT_EQ(message(dir.add_family_member("F2", member("ghost"))),
            "invalid argument: family F2 member ghost is not a registered federation_keys row (members MUST be "
            "registered keys)");
  EXPECT_EQ(message(dir.add_family_member("F2", member("m2", "founder"))),
            "invalid argument: add_family_member: the role \"founder\" is given only at creation or by a "
            "quorum-authorised change");
  EXPECT_EQ(message(dir.add_family_member("nope", member("m2"))),
            "invalid argument: add_family_member names unknown family_key_id nope");
  // The answer tells a roster that grew (true) from one that already held the key (false). Both
  // are successes; an error is kept for a refused addition.
  EXPECT_EQ(dir.add_family_member("F2", member("m2")), true);
  auto grown = **dir.lookup_family("F2");
  ASSERT_EQ(grown.members.size(), 2u);
  EXPECT_EQ(grown.members[1].key_id, "m2");
  // The hash is recomputed from the row as read, with the stored hash still in its field. The
  // equality therefore needs two things: the addition hashed the row again, and the field itself
  // stays out of the hash.
  EXPECT_EQ(grown.vazariv_row_hash, codec::family_row_hash(grown));

  ASSERT_TRUE(dir.put_family(family("F3", {member("m2")})));
  auto of_m2 = dir.list_families_for_member("m2");
  ASSERT_TRUE(of_m2);
  ASSERT_EQ(of_m2->size(), 2u);
  // The families come back in key order, and m2 is found both where it was added later (F2) and
  // where it was there from creation (F3).
  EXPECT_EQ((*of_m2)[0].family_key_id, "F2");
  EXPECT_EQ((*of_m2)[1].family_key_id, "F3");
  EXPECT_TRUE(dir.list_families_for_member("m3")->empty());
  // Key ids are matched by exact letter case. A lookup that folded case would return the two
  // families of m2 here.
  EXPECT_TRUE(dir.list_families_for_member("M2")->empty());

  ASSERT_TRUE(dir.put_community(community("C1", {member("m1", "founder"), member("m3")})));
  const std::string chash = (*dir.lookup_community("C1"))->vazariv_row_hash;
  EXPECT_EQ(dir.add_community_member("C1", member("m3", "other")), false);
  EXPECT_EQ((*dir.lookup_community("C1"))->vazariv_row_hash, chash);
  EXPECT_EQ(message(dir.add_community_member("C1", member("m2", "founder"))),
            "invalid argument: add_community_member: the role \"founder\" is given only at creation or by a "
            "quorum-authorised change");
  EXPECT_EQ(message(dir.add_community_member("C9", member("m2"))),
            "invalid argument: add_community_member names unknown community_key_id C9");
  // A community member need not be registered.
  EXPECT_EQ(dir.add_community_member("C1", member("unregistered")), true);
  auto of_m3 = dir.list_communities_for_member("m3");
  ASSERT_EQ(of_m3->size(), 1u);
  // An added member goes to the end of the roster, so the last entry is the one just added.
  EXPECT_EQ((*of_m3)[0].members.back().key_id, "unregistered");
  EXPECT_EQ(message(dir.put_community(community("C1", {}))),
            "conflicts with existing row: community_key_id C1 holds another group");
}

// A federation-tier attestation written beside the store (the attestation store is not reached here).
void attest(const Probe& probe, const std::string& id, const std::string& by, const std::string& about,
            const std::string& type) {
  // A statement without a result row makes the probe answer "", while a failed one answers "error:
  // ...", so comparing with "" shows the database's own message. The row says that `by` attests
  // `type` about `about`, so for a delegation the delegating key comes first. The values are
  // pasted in unescaped and must hold no single quote.
  EXPECT_EQ(probe("INSERT INTO {s}federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
        "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, vazariv_row_hash) VALUES ('" +
        id + "', '" + by + "', '" + about + "', '" + type +
        "', '2026-01-01T00:00:00+00:00', '{}', {b}, 'sig', '" + by + "', '2026-01-01T00:00:00+00:00', 'h')"),
            "");
}

// The stewardship rule: a node member needs a steward unless the community is infrastructure.
void stewardship(FederationDirectory& dir, const Probe& probe) {
  register_key(dir, "node1", "node");
  register_key(dir, "infra", "substrate_vazariv");
  const json::Value infra = *json::parse(R"({"cohort_subkind":"infrastructure"})");
  // A key's own claim to the substrate role exempts its community from nothing (the role comes
  // from the accord alone, and this binary has none), so the roster is examined as under a
  // community key that is no registered key at all: refused, and nothing written (until identity
  // occurrences land, by their lookup's answer).
  for (const char* key : {"infra", "notinfra"}) {
    // Adds the community key to the message of a failure inside the loop, which would otherwise
    // not tell the two rounds apart.
    SCOPED_TRACE(key);
    ASSERT_FALSE(dir.put_community(community(key, {member("node1")}, infra)));
    EXPECT_FALSE(*dir.lookup_community(key));
  }
  // An addition is examined the same way.
  ASSERT_TRUE(dir.put_community(community("plain", {member("m1")})));
  EXPECT_FALSE(dir.add_community_member("plain", member("node1")));
  // The refused addition left the roster as it was: m1 alone.
  EXPECT_EQ((*dir.lookup_community("plain"))->members.size(), 1u);
  // A node that a registered user delegates to is steward-bound; a key that only such a node
  // delegates to is not: the steward must be a user.
  register_key(dir, "steward", "user");
  register_key(dir, "node2", "node");
  register_key(dir, "agent3", "agent");
  attest(probe, "00000000-0000-4000-8000-000000000001", "steward", "node2", "delegates_to");
  // This builds the chain steward to node2 to agent3. The first link starts at a user and the
  // second at a node, so only node2 ends up bound to a steward.
  attest(probe, "00000000-0000-4000-8000-000000000002", "node2", "agent3", "delegates_to");
  auto bound = dir.put_community(community("stewarded", {member("node2")}));
  EXPECT_TRUE(bound) << message(bound);
  // node2 has already passed in the community above, so only agent3 can cause this refusal, and
  // the message is checked for naming it.
  auto second_hand = dir.put_community(community("second-hand", {member("node2"), member("agent3")}));
  ASSERT_FALSE(second_hand);
  EXPECT_EQ(second_hand.error().code(), "federation_unstewarded_community_member");
  EXPECT_NE(second_hand.error().message().find("member \"agent3\": a agent key"), std::string::npos)
      << second_hand.error().message();
  // A key typed both ways is judged, and named, as a node.
  register_key(dir, "nodeagent", "agent, node");
  // The key's identity type is the list "agent, node". The message must say "a node key", which
  // shows that node wins although agent is written first.
  auto both = dir.put_community(community("both", {member("nodeagent")}));
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().message().find("member \"nodeagent\": a node key"), std::string::npos)
      << both.error().message();
  // A delegation its issuer recanted no longer binds.
  attest(probe, "00000000-0000-4000-8000-000000000003", "steward", "node2", "recants");
  // The delegation row is still in the table; the recanting row cancels it, although attest gives
  // both the same asserted_at. The community key is a new one, so the refusal cannot come from a
  // conflict with the stored "stewarded" group.
  EXPECT_FALSE(dir.put_community(community("unbound", {member("node2")})));
}

// --- Location proofs and the geographic rule ---------------------------------------------------------

void location_proofs(FederationDirectory& dir) {
  for (const char* k : {"pa", "pb", "pc", "pd", "pe"}) register_key(dir, k);
  const std::string cell7(CELL7);
  // Resolution 7 is the finest the store takes: this put succeeds, and the same place at
  // resolution 8 is refused in the cases below.
  ASSERT_TRUE(dir.put_location_proof(proof("pa", cell7, 7, T0)));
  auto listed = dir.list_location_proofs_for("pa");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].vazariv_row_hash, codec::location_proof_row_hash(proof("pa", cell7, 7, T0)));

  struct Case {
    std::string cell;
    std::uint8_t res;
    std::string text;
  };
  const std::string upper = "872830828FFFFFF";
  // The cases cover the separate checks: a stated resolution that differs from the encoded one, a
  // cell that is too fine, upper-case digits, empty text, and text that is no number.
  // 1872830828ffffff0 has 17 hex digits, too many for 64 bits, so it counts as not hex. Sixteen f
  // digits do fit and are refused only because they form no H3 cell.
  for (const Case& c : std::vector<Case>{
           {cell7, 6, "location_proof cell_resolution 6 disagrees with cell_id's encoded resolution 7"},
           {child8(), 8,
            "location_proof resolution 8 exceeds the §0.8.1 rough-only bound (7) — over-precise location is refused"},
           {upper, 7, "location_proof cell_id must be lowercase hex (got 872830828FFFFFF)"},
           {"", 7, "location_proof cell_id must be lowercase hex (got )"},
           {"zz", 7, "location_proof cell_id is not hex: zz"},
           {"1872830828ffffff0", 7, "location_proof cell_id is not hex: 1872830828ffffff0"},
           {"ffffffffffffffff", 7, "location_proof cell_id is not a valid H3 cell: ffffffffffffffff"},
       }) {
    // The assertion time differs from that of the proof already stored for pa, so a refusal here
    // cannot be mistaken for a duplicate row.
    EXPECT_EQ(message(dir.put_location_proof(proof("pa", c.cell, c.res, T0 + seconds(9)))), "invalid argument: " + c.text);
  }
  // Unlike a family, a proof sent twice is an error and not a quiet success. Only the start of the
  // message is compared, because the engine's own text follows it.
  EXPECT_TRUE(message(dir.put_location_proof(proof("pa", cell7, 7, T0)))
                  .starts_with("backend: insert location_proof: "));
  EXPECT_TRUE(message(dir.put_location_proof(proof("nobody", cell7, 7, T0)))
                  .starts_with("invalid argument: FK constraint violated on location_proof insert: "));
  // Withdrawn and expired proofs are listed, oldest first.
  auto withdrawn = proof("pa", cell_at(5), 5, T0 - seconds(60));
  // A proof may be stored already withdrawn. It is asserted a minute before the first one, so it
  // must come first in the listing although it was inserted second.
  withdrawn.withdrawn_at = T0;
  ASSERT_TRUE(dir.put_location_proof(withdrawn));
  listed = dir.list_location_proofs_for("pa");
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].withdrawn_at, std::optional<Instant>(T0));
  EXPECT_TRUE(dir.list_location_proofs_for("pz")->empty());

  // The geographic rule, with the constraint at resolution 5.
  const std::string k5 = cell_at(5);
  // The rule is judged against the real clock, so the expired and the unexpired proof take their
  // ends from the current time and not from T0.
  const Instant now = time::now();
  // From here each key gets a proof that fails for one reason only: pb's is withdrawn, pc's has
  // expired, and pd's cell at resolution 4 contains the constraint instead of lying inside it. pe
  // holds the constraint cell itself with an end an hour away, which is enough.
  auto w = proof("pb", cell7, 7, T0);
  w.withdrawn_at = T0 + seconds(1);
  ASSERT_TRUE(dir.put_location_proof(w));
  auto expired = proof("pc", cell7, 7, T0);
  expired.valid_until = now - seconds(1);
  ASSERT_TRUE(dir.put_location_proof(expired));
  ASSERT_TRUE(dir.put_location_proof(proof("pd", cell_at(4), 4, T0)));  // coarser than the constraint
  auto later = proof("pe", k5, 5, T0);
  later.valid_until = now + seconds(3600);
  ASSERT_TRUE(dir.put_location_proof(later));
  const auto refusal = [&](const std::string& key) {
    return "invalid argument: geographic community member " + key +
           " has no in-force location_proof contained in the constraint cell " + k5 + " (ZDT §8.1.13.2)";
  };
  for (const char* key : {"pb", "pc", "pd", "nobody"})
    EXPECT_EQ(message(dir.put_community(community("G-" + std::string(key), {member(key)}, geographic_policy(k5)))),
              refusal(key));
  // pa qualifies by its proof at resolution 7, which lies inside the constraint. Its other proof,
  // for the constraint cell itself, is withdrawn and does no harm.
  ASSERT_TRUE(dir.put_community(community("G1", {member("pa"), member("pe")}, geographic_policy(k5))));
  // An addition and a supersession run the same rule.
  EXPECT_EQ(message(dir.add_community_member("G1", member("pb"))), refusal("pb"));
  // pa still qualifies, so the refusal must name pb. The authorisation passed along does not lift
  // the geographic rule.
  EXPECT_EQ(message(dir.supersede(codec::Cohort::community,
                                  *json::parse(encode_json(community("G1", {member("pa"), member("pb")},
                                                                     geographic_policy(k5)))),
                                  *json::parse(R"({"quorum":"ok"})"))),
            refusal("pb"));
  // A constraint that is no cell admits nobody; an empty roster passes.
  EXPECT_TRUE(message(dir.put_community(community("G2", {member("pa")}, geographic_policy("zz"))))
                  .starts_with("invalid argument: geographic community member pa"));
  ASSERT_TRUE(dir.put_community(community("G3", {}, geographic_policy("zz"))));
  // The subkind alone restricts nobody: without a constraint cell even pb, whose only proof is
  // withdrawn, is admitted.
  ASSERT_TRUE(dir.put_community(community("G4", {member("pb")}, *json::parse(R"({"cohort_subkind":"geographic"})"))));

  // A failed query is recorded as a test failure before the empty list is returned, so the checks
  // below that expect no communities cannot pass because of an error.
  auto keys = [&](std::string_view cell) {
    std::vector<std::string> out;
    auto found = dir.communities_containing(cell);
    EXPECT_TRUE(found) << message(found);
    if (found)
      for (const auto& c : *found) out.push_back(c.community_key_id);
    return out;
  };
  EXPECT_EQ(keys(cell7), std::vector<std::string>{"G1"});
  // The question may be finer than a proof may be: resolution 8 is refused for storing but still
  // lies inside the constraint at resolution 5. G2 was never stored, and G3 and G4 have no valid
  // constraint cell, so G1 is the only match.
  EXPECT_EQ(keys(child8()), std::vector<std::string>{"G1"});
  EXPECT_EQ(keys(k5), std::vector<std::string>{"G1"});
  // A cell that merely contains the constraint does not match, and the two texts below that are no
  // cells give an empty list, not an error.
  EXPECT_TRUE(keys(cell_at(4)).empty());
  EXPECT_TRUE(keys("").empty());
  EXPECT_TRUE(keys("zz").empty());
}

// --- Membership revocations --------------------------------------------------------------------------

void revocations(FederationDirectory& dir, const Probe& probe) {
  // The group keys are registered as well as the members. No family RF or community RC is ever
  // put, so a removal needs the keys but not a stored group.
  for (const char* k : {"RF", "RC", "r1", "r2"}) register_key(dir, k);
  // Cut to microseconds so that the times read back equal the times put; the comparison of whole
  // structures below depends on it.
  const Instant now = codec::truncate_to_micros(time::now());
  // A family removal may take effect far in the future, here after 365 days, while a community
  // removal is refused beyond 60 seconds ahead.
  codec::FamilyMembershipRevocation fr{"RF", "r1", now, now + seconds(365 * 86400), "left", {"w1", "w2"}, "x"};
  ASSERT_TRUE(dir.put_family_membership_revocation(fr));
  // The same member removed again at the same effective time is the same removal...
  EXPECT_EQ(message(dir.put_family_membership_revocation(fr)),
            "conflicts with existing row: family_membership_revocation of r1 from RF effective at " +
                store_time_text(fr.effective_at) +
                " is already stored");
  // ...but after re-joining, a later removal is stored.
  auto again = fr;
  again.effective_at = now + seconds(400 * 86400);
  ASSERT_TRUE(dir.put_family_membership_revocation(again));
  auto listed = dir.list_family_membership_revocations_for("RF");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].effective_at, fr.effective_at);
  EXPECT_EQ((*listed)[0].witness_set, (std::vector<std::string>{"w1", "w2"}));
  // The caller's "x" is replaced by the hash the store should have computed, so the comparison of
  // the whole row checks the hash together with the other fields.
  fr.vazariv_row_hash = codec::family_membership_revocation_row_hash(fr);
  EXPECT_EQ((*listed)[0], fr);
  // Each removal is recorded with its hard-case event, in the same transaction.
  const auto secs = [](Instant t) { return std::to_string(std::chrono::floor<seconds>(t).time_since_epoch().count()); };
  EXPECT_EQ(probe("SELECT kind FROM {s}hard_case_events WHERE event_id = 'family_membership_change:removed:RF:r1:" +
                  secs(fr.effective_at) + "'"),
            "family_membership_change");
  // Three puts were made for RF and two were stored. A count of 2 shows that the refused duplicate
  // left no event behind.
  EXPECT_EQ(probe("SELECT count(*) FROM {s}hard_case_events WHERE target_key_id = 'RF'"), "2");
  EXPECT_TRUE(message(dir.put_family_membership_revocation({"RF", "ghost", now, now, {}, {}, ""}))
                  .starts_with("invalid argument: FK constraint violated on family_membership_revocation insert: "));

  // 61 seconds is one second past the allowance of 60, and the accepted case further down uses 30.
  codec::CommunityMembershipRevocation cr{"RC", "r1", now, now + seconds(61), {}, {}, ""};
  const std::string ahead = message(dir.put_community_membership_revocation(cr));
  EXPECT_TRUE(ahead.starts_with("invalid argument: community membership revocation effective_at "));
  EXPECT_TRUE(ahead.ends_with(" UTC is future-dated (> now + 60s); community removal is immediate for forward-secrecy "
                              "(SecReview F4)"))
      << ahead;
  // The instant is 2026-05-01 12:00:00 UTC plus 365 days. Being fixed and without a fraction, it
  // lets the whole message be compared, where the case above can check only its two ends.
  EXPECT_EQ(message(dir.put_community_membership_revocation(
                {"RC", "r1", now, Instant{seconds(1'777'636'800)} + seconds(365 * 86400), {}, {}, ""})),
            "invalid argument: community membership revocation effective_at 2027-05-01 12:00:00 UTC is future-dated (> "
            "now + 60s); community removal is immediate for forward-secrecy (SecReview F4)");
  const std::string epoch = "SELECT epoch FROM {s}federation_community_dek_epoch WHERE community_key_id = 'RC'";
  // The two refused removals started no epoch: there is no row yet, which the probe reports as "".
  EXPECT_EQ(probe(epoch), "");
  cr.effective_at = now + seconds(30);
  ASSERT_TRUE(dir.put_community_membership_revocation(cr));
  EXPECT_EQ(probe(epoch), "1");
  EXPECT_EQ(message(dir.put_community_membership_revocation(cr)),
            "conflicts with existing row: community_membership_revocation of r1 from RC effective at " +
                store_time_text(cr.effective_at) +
                " is already stored");
  // A duplicate removal must not move the epoch, since the counter goes up only with a removal
  // that is stored.
  EXPECT_EQ(probe(epoch), "1");
  auto past = cr;
  past.effective_at = now - seconds(365 * 86400);
  ASSERT_TRUE(dir.put_community_membership_revocation(past));
  // A removal dated a year back counts like any other: the epoch follows the number of removals
  // stored, not the order of their effective times.
  EXPECT_EQ(probe(epoch), "2");
  cr.removed_identity_key_id = "ghost";
  EXPECT_TRUE(message(dir.put_community_membership_revocation(cr))
                  .starts_with("invalid argument: FK constraint violated on community_membership_revocation insert: "));
  EXPECT_EQ(probe(epoch), "2");
  // This counts the events of every community in the store, not just RC, so it holds only while no
  // earlier area has removed a community member.
  EXPECT_EQ(probe("SELECT count(*) FROM {s}hard_case_events WHERE kind = 'community_membership_change'"), "2");
  auto detail = json::parse(probe("SELECT detail FROM {s}hard_case_events WHERE event_id = "
                                  "'community_membership_change:removed:RC:r1:" + secs(past.effective_at) + "'"));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->find("change_kind")->as_string(), "removed");
  EXPECT_EQ(detail->find("cohort_key_id")->as_string(), "RC");
  EXPECT_EQ(detail->find("subject_key_id")->as_string(), "r1");
  EXPECT_EQ(detail->find("effective_at")->as_string(),
            time::format_rfc3339(past.effective_at, time::Suffix::plus_zero, time::Fraction::grouped));
  auto clisted = dir.list_community_membership_revocations_for("RC");
  ASSERT_EQ(clisted->size(), 2u);
  // The listing follows the effective time: the removal dated a year back comes first although it
  // was stored second.
  EXPECT_EQ((*clisted)[0].effective_at, past.effective_at);
  EXPECT_TRUE(dir.list_community_membership_revocations_for("RF")->empty());

  // A stored witness set that is not an array of texts fails its listing instead of being skipped.
  EXPECT_EQ(probe("INSERT INTO {s}federation_family_membership_revocations (family_key_id, removed_identity_key_id, removed_at, "
        "effective_at, reason, witness_set, vazariv_row_hash) VALUES ('RF', 'r2', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00', NULL, '[1]', 'h')"),
            "");
  // The row written by hand spoils each later listing for RF, so the checks that read RF's
  // removals have to stand before it.
  EXPECT_EQ(message(dir.list_family_membership_revocations_for("RF")),
            "backend: list_family_membership_revocations_for: witness_set deserialize: not a string");

  ASSERT_TRUE(dir.put_identity_occurrence_revocation({"r1", "r2", now, now, "lost", {}, ""}));
  ASSERT_EQ(dir.list_identity_occurrence_revocations_for("r1")->size(), 1u);
}

// --- Group versions ----------------------------------------------------------------------------------

json::Value as_value(const Family& f) { return *json::parse(encode_json(f)); }
// supersede takes the new version as JSON, so the tests build an ordinary group and run it through
// the encoder. The dummy hash travels along and must again be replaced by the store.
json::Value as_value(const Community& c) { return *json::parse(encode_json(c)); }

// VF's version number grows from step to step, and each expected number depends on the successful
// supersessions before it. A step put in between shifts all the numbers that follow.
void versions(FederationDirectory& dir, const Probe& probe) {
  for (const char* k : {"v1", "v2"}) register_key(dir, k);
  ASSERT_TRUE(dir.put_family(family("VF", {member("v1", "founder")})));
  const std::string v1_hash = (*dir.lookup_family("VF"))->vazariv_row_hash;
  auto listed = dir.list_group_versions(codec::Cohort::family, "VF");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].is_current);
  EXPECT_EQ((*listed)[0].version, 1u);

  Family next = family("VF", {member("v1", "founder"), member("v2")});
  next.family_name = "renamed";
  const json::Value auth = *json::parse(R"({"quorum":[1,2]})");
  // On success supersede returns the number of the new version: 1 was current, so this gives 2.
  EXPECT_EQ(dir.supersede(codec::Cohort::family, as_value(next), auth), 2u);
  listed = dir.list_group_versions(codec::Cohort::family, "VF");
  ASSERT_EQ(listed->size(), 2u);
  // Refers into the list just read, so it may be used only until `listed` is assigned again below.
  const GroupVersion& old = (*listed)[0];
  EXPECT_EQ(old.version, 1u);
  EXPECT_FALSE(old.is_current);
  EXPECT_TRUE(old.superseded_at.has_value());
  // The authorisation is kept with the version it replaced, not with the one it brought in:
  // version 1 carries it, and the current version 2 has none until it is superseded in turn.
  ASSERT_TRUE(old.authorization.has_value());
  EXPECT_EQ(old.snapshot.find("family_name")->as_string(), "fam");
  // The snapshot keeps the hash the row had while it was live, so an old version can still be
  // matched with what was stored then.
  EXPECT_EQ(old.snapshot.find("vazariv_row_hash")->as_string(), v1_hash);
  EXPECT_TRUE((*listed)[1].is_current);
  EXPECT_EQ((*listed)[1].version, 2u);
  EXPECT_FALSE((*listed)[1].authorization.has_value());
  EXPECT_EQ((*listed)[1].snapshot.find("version"), nullptr);
  const auto live = **dir.lookup_family("VF");
  EXPECT_EQ(live.family_name, "renamed");
  EXPECT_EQ(live.vazariv_row_hash, codec::family_row_hash(live));

  // A stale expected version is refused and changes nothing.
  next.family_name = "third";
  // The last argument is the version the caller believes to be current. The group is at 2, so 1 is
  // refused, and the same snapshot with 2 goes through and gives 3. Without this argument no such
  // check is made.
  EXPECT_EQ(message(dir.supersede(codec::Cohort::family, as_value(next), std::nullopt, 1)),
            "conflicts with existing row: supersede: family group VF is at version 2, not the expected 1");
  EXPECT_EQ(dir.supersede(codec::Cohort::family, as_value(next), std::nullopt, 2), 3u);
  listed = dir.list_group_versions(codec::Cohort::family, "VF");
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_FALSE((*listed)[1].authorization.has_value());

  // A new version admits its members as creation does; without an authorisation it makes no founder.
  EXPECT_TRUE(message(dir.supersede(codec::Cohort::family, as_value(family("VF", {member("ghost")})), std::nullopt))
                  .starts_with("invalid argument: family VF member ghost is not a registered"));
  EXPECT_EQ(message(dir.supersede(codec::Cohort::family, as_value(family("VF", {member("v2", "founder")})), std::nullopt)),
            "invalid argument: supersede: the role \"founder\" is given only at creation or by a quorum-authorised "
            "change");
  EXPECT_EQ(dir.supersede(codec::Cohort::family, as_value(family("VF", {member("v2", "founder")})), auth), 4u);
  // An authorisation permits a founder but does not loosen the protocol grammar: the quorum of 3/2
  // is refused here just as it is on creation.
  EXPECT_EQ(message(dir.supersede(codec::Cohort::family, as_value(family("VF", {}, "quorum:3/2")), auth)),
            "consensus_protocol \"quorum:3/2\" does not parse into a canonical shape (founder_only / unanimous / "
            "majority / quorum:m/n / weighted:rubric / custom:id)");

  EXPECT_EQ(message(dir.supersede(codec::Cohort::community, as_value(community("nobody", {})), std::nullopt)),
            "invalid argument: supersede: unknown community group nobody (nothing to supersede)");
  EXPECT_EQ(message(dir.supersede(codec::Cohort::self_, as_value(community("nobody", {})), std::nullopt)),
            "invalid argument: supersede: the `self` cohort is not versioned (manage occurrences via "
            "put_identity_occurrence / put_identity_occurrence_revocation)");
  EXPECT_EQ(message(dir.list_group_versions(codec::Cohort::self_, "x")),
            "invalid argument: list_group_versions: the `self` cohort is not versioned");
  EXPECT_TRUE(message(dir.supersede(codec::Cohort::family, *json::parse(R"({"family_key_id":"VF"})"), std::nullopt))
                  .starts_with("invalid argument: supersede family snapshot decode: "));
  // A group that never existed has an empty history, whereas superseding one is an error.
  EXPECT_TRUE(dir.list_group_versions(codec::Cohort::family, "never")->empty());

  // The last version either back-end can count to is final: nothing is written past it.
  EXPECT_EQ(probe("UPDATE {s}federation_families SET version = 2147483647 WHERE family_key_id = 'VF'"), "");
  // 2147483647 is the largest signed 32-bit number, so one more step would overflow. The version
  // was set by hand in the table, and from here on VF can no longer be superseded.
  EXPECT_EQ(message(dir.supersede(codec::Cohort::family, as_value(family("VF", {member("v2", "founder")})), auth)),
            "invalid argument: supersede: family group VF is at the last version 2147483647");
  // Still four entries, three superseded versions and the live row, so the refused step archived
  // nothing.
  EXPECT_EQ(dir.list_group_versions(codec::Cohort::family, "VF")->size(), 4u);

  // An affiliations group is a community row whose history is kept under "community".
  ASSERT_TRUE(dir.put_community(community("VA", {member("v1")})));
  Community renamed = community("VA", {member("v1"), member("v2")});
  EXPECT_EQ(dir.supersede(codec::Cohort::affiliations, as_value(renamed), std::nullopt), 2u);
  auto aff = dir.list_group_versions(codec::Cohort::affiliations, "VA");
  ASSERT_EQ(aff->size(), 2u);
  // Both cohorts read the same history, and each entry is labelled with the cohort that was asked
  // for.
  EXPECT_EQ((*aff)[0].cohort, codec::Cohort::affiliations);
  EXPECT_EQ(dir.list_group_versions(codec::Cohort::community, "VA")->size(), 2u);

  // Concurrent supersessions of one group each apply to the version before them: none is lost.
  ASSERT_TRUE(dir.put_community(community("VC", {member("v1")})));
  constexpr int WRITERS = 8, ROUNDS = 6;
  // The writers pass no expected version, so each supersession must apply to whatever is current
  // at that moment. A lost race must not surface as an error, which is why the failure count has
  // to stay at zero.
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < WRITERS; ++i)
    writers.emplace_back([&, i] {
      for (int round = 0; round < ROUNDS; ++round) {
        Community c = community("VC", {member("v1")});
        c.community_name = fmt::format("writer {} round {}", i, round);
        if (!dir.supersede(codec::Cohort::community, as_value(c), std::nullopt)) ++failures;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto chain = dir.list_group_versions(codec::Cohort::community, "VC");
  // 8 writers times 6 rounds make 48 supersessions, and the version from creation brings the chain
  // to 49.
  ASSERT_EQ(chain->size(), static_cast<size_t>(WRITERS * ROUNDS + 1));
  // Numbers running from 1 without a gap or a repeat show that no two writers replaced the same
  // version.
  for (std::uint32_t v = 0; v < chain->size(); ++v) EXPECT_EQ((*chain)[v].version, v + 1);
}

// Concurrent additions to one roster: each either lands or reports the lost update; none is
// silently dropped.
void concurrent_additions(FederationDirectory& dir) {
  // The keys are registered one after another before the threads start, so that the additions to
  // the roster are the only writes that race.
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back("cc" + std::to_string(i));
    register_key(dir, keys.back());
  }
  ASSERT_TRUE(dir.put_family(family("CF", {})));
  std::atomic<int> added{0}, lost{0};
  std::vector<std::thread> writers;
  for (const auto& k : keys)
    writers.emplace_back([&, k] {
      // Each thread tries once and does not retry. An outcome that is neither an addition nor
      // exactly the lost-update message is counted in neither total, so the sum below falls short
      // of 6 and the test fails.
      auto r = dir.add_family_member("CF", member(k));
      if (r && *r) ++added;
      else if (!r && r.error().message() ==
                         "backend: add_family_member on CF lost a concurrent update (roster changed under the read); "
                         "retry")
        ++lost;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(added + lost, 6);
  // The roster must hold exactly the additions reported as successful: with 4 added and 2 lost it
  // has 4 members. An addition overwritten by another thread would leave fewer than were reported.
  EXPECT_EQ(static_cast<int>((*dir.lookup_family("CF"))->members.size()), added.load());
}

// Tests the rule alone, with the instant passed in, so it needs neither a store nor the clock.
TEST(LocationProofs, InForceUntilStrictlyBeforeItsEnd) {
  auto p = proof("s", std::string(CELL7), 7, T0);
  EXPECT_TRUE(location_proof_in_force(p, T0 + seconds(1'000'000)));
  p.valid_until = T0 + seconds(10);
  EXPECT_TRUE(location_proof_in_force(p, T0 + seconds(9)));
  EXPECT_FALSE(location_proof_in_force(p, T0 + seconds(10)));  // an end equal to the instant has passed
  EXPECT_FALSE(location_proof_in_force(p, T0 + seconds(11)));
  p.valid_until.reset();
  p.withdrawn_at = T0 + seconds(100);
  EXPECT_FALSE(location_proof_in_force(p, T0));  // withdrawn counts whatever its time
}

// --- Live membership: active rosters and the groups of a member -----------------------------------

template <class Group>
std::vector<std::string> keys_of(const FedResult<std::vector<Group>>& groups) {
  // A failed result becomes a single entry starting with "error: ", so a test can expect an error
  // in the same way as a list of keys, and an unexpected one shows its text.
  std::vector<std::string> out;
  if (!groups) return {"error: " + groups.error().message()};
  for (const auto& g : *groups) {
    if constexpr (std::is_same_v<Group, Family>) out.push_back(g.family_key_id);
    else if constexpr (std::is_same_v<Group, Community>) out.push_back(g.community_key_id);
    else out.push_back(g.key_id);
  }
  return out;
}
using Keys = std::vector<std::string>;

// Sets up groups that differ in one respect each and then reads them through the live lists, the
// active rosters and the callers' scope, which must agree with one another.
void live_membership(FederationDirectory& dir, const Probe& probe) {
  // Removals name registered keys, the group's own included.
  for (const char* k : {"lm1", "lm2", "LM1", "lm3", "LFa", "LFb", "LFc", "LFd", "LFf", "LCa", "LCb", "LCc"})
    register_key(dir, k);
  const Instant now = codec::truncate_to_micros(time::now());
  // Thirty seconds stays within the 60 that a community removal may lie ahead, and the removals
  // dated so must still lie ahead when the lists below are read.
  const Instant past = now - seconds(3600), ahead = now + seconds(30);
  // LFb is stored before LFa, so the expected order below is the order of the keys and not that of
  // insertion.
  ASSERT_TRUE(dir.put_family(family("LFb", {member("lm1")})));
  ASSERT_TRUE(dir.put_family(family("LFa", {member("lm1"), member("lm2")})));
  // This roster holds lm2 twice and lm1 without a role, to show what happens to duplicates and
  // whether an entry comes back unchanged.
  ASSERT_TRUE(dir.put_family(family("LFc", {member("lm2"), member("lm1", {}), member("lm2")})));
  ASSERT_TRUE(dir.put_family(family("LFd", {member("lm1")})));
  ASSERT_TRUE(dir.put_community(community("LCa", {member("lm1"), member("lm2")})));
  ASSERT_TRUE(dir.put_community(community("LCb", {member("lm1")})));
  ASSERT_TRUE(dir.put_community(community("LCc", {member("lm1")})));

  // Without revocations the live lists are the full ones, in key order.
  EXPECT_EQ(keys_of(dir.list_families_for_member_active("lm1")), (Keys{"LFa", "LFb", "LFc", "LFd"}));
  EXPECT_EQ(keys_of(dir.list_communities_for_member_active("lm1")), (Keys{"LCa", "LCb", "LCc"}));

  auto family_removal = [&](const char* group, const char* key, Instant effective) {
    auto put = dir.put_family_membership_revocation({group, key, past, effective, {}, {}, ""});
    ASSERT_TRUE(put) << put.error().message();
  };
  auto community_removal = [&](const char* group, const char* key, Instant effective) {
    auto put = dir.put_community_membership_revocation({group, key, past, effective, {}, {}, ""});
    ASSERT_TRUE(put) << put.error().message();
  };
  family_removal("LFa", "lm1", past);      // in effect
  family_removal("LFb", "lm1", ahead);     // not yet
  family_removal("LFd", "LM1", past);      // another key, by letter case only
  family_removal("LFc", "lm2", past);      // another member of a group of lm1
  community_removal("LCa", "lm1", past);
  community_removal("LCb", "lm1", ahead);
  community_removal("LCc", "lm2", past);   // lm2 is no member of LCc: nothing to drop

  // The full history keeps every group; the live list drops only the groups where a removal of
  // this very key is in effect, and keeps the order.
  EXPECT_EQ(keys_of(dir.list_families_for_member("lm1")), (Keys{"LFa", "LFb", "LFc", "LFd"}));
  EXPECT_EQ(keys_of(dir.list_families_for_member_active("lm1")), (Keys{"LFb", "LFc", "LFd"}));
  EXPECT_EQ(keys_of(dir.list_communities_for_member_active("lm1")), (Keys{"LCb", "LCc"}));
  // lm2 was put into LFa and LFc. The removal from LFc is in effect, and the one in LFa concerns
  // lm1, so LFa remains.
  EXPECT_EQ(keys_of(dir.list_families_for_member_active("lm2")), (Keys{"LFa"}));
  // A family removal says nothing of communities, and the reverse.
  EXPECT_EQ(keys_of(dir.list_communities_for_member_active("lm2")), (Keys{"LCa"}));
  EXPECT_EQ(keys_of(dir.list_families_for_member_active("nobody")), Keys{});

  // Active rosters: stored order, duplicates kept or dropped together, entries unchanged.
  auto roster = dir.active_family_members("LFc");
  ASSERT_TRUE(roster) << roster.error().message();
  // One removal takes out both entries of lm2, and lm1 comes back with its role still absent.
  EXPECT_EQ(*roster, (std::vector<GroupMember>{member("lm1", {})}));
  EXPECT_EQ(keys_of(dir.active_family_members("LFa")), (Keys{"lm2"}));
  EXPECT_EQ(keys_of(dir.active_family_members("LFb")), (Keys{"lm1"}));
  EXPECT_EQ(keys_of(dir.active_family_members("LFd")), (Keys{"lm1"}));
  EXPECT_EQ(keys_of(dir.active_community_members("LCa")), (Keys{"lm2"}));
  EXPECT_EQ(keys_of(dir.active_community_members("LCc")), (Keys{"lm1"}));
  // LCa exists, but as a community, so it is unknown here. An unknown group is an error and not an
  // empty roster, which would look the same as a group that everyone has left.
  EXPECT_EQ(message(dir.active_family_members("LCa")),
            "invalid argument: active_family_members names unknown family_key_id LCa");
  EXPECT_EQ(message(dir.active_community_members("")),
            "invalid argument: active_community_members names unknown community_key_id ");

  // The callers' scope takes its groups from the live lists.
  auto caller = scope::resolve_caller_scope(dir, std::string("lm1"), time::now());
  ASSERT_TRUE(caller) << caller.error();
  // std::get throws if the resolved scope holds another alternative, so a caller who was not
  // recognised ends the test here.
  const auto& auth = std::get<scope::Authenticated>(*caller);
  EXPECT_EQ(auth.family_key_ids, (std::set<std::string>{"LFb", "LFc", "LFd"}));
  EXPECT_EQ(auth.community_key_ids, (std::set<std::string>{"LCb", "LCc"}));

  // One group whose removals cannot be read fails the whole live list, never a shorter one.
  ASSERT_TRUE(dir.put_family(family("LFe", {member("lm3")})));
  // The first of lm3's two families stays readable and only this one gets a damaged removal. The
  // list must then fail as a whole instead of returning LFe alone.
  ASSERT_TRUE(dir.put_family(family("LFf", {member("lm3")})));
  EXPECT_EQ(probe("INSERT INTO {s}federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
                  "removed_at, effective_at, reason, witness_set, vazariv_row_hash) VALUES ('LFf', 'lm2', "
                  "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', NULL, '[1]', 'h')"),
            "");
  EXPECT_EQ(keys_of(dir.list_families_for_member_active("lm3")),
            (Keys{"error: backend: list_family_membership_revocations_for: witness_set deserialize: not a string"}));
  EXPECT_EQ(message(dir.active_family_members("LFf")),
            "backend: list_family_membership_revocations_for: witness_set deserialize: not a string");
}

// The areas share one directory and depend on this order. stewardship uses m1, which families
// registered, and revocations counts every community removal event in the store, so the three
// removals made by live_membership have to come after it.
void all_areas(FederationDirectory& dir, const Probe& probe) {
  families(dir);
  stewardship(dir, probe);
  location_proofs(dir);
  revocations(dir, probe);
  versions(dir, probe);
  concurrent_additions(dir);
  live_membership(dir, probe);
}

// `{s}` the schema prefix, `{b}` a one-byte BLOB literal of the dialect.
std::string with_schema(std::string sql, std::string_view schema) {
  for (auto at = sql.find("{s}"); at != std::string::npos; at = sql.find("{s}")) sql.replace(at, 3, schema);
  // An empty prefix stands for SQLite, where X'00' is a BLOB literal; PostgreSQL needs the escaped
  // text with a cast to bytea.
  const std::string_view blob = schema.empty() ? "X'00'" : "'\\x00'::bytea";
  for (auto at = sql.find("{b}"); at != std::string::npos; at = sql.find("{b}")) sql.replace(at, 3, blob);
  return sql;
}

TEST(Groups, Sqlite) {
  // The process id in the name keeps test runs going on at the same time from sharing a file, and
  // the removal below clears what an earlier process with the same id may have left.
  const auto path = std::filesystem::temp_directory_path() / ("g11_groups_" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    auto backend = store::open_sqlite_backend("sqlite:///" + path.string(), false);
    ASSERT_TRUE(backend) << backend.error();
    // A second connection to the same file, beside the store's own, through which the probes write
    // rows the directory would refuse and read tables it does not expose.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The triggers that record a row's signer call the function the engine's connections carry.
    ASSERT_TRUE(store::register_signer_function(db));
    const Probe probe = [&](const std::string& sql) {
      sqlite3_stmt* s = nullptr;
      std::string out;
      int rc = sqlite3_prepare_v2(db, with_schema(sql, "").c_str(), -1, &s, nullptr);
      // One step runs an INSERT or UPDATE to its end and fetches the first row of a SELECT, which
      // is all a probe promises.
      if (rc == SQLITE_OK) rc = sqlite3_step(s);
      // A NULL in the column gives "" just as a missing row does. The text belongs to the
      // statement, so it is copied into `out` before the statement is finalised.
      if (rc == SQLITE_ROW && sqlite3_column_text(s, 0)) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      else if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
      sqlite3_finalize(s);
      return out;
    };
    all_areas(*directory_for(*backend), probe);
    sqlite3_close(db);
  }
  // In write-ahead mode SQLite keeps two side files next to the database. The files are removed
  // only after the block above has closed both the probe's connection and the back-end.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

TEST(Groups, Postgres) {
  const char* admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  if (!admin) GTEST_SKIP() << "RODAD_TEST_PG_ADMIN_DSN not set";
  // Declared outside the inner block so that the database object outlives the back-end and the
  // probe connection that use it.
  test_support::PgDatabase db(admin, "groups");
  {
    auto backend = store::open_postgres_backend(db.dsn());
    ASSERT_TRUE(backend) << backend.error();
    PGconn* conn = PQconnectdb(db.dsn().c_str());
    const Probe probe = [&](const std::string& sql) {
      PGresult* r = PQexec(conn, with_schema(sql, "reruzuver.").c_str());
      // A command that returns no rows gives "", as on SQLite, so the same expectations hold for
      // both back-ends. The value belongs to the result and is copied before PQclear frees it.
      std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
      if (PQresultStatus(r) == PGRES_FATAL_ERROR) out = std::string("error: ") + PQresultErrorMessage(r);
      PQclear(r);
      return out;
    };
    all_areas(*directory_for(*backend), probe);
    PQfinish(conn);
  }
}

}  // namespace
}  // namespace rodad::federation
