// Accord records on both back-ends: the nonce gate, one proposal per nonce, replays, the stored
// forms and the anchor listing; participations admitted against the directory's family and keys,
// one vote per pinned key; decisions recounted from the stored votes and written once; the halt.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "json/canonical.h"
#include "verify/accord_live_quorum.h"

namespace rodad::federation {
namespace {

// The default window carries a +02:00 offset on purpose: the text as sent and its UTC form then
// differ, which lets the tests tell the returned window text from the stored one. A default
// already in UTC would hide a mix-up of the two.
codec::AccordProposal proposal(std::string nonce = "n1", std::string family = "fam") {
  codec::AccordProposal p;
  p.family_key_id = std::move(family);
  p.action = codec::AccordAction::fire;
  p.nonce = std::move(nonce);
  p.window_until = "2026-01-01T02:00:00+02:00";
  p.prior_family_digest = "anchor";
  p.payload_sha256 = "payload";
  return p;
}

// Folds success and failure into one string, so a single comparison checks the outcome and the
// exact error text. A success where a refusal is expected shows up as "ok" in the failure output.
std::string message_of(const FedResult<void>& r) { return r ? "ok" : r.error().message(); }

void nonces(FederationDirectory& dir, const test::Exec&) {
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n1"));
  // Issuing a nonce that is already issued succeeds and changes nothing the caller can see, so the
  // call may be repeated.
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n1"));
  EXPECT_EQ(dir.accord_nonce_issued("fam", "n1").value(), true);
  // A nonce belongs to one family: "n1" issued for "fam" does not count as issued for "other".
  EXPECT_EQ(dir.accord_nonce_issued("other", "n1").value(), false);
  // Refused for the nonce, whatever else the proposal holds.
  auto bad = proposal("n1", "other");
  bad.window_until = "soon";
  EXPECT_EQ(message_of(dir.put_accord_proposal(bad, std::nullopt)),
            "invalid argument: accord proposal nonce n1 not issued for family other (M4 fail-closed)");
  // This proposal passes the nonce gate, because n1 was issued for "fam", and so gets as far as
  // the window being parsed. The case above has the same bad window but fails on the nonce, which
  // fixes the order of the two checks.
  auto bad_time = proposal();
  bad_time.window_until = "soon";
  EXPECT_EQ(message_of(dir.put_accord_proposal(bad_time, std::nullopt)),
            "invalid argument: accord proposal.window_until not RFC-3339 (soon): not an RFC 3339 instant");
}

void proposals(FederationDirectory& dir, const test::Exec& exec) {
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n1"));
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n2"));
  const auto p = proposal();
  const json::Value first_sig = *json::parse(R"({"by":"authority","sig":"a"})");
  ASSERT_EQ(message_of(dir.put_accord_proposal(p, first_sig)), "ok");
  // The same proposal again is a no-op: the first signature stays.
  ASSERT_EQ(message_of(dir.put_accord_proposal(p, *json::parse(R"({"sig":"b"})"))), "ok");
  // The digest is worked out here from the six proposal fields rather than taken from the
  // directory, so finding the row by it shows that both sides compute the same value. The braces
  // fill the fields by position, so their order matters.
  const std::string digest = verify::accord_proposal_digest(
      {p.family_key_id, verify::AccordAction::fire, p.nonce, p.window_until, p.prior_family_digest, p.payload_sha256});
  auto got = dir.get_accord_proposal(digest);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message());
  EXPECT_EQ((*got)->proposal, p);  // the window text as sent
  ASSERT_TRUE((*got)->authority_signature);
  EXPECT_EQ(json::canonical_json(*(*got)->authority_signature), R"({"by":"authority","sig":"a"})");
  // An unknown digest is not an error. The star unwraps the result of the call, and what is tested
  // is the empty optional inside it.
  EXPECT_FALSE(*dir.get_accord_proposal("unknown"));

  // The nonce admitted that proposal: another proposal naming it is refused, and nothing is stored.
  auto other = p;
  // One changed field is enough to make this a different proposal with a different digest. The
  // refusal names the digest of the proposal that used the nonce first.
  other.payload_sha256 = "another payload";
  EXPECT_EQ(message_of(dir.put_accord_proposal(other, std::nullopt)),
            "invalid argument: accord proposal nonce n1 of family fam already used by proposal " + digest);
  ASSERT_EQ(message_of(dir.put_accord_proposal(proposal("n2"), std::nullopt)), "ok");
  auto listed = dir.list_accord_proposals_by_anchor("fire", "anchor");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The listing runs from oldest to newest. Equal times are allowed here because two quick writes
  // can share an instant; the tie is tested separately below.
  EXPECT_LE((*listed)[0].created_at, (*listed)[1].created_at);
  // Accepted in the same instant: by digest text.
  const auto q = proposal("n2");
  const std::string digest2 = verify::accord_proposal_digest(
      {q.family_key_id, verify::AccordAction::fire, q.nonce, q.window_until, q.prior_family_digest, q.payload_sha256});
  // Giving both rows the earliest time removes created_at as a sort key, so that the order has to
  // come from the tie-break.
  exec("UPDATE {s}accord_proposal SET created_at = (SELECT MIN(created_at) FROM {s}accord_proposal)");
  listed = dir.list_accord_proposals_by_anchor("fire", "anchor");
  ASSERT_TRUE(listed && listed->size() == 2u);
  // The expected order is worked out from the two digests, since which one sorts first does not
  // follow from the nonce names.
  EXPECT_EQ((*listed)[0].proposal.nonce, digest < digest2 ? "n1" : "n2");
  // An action name that matches no stored proposal gives an empty list, not an error.
  EXPECT_TRUE(dir.list_accord_proposals_by_anchor("explode", "anchor")->empty());
  EXPECT_TRUE(dir.list_accord_proposals_by_anchor("fire", "elsewhere")->empty());

  // The window is stored as the same instant in UTC.
  exec("DELETE FROM {s}accord_proposal WHERE window_until <> '2026-01-01T00:00:00+00:00'");
  // The DELETE takes away rows whose stored window has any other text, so finding two rows still
  // there proves the form of both: 02:00 at +02:00 is 00:00 at +00:00.
  EXPECT_EQ(dir.list_accord_proposals_by_anchor("fire", "anchor")->size(), 2u);
}

// --- Participations, decisions and the halt ---------------------------------------------------

const verify::test::Signer& signer(std::uint8_t tag) { return verify::test::signer(tag); }

// The cast carries the action over by its number, so the codec and verify enums must keep the same
// values in the same order. The other fields are matched by position.
verify::AccordProposal to_verify(const codec::AccordProposal& p) {
  return {p.family_key_id, static_cast<verify::AccordAction>(p.action), p.nonce, p.window_until,
          p.prior_family_digest, p.payload_sha256};
}

// A family "fam" of m1, m2, m3 (signers 1 to 3) under quorum:2/3, and a stored proposal of it
// whose window is still open; its digest.
std::string seat_family_and_propose(FederationDirectory& dir, std::string nonce = "n1") {
  // The family is set up on the first call for a directory and skipped afterwards, so a test can
  // call this again with another nonce to get a second proposal of the same family.
  if (!*dir.lookup_family("fam")) {
    // Four keys are registered but just m1 to m3 become members. m4 is left as a key the directory
    // knows that has no place in the family, which the refusal cases need.
    for (std::uint8_t tag : {1, 2, 3, 4}) test::register_key(dir, "m" + std::to_string(tag), tag);
    codec::Family f{"fam", "fam", {}, test::T0, "quorum:2/3", false, ""};
    for (const char* m : {"m1", "m2", "m3"}) f.members.push_back({m, test::T0, "founder"});
    auto put = dir.put_family(f);
    EXPECT_TRUE(put) << put.error().message();
  }
  auto p = proposal(nonce);
  // The window closes far in the future, so votes stored during a test arrive inside it. The 2026
  // default of proposal() would not give that. vote() repeats the same window text.
  p.window_until = "2099-01-01T02:00:00+02:00";
  EXPECT_TRUE(dir.issue_accord_nonce("fam", nonce));
  EXPECT_EQ(message_of(dir.put_accord_proposal(p, std::nullopt)), "ok");
  return verify::accord_proposal_digest(to_verify(p));
}

// Use it only with a digest known to be stored, since neither the result nor the optional is
// checked before it is read.
codec::AccordProposal stored_proposal(FederationDirectory& dir, const std::string& digest) {
  return (*dir.get_accord_proposal(digest))->proposal;
}

// m{tag}'s vote, signed by `by` (its own signer unless given).
codec::AccordParticipation vote(const std::string& digest, std::uint8_t tag, codec::AccordVote v,
                                std::string signed_at = "2026-01-01T00:00:00Z", std::optional<std::uint8_t> by = {}) {
  codec::AccordParticipation p;
  p.family_key_id = "fam";
  p.proposal_digest = digest;
  p.member_id = "m" + std::to_string(tag);
  p.vote = v;
  p.window_until = "2099-01-01T02:00:00+02:00";
  p.signed_at = std::move(signed_at);
  // The signing text is built before there is a signature, so that last field stays empty. The
  // other fields must be final by now: changing one afterwards leaves a signature over different
  // text.
  const verify::AccordParticipation text{p.family_key_id, p.proposal_digest, p.member_id,
                                         static_cast<verify::AccordVote>(v), p.window_until, p.signed_at, {}};
  // Passing `by` changes the key but not the claimed member. vote(digest, 1, yes, time, 2) is a
  // vote in m1's name signed with the key of signer 2.
  p.signature = signer(by.value_or(tag)).sign(p.member_id, verify::accord_participation_signing_text(text));
  return p;
}

// This is what a caller would pass in, and it includes a seat for m4, who is not in the family.
// Tests pick seats by index, so the order matters: index 0 is m1 and index 1 is m2.
std::vector<verify::ThresholdMember> roster() {
  return {signer(1).member("m1"), signer(2).member("m2"), signer(3).member("m3"), signer(4).member("m4")};
}

void participation_refusals(FederationDirectory& dir, const test::Exec&) {
  const std::string digest = seat_family_and_propose(dir);
  const auto seats = roster();
  using V = codec::AccordVote;
  struct Case {
    const char* name;
    codec::AccordParticipation p;
    std::vector<verify::ThresholdMember> roster;
    std::string expected;  // the whole text, or its start when it ends in "…"
  };
  auto other_keys = seats;
  other_keys[0] = signer(9).member("m1");  // m1's seat pinned with keys the directory does not hold for m1
  // Each expected text tells which check refused the vote. seats[1] is m2, so m1's vote finds no
  // seat in that roster. m4's vote is signed with the key pinned in its own seat, so the signature
  // is good and family membership is what stops it.
  const std::vector<Case> cases = {
      {"unknown proposal, before the roster", vote("feed", 1, V::yes), {},
       "invalid argument: accord participation references unknown proposal feed"},
      {"not in the roster", vote(digest, 1, V::yes), {seats[1]},
       "invalid argument: accord participation: member m1 is not in the standing roster (C3)"},
      {"signed by another key", vote(digest, 1, V::yes, "2026-01-01T00:00:00Z", 2), seats,
       "invalid argument: accord participation verify failed (fail-closed): …"},
      // The caller's roster is not taken as given: a seat must be a member of the family here...
      {"seat outside the family", vote(digest, 4, V::yes), seats,
       "invalid argument: accord participation: member m4 is not a member of family fam"},
      // ...holding the keys the directory registered for it, even when the vote verifies under it.
      {"seat pinned with other keys", vote(digest, 1, V::yes, "2026-01-01T00:00:00Z", 9), other_keys,
       "invalid argument: accord participation: roster keys of member m1 are not the keys registered for it"},
      {"signed_at not a time", vote(digest, 1, V::yes, "soon"), seats,
       "invalid argument: accord participation.signed_at not RFC-3339 (soon): …"},
  };
  for (const auto& c : cases) {
    const std::string got = message_of(dir.put_accord_participation(c.p, c.roster));
    if (c.expected.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken as
      // one character.
      const std::string start = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(start)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // None of the refused votes on this proposal left a row behind.
  EXPECT_TRUE(dir.list_accord_participations(digest)->empty());
}

void participations(FederationDirectory& dir, const test::Exec& exec) {
  const std::string digest = seat_family_and_propose(dir);
  const auto seats = roster();
  using V = codec::AccordVote;
  const auto first = vote(digest, 1, V::yes);
  ASSERT_EQ(message_of(dir.put_accord_participation(first, seats)), "ok");
  auto listed = dir.list_accord_participations(digest);
  ASSERT_TRUE(listed && listed->size() == 1u);
  // Kept so that the repeat below can be shown to leave the arrival time of the first write alone.
  const Instant arrival = (*listed)[0].server_arrival_at;
  // The same vote again: no change, the first arrival stays.
  ASSERT_EQ(message_of(dir.put_accord_participation(first, seats)), "ok");
  listed = dir.list_accord_participations(digest);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].server_arrival_at, arrival);
  EXPECT_EQ((*listed)[0].participation, first);  // the caller's window text kept
  // The vote is stored together with the Ed25519 key of the voter's seat. That key, not the member
  // name, identifies the holder in the conflict message below.
  EXPECT_EQ((*listed)[0].pinned_pubkey, signer(1).ed_public_b64());
  const std::string m6 =
      "conflicts with existing row: accord participation: holder (pinned pubkey) already voted differently on "
      "proposal " + digest + " (M6 — one vote per holder)";
  EXPECT_EQ(message_of(dir.put_accord_participation(vote(digest, 1, V::no), seats)), m6);
  // The same yes signed one second later is not a repeat but a conflict, because signed_at is part
  // of what must match.
  EXPECT_EQ(message_of(dir.put_accord_participation(vote(digest, 1, V::yes, "2026-01-01T00:00:01Z"), seats)), m6);

  ASSERT_EQ(message_of(dir.put_accord_participation(vote(digest, 2, V::no), seats)), "ok");
  listed = dir.list_accord_participations(digest);
  ASSERT_EQ(listed->size(), 2u);
  // Votes are listed in order of arrival, and m1 voted first.
  EXPECT_EQ((*listed)[0].participation.member_id, "m1");
  EXPECT_EQ((*listed)[1].participation.member_id, "m2");
  EXPECT_EQ((*listed)[1].participation.vote, V::no);
  // Arrived in the same instant: by pinned key text.
  exec("UPDATE {s}accord_participation SET server_arrival_at = (SELECT MIN(server_arrival_at) FROM "
       "{s}accord_participation)");
  listed = dir.list_accord_participations(digest);
  // Base64 mixes upper and lower case and std::string compares byte by byte, so the back-end has
  // to sort the keys bytewise too. Sorting by a locale's rules could give the opposite order.
  const bool m1_first = signer(1).ed_public_b64() < signer(2).ed_public_b64();
  EXPECT_EQ((*listed)[0].participation.member_id, m1_first ? "m1" : "m2");
  // The window is stored as the same instant in UTC.
  exec("DELETE FROM {s}accord_participation WHERE window_until <> '2099-01-01T00:00:00+00:00'");
  EXPECT_EQ(dir.list_accord_participations(digest)->size(), 2u);
  EXPECT_TRUE(dir.list_accord_participations("feed")->empty());
}

// The abstain count is left at its default. That fits these tests, in which members vote yes or no
// and the recount reports abstain 0.
codec::AccordDecision decision_of(const codec::AccordProposal& p, std::vector<std::string> live, std::uint64_t yes,
                                  std::uint64_t no, bool authorized) {
  codec::AccordDecision d;
  d.proposal = p;
  d.live_set = std::move(live);
  d.yes = yes;
  d.no = no;
  d.authorized = authorized;
  return d;
}

void decisions(FederationDirectory& dir, const test::Exec& exec) {
  const std::string digest = seat_family_and_propose(dir);
  // The proposal is read back instead of rebuilt, because proposal() alone would have the 2026
  // window and therefore not be the one that was stored.
  const auto p = stored_proposal(dir, digest);
  const auto seats = roster();
  using V = codec::AccordVote;
  // Writing out std::pair for the first element gives the list its type, which the bare braces
  // after it rely on.
  for (auto [tag, v] : {std::pair{1, V::yes}, {2, V::yes}, {3, V::no}})
    ASSERT_EQ(message_of(dir.put_accord_participation(vote(digest, tag, v), seats)), "ok");

  // Claims the stored votes do not bear out are refused before anything is written.
  const std::string mismatch = "invalid argument: accord decision for proposal " + digest +
                               " does not match its recorded participations (live set [\"m1\",\"m2\",\"m3\"], yes "
                               "2, no 1, abstain 0)";
  struct Case {
    const char* name;
    codec::AccordDecision d;
  };
  // Each claim is wrong in a different way: the right voters with 3 yes instead of 2 and 1, the
  // right counts with m4 in place of m3, and a consistent count of 2 yes that hides m3's no.
  for (const auto& c : std::vector<Case>{{"one yes more", decision_of(p, {"m1", "m2", "m3"}, 3, 0, true)},
                                         {"a member who did not vote", decision_of(p, {"m1", "m2", "m4"}, 2, 1, true)},
                                         {"a voter left out", decision_of(p, {"m1", "m2"}, 2, 0, true)}})
    EXPECT_EQ(message_of(dir.put_accord_decision(c.d, std::nullopt)), mismatch) << c.name;
  EXPECT_FALSE(*dir.get_accord_decision(digest));

  // The live set is given in another order than the recount's m1, m2, m3 and is still accepted, so
  // the order of the members does not decide the match.
  const auto good = decision_of(p, {"m3", "m1", "m2"}, 2, 1, true);
  ASSERT_EQ(message_of(dir.put_accord_decision(good, *json::parse(R"({"steward":"a"})"))), "ok");
  // Repeating the decision with other steward signatures succeeds but writes nothing: the
  // signatures read back below are those of the first call.
  ASSERT_EQ(message_of(dir.put_accord_decision(good, *json::parse(R"({"steward":"b"})"))), "ok");
  auto got = dir.get_accord_decision(digest);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->decision, good);
  EXPECT_EQ(json::canonical_json(*(*got)->steward_signatures), R"({"steward":"a"})");
  EXPECT_EQ(message_of(dir.put_accord_decision(decision_of(p, {"m3", "m1", "m2"}, 2, 1, false), std::nullopt)),
            "conflicts with existing row: accord decision for proposal " + digest +
                " already recorded with different content (M2 — immutable)");
  EXPECT_FALSE(*dir.get_accord_decision("feed"));

  // An authorisation without the family's quorum of yes votes.
  const std::string second = seat_family_and_propose(dir, "n2");
  const auto q = stored_proposal(dir, second);
  ASSERT_EQ(message_of(dir.put_accord_participation(vote(second, 1, V::yes), seats)), "ok");
  ASSERT_EQ(message_of(dir.put_accord_participation(vote(second, 2, V::no), seats)), "ok");
  // The live set and counts agree with the stored votes, so the claim passes the recount and fails
  // on the quorum: 2/3 of this family needs 2 yes, and there is 1.
  EXPECT_EQ(message_of(dir.put_accord_decision(decision_of(q, {"m1", "m2"}, 1, 1, true), std::nullopt)),
            "invalid argument: accord decision for proposal " + second + " is authorised with 1 yes of the 2 needed");
  // A vote that arrived after the window does not count.
  exec("UPDATE {s}accord_participation SET server_arrival_at = '2099-01-02T00:00:00.000000Z' WHERE member_id = 'm2' "
       "AND proposal_digest = '" + second + "'");
  // The same live set and counts got past the recount a moment ago. Now m2 is no longer counted,
  // so the claim of two voters fails.
  EXPECT_TRUE(message_of(dir.put_accord_decision(decision_of(q, {"m1", "m2"}, 1, 1, false), std::nullopt))
                  .starts_with("invalid argument: accord decision for proposal " + second + " does not match"));
  // The recount without it matches, but the window is still open and it authorises nothing.
  EXPECT_TRUE(message_of(dir.put_accord_decision(decision_of(q, {"m1"}, 1, 0, false), std::nullopt))
                  .starts_with("invalid argument: accord decision for proposal " + second +
                               " is not authorised by the votes stored so far"));
  EXPECT_FALSE(*dir.get_accord_decision(second));

  // A decision of a proposal never stored is the caller's error, refused before any write.
  auto never = proposal("n9");
  never.window_until = "2099-01-01T00:00:00Z";
  EXPECT_TRUE(message_of(dir.put_accord_decision(decision_of(never, {}, 0, 0, false), std::nullopt))
                  .starts_with("invalid argument: accord decision references unknown proposal "));
  // This proposal is unknown as well, yet the error is about the window, so the window is parsed
  // before the proposal is looked up.
  auto bad_window = never;
  bad_window.window_until = "soon";
  EXPECT_TRUE(message_of(dir.put_accord_decision(decision_of(bad_window, {}, 0, 0, false), std::nullopt))
                  .starts_with("invalid argument: accord decision.proposal.window_until not RFC-3339 (soon): "));
}

void halts(FederationDirectory& dir, const test::Exec&) {
  EXPECT_FALSE(*dir.get_active_halt("fam"));
  ASSERT_TRUE(dir.set_active_halt("fam", "h1"));
  // A family has one active halt at most, and setting another replaces it without an error.
  ASSERT_TRUE(dir.set_active_halt("fam", "h2"));
  ASSERT_TRUE(dir.set_active_halt("other", "h1"));
  auto halt = dir.get_active_halt("fam");
  ASSERT_TRUE(halt && *halt);
  EXPECT_EQ((*halt)->family_key_id, "fam");
  EXPECT_EQ((*halt)->active_halt_id, "h2");
  // The bound is cut to whole microseconds, so a set_at rounded up past the current microsecond
  // would fail here.
  EXPECT_LE((*halt)->set_at, codec::truncate_to_micros(time::now()));
  EXPECT_TRUE(dir.clear_active_halt("fam", "h1"));  // a stale id leaves the halt in place
  EXPECT_EQ((*dir.get_active_halt("fam"))->active_halt_id, "h2");
  EXPECT_TRUE(dir.clear_active_halt("fam", "h2"));
  EXPECT_FALSE(*dir.get_active_halt("fam"));
  EXPECT_TRUE(dir.clear_active_halt("fam", "h2"));  // no halt: still success
  // This family's halt has the id h1, the same id cleared for "fam" above. It is still there
  // because a clear must match both the family and the id.
  EXPECT_EQ((*dir.get_active_halt("other"))->active_halt_id, "h1");
}

// The same body runs on both back-ends, so they are held to the same results and the same error
// texts.
TEST(AccordParticipations, Refusals) {
  test::on_sqlite(participation_refusals);
  test::on_postgres(participation_refusals, "accord_vote_refusals");
}
TEST(AccordParticipations, OneVotePerPinnedKey) {
  test::on_sqlite(participations);
  test::on_postgres(participations, "accord_votes");
}
TEST(AccordDecisions, RecountedAndWrittenOnce) {
  test::on_sqlite(decisions);
  test::on_postgres(decisions, "accord_decisions");
}
TEST(AccordHalt, SetReplaceClear) {
  test::on_sqlite(halts);
  test::on_postgres(halts, "accord_halt");
}

TEST(AccordProposals, NonceGate) {
  test::on_sqlite(nonces);
  test::on_postgres(nonces, "accord_nonce");
}
TEST(AccordProposals, OneProposalPerNonce) {
  test::on_sqlite(proposals);
  test::on_postgres(proposals, "accord_proposal");
}

}  // namespace
}  // namespace rodad::federation
