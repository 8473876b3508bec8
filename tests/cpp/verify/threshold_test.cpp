// M-of-N over pinned hybrid keys, the founder-only variant, and the records' JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "test_federation.h"
#include "verify/threshold.h"

namespace rodad::verify {
namespace {

using test::signer;
using Roster = std::vector<ThresholdMember>;
using Sigs = std::vector<ThresholdSignature>;

constexpr std::string_view kMessage = "roster change v2";

// Argument order differs from verify_threshold so that the message can default to the one the
// signers use in nearly all of these tests.
std::expected<std::uint64_t, ThresholdError> check(const Roster& roster, const Sigs& sigs, std::uint64_t threshold,
                                                   std::string_view message = kMessage) {
  return verify_threshold(crypto::as_bytes(message), roster, sigs, threshold);
}

// The number after "ok" is the count of distinct valid signatures, not the threshold: three good
// signatures against a threshold of 2 read "ok 3".
std::string display(const std::expected<std::uint64_t, ThresholdError>& r) {
  return r ? "ok " + std::to_string(*r) : r.error().message();
}

// All three entries take the default founder role, and each id belongs to one tag. Tests that sign
// as "A1" with signer 2 break that pairing on purpose.
Roster abc() { return {signer(1).member("A1"), signer(2).member("B1"), signer(3).member("C1")}; }

// The debug form carries the variant name and its numbers and is separate from message(), which
// gives the sentence that display() shows.
TEST(Threshold, DebugForms) {
  EXPECT_EQ(ThresholdError(errors::threshold::ZeroThreshold{}).debug_form(), "ZeroThreshold");
  EXPECT_EQ(ThresholdError(errors::threshold::ThresholdExceedsMembers{5, 3}).debug_form(),
            "ThresholdExceedsMembers { threshold: 5, members: 3 }");
  EXPECT_EQ(ThresholdError(errors::threshold::Insufficient{1, 2}).debug_form(), "Insufficient { valid: 1, threshold: 2 }");
}

TEST(Threshold, Refusals) {
  const Roster roster = abc();
  const Sigs all = {signer(1).sign("A1", kMessage), signer(2).sign("B1", kMessage), signer(3).sign("C1", kMessage)};
  struct Case {
    std::string name;
    Sigs sigs;
    std::uint64_t threshold;
    std::string want;
  };
  // The two threshold errors depend on the numbers alone: 0 is refused even with three valid
  // signatures, and 4 against a roster of 3 is refused with none given. Counting also goes on past
  // the threshold, so three signatures give 3 when 2 would do.
  const std::vector<Case> cases = {
      {"zero threshold, whatever else", all, 0, "threshold of 0 is never accepted"},
      {"threshold above the roster, no signature looked at", {}, 4,
       "threshold 4 exceeds the trusted-member-set size 3"},
      {"no signatures", {}, 1, "insufficient distinct valid signatures: 0 < threshold 1"},
      {"all three", all, 3, "ok 3"},
      {"all three, threshold 2", all, 2, "ok 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(check(roster, c.sigs, c.threshold)), c.want) << c.name;
  // The same refusal seen as a structured error, showing that the threshold and roster size are
  // kept in the right places and not just printed.
  EXPECT_EQ(check(roster, {}, 4).error().debug_form(), "ThresholdExceedsMembers { threshold: 4, members: 3 }");
}

TEST(Threshold, WhatDoesNotCount) {
  const auto& a = signer(1);
  const auto& b = signer(2);
  const Roster roster = abc();
  auto ed_only = a.sign("A1", kMessage);
  ed_only.mldsa65_signature_base64.reset();
  // This half is a genuine ML-DSA-65 signature by the right key, but over the bare message. It
  // must cover the message followed by the Ed25519 signature, so the two halves do not belong
  // together.
  auto pq_over_message_alone = a.sign("A1", kMessage);
  pq_over_message_alone.mldsa65_signature_base64 = a.pq_sign_b64(crypto::as_bytes(kMessage));
  auto other_message = a.sign("A1", "another message");
  // Both halves are valid under signer 2's keys. They are checked against the keys pinned for A1,
  // so the claimed id decides which keys apply.
  auto wrong_member_keys = b.sign("A1", kMessage);
  auto non_canonical = a.sign("A1", kMessage);
  // A 64-byte signature encodes to 88 characters ending in "=="; 87 are left, though the signature
  // bits themselves are unchanged.
  non_canonical.ed25519_signature_base64.pop_back();  // padding dropped: refused by the decoder
  auto garbage = a.sign("A1", kMessage);
  garbage.mldsa65_signature_base64 = "!!!";

  struct Case {
    std::string name;
    Sigs sigs;
  };
  const std::vector<Case> cases = {
      {"Ed25519 half without ML-DSA-65 half", {ed_only}},
      {"ML-DSA-65 over the message alone", {pq_over_message_alone}},
      {"signature over another message", {other_message}},
      {"signed with another member's keys", {wrong_member_keys}},
      {"member not in the roster", {a.sign("Z9", kMessage)}},
      {"non-canonical base64", {non_canonical}},
      {"ML-DSA-65 half not base64", {garbage}},
  };
  // Each signature stands alone against a threshold of 1, so a single one wrongly counted would
  // turn the text into "ok 1".
  for (const auto& c : cases)
    EXPECT_EQ(display(check(roster, c.sigs, 1)), "insufficient distinct valid signatures: 0 < threshold 1") << c.name;

  // A roster entry without an ML-DSA-65 key never counts, even with a whole signature.
  Roster classical_only = roster;
  // The signature offered next has both halves; what is absent is the pinned key to check the
  // second one against. The entry is not reduced to an Ed25519-only check.
  classical_only[0].mldsa65_public_key_base64.reset();
  EXPECT_EQ(display(check(classical_only, {a.sign("A1", kMessage)}, 1)),
            "insufficient distinct valid signatures: 0 < threshold 1");
}

TEST(Threshold, CountsEachMemberOnce) {
  const Roster roster = abc();
  const auto a1 = signer(1).sign("A1", kMessage);
  EXPECT_EQ(display(check(roster, {a1, a1}, 2)), "insufficient distinct valid signatures: 1 < threshold 2");
  // An invalid signature leaves no trace: a later valid one of the same member still counts.
  auto bad = a1;
  // The Ed25519 half now comes from signer 2, so it fails under A1's key. Putting this one first
  // in the list matters: if A1 were marked as seen before verification, the good signature after
  // it would be skipped.
  bad.ed25519_signature_base64 = signer(2).sign("A1", kMessage).ed25519_signature_base64;
  EXPECT_EQ(display(check(roster, {bad, a1}, 1)), "ok 1");
}

TEST(Threshold, RepeatedMemberIdUsesTheFirstEntry) {
  // Keys 1 and 2 are both pinned as "A1". Only the first entry is consulted, so signer 2's
  // signature under that id gives 0 while signer 1's gives 1.
  Roster roster = {signer(1).member("A1"), signer(2).member("A1"), signer(3).member("C1")};
  EXPECT_EQ(display(check(roster, {signer(2).sign("A1", kMessage)}, 1)),
            "insufficient distinct valid signatures: 0 < threshold 1");
  EXPECT_EQ(display(check(roster, {signer(1).sign("A1", kMessage)}, 1)), "ok 1");
}

TEST(Threshold, OneKeyOnTwoSeatsCountsOnce) {
  const auto& a = signer(1);
  // The same key pair pinned on two seats: both seats' signatures verify, one key counts.
  const Roster same_pair = {a.member("A1"), a.member("A2"), signer(3).member("C1")};
  // Distinct ids are not enough; distinct keys are counted too. Otherwise one key holder could
  // fill a quorum of 2 by signing for both seats.
  EXPECT_EQ(display(check(same_pair, {a.sign("A1", kMessage), a.sign("A2", kMessage)}, 2)),
            "insufficient distinct valid signatures: 1 < threshold 2");
  // A2 is a working seat by itself: paired with C1 it makes two different keys and the quorum is
  // met.
  EXPECT_EQ(display(check(same_pair, {a.sign("A2", kMessage), signer(3).sign("C1", kMessage)}, 2)), "ok 2");

  // Seats that share only the ML-DSA-65 key: the second seat adds nothing either.
  Roster shared_pq = {a.member("A1"), signer(2).member("B1")};
  // B1 keeps its own Ed25519 key but is pinned with signer 1's ML-DSA-65 key, so the two seats
  // overlap in one half only.
  shared_pq[1].mldsa65_public_key_base64 = a.pq_public_b64();
  ThresholdSignature b_with_a_pq = signer(2).sign("B1", kMessage);
  {
    // bound_message needs the raw Ed25519 signature bytes, hence the decoding. The second half is
    // then signed again with signer 1's key, as the signature made by signer 2 would fail against
    // the altered roster entry.
    const auto ed = crypto::base64_decode(b_with_a_pq.ed25519_signature_base64).value();
    b_with_a_pq.mldsa65_signature_base64 = a.pq_sign_b64(verify_core::bound_message(crypto::as_bytes(kMessage), ed));
  }
  EXPECT_EQ(display(check(shared_pq, {b_with_a_pq}, 1)), "ok 1");  // alone it is a whole signature
  EXPECT_EQ(display(check(shared_pq, {a.sign("A1", kMessage), b_with_a_pq}, 2)),
            "insufficient distinct valid signatures: 1 < threshold 2");
}

TEST(Threshold, StrictMajority) {
  // The result is half of n, rounded down, plus one: 4 gives 2 + 1 = 3, and 5 also gives 2 + 1 =
  // 3. An empty set still needs 1, so the result is not the refused threshold 0.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}};
  for (const auto& [n, m] : cases) EXPECT_EQ(strict_majority_threshold(n), m) << n;
  // For the largest 64-bit n, n / 2 + 1 is exactly 2^63. Adding before dividing would wrap n + 1
  // round to 0.
  EXPECT_EQ(strict_majority_threshold(~std::uint64_t{0}), std::uint64_t{1} << 63);
}

TEST(FounderQuorum, OnlyFoundersHoldSeats) {
  // M1 has a valid key and signs correctly, so role is the only thing that separates it from A1
  // and B1.
  const Roster two_founders_one_member = {signer(1).member("A1"), signer(2).member("B1"),
                                          signer(3).member("M1", SeatRole::member)};
  const Sigs all = {signer(1).sign("A1", kMessage), signer(2).sign("B1", kMessage), signer(3).sign("M1", kMessage)};
  const auto founders = [&](const Roster& r, const Sigs& s, std::uint64_t t) {
    return display(verify_founder_quorum(crypto::as_bytes(kMessage), r, s, t));
  };
  // The size in the error is that of the founder subset, 2, and not of the roster passed in, 3.
  EXPECT_EQ(founders(two_founders_one_member, all, 3), "threshold 3 exceeds the trusted-member-set size 2");
  EXPECT_EQ(founders(two_founders_one_member, all, 2), "ok 2");
  EXPECT_EQ(founders(two_founders_one_member, {all[0], all[2]}, 2),
            "insufficient distinct valid signatures: 1 < threshold 2");

  // An entry with no role is not taken for a founder, which leaves one seat for a threshold of 2.
  const Roster founder_and_roleless = {signer(1).member("A1"), signer(2).member("B1", std::nullopt)};
  EXPECT_EQ(founders(founder_and_roleless, all, 2), "threshold 2 exceeds the trusted-member-set size 1");

  // With no founders any positive threshold exceeds size 0, so the valid signature of M1 cannot
  // help.
  const Roster no_founders = {signer(3).member("M1", SeatRole::member)};
  for (std::uint64_t t : {1u, 2u, 7u})
    EXPECT_EQ(founders(no_founders, all, t),
              "threshold " + std::to_string(t) + " exceeds the trusted-member-set size 0");
  EXPECT_EQ(founders(two_founders_one_member, all, 0), "threshold of 0 is never accepted");
}

TEST(ThresholdRecords, JsonForms) {
  // Writes a decoded member as id|Ed25519 key|ML-DSA-65 key|role, with "-" for an absent optional,
  // so successes and errors compare as plain text.
  const auto member = [](std::string_view text) -> std::string {
    const auto v = json::parse(text);
    if (!v) return "parse: " + v.error().to_string();
    const auto m = decode_threshold_member(*v, json::Origin::text);
    if (!m) return m.error().to_string();
    std::string out = m->member_id + "|" + m->ed25519_public_key_base64 + "|" +
                      m->mldsa65_public_key_base64.value_or("-") + "|";
    out += !m->role ? "-" : *m->role == SeatRole::founder ? "founder" : "member";
    return out;
  };
  struct Case {
    std::string in;
    std::string want;
  };
  // Unknown members are ignored, and a null ML-DSA-65 key reads like an absent one. Columns count
  // from 1 and point at the last character read: a missing field is noticed at the closing brace
  // (33), a repeated one at the end of its second name (29), a bad role at the end of its value
  // (66).
  const std::vector<Case> cases = {
      {R"({"member_id":"A1","ed25519_public_key_base64":"k","extra":[1]})", "A1|k|-|-"},
      {R"({"member_id":"A1","ed25519_public_key_base64":"k","mldsa65_public_key_base64":"p","role":"founder"})",
       "A1|k|p|founder"},
      {R"({"member_id":"A1","ed25519_public_key_base64":"k","role":"member","mldsa65_public_key_base64":null})",
       "A1|k|-|member"},
      {R"({"ed25519_public_key_base64":"k"})", "missing field `member_id` at line 1 column 33"},
      {R"({"member_id":"A1","member_id":"A2","ed25519_public_key_base64":"k"})",
       "duplicate field `member_id` at line 1 column 29"},
      {R"("A1")", "invalid type: string \"A1\", expected struct ThresholdMember at line 1 column 4"},
      {R"({"member_id":"A1","ed25519_public_key_base64":"k","role":"steward"})",
       "unknown variant `steward`, expected `founder` or `member` at line 1 column 66"},
  };
  for (const auto& c : cases) EXPECT_EQ(member(c.in), c.want) << c.in;

  const auto sigs = json::parse(
      R"([{"member_id":"A1","ed25519_signature_base64":"e","mldsa65_signature_base64":"p"},{"member_id":"B1","ed25519_signature_base64":"f"}])");
  const auto decoded = decode_threshold_signatures(*sigs, json::Origin::text).value();
  // A signature without its ML-DSA-65 half still decodes; refusing it is left to verification.
  EXPECT_EQ(decoded, (Sigs{{"A1", "e", "p"}, {"B1", "f", std::nullopt}}));
  const auto bad = json::parse(R"([{"member_id":"A1"}])");
  EXPECT_EQ(decode_threshold_signatures(*bad, json::Origin::text).error().to_string(),
            "missing field `ed25519_signature_base64` at line 1 column 19");
  const auto not_struct = json::parse("[7]");
  // With Origin::tree the error has no line and column, unlike the Origin::text errors above.
  EXPECT_EQ(decode_threshold_signatures(*not_struct, json::Origin::tree).error().to_string(),
            "invalid type: number, expected struct ThresholdSignature");
}

}  // namespace
}  // namespace rodad::verify
