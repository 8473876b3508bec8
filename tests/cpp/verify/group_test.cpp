// Group rosters and quorum policies, and membership changes verified against the prior roster.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/jcs.h"
#include "json/writer.h"
#include "test_federation.h"
#include "verify/group_quorum.h"
#include "verify/membership_change.h"

namespace rodad::verify {
namespace {

using test::signer;
using Directory = std::vector<ThresholdMember>;
using Sigs = std::vector<ThresholdSignature>;

// A text that fails to parse is recorded as a test failure and replaced by a default Value, so the
// caller runs on. EXPECT rather than ASSERT is needed because ASSERT returns without a value and
// cannot compile in a function that returns one.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Writes the value as the writer emits it, with no canonicalization. Good for exact text
// comparison, but signatures have to be made over canonical() instead.
std::string compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

// Builds a group of bare key_id members in the given order, duplicates included. An empty protocol
// leaves consensus_protocol out altogether, so this helper cannot produce a field that is present
// but empty.
json::Value group_of(const std::vector<std::string>& ids, std::string_view protocol = "") {
  json::Value members = json::Value::array();
  for (const auto& id : ids) {
    json::Value m = json::Value::object();
    m.set("key_id", json::Value::from_string(id));
    members.push_back(std::move(m));
  }
  json::Value g = json::Value::object();
  g.set("members", std::move(members));
  if (!protocol.empty()) g.set("consensus_protocol", json::Value::from_string(std::string(protocol)));
  return g;
}

// A1, B1, C1 (tags 1-3), K1..K4 (tags 11-14), P3 (tag 4).
Directory directory() {
  // Tests reach into this list by position: 0 to 2 are A1, B1, C1, then 3 is P3, and 4 to 7 are K1
  // to K4. Add new entries at the end, or the tests that erase or overwrite an index will hit the
  // wrong member.
  return {signer(1).member("A1"),  signer(2).member("B1"),  signer(3).member("C1"),  signer(4).member("P3"),
          signer(11).member("K1"), signer(12).member("K2"), signer(13).member("K3"), signer(14).member("K4")};
}

// Flattens a result to one string so that a table can hold refusals and successes alike. A
// threshold keeps its number, as in "ok 2"; other success values collapse to "ok" and need their
// own assertion. The void branch comes first because a void result has nothing to dereference or
// print.
template <class T>
std::string outcome(const std::expected<T, AccordFamilyError>& r) {
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, void>) return "ok";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "ok " + std::to_string(*r);
  else return "ok";
}

// --- Rosters ------------------------------------------------------------------------------

TEST(GroupRoster, Refusals) {
  const Directory dir = directory();
  // One shared half is enough for a refusal: here B1 keeps its own ML-DSA-65 key, and in the next
  // variant C1 keeps its own Ed25519 key.
  Directory shared_ed = dir;
  shared_ed[1].ed25519_public_key_base64 = dir[0].ed25519_public_key_base64;  // B1 pins A1's Ed25519 key
  Directory shared_pq = dir;
  shared_pq[2].mldsa65_public_key_base64 = dir[0].mldsa65_public_key_base64;  // C1 pins A1's ML-DSA-65 key
  Directory classical = dir;
  // With the ML-DSA-65 key absent from every entry, A1 and B1 must still be accepted. Two absent
  // keys are not a reused key.
  for (auto& m : classical) m.mldsa65_public_key_base64.reset();

  struct Case {
    std::string group;
    Directory dir;
    std::string want;
  };
  // Expected texts are compared whole, so they also fix which check speaks first when a group has
  // several faults. The message for the unpinned member shows its newline as the two characters
  // \n, which keeps a hostile key_id on one line.
  const std::vector<Case> cases = {
      {R"({"members":{"key_id":"A1"}})", dir, "malformed accord family envelope: missing or non-array `members`"},
      {R"({"consensus_protocol":"quorum:1/1"})", dir, "malformed accord family envelope: missing or non-array `members`"},
      {R"([{"key_id":"A1"}])", dir, "malformed accord family envelope: missing or non-array `members`"},
      {R"({"members":["A1"]})", dir, "malformed accord family envelope: a member has no string `key_id`"},
      {R"({"members":[{"key_id":"A1"},{"key_id":7}]})", dir,
       "malformed accord family envelope: a member has no string `key_id`"},
      {R"({"members":[]})", dir, "malformed accord family envelope: group has no members"},
      {R"({"members":[{"key_id":"A1"},{"key_id":"A1"}]})", dir, R"(roster lists key_id "A1" more than once)"},
      // Unpinned members are found before any key is compared.
      {R"({"members":[{"key_id":"A1"},{"key_id":"B1"},{"key_id":"Z\n9"}]})", shared_ed,
       R"(family member "Z\n9" has no pinned entry in the supplied directory)"},
      {R"({"members":[{"key_id":"A1"},{"key_id":"B1"}]})", shared_ed,
       R"(founder "B1" reuses another founder's public key (one key, multiple seats))"},
      {R"({"members":[{"key_id":"A1"},{"key_id":"B1"},{"key_id":"C1"}]})", shared_pq,
       R"(founder "C1" reuses another founder's public key (one key, multiple seats))"},
      {R"({"members":[{"key_id":"A1"},{"key_id":"B1"}]})", classical, "ok"},
      {R"({"members":[{"key_id":"C1"},{"key_id":"A1"}]})", dir, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_group_members(parse(c.group), c.dir)), c.want) << c.group;

  // The roster comes back in the group's order, not the directory's: C1 is listed first, so entry
  // 2 precedes entry 0. The outcome table reduces this success to "ok" and would miss a swap.
  const auto roster = parse_group_members(parse(R"({"members":[{"key_id":"C1"},{"key_id":"A1"}]})"), dir).value();
  EXPECT_EQ(roster, (Directory{dir[2], dir[0]}));
  // Listing the ids needs no directory and keeps repeats. The same A1, A1 list is refused by
  // parse_group_members, so a caller that uses the ids alone gets no duplicate check.
  EXPECT_EQ(group_member_key_ids(parse(R"({"members":[{"key_id":"A1"},{"key_id":"A1"}]})")).value(),
            (std::vector<std::string>{"A1", "A1"}));
}

// A policy quorum:M/N must parse, have N equal to the member count, and satisfy 2·M > N. With 2/3
// that is 4 > 3 and passes; with 2/4 it is 4 > 4 and fails.
TEST(GroupRoster, QuorumPolicies) {
  const std::vector<std::string> three = {"A1", "B1", "C1"};
  const std::vector<std::string> four = {"A1", "B1", "C1", "P3"};
  struct Case {
    std::vector<std::string> members;
    std::string protocol;  // empty: absent
    std::string want;
  };
  // The argument is the policy already in its double quotes, since the message shows the rejected
  // text as a quoted string. The majority refusal, by contrast, prints the policy unquoted.
  const auto not_quorum = [](std::string_view quoted) {
    return "malformed accord family envelope: consensus_protocol " + std::string(quoted) + " is not quorum:M/N";
  };
  // One leading plus sign is accepted on either number, while a second plus, a minus, a space or a
  // third part is not. 9223372036854775808 is 2^63 and fits an unsigned 64-bit integer, so it gets
  // past parsing, whereas 18446744073709551616 is 2^64, does not fit, and is refused as malformed.
  const std::vector<Case> cases = {
      {three, "quorum:2/3", "ok 2"},
      {three, "quorum:+2/+3", "ok 2"},
      {three, "quorum:3/3", "ok 3"},
      {three, "quorum:4/3", "ok 4"},  // left for the threshold check
      {{"A1"}, "quorum:1/1", "ok 1"},
      {four, "quorum:2/4", "consensus_protocol quorum:2/4 is not a strict majority (need 2·M > N)"},
      {{"A1"}, "quorum:0/1", "consensus_protocol quorum:0/1 is not a strict majority (need 2·M > N)"},
      {three, "quorum:9223372036854775808/3",
       "consensus_protocol quorum:9223372036854775808/3 is not a strict majority (need 2·M > N)"},
      {three, "quorum:2/3/4", not_quorum(R"("quorum:2/3/4")")},
      {three, "quorum:2", not_quorum(R"("quorum:2")")},
      {three, "Quorum:2/3", not_quorum(R"("Quorum:2/3")")},
      {three, "quorum: 2/3", not_quorum(R"("quorum: 2/3")")},
      {three, "quorum:-1/3", not_quorum(R"("quorum:-1/3")")},
      {three, "quorum:++2/3", not_quorum(R"("quorum:++2/3")")},
      {three, "quorum:/3", not_quorum(R"("quorum:/3")")},
      {three, "quorum:2/", not_quorum(R"("quorum:2/")")},
      {three, " quorum:2/3", not_quorum(R"(" quorum:2/3")")},
      {three, "quorum:18446744073709551616/3", not_quorum(R"("quorum:18446744073709551616/3")")},
      {three, "majority", not_quorum(R"("majority")")},
      {four, "quorum:2/3", "malformed accord family envelope: consensus_protocol N=3 != member count 4"},
      {three, "", "malformed accord family envelope: missing `consensus_protocol`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(group_quorum_threshold(group_of(c.members, c.protocol))), c.want) << c.protocol;

  // A policy of the wrong JSON type gets the same "missing" refusal as an absent one.
  json::Value numeric = group_of(three);
  numeric.set("consensus_protocol", json::Value::from_int(2));
  EXPECT_EQ(outcome(group_quorum_threshold(numeric)), "malformed accord family envelope: missing `consensus_protocol`");
  // The policy here is well formed, so the refusal can come only from the absent member list,
  // which is needed to compare N with.
  EXPECT_EQ(outcome(group_quorum_threshold(parse(R"({"consensus_protocol":"quorum:1/1"})"))),
            "malformed accord family envelope: missing or non-array `members`");
}

// --- Membership changes -------------------------------------------------------------------

json::Value prior_family() {
  // The starting point for the membership tests: three founders under quorum:2/3, so two
  // signatures carry a change. Entrenchment starts as false, which lets a test switch it on for
  // one side only.
  return parse(R"({"family_key_id":"F","family_name":"Fam","members":[{"key_id":"A1","role":"founder"},)"
               R"({"key_id":"B1","role":"founder"},{"key_id":"C1","role":"founder"}],)"
               R"("consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false})");
}

// There is no fallback for an envelope without a canonical form, so pass in only values that can
// be canonicalized.
std::string canonical(const json::Value& envelope) { return json::jcs_canonicalize(envelope).value(); }

// Each pair names the key (tag) and the key_id written into the signature separately, so a test
// can sign as one member with another's key. The bytes are taken at the time of the call: change
// the envelope first, then sign.
Sigs sign_by(const json::Value& envelope, const std::vector<std::pair<std::uint8_t, std::string>>& who) {
  const std::string bytes = canonical(envelope);
  Sigs out;
  for (const auto& [tag, id] : who) out.push_back(signer(tag).sign(id, bytes));
  return out;
}

// Three pinned members who hold no seat in the prior family, so a signature from one of them can
// never double as a prior member's.
const std::vector<std::string> kNew = {"K1", "K2", "K3"};

TEST(MembershipChange, BuildsTheEnvelope) {
  // An even count separates a strict majority from a half. With no policy given, the builder picks
  // n / 2 + 1, which for four members is 3, hence quorum:3/4.
  const std::vector<std::string> four = {"K1", "K2", "K3", "K4"};
  EXPECT_EQ(compact(build_membership_change(prior_family(), four, SeatRole::member, false, std::nullopt)),
            R"({"consensus_protocol":"quorum:3/4","consensus_protocol_entrenched":false,"family_key_id":"F",)"
            R"("family_name":"Fam","members":[{"key_id":"K1","role":"member"},{"key_id":"K2","role":"member"},)"
            R"({"key_id":"K3","role":"member"},{"key_id":"K4","role":"member"}],)"
            R"("supersedes":{"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":["A1","B1","C1"]}})");

  // Nothing is validated, and what the prior group lacks takes its fixed default.
  EXPECT_EQ(compact(build_membership_change(parse(R"({"family_key_id":3,"members":"x"})"), {}, SeatRole::founder,
                                            true, std::string("anything"))),
            R"({"consensus_protocol":"anything","consensus_protocol_entrenched":true,"family_key_id":"diriziva-ruvuru",)"
            R"("family_name":"","members":[],"supersedes":{"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":[]}})");
  // The same default with no members gives 0 / 2 + 1 = 1, so the builder yields quorum:1/0.
  // Refusing such a group is left to verification.
  EXPECT_EQ(build_membership_change(prior_family(), {}, SeatRole::member, false, std::nullopt)
                .find("consensus_protocol")->as_string(),
            "quorum:1/0");
}

// One valid change, then the same change with exactly one thing wrong, for each step of the
// verification in its order.
TEST(MembershipChange, EachStepFailsAlone) {
  const Directory dir = directory();
  const json::Value prior = prior_family();
  const json::Value good = build_membership_change(prior, kNew, SeatRole::founder, false, std::nullopt);
  // Exactly two signers, the prior quorum with none to spare.
  const Sigs good_sigs = sign_by(good, {{1, "A1"}, {2, "B1"}});
  // ASSERT stops the test here, because the cases below prove nothing unless the unchanged inputs
  // pass.
  ASSERT_EQ(outcome(verify_membership_change(prior, good, good_sigs, dir)), "ok");

  // The change edits copies of the prior group, the envelope or the directory in place. The number
  // that opens step is also read by the loop below to choose the signatures, so it must stay at
  // the front.
  struct Case {
    std::string step;
    std::function<void(json::Value& prior, json::Value& envelope, Directory& dir)> change;
    std::string want;
  };
  // Directory positions follow directory(): 6 is K3, 4 is K1, 2 is C1 and 0 is A1. The repeated-id
  // case still lists three members, so N = 3 keeps matching and the duplicate alone is wrong. In
  // step 12 the number 1e400 is beyond the range of a double, the number type that canonical JSON
  // uses, so no bytes exist to verify.
  const std::vector<Case> cases = {
      {"1 envelope members", [](auto&, auto& e, auto&) { e.set("members", json::Value::object()); },
       "malformed accord family envelope: missing or non-array `members`"},
      {"2 repeated key id",
       [](auto&, auto& e, auto&) { e.set("members", parse(R"([{"key_id":"K1"},{"key_id":"K2"},{"key_id":"K1"}])")); },
       R"(roster lists key_id "K1" more than once)"},
      {"3 new policy", [](auto&, auto& e, auto&) { e.set("consensus_protocol", json::Value::from_string("quorum:1/3")); },
       "consensus_protocol quorum:1/3 is not a strict majority (need 2·M > N)"},
      {"4 unpinned new member", [](auto&, auto&, auto& d) { d.erase(d.begin() + 6); },
       R"(family member "K3" has no pinned entry in the supplied directory)"},
      {"5 new seats share a key", [](auto&, auto&, auto& d) { d[6].ed25519_public_key_base64 = d[4].ed25519_public_key_base64; },
       R"(founder "K3" reuses another founder's public key (one key, multiple seats))"},
      {"6 family identity", [](auto&, auto& e, auto&) { e.set("family_key_id", json::Value::from_string("G")); },
       "malformed accord family envelope: membership change must keep the same family_key_id"},
      {"7 entrenchment lifted", [](auto& p, auto&, auto&) { p.set("consensus_protocol_entrenched", json::Value::from_bool(true)); },
       "malformed accord family envelope: membership change must not lift consensus_protocol_entrenched"},
      {"8 no supersedes", [](auto&, auto& e, auto&) { e.erase("supersedes"); },
       "malformed accord family envelope: membership change missing `supersedes`"},
      {"9 reordered prior ids",
       [](auto&, auto& e, auto&) {
         // Edits a copy of the nested object and stores it back, so the other supersedes field
         // stays as the builder wrote it.
         json::Value s = *e.find("supersedes");
         // The same three ids with the first two swapped: the lists are compared in order, not as
         // sets.
         s.set("prior_member_key_ids", parse(R"(["B1","A1","C1"])"));
         e.set("supersedes", s);
       },
       "malformed accord family envelope: supersedes.prior_member_key_ids does not match the prior group"},
      {"10 prior roster", [](auto&, auto&, auto& d) { d[2].ed25519_public_key_base64 = d[0].ed25519_public_key_base64; },
       R"(founder "C1" reuses another founder's public key (one key, multiple seats))"},
      {"11 prior policy", [](auto& p, auto&, auto&) { p.set("consensus_protocol", json::Value::from_string("majority")); },
       R"(malformed accord family envelope: consensus_protocol "majority" is not quorum:M/N)"},
      {"12 canonical bytes", [](auto&, auto& e, auto&) { e.set("note", json::Value::from_number_text("1e400")); },
       "canonicalize: Integrity check error: JCS canonicalization failed: invalid float value"},
      {"13 signatures over other bytes", [](auto&, auto& e, auto&) { e.set("note", json::Value::from_string("x")); },
       "founder quorum not met: 0 valid distinct signatures, need 2"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    json::Value p = prior;
    json::Value e = good;
    Directory d = dir;
    c.change(p, e, d);
    // Signatures are made over the changed envelope, except where the step is about them.
    const Sigs sigs = c.step.starts_with("13") || c.step.starts_with("12") ? good_sigs : sign_by(e, {{1, "A1"}, {2, "B1"}});
    EXPECT_EQ(outcome(verify_membership_change(p, e, sigs, d)), c.want) << c.step;
  }
}

TEST(MembershipChange, Quorums) {
  const Directory dir = directory();
  const json::Value prior = prior_family();
  const json::Value env = build_membership_change(prior, kNew, SeatRole::member, false, std::nullopt);
  const auto verify = [&](const json::Value& p, const json::Value& e, const Sigs& s) {
    return outcome(verify_membership_change(p, e, s, dir));
  };
  // Any two of the three seats will do; here B1 is the one left out.
  EXPECT_EQ(verify(prior, env, sign_by(env, {{1, "A1"}, {3, "C1"}})), "ok");
  EXPECT_EQ(verify(prior, env, sign_by(env, {{1, "A1"}})), "founder quorum not met: 1 valid distinct signatures, need 2");
  // New members sign nothing that counts: only the prior roster authorises.
  EXPECT_EQ(verify(prior, env, sign_by(env, {{11, "K1"}, {12, "K2"}, {13, "K3"}})),
            "founder quorum not met: 0 valid distinct signatures, need 2");

  // A signature over the envelope's plain text (members in the writer's order is not RFC 8785
  // here: the number 1.0 stays 1.0) does not count.
  json::Value with_number = env;
  with_number.set("version", json::Value::from_number_text("1.0"));
  Sigs plain;
  for (const auto& [tag, id] : std::vector<std::pair<std::uint8_t, std::string>>{{1, "A1"}, {2, "B1"}})
    plain.push_back(signer(tag).sign(id, compact(with_number)));
  // Guards the case itself: if the two texts were equal, the plain signatures would be valid and
  // the count of zero would mean something else.
  EXPECT_NE(compact(with_number), canonical(with_number));
  EXPECT_EQ(verify(prior, with_number, plain), "founder quorum not met: 0 valid distinct signatures, need 2");

  // The new roster's own M is only checked for a strict majority; a prior policy of M above N
  // is refused when the signatures are counted.
  const json::Value over = build_membership_change(prior, kNew, SeatRole::member, false, std::string("quorum:4/3"));
  EXPECT_EQ(verify(prior, over, sign_by(over, {{1, "A1"}, {2, "B1"}})), "ok");
  json::Value prior_over = prior;
  prior_over.set("consensus_protocol", json::Value::from_string("quorum:4/3"));
  // All three prior members sign, so no signature is lacking. The refusal is "rejected" rather
  // than "not met" because a threshold of 4 can never be reached by 3 members.
  EXPECT_EQ(verify(prior_over, over, sign_by(over, {{1, "A1"}, {2, "B1"}, {3, "C1"}})),
            "founder quorum rejected: ThresholdExceedsMembers { threshold: 4, members: 3 }");

  // Four new members under quorum:2/4 fail on their own policy, whoever signed.
  const std::vector<std::string> four = {"K1", "K2", "K3", "K4"};
  // An explicit policy replaces the builder's default, which would have been 3/4 for four members.
  const json::Value half = build_membership_change(prior, four, SeatRole::member, false, std::string("quorum:2/4"));
  EXPECT_EQ(verify(prior, half, sign_by(half, {{1, "A1"}, {2, "B1"}, {3, "C1"}})),
            "consensus_protocol quorum:2/4 is not a strict majority (need 2·M > N)");

  // A new member missing from the directory is refused even with the prior quorum's signatures.
  const std::vector<std::string> stranger = {"K1", "K2", "Q7"};
  // Q7 is the only fault: the default policy fits three members, and all prior members sign.
  const json::Value unknown = build_membership_change(prior, stranger, SeatRole::member, false, std::nullopt);
  EXPECT_EQ(verify(prior, unknown, sign_by(unknown, {{1, "A1"}, {2, "B1"}, {3, "C1"}})),
            R"(family member "Q7" has no pinned entry in the supplied directory)");
}

TEST(MembershipChange, FamilyIdentityAndEntrenchment) {
  const Directory dir = directory();
  json::Value no_family = prior_family();
  // The builder fills in its default family id, but the prior group itself has none. Verification
  // does not apply that default to the prior side, so the two do not match.
  no_family.erase("family_key_id");
  const json::Value env = build_membership_change(no_family, kNew, SeatRole::member, false, std::nullopt);
  EXPECT_EQ(env.find("family_key_id")->as_string(), "diriziva-ruvuru");
  EXPECT_EQ(outcome(verify_membership_change(no_family, env, sign_by(env, {{1, "A1"}, {2, "B1"}}), dir)),
            "malformed accord family envelope: membership change must keep the same family_key_id");

  // Entrenchment may be added, never lifted.
  const json::Value prior = prior_family();
  const json::Value entrench = build_membership_change(prior, kNew, SeatRole::member, true, std::nullopt);
  EXPECT_EQ(outcome(verify_membership_change(prior, entrench, sign_by(entrench, {{1, "A1"}, {2, "B1"}}), dir)), "ok");
  json::Value entrenched = prior;
  // The prior group changes only in this flag. Its members stay the same, so the envelope's
  // supersedes ids still match and the flag alone decides the outcome.
  entrenched.set("consensus_protocol_entrenched", json::Value::from_bool(true));
  const json::Value kept = entrench;
  EXPECT_EQ(outcome(verify_membership_change(entrenched, kept, sign_by(kept, {{1, "A1"}, {2, "B1"}}), dir)), "ok");
  // Only a JSON boolean keeps the entrenchment. The string "true" counts as lifting it, even
  // though the signatures cover this very envelope.
  json::Value text_true = kept;
  text_true.set("consensus_protocol_entrenched", json::Value::from_string("true"));
  EXPECT_EQ(outcome(verify_membership_change(entrenched, text_true, sign_by(text_true, {{1, "A1"}, {2, "B1"}}), dir)),
            "malformed accord family envelope: membership change must not lift consensus_protocol_entrenched");
}

TEST(MembershipChange, CannotBeReplayedAgainstAnotherRoster) {
  Directory dir = directory();
  // D1 is pinned so that the later roster resolves in full and the refusal cannot be blamed on an
  // unknown member.
  dir.push_back(signer(5).member("D1"));
  const json::Value v1 = prior_family();
  const json::Value change = build_membership_change(v1, kNew, SeatRole::member, false, std::nullopt);
  const Sigs sigs = sign_by(change, {{1, "A1"}, {2, "B1"}});
  ASSERT_EQ(outcome(verify_membership_change(v1, change, sigs, dir)), "ok");

  // The group has since moved to A1, B1, D1: the same signed change does not apply to it.
  json::Value v2 = v1;
  // A1 and B1 keep their seats, so their two signatures would still meet quorum:2/3. What stops
  // the replay is the id list in supersedes, which names C1 where the group now has D1.
  v2.set("members", parse(R"([{"key_id":"A1"},{"key_id":"B1"},{"key_id":"D1"}])"));
  EXPECT_EQ(outcome(verify_membership_change(v2, change, sigs, dir)),
            "malformed accord family envelope: supersedes.prior_member_key_ids does not match the prior group");
}

TEST(MembershipChange, PriorRosterIsCheckedBeforeCounting) {
  // Two prior seats pinned with one key pair: refused as a roster, not counted as a quorum of 2.
  Directory dir = directory();
  // B1's entry now holds both of A1's public keys. The signature made below with tag 1 under the
  // name B1 therefore matches its pinned entry, and counting alone would see two signers where one
  // key holder acted.
  dir[1] = signer(1).member("B1");
  const json::Value prior = prior_family();
  const json::Value env = build_membership_change(prior, kNew, SeatRole::member, false, std::nullopt);
  EXPECT_EQ(outcome(verify_membership_change(prior, env, sign_by(env, {{1, "A1"}, {1, "B1"}}), dir)),
            R"(founder "B1" reuses another founder's public key (one key, multiple seats))");
}

}  // namespace
}  // namespace rodad::verify
