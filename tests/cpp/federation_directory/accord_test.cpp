// Accord nonces and proposals on both back-ends: the nonce gate, one proposal per nonce, replays,
// the stored forms and the anchor listing.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "json/canonical.h"
#include "verify/accord_live_quorum.h"

namespace rodad::federation {
namespace {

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

std::string message_of(const FedResult<void>& r) { return r ? "ok" : r.error().message(); }

void nonces(FederationDirectory& dir, const test::Exec&) {
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n1"));
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n1"));
  EXPECT_EQ(dir.accord_nonce_issued("fam", "n1").value(), true);
  EXPECT_EQ(dir.accord_nonce_issued("other", "n1").value(), false);
  // Refused for the nonce, whatever else the proposal holds.
  auto bad = proposal("n1", "other");
  bad.window_until = "soon";
  EXPECT_EQ(message_of(dir.put_accord_proposal(bad, std::nullopt)),
            "invalid argument: accord proposal nonce n1 not issued for family other (M4 fail-closed)");
  auto bad_time = proposal();
  bad_time.window_until = "soon";
  EXPECT_EQ(message_of(dir.put_accord_proposal(bad_time, std::nullopt)),
            "invalid argument: accord proposal window_until is not RFC 3339: \"soon\"");
}

void proposals(FederationDirectory& dir, const test::Exec& exec) {
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n1"));
  ASSERT_TRUE(dir.issue_accord_nonce("fam", "n2"));
  const auto p = proposal();
  const json::Value first_sig = *json::parse(R"({"by":"authority","sig":"a"})");
  ASSERT_EQ(message_of(dir.put_accord_proposal(p, first_sig)), "ok");
  // The same proposal again is a no-op: the first signature stays.
  ASSERT_EQ(message_of(dir.put_accord_proposal(p, *json::parse(R"({"sig":"b"})"))), "ok");
  const std::string digest = verify::accord_proposal_digest(
      {p.family_key_id, verify::AccordAction::fire, p.nonce, p.window_until, p.prior_family_digest, p.payload_sha256});
  auto got = dir.get_accord_proposal(digest);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message());
  EXPECT_EQ((*got)->proposal, p);  // the window text as sent
  ASSERT_TRUE((*got)->authority_signature);
  EXPECT_EQ(json::canonical_json(*(*got)->authority_signature), R"({"by":"authority","sig":"a"})");
  EXPECT_FALSE(*dir.get_accord_proposal("unknown"));

  // The nonce admitted that proposal: another proposal naming it is refused, and nothing is stored.
  auto other = p;
  other.payload_sha256 = "another payload";
  EXPECT_EQ(message_of(dir.put_accord_proposal(other, std::nullopt)),
            "invalid argument: accord proposal nonce n1 of family fam already used by proposal " + digest);
  ASSERT_EQ(message_of(dir.put_accord_proposal(proposal("n2"), std::nullopt)), "ok");
  auto listed = dir.list_accord_proposals_by_anchor("fire", "anchor");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_LE((*listed)[0].created_at, (*listed)[1].created_at);
  // Accepted in the same instant: by digest text.
  const auto q = proposal("n2");
  const std::string digest2 = verify::accord_proposal_digest(
      {q.family_key_id, verify::AccordAction::fire, q.nonce, q.window_until, q.prior_family_digest, q.payload_sha256});
  exec("UPDATE {s}accord_proposal SET created_at = (SELECT MIN(created_at) FROM {s}accord_proposal)");
  listed = dir.list_accord_proposals_by_anchor("fire", "anchor");
  ASSERT_TRUE(listed && listed->size() == 2u);
  EXPECT_EQ((*listed)[0].proposal.nonce, digest < digest2 ? "n1" : "n2");
  EXPECT_TRUE(dir.list_accord_proposals_by_anchor("explode", "anchor")->empty());
  EXPECT_TRUE(dir.list_accord_proposals_by_anchor("fire", "elsewhere")->empty());

  // The window is stored as the same instant in UTC.
  exec("DELETE FROM {s}accord_proposal WHERE window_until <> '2026-01-01T00:00:00+00:00'");
  EXPECT_EQ(dir.list_accord_proposals_by_anchor("fire", "anchor")->size(), 2u);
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
