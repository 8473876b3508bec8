// The equivocation check over a peer's stored wholeness witnesses, on SQLite and (when
// RODAD_TEST_PG_ADMIN_DSN names a server) on PostgreSQL. Rows are written straight into the
// corpus: the check compares roots only, the signatures were checked at admission.
#include <gtest/gtest.h>

#include <string>

#include "both_backends.h"
#include "federation/directory/witness_equivocation.h"

namespace rodad::federation {
namespace {

using Kind = verify::WitnessComparison::Kind;

std::string root(char c) { return std::string(64, c); }

void put_row(const test::Exec& exec, const std::string& peer, int epoch, int observed, const std::string& namespaces,
             const std::string& merkle_root) {
  exec("INSERT INTO {s}wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, "
       "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ('" +
       peer + "', " + std::to_string(epoch) + ", " + std::to_string(observed) + ", '" + namespaces + "', '" +
       merkle_root + "', 1, 1, 's', 'm', 'k', '2026-01-01T00:00:00Z')");
}

std::size_t events(FederationDirectory& dir) {
  auto listed = dir.list_hard_case_events(verify::WITNESS_EQUIVOCATION_KIND, std::nullopt);
  EXPECT_TRUE(listed) << listed.error().message();
  return listed ? listed->size() : 0;
}

void equivocations(FederationDirectory& dir, const test::Exec& exec) {
  auto none = check_witness_equivocation(dir, "peer", test::T0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->kind, Kind::Consistent);
  EXPECT_EQ(events(dir), 0u);

  // One group (epoch 1; namespaces in another order and repeated) with three roots, and a group of
  // its own at epoch 2 whose single root is no equivocation.
  put_row(exec, "peer", 1, 10, R"(["b","a"])", root('c'));
  put_row(exec, "peer", 1, 11, R"(["a","b","a"])", root('a'));
  put_row(exec, "peer", 1, 12, R"(["a","b"])", root('B'));
  put_row(exec, "peer", 2, 13, R"(["a"])", root('d'));
  put_row(exec, "other", 1, 14, R"(["a","b"])", root('e'));
  auto found = check_witness_equivocation(dir, "peer", test::T0);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->kind, Kind::Equivocations);
  ASSERT_EQ(found->equivocations.size(), 2u);
  EXPECT_EQ(found->equivocations[0].claim_namespaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(found->equivocations[0].epoch_id, 1u);
  EXPECT_LT(found->equivocations[0].root_a, found->equivocations[0].root_b);
  EXPECT_EQ(found->equivocations[0].root_b, found->equivocations[1].root_a);  // neighbouring pairs
  EXPECT_EQ(events(dir), 2u);
  // Checking again over the same witnesses adds no row.
  ASSERT_TRUE(check_witness_equivocation(dir, "peer", test::T0 + std::chrono::hours(1)));
  EXPECT_EQ(events(dir), 2u);

  // Different namespace sets with different roots are divergent, not equivocation.
  auto divergent = check_witness_equivocation(dir, "other", test::T0);
  ASSERT_TRUE(divergent);
  EXPECT_EQ(divergent->kind, Kind::Consistent);
  put_row(exec, "other", 1, 15, R"(["c"])", root('f'));
  put_row(exec, "other", 1, 16, R"(["c"])", root('f'));  // the same root twice
  divergent = check_witness_equivocation(dir, "other", test::T0);
  ASSERT_TRUE(divergent);
  EXPECT_EQ(divergent->kind, Kind::Divergent);
  EXPECT_EQ(events(dir), 2u);
}

void malformed_root(FederationDirectory& dir, const test::Exec& exec) {
  for (const std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    const std::string peer = "bad-" + std::to_string(bad.size()) + bad.substr(63);
    put_row(exec, peer, 1, 1, R"(["a"])", root('a'));
    put_row(exec, peer, 1, 2, R"(["a"])", root('b'));
    put_row(exec, peer, 1, 3, R"(["a"])", bad);
    auto r = check_witness_equivocation(dir, peer, test::T0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "witness_admit_malformed_root");
    EXPECT_EQ(r.error().message(),
              "wholeness witness admission rejected: wholeness witness malformed merkle_root (not 64 hex chars)");
  }
  EXPECT_EQ(events(dir), 0u);  // nothing written, even for the rows that would convert
}

TEST(WitnessEquivocation, GroupsAndRecordsOncePerFinding) {
  test::on_sqlite(equivocations);
  test::on_postgres(equivocations, "equivocation");
}

TEST(WitnessEquivocation, AMalformedRootFailsTheWholeCall) {
  test::on_sqlite(malformed_root);
  test::on_postgres(malformed_root, "equivocation_bad");
}

}  // namespace
}  // namespace rodad::federation
