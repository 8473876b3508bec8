// The accord's live quorum: proposal digests, participation texts, the participation check and
// the tally against a pinned standing roster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "test_federation.h"
#include "verify/accord_live_quorum.h"

namespace rodad::verify {
namespace {

using test::signer;

// Exercises the path of a vote on an accord proposal: the proposal's digest goes into a
// participation, a numbered test signer signs the participation's text, and the result runs
// through the single check, the strict tally or the count that skips what it refuses. Expected
// results are mostly whole message strings, so the tests pin the wording and also which refusal is
// reported when a row has more than one thing wrong. The helpers build fresh values on every call,
// so a test may alter its copy without affecting another test.
AccordProposal proposal() { return {"F", AccordAction::resume, "N1", "W", "P", "H"}; }

// Tests index this list, so seat order matters: r[0] is A1 with signer 1's keys and r[1] is B1
// with signer 2's. Signer 4 holds no seat, which makes D1 an outsider.
std::vector<ThresholdMember> roster() { return {signer(1).member("A1"), signer(2).member("B1"), signer(3).member("C1")}; }

// The vote verifies when `tag` is the signer whose keys are pinned for `member`; nothing here
// compares the two. The window W2 differs from the proposal's W, yet ParticipationChecks expects
// "ok", so the two windows need not be equal.
AccordParticipation participation(std::uint8_t tag, std::string member, AccordVote vote,
                                  const AccordProposal& p = proposal()) {
  AccordParticipation out{p.family_key_id, accord_proposal_digest(p), member, vote, "W2", "2026-01-01T00:00:00Z", {}};
  // Signing comes last because the text is built from the fields filled in above. A field of that
  // text changed afterwards leaves a signature that no longer matches.
  out.signature = signer(tag).sign(member, accord_participation_signing_text(out));
  return out;
}

// Folds success and failure into one string, so a table row can expect either "ok" or an exact
// message.
std::string outcome(const std::expected<void, LiveQuorumError>& r) { return r ? "ok" : r.error().message(); }

std::string sha256_hex(std::string_view text) { return crypto::hex_encode(crypto::sha256(crypto::as_bytes(text))); }

TEST(AccordLiveQuorum, ProposalDigestText) {
  const std::string text =
      "nuvra.accord_proposal.v1\nfamily_key_id=F\naction=resume\nnonce=N1\nwindow_until=W\nprior_family_digest=P\n"
      "payload_sha256=H";
  // Guards the literal itself: its seven lines take 25, 16, 14, 9, 15, 22 and 16 bytes, with no
  // line feed after the last. A slip in the literal shows up here instead of as two unlike hex
  // strings.
  ASSERT_EQ(text.size(), 117u);
  EXPECT_EQ(accord_proposal_digest(proposal()), sha256_hex(text));

  // Every field takes part; values go in as they are.
  auto p = proposal();
  p.action = AccordAction::roster_change;
  p.family_key_id = " F";
  EXPECT_EQ(accord_proposal_digest(p),
            sha256_hex("nuvra.accord_proposal.v1\nfamily_key_id= F\naction=roster_change\nnonce=N1\nwindow_until=W\n"
                       "prior_family_digest=P\npayload_sha256=H"));
}

TEST(AccordLiveQuorum, ParticipationSigningText) {
  // None of these values is a proof of life, yet the expected text has a proof_of_life=true line.
  // The signature, left empty here, has no line in the text.
  AccordParticipation p{"F", "d", "A1", AccordVote::no, "W", "S", {}};
  EXPECT_EQ(accord_participation_signing_text(p),
            "nuvra.accord_participation.v1\nfamily_key_id=F\nproposal_digest=d\nmember_id=A1\nproof_of_life=true\n"
            "vote=no\nwindow_until=W\nsigned_at=S");
}

// Proposal, family and member are compared before the signature. For example, `upper_case` and
// `other_family` both carry a signature that no longer fits their fields, yet the message names
// the field. Only rows whose ids and digest all agree reach the signature error.
TEST(AccordLiveQuorum, ParticipationChecks) {
  const auto r = roster();
  const auto good = participation(1, "A1", AccordVote::yes);
  ASSERT_EQ(outcome(verify_accord_participation(good, r[0], proposal())), "ok");

  const std::string digest = accord_proposal_digest(proposal());
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto upper_case = good;
  // The digest is compared byte for byte: the same hex value in capitals counts as another
  // proposal.
  upper_case.proposal_digest = upper;

  // Signs a text of the test's choosing and leaves the fields alone. The check builds its own text
  // from the fields, so a signature over a different text must fail even though the right keys
  // made it.
  const auto resign = [](AccordParticipation p, std::string text) {
    p.signature = signer(1).sign(p.member_id, text);
    return p;
  };
  const std::string signed_text = accord_participation_signing_text(good);
  std::string proof_false = signed_text;
  // 18 is the length of "proof_of_life=true". A smaller count would leave part of the old value
  // behind the new one, and the case would no longer test a clean "false".
  proof_false.replace(proof_false.find("proof_of_life=true"), 18, "proof_of_life=false");

  auto other_family = participation(1, "A1", AccordVote::yes);
  // The digest still matches proposal F, so this case gets past the proposal comparison and
  // reaches the family comparison.
  other_family.family_key_id = "G";
  auto claims_other = good;
  claims_other.signature.member_id = "B1";
  auto no_pq_half = good;
  // Both halves are required. Dropping the ML-DSA-65 half from the signature, or its key from the
  // pinned entry below, gives zero valid signatures; a good Ed25519 half alone does not pass.
  no_pq_half.signature.mldsa65_signature_base64.reset();
  ThresholdMember classical_pin = r[0];
  classical_pin.mldsa65_public_key_base64.reset();

  // One participation is checked as a quorum of one, so each signature failure in the table reads
  // 0 of 1 and does not tell which half or which byte was wrong.
  const std::string insufficient = "participation signature invalid: Insufficient { valid: 0, threshold: 1 }";
  struct Case {
    std::string name;
    AccordParticipation p;
    ThresholdMember pinned;
    AccordProposal prop;
    std::string want;
  };
  // The nonce and the payload are covered by the digest, so a vote given for N1 cannot be
  // presented for N2, even with everything else equal.
  auto nonce = proposal();
  nonce.nonce = "N2";
  auto payload = proposal();
  payload.payload_sha256 = "H2";
  const std::vector<Case> cases = {
      {"upper-case digest", upper_case, r[0], proposal(),
       "participation binds proposal " + upper + " but was verified against " + digest + " (C1/C3)"},
      {"another nonce", good, r[0], nonce,
       "participation binds proposal " + digest + " but was verified against " + accord_proposal_digest(nonce) + " (C1/C3)"},
      {"another payload", good, r[0], payload,
       "participation binds proposal " + digest + " but was verified against " + accord_proposal_digest(payload) +
           " (C1/C3)"},
      {"family", other_family, r[0], proposal(), "family mismatch: proposal F vs participation G (M5)"},
      {"signature claims another member", claims_other, r[0], proposal(),
       "member_id mismatch: object A1 / sig B1 / pinned A1 (M3)"},
      {"pinned entry of another member", good, r[1], proposal(), "member_id mismatch: object A1 / sig A1 / pinned B1 (M3)"},
      {"proof of life false", resign(good, proof_false), r[0], proposal(), insufficient},
      {"line feed after signed_at", resign(good, signed_text + "\n"), r[0], proposal(), insufficient},
      {"no ML-DSA-65 half", no_pq_half, r[0], proposal(), insufficient},
      {"pinned without ML-DSA-65 key", good, classical_pin, proposal(), insufficient},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(verify_accord_participation(c.p, c.pinned, c.prop)), c.want) << c.name;
}

TEST(AccordLiveQuorum, Tally) {
  const auto r = roster();
  const auto tally = [&](const std::vector<AccordParticipation>& ps, const std::vector<ThresholdMember>& ro) {
    return tally_accord_participations(proposal(), ps, ro);
  };
  // An abstention counts as being live: B1 joins the live set while adding to neither yes nor no.
  const auto t = tally({participation(1, "A1", AccordVote::yes), participation(2, "B1", AccordVote::abstain)}, r).value();
  EXPECT_EQ(t.live_set, (std::vector<std::string>{"A1", "B1"}));
  EXPECT_EQ(std::vector<std::uint64_t>({t.yes, t.no, t.abstain}), std::vector<std::uint64_t>({1, 0, 1}));

  // No votes against an empty roster is a valid tally of zeros, not an error. An empty roster
  // becomes an error only once somebody participates, as the A1 case further down shows.
  const auto empty = tally({}, {}).value();
  EXPECT_TRUE(empty.live_set.empty());
  EXPECT_EQ(empty.yes + empty.no + empty.abstain, 0u);

  // The two rows disagree, yes and then no. The strict tally picks neither and refuses the set.
  const auto twice = tally({participation(1, "A1", AccordVote::yes), participation(1, "A1", AccordVote::no)}, r);
  EXPECT_EQ(twice.error().message(), "member A1 participated twice in one tally (M3)");

  // Outside the roster is decided before anything else about the participation.
  auto outsider = participation(4, "D1", AccordVote::yes);
  outsider.proposal_digest = "wrong";
  EXPECT_EQ(tally({participation(1, "A1", AccordVote::yes), outsider}, r).error().message(),
            "participant D1 is not in the pinned standing roster (C3)");
  EXPECT_EQ(tally({participation(1, "A1", AccordVote::yes)}, {}).error().message(),
            "participant A1 is not in the pinned standing roster (C3)");

  // One bad participation fails the whole tally.
  auto bad = participation(2, "B1", AccordVote::yes);
  // The text is right and the ids agree on B1, but signer 3 made the signature. Only checking
  // against the keys pinned for B1 exposes it.
  bad.signature = signer(3).sign("B1", accord_participation_signing_text(bad));
  EXPECT_EQ(tally({participation(1, "A1", AccordVote::yes), bad}, r).error().message(),
            "participation signature invalid: Insufficient { valid: 0, threshold: 1 }");

  // Two seats pinned with one key pair are one participant.
  const std::vector<ThresholdMember> shared = {signer(1).member("A1"), signer(1).member("A2"), signer(3).member("C1")};
  // Each row is properly signed for its own seat, so comparing member ids would count two votes.
  // The key pair decides, and the message names the later seat, A2.
  EXPECT_EQ(tally({participation(1, "A1", AccordVote::yes), participation(1, "A2", AccordVote::yes)}, shared)
                .error()
                .message(),
            "member A2 participated twice in one tally (M3)");
}

// The counting tally takes the same rules but leaves a refused participation out, with its
// reason, and counts the rest: a forged or repeated row cannot hold the genuine votes hostage.
TEST(AccordLiveQuorum, CountLeavesOutWhatTheTallyRefuses) {
  const auto r = roster();
  auto forged = participation(2, "B1", AccordVote::yes);
  // The row claims B1 but is signed with C1's keys. In the first case C1's own vote comes later
  // and still counts, so a refused row must not use up the key pair that signed it.
  forged.signature = signer(3).sign("B1", accord_participation_signing_text(forged));
  auto outsider = participation(4, "D1", AccordVote::yes);
  const std::vector<ThresholdMember> shared = {signer(1).member("A1"), signer(1).member("A2"), signer(3).member("C1")};
  struct Case {
    const char* name;
    std::vector<AccordParticipation> ps;
    std::vector<ThresholdMember> roster;
    std::vector<std::string> live_set;
    // For a repeated member the earlier row stands: A1 voting no and then yes gives yes 0 and no
    // 1.
    std::uint64_t yes, no;
    std::vector<std::string> skipped;  // debug forms, in order
  };
  const std::vector<Case> cases = {
      {"forged before genuine",
       {forged, participation(1, "A1", AccordVote::yes), participation(3, "C1", AccordVote::no)}, r, {"A1", "C1"}, 1, 1,
       {"Signature(\"Insufficient { valid: 0, threshold: 1 }\")"}},
      {"outsider", {outsider, participation(1, "A1", AccordVote::yes)}, r, {"A1"}, 1, 0,
       {"NotInStandingRoster { member_id: \"D1\" }"}},
      {"second vote of one member",
       {participation(1, "A1", AccordVote::no), participation(1, "A1", AccordVote::yes)}, r, {"A1"}, 0, 1,
       {"DuplicateParticipant { member_id: \"A1\" }"}},
      {"second seat of one key pair",
       {participation(1, "A1", AccordVote::yes), participation(1, "A2", AccordVote::yes)}, shared, {"A1"}, 1, 0,
       {"DuplicateParticipant { member_id: \"A2\" }"}},
      {"empty roster", {participation(1, "A1", AccordVote::yes)}, {}, {}, 0, 0,
       {"NotInStandingRoster { member_id: \"A1\" }"}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the reasons of one case do not run into the next.
    std::vector<SkippedParticipation> skipped;
    // There is no error to unwrap here, unlike with the strict tally. Even an empty roster yields
    // zeros, and the refusals come back through `skipped` in row order.
    const auto t = count_accord_participations(proposal(), c.ps, c.roster, &skipped);
    EXPECT_EQ(t.live_set, c.live_set) << c.name;
    EXPECT_EQ(t.yes, c.yes) << c.name;
    EXPECT_EQ(t.no, c.no) << c.name;
    std::vector<std::string> reasons;
    for (const auto& s : skipped) reasons.push_back(s.reason.debug_form());
    EXPECT_EQ(reasons, c.skipped) << c.name;
  }
}

// The expected texts are raw literals: the input "G" plus a real line feed must come out as G, a
// backslash and an n. Quotes and backslashes are escaped too. Signature shows its text in
// parentheses without a field name. The count test above compares skip reasons in this form.
TEST(AccordLiveQuorum, DebugForms) {
  namespace lq = errors::live_quorum;
  struct Case {
    LiveQuorumError e;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {lq::ProposalMismatch{"ab", "A\"B"}, R"(ProposalMismatch { expected: "ab", got: "A\"B" })"},
      {lq::FamilyMismatch{"F", "G\n"}, R"(FamilyMismatch { proposal: "F", participation: "G\n" })"},
      {lq::MemberMismatch{"A1", "B1", "C1"}, R"(MemberMismatch { participation: "A1", signature: "B1", pinned: "C1" })"},
      {lq::NotInStandingRoster{"D1"}, R"(NotInStandingRoster { member_id: "D1" })"},
      {lq::DuplicateParticipant{"A\\1"}, R"(DuplicateParticipant { member_id: "A\\1" })"},
      {lq::Signature{"Insufficient { valid: 0, threshold: 1 }"}, R"(Signature("Insufficient { valid: 0, threshold: 1 }"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.debug_form(), c.debug);
}

}  // namespace
}  // namespace rodad::verify
