// Hard cases and wholeness witnesses on both back-ends: events written once and listed newest first,
// witness admission under the directory's keys for the peer, the skew bound, the corpus depth, and
// the last epoch.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "json/canonical.h"
#include "verify/test_federation.h"

namespace rodad::federation {
namespace {

using verify::HardCaseEvent;
using verify::WholenessWitness;

// The target, subject and detail are the same for every event built here, so a test that needs
// other values changes the returned struct before recording it.
verify::HardCaseEvent event(std::string id, std::string kind, codec::Instant at) {
  HardCaseEvent e;
  e.event_id = std::move(id);
  e.kind = std::move(kind);
  e.target_key_id = "target";
  e.subject_key_id = "subject";
  e.detail = *json::parse(R"({"n":1})");
  e.emitted_at = at;
  return e;
}

// A failed listing becomes a one-element vector holding the error text, so an id comparison fails
// with the reason in its output and never dereferences an error.
std::vector<std::string> ids_of(const FedResult<std::vector<HardCaseEvent>>& v) {
  if (!v) return {v.error().message()};
  std::vector<std::string> out;
  for (const auto& e : *v) out.push_back(e.event_id);
  return out;
}

void hard_cases(FederationDirectory& dir, const test::Exec&) {
  using std::chrono::seconds;
  ASSERT_TRUE(dir.record_hard_case(event("e1", "consent_sla_breach", test::T0)));
  // The repeat differs in kind, time and detail, so the later reads show which write won. Had it
  // replaced the first, e1 would sit at T0 + 9 s and lead the list instead of coming third.
  auto changed = event("e1", "witness_equivocation", test::T0 + seconds(9));
  changed.detail = *json::parse(R"({"n":2})");
  ASSERT_TRUE(dir.record_hard_case(changed));  // a repeat changes nothing
  ASSERT_TRUE(dir.record_hard_case(event("e2", "consent_sla_breach", test::T0 + seconds(1))));
  ASSERT_TRUE(dir.record_hard_case(event("e3", "witness_equivocation", test::T0 + seconds(1))));
  // The empty target and the absent subject must both be accepted. At T0 - 1 s this event sorts
  // last, and it is the one a lower bound of T0 leaves out.
  auto bare = event("e0", "family_membership_change", test::T0 - seconds(1));
  bare.target_key_id.clear();
  bare.subject_key_id.reset();
  ASSERT_TRUE(dir.record_hard_case(bare));

  auto all = dir.list_hard_case_events(std::nullopt, std::nullopt);
  // e2 and e3 share the instant T0 + 1 s. The list must still have one fixed order, with e3 ahead
  // of e2.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"e3", "e2", "e1", "e0"}));
  ASSERT_TRUE(all);
  // Index 2 is e1. Its kind, detail and time must be those of the first write, not of the changed
  // repeat.
  const auto& first = (*all)[2];
  EXPECT_EQ(first.kind, "consent_sla_breach");
  EXPECT_EQ(json::canonical_json(first.detail), R"({"n":1})");
  EXPECT_EQ(first.emitted_at, test::T0);
  EXPECT_EQ(first.subject_key_id, std::optional<std::string>("subject"));
  EXPECT_FALSE((*all)[3].subject_key_id);

  EXPECT_EQ(ids_of(dir.list_hard_case_events("consent_sla_breach", std::nullopt)),
            (std::vector<std::string>{"e2", "e1"}));
  // The bound is inclusive.
  EXPECT_EQ(ids_of(dir.list_hard_case_events(std::nullopt, test::T0)), (std::vector<std::string>{"e3", "e2", "e1"}));
  // Kind and time bound apply together. e3 lies exactly on the bound and stays in.
  EXPECT_EQ(ids_of(dir.list_hard_case_events("witness_equivocation", test::T0 + seconds(1))),
            (std::vector<std::string>{"e3"}));
  EXPECT_TRUE(dir.list_hard_case_events("none", std::nullopt)->empty());
}

void damaged_detail(FederationDirectory& dir, const test::Exec& exec) {
  // A raw insert is needed because the event struct carries an already parsed detail. One
  // unreadable detail must not fail the whole listing: the row still comes back, with an empty
  // object in its place.
  exec("INSERT INTO hard_case_events (event_id, kind, detail, emitted_at) VALUES ('x', 'k', 'not json', "
       "'2026-01-01T00:00:00Z')");
  auto listed = dir.list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::canonical_json(listed->front().detail), "{}");
}

// --- Witnesses --------------------------------------------------------------------------------

constexpr std::uint8_t kPeerTag = 40;
const std::string kPeer = "peer-w";
// The clock handed to admission. Witnesses observed at T0 are an hour old by it, and the furthest
// observation it accepts is T0 + 1 h 5 min.
const codec::Instant NOW = test::T0 + std::chrono::hours(1);

// The duration cast drops anything below a millisecond, and the unsigned result needs an instant
// that is not before 1970.
std::uint64_t ms(codec::Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The root is computed from the same two entries that leaf_count states, so the two fields agree.
// Epoch and observation time are separate arguments because the corpus tests let them run in
// opposite orders.
WholenessWitness witness(std::uint64_t epoch, std::uint64_t observed_ms, std::string peer = kPeer) {
  const std::vector<std::string> entries = {"a", "b"};
  WholenessWitness w;
  w.peer_id = std::move(peer);
  w.epoch_id = epoch;
  w.observed_at_unix_ms = observed_ms;
  w.claim_namespaces = {"notes", "family"};
  w.merkle_root = verify::wholeness_witness_root(entries);
  w.leaf_count = 2;
  w.witness_version = 1;
  return w;
}

// The preimage is taken from the witness as passed, after any change a test has made to it. A
// refusal for version or namespace therefore comes from that check and not from a stale signature.
// The signer tag chooses the signing keys only; peer_id stays as it is in the witness.
FedResult<void> admit(FederationDirectory& dir, const WholenessWitness& w, std::uint8_t signer_tag = kPeerTag) {
  const auto preimage = verify::wholeness_witness_preimage(w);
  const auto sig = verify::test::signer(signer_tag).sign("x", crypto::ByteView(preimage));
  return dir.put_wholeness_witness(w, sig.ed25519_signature_base64, sig.mldsa65_signature_base64, "pq-key",
                                   std::nullopt, NOW);
}

std::string code_of(const FedResult<void>& r) { return r ? "ok" : std::string(r.error().code()); }

// Epochs come back in listing order, unsorted, so callers can check the ranking as well as the
// contents. A failed listing is reported as a test failure and yields an empty vector.
std::vector<std::uint64_t> epochs(FederationDirectory& dir) {
  std::vector<std::uint64_t> out;
  auto listed = dir.list_wholeness_witnesses_for_peer(kPeer);
  EXPECT_TRUE(listed) << listed.error().message();
  if (listed)
    for (const auto& r : *listed) out.push_back(r.epoch_id);
  return out;
}

void witness_admission(FederationDirectory& dir, const test::Exec&) {
  const std::uint64_t t = ms(test::T0);
  // No key for the peer: nothing can vouch for the witness.
  EXPECT_EQ(code_of(admit(dir, witness(1, t))), "witness_admit_hybrid_verify");
  // Registration comes after the first attempt on purpose of order: the same witness that was just
  // refused is admitted below, so the key is the only thing that changed.
  test::register_key(dir, kPeer, kPeerTag);
  test::register_key(dir, "other", 41);

  ASSERT_EQ(code_of(admit(dir, witness(1, t))), "ok");
  auto listed = dir.list_wholeness_witnesses_for_peer(kPeer);
  ASSERT_TRUE(listed && listed->size() == 1);
  const auto& row = listed->front();
  EXPECT_EQ(row.claim_namespaces, (std::vector<std::string>{"notes", "family"}));
  EXPECT_EQ(row.merkle_root.size(), 64u);
  EXPECT_EQ(row.leaf_count, 2u);
  EXPECT_EQ(row.witness_version, 1);
  EXPECT_EQ(row.pqc_key_id, "pq-key");

  // Signed by another registered key: refused, whatever keys the signer holds.
  EXPECT_EQ(code_of(admit(dir, witness(2, t), 41)), "witness_admit_hybrid_verify");
  // The changed witness is signed afresh by the peer's own keys, so the version is the only ground
  // for refusal.
  auto v2 = witness(2, t);
  v2.witness_version = 2;
  EXPECT_EQ(code_of(admit(dir, v2)), "witness_admit_unsupported_version");
  auto self = witness(2, t);
  self.claim_namespaces = {"notes", "SELF"};
  EXPECT_EQ(code_of(admit(dir, self)), "witness_admit_namespace_invalid");
  // The ML-DSA half is empty and the Ed25519 half is no real signature. The expected code names
  // the missing half, so that check has to come before the signatures are verified.
  auto no_pq = dir.put_wholeness_witness(witness(2, t), "AAAA", std::string(), "pq-key", std::nullopt, NOW);
  EXPECT_EQ(code_of(no_pq), "witness_admit_hybrid_required");

  // An observation far ahead of the clock would outrank every genuine witness; five minutes is allowed.
  const auto far = admit(dir, witness(3, ms(NOW + std::chrono::minutes(5) + std::chrono::milliseconds(1))));
  // One millisecond past the five minutes is refused with a typed skew error, while the exact
  // limit just below is admitted. Both use epoch 3, so the refused attempt must leave nothing in
  // the way of the second.
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().get_if<errors::federation::ClockSkewViolation>()) << far.error().message();
  EXPECT_EQ(code_of(admit(dir, witness(3, ms(NOW + std::chrono::minutes(5))))), "ok");

  // 2^63 is one more than a signed 64-bit column can hold.
  auto huge = dir.put_wholeness_witness(witness(std::uint64_t{1} << 63, t), "", std::nullopt, "", std::nullopt, NOW);
  EXPECT_FALSE(huge);  // refused at the gate or by the range check, never stored
  // Epoch 3 was observed later than epoch 1 and so leads. None of the refused attempts at epoch 2
  // left a row.
  EXPECT_EQ(epochs(dir), (std::vector<std::uint64_t>{3, 1}));
}

void witness_corpus(FederationDirectory& dir, const test::Exec&) {
  test::register_key(dir, kPeer, kPeerTag);
  const std::uint64_t t = ms(test::T0);
  // An empty corpus is a success that holds no epoch, which callers must keep apart from a failed
  // read.
  EXPECT_EQ(dir.last_witness_epoch_for_peer(kPeer).value(), std::nullopt);
  // Epoch 5 observed before epoch 3: the last epoch is still 5.
  ASSERT_EQ(code_of(admit(dir, witness(5, t))), "ok");
  ASSERT_EQ(code_of(admit(dir, witness(3, t + 10))), "ok");
  EXPECT_EQ(dir.last_witness_epoch_for_peer(kPeer).value(), std::optional<std::uint64_t>(5));
  // Equal instants rank by epoch, highest first.
  ASSERT_EQ(code_of(admit(dir, witness(4, t + 10))), "ok");
  // Epochs 4 and 3 share t + 10 and rank by number. Epoch 5 comes last because the observation
  // time, t, counts before the epoch.
  EXPECT_EQ(epochs(dir), (std::vector<std::uint64_t>{4, 3, 5}));
  // This makes nine witnesses. The one dropped is epoch 5, the earliest observed, although its
  // number is higher than those of 3 and 4, which stay.
  for (std::uint64_t i = 0; i < 6; ++i) ASSERT_EQ(code_of(admit(dir, witness(10 + i, t + 100 + i))), "ok");
  EXPECT_EQ(epochs(dir), (std::vector<std::uint64_t>{15, 14, 13, 12, 11, 10, 4, 3}));
  // Older than the eight kept: admitted and pruned at once; a repeat changes nothing.
  ASSERT_EQ(code_of(admit(dir, witness(1, t - 1))), "ok");
  // Epoch 15 at t + 105 equals the loop's last witness, where i was 5.
  ASSERT_EQ(code_of(admit(dir, witness(15, t + 105))), "ok");
  EXPECT_EQ(epochs(dir), (std::vector<std::uint64_t>{15, 14, 13, 12, 11, 10, 4, 3}));
}

// A failed read of the last epoch is an error, not "no epoch yet".
void last_epoch_failure(FederationDirectory& dir, const test::Exec& exec) {
  // Without the table the query itself fails, which is a different case from a table with no rows
  // for the peer.
  exec("DROP TABLE {s}wholeness_witness_corpus");
  auto r = dir.last_witness_epoch_for_peer(kPeer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("backend: last_witness_epoch_for_peer: ")) << r.error().message();
}

TEST(HardCases, RecordedOnceListedNewestFirst) {
  test::on_sqlite(hard_cases);
  test::on_postgres(hard_cases, "hc_list");
}
TEST(HardCases, DetailThatIsNoJsonReadsEmpty) { test::on_sqlite(damaged_detail); }
TEST(WholenessWitnesses, AdmittedUnderTheDirectoryKeys) {
  test::on_sqlite(witness_admission);
  test::on_postgres(witness_admission, "ww_admit");
}
TEST(WholenessWitnesses, CorpusKeepsEightPerPeer) {
  test::on_sqlite(witness_corpus);
  test::on_postgres(witness_corpus, "ww_corpus");
}
TEST(WholenessWitnesses, LastEpochFailureIsAnError) {
  test::on_sqlite(last_epoch_failure);
  test::on_postgres(last_epoch_failure, "ww_last");
}

}  // namespace
}  // namespace rodad::federation
