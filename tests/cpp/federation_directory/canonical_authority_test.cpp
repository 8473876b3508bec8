// The accord authority behind a canonical withdraw or supersede, on both back-ends: the accord
// family of A1, B1 and C1 (test signers 1 to 3) as the directory holds it, a stored proposal that
// commits to one operation, participations stored through the directory, and rows written beside
// it (a forged vote). This process has no deployment genesis, so the operations themselves refuse.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "federation/admission/canonical.h"
#include "json/writer.h"
#include "verify/accord_live_quorum.h"

namespace rodad::federation {
namespace {

using V = codec::AccordVote;
using verify::test::signer;

// Holder ids in signer order: A1 is test signer 1, B1 is 2 and C1 is 3. Three holders put the
// strict majority at 2, the number the expected refusal texts spell out.
const std::vector<std::string> kRoster = {"A1", "B1", "C1"};

// The digest is computed over the verify type, so the stored form is copied across field by field.
// The cast carries the action over as a number, so both enums must give an action the same value
// or the digest would name another one.
verify::AccordProposal to_verify(const codec::AccordProposal& p) {
  return {p.family_key_id, static_cast<verify::AccordAction>(p.action), p.nonce, p.window_until,
          p.prior_family_digest, p.payload_sha256};
}

// Folds both outcomes into one string, so a single comparison checks either the returned digest or
// the exact refusal, and a mismatch prints the text that came back.
std::string message_of(const FedResult<std::string>& r) { return r ? "ok " + *r : r.error().message(); }

// Signer tags follow position, starting at 1, so `holders` must begin in A1, B1, C1 order for
// later votes to match the registered keys. Keys go in before the family that names them. The
// policy text stays "quorum:2/3" however many holders are passed.
void seat_accord_family(FederationDirectory& dir, const std::vector<std::string>& holders) {
  std::uint8_t tag = 1;
  for (const auto& id : holders) test::register_key(dir, id, tag++);
  codec::Family f{"diriziva-ruvuru", "DIRIZIVA_RUVURU", {}, test::T0, "quorum:2/3", true, ""};
  for (const auto& id : holders) f.members.push_back({id, test::T0, "founder"});
  auto put = dir.put_family(f);
  ASSERT_TRUE(put) << put.error().message();
}

// A stored proposal of `family` whose payload is `payload_sha256`; its digest.
std::string propose(FederationDirectory& dir, const std::string& payload_sha256, const std::string& nonce,
                    const std::string& family = "diriziva-ruvuru") {
  // The action is roster_change even for proposals that go on to authorise a withdrawal: what ties
  // a proposal to the operation is its payload digest.
  codec::AccordProposal p{family, codec::AccordAction::roster_change, nonce, "2099-01-01T00:00:00Z", "standing",
                          payload_sha256};
  // The nonce is issued under the same family before the proposal that uses it is stored. EXPECT
  // is used because ASSERT returns without a value and cannot stand in a function that returns a
  // string.
  EXPECT_TRUE(dir.issue_accord_nonce(family, nonce));
  auto put = dir.put_accord_proposal(p, std::nullopt);
  EXPECT_TRUE(put) << put.error().message();
  return verify::accord_proposal_digest(to_verify(p));
}

// The key comes from `tag` and not from `member`, so callers must pair them, as in "B1" with 2.
// The signature is filled in last, over a text built from the other fields; changing one of those
// afterwards leaves a signature for a different statement.
codec::AccordParticipation vote(const std::string& digest, const std::string& member, std::uint8_t tag, V v) {
  codec::AccordParticipation p{"diriziva-ruvuru", digest, member, v, "2099-01-01T00:00:00Z", "2026-01-01T00:00:00Z", {}};
  const verify::AccordParticipation text{p.family_key_id, p.proposal_digest, p.member_id,
                                         static_cast<verify::AccordVote>(v), p.window_until, p.signed_at, {}};
  p.signature = signer(tag).sign(member, verify::accord_participation_signing_text(text));
  return p;
}

// The roster handed over lists all three members with their keys, even in a test where the
// directory seats A1 alone.
void cast(FederationDirectory& dir, const std::string& digest, const std::string& member, std::uint8_t tag, V v) {
  const std::vector<verify::ThresholdMember> roster = {signer(1).member("A1"), signer(2).member("B1"),
                                                       signer(3).member("C1")};
  auto put = dir.put_accord_participation(vote(digest, member, tag, v), roster);
  ASSERT_TRUE(put) << member << ": " << put.error().message();
}

// A participation row that never passed the directory's checks: C1's vote re-labelled after
// signing, so its signature covers another text. It arrives first.
void forge_c1_yes(const std::string& digest, const test::Exec& exec) {
  // Signed as a no and then turned into a yes, so the row claims support that C1's signature does
  // not cover.
  auto forged = vote(digest, "C1", 3, V::no);
  forged.vote = V::yes;
  // Encoded after the change, so the JSON and the vote column both say yes. The pinned key is C1's
  // real one, which leaves the signature as the mismatch.
  json::Writer w;
  encode(w, forged);
  exec("INSERT INTO {s}accord_participation (proposal_digest, member_id, pinned_pubkey, vote, window_until, signed_at, "
       "server_arrival_at, participation_json, vazariv_row_hash) VALUES ('" + digest + "', 'C1', '" +
       signer(3).ed_public_b64() + "', 'yes', '2099-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
       "'2000-01-01T00:00:00+00:00', '" + w.take() + "', 'forged')");
}

// A withdrawal has no successor, so this is the SHA-256 hex of the two-member payload checked in
// CommitmentPayloads.
std::string withdraw_k() { return canonical_withdrawal_commitment(WITHDRAW_CANONICAL, "K", std::nullopt).value(); }

// The bar is fixed text: 3 / 2 + 1 = 2. It fits refusals counted against a roster of three;
// another size needs its own wording. `live` is the list as printed, for example ["A1"].
std::string r6(std::uint64_t yes, const std::string& live) {
  return "canonical withdraw/supersede of \"K\" refused — invalid accord authority: insufficient accord quorum: " +
         std::to_string(yes) + " YES vote(s) among the live set " + live +
         ", but a canonical withdraw/supersede requires a strict majority of the accord family (>= 2 of 3)";
}

// Asks about withdrawing K. The span only borrows the roster, so the caller's vector must outlive
// the call.
FedResult<std::string> tally(FederationDirectory& dir, const std::string& digest,
                             std::span<const std::string> roster = kRoster) {
  return verify_canonical_withdrawal_authority(dir, {digest, WITHDRAW_CANONICAL, "K", std::nullopt, roster});
}

// The four proposals carry the same payload and differ only in nonce. That gives each its own
// digest, so votes cast on one are not found under the next.
void majority_and_votes(FederationDirectory& dir, const test::Exec& exec) {
  seat_accord_family(dir, kRoster);
  // Two of three: authorised; the decision digest is the proposal's.
  const std::string two = propose(dir, withdraw_k(), "n1");
  cast(dir, two, "A1", 1, V::yes);
  EXPECT_EQ(message_of(tally(dir, two)), r6(1, "[\"A1\"]"));
  cast(dir, two, "B1", 2, V::yes);
  EXPECT_EQ(message_of(tally(dir, two)), "ok " + two);

  // No and abstain are counted into the live set but never towards the majority.
  const std::string split = propose(dir, withdraw_k(), "n2");
  cast(dir, split, "A1", 1, V::yes);
  cast(dir, split, "B1", 2, V::no);
  cast(dir, split, "C1", 3, V::abstain);
  EXPECT_EQ(message_of(tally(dir, split)), r6(1, "[\"A1\", \"B1\", \"C1\"]"));
  // With no votes stored the tally still answers with a count of zero and an empty live set.
  EXPECT_EQ(message_of(tally(dir, propose(dir, withdraw_k(), "n3"))), r6(0, "[]"));

  // A forged stored vote neither counts nor stops the genuine two from authorising.
  const std::string forged = propose(dir, withdraw_k(), "n4");
  forge_c1_yes(forged, exec);
  // Proves the forged row is stored and listed. Without this check, the expectations below would
  // also hold if the insert had added nothing.
  ASSERT_EQ(dir.list_accord_participations(forged)->size(), 1u);
  cast(dir, forged, "A1", 1, V::yes);
  // Had the forged yes counted, A1's vote would have made two and this would already be
  // authorised.
  EXPECT_EQ(message_of(tally(dir, forged)), r6(1, "[\"A1\"]"));
  cast(dir, forged, "B1", 2, V::yes);
  EXPECT_EQ(message_of(tally(dir, forged)), "ok " + forged);

  // The decision's recount leaves the forged row out the same way.
  const auto stored = (*dir.get_accord_proposal(forged))->proposal;
  // States two yes votes, from A1 and B1. A recount that took in the forged row would find three
  // and disagree.
  codec::AccordDecision d{stored, {"A1", "B1"}, 2, 0, 0, true};
  auto put = dir.put_accord_decision(d, std::nullopt);
  EXPECT_TRUE(put) << put.error().message();
}

// The majority is of the whole standing roster: holders the directory does not hold cannot vote,
// and they do not lower the bar.
void missing_holders_keep_the_bar(FederationDirectory& dir, const test::Exec&) {
  // Only A1 is seated, while the tally below is still given three holders. One yes is all of the
  // seated family but 1 of 3 on the roster, so it falls short.
  seat_accord_family(dir, {"A1"});
  const std::string digest = propose(dir, withdraw_k(), "n1");
  cast(dir, digest, "A1", 1, V::yes);
  EXPECT_EQ(message_of(tally(dir, digest)), r6(1, "[\"A1\"]"));
  // No holders gives a majority of 0 / 2 + 1 = 1, more than the 0 members, so the policy itself is
  // refused before votes matter.
  const std::vector<std::string> empty;
  EXPECT_EQ(message_of(tally(dir, digest, empty)),
            "canonical withdraw/supersede of \"K\" refused — invalid accord authority: accord roster quorum policy "
            "invalid (0 holders): ThresholdExceedsMembers { threshold: 1, members: 0 }");
}

// The main proposal has its two yes votes, so its refusals come from what was asked. The
// other-family and upper-case proposals have none, yet their refusals name the family or payload,
// which shows those checks come before the count.
void what_the_proposal_commits_to(FederationDirectory& dir, const test::Exec&) {
  seat_accord_family(dir, kRoster);
  const std::string digest = propose(dir, withdraw_k(), "n1");
  cast(dir, digest, "A1", 1, V::yes);
  cast(dir, digest, "B1", 2, V::yes);
  // Same payload and nonce as the first proposal, leaving the family as the one difference.
  const std::string other_family = propose(dir, withdraw_k(), "n1", "another-family");
  std::string upper = withdraw_k();
  // Upper-case hex spells the same bytes, but the commitment is compared as text. The cast to
  // unsigned char keeps toupper within its defined range.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string shouting = propose(dir, upper, "n2");
  const std::string prefix = "canonical withdraw/supersede of \"K\" refused — invalid accord authority: ";
  const std::string supersede_k = canonical_withdrawal_commitment(SUPERSEDE_CANONICAL, "K", "S").value();
  struct Case {
    const char* name;
    CanonicalTallyRequest request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unknown digest", {"feed", WITHDRAW_CANONICAL, "K", std::nullopt, kRoster},
       prefix + "no stored accord proposal for digest feed — the quorum evidence does not exist in persist's own state"},
      {"another family", {other_family, WITHDRAW_CANONICAL, "K", std::nullopt, kRoster},
       prefix + "proposal family_key_id another-family is not the DIRIZIVA_RUVURU family diriziva-ruvuru"},
      {"another target", {digest, WITHDRAW_CANONICAL, "L", std::nullopt, kRoster},
       "canonical withdraw/supersede of \"L\" refused — invalid accord authority: proposal payload_sha256 (" +
           withdraw_k() + ") does not commit to the canonical `withdraw_canonical` payload for target L (expected " +
           canonical_withdrawal_commitment(WITHDRAW_CANONICAL, "L", std::nullopt).value() +
           ") — the quorum did not authorize THIS operation"},
      {"a supersede", {digest, SUPERSEDE_CANONICAL, "K", "S", kRoster},
       prefix + "proposal payload_sha256 (" + withdraw_k() +
           ") does not commit to the canonical `supersede_canonical` payload for target K (expected " + supersede_k +
           ") — the quorum did not authorize THIS operation"},
      {"upper-case hex", {shouting, WITHDRAW_CANONICAL, "K", std::nullopt, kRoster},
       prefix + "proposal payload_sha256 (" + upper +
           ") does not commit to the canonical `withdraw_canonical` payload for target K (expected " + withdraw_k() +
           ") — the quorum did not authorize THIS operation"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(verify_canonical_withdrawal_authority(dir, c.request)), c.expected) << c.name;
  // The same digest still authorises K, so the refusals came from the requests, and asking does
  // not use the proposal up.
  EXPECT_EQ(message_of(tally(dir, digest)), "ok " + digest);

  // Without a deployment genesis there is no roster to count against: nothing is written.
  const FedResult<void> withdrawn = withdraw_canonical_role(dir, "K", digest);
  // This digest has just passed the tally, so the votes are not what stops the operation.
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().code(), "canonical_withdrawal_authority_invalid");
  EXPECT_TRUE(withdrawn.error().message().find("the deployment has no accord genesis") != std::string::npos)
      << withdrawn.error().message();
  EXPECT_TRUE(dir.list_canonical_withdrawals()->empty());
}

// SQLite runs first because on_postgres skips when no server is named; gtest then reports the test
// as skipped although its SQLite half has run.
TEST(CanonicalAuthority, StrictMajorityOfVerifiedVotes) {
  test::on_sqlite(majority_and_votes);
  test::on_postgres(majority_and_votes, "canonical_majority");
}
TEST(CanonicalAuthority, MissingHoldersKeepTheBar) {
  test::on_sqlite(missing_holders_keep_the_bar);
  test::on_postgres(missing_holders_keep_the_bar, "canonical_missing_holders");
}
TEST(CanonicalAuthority, TheProposalCommitsToOneOperation) {
  test::on_sqlite(what_the_proposal_commits_to);
  test::on_postgres(what_the_proposal_commits_to, "canonical_commitment");
}

// The payload texts a proposal commits to, byte for byte.
TEST(CanonicalAuthority, CommitmentPayloads) {
  // Hashes literal text, so member order and spacing are pinned too: a payload with the same
  // members in another order would fail.
  const auto hex = [](std::string_view text) { return crypto::hex_encode(crypto::sha256(crypto::as_bytes(text))); };
  // Without a successor the member is left out altogether, not written as null.
  EXPECT_EQ(canonical_withdrawal_commitment(WITHDRAW_CANONICAL, "K", std::nullopt).value(),
            hex(R"({"op":"withdraw_canonical","target_key_id":"K"})"));
  EXPECT_EQ(canonical_withdrawal_commitment(SUPERSEDE_CANONICAL, "K", "S").value(),
            hex(R"({"op":"supersede_canonical","successor_key_id":"S","target_key_id":"K"})"));
}

}  // namespace
}  // namespace rodad::federation
