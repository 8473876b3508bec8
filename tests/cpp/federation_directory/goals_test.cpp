// Goals on both back-ends: the put and its no-op and conflict cases, the collapsed text, the
// listing's filters and order, and retirement, which hashes the row again.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "codec/row_hash.h"
#include "crypto/uuid.h"

namespace rodad::federation {
namespace {

using codec::Goal;
using codec::GoalDimension;
using codec::GoalScopeKind;

crypto::Uuid uuid(std::string_view text) { return *crypto::uuid_parse(text); }
const crypto::Uuid G1 = uuid("00000000-0000-4000-8000-000000000001");
const crypto::Uuid G2 = uuid("00000000-0000-4000-8000-000000000002");
const crypto::Uuid G3 = uuid("00000000-0000-4000-8000-000000000003");

Goal goal(const crypto::Uuid& id, std::string declarer = "declarer") {
  Goal g;
  g.goal_id = id;
  g.declared_by_key_id = std::move(declarer);
  g.declared_at = test::T0;
  g.goal_text = "  keep \t the\n\nriver\f clean\r ";
  g.scope.kind = GoalScopeKind::federation;
  g.meta_goal_alignment.dimension = GoalDimension::sustainability;
  g.meta_goal_alignment.rationale = "water";
  g.meta_goal_alignment.deliberation_ref = codec::DeliberationRef{"minutes", "m-7"};
  return g;
}

std::string message_of(const FedResult<void>& r) { return r ? "ok" : r.error().message(); }

std::vector<std::string> ids_of(const FedResult<std::vector<Goal>>& v) {
  std::vector<std::string> out;
  if (!v) return {v.error().message()};
  for (const auto& g : *v) out.push_back(crypto::uuid_to_string(g.goal_id).substr(35));
  return out;
}

void put_and_get(FederationDirectory& dir, const test::Exec& exec) {
  // The declarer must be registered.
  auto unregistered = dir.put_goal(goal(G1, "nobody"));
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(unregistered.error().get_if<errors::federation::InvalidArgument>());
  EXPECT_TRUE(unregistered.error().message().starts_with("invalid argument: FK constraint violated on put_goal: "))
      << unregistered.error().message();

  test::register_key(dir, "declarer", 40);
  const Goal g = goal(G1);
  ASSERT_EQ(message_of(dir.put_goal(g)), "ok");
  ASSERT_EQ(message_of(dir.put_goal(g)), "ok");  // the same goal again writes nothing
  auto got = dir.get_goal(G1);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message());
  EXPECT_EQ(**got, g);
  EXPECT_FALSE(*dir.get_goal(G2));

  // The text is kept as declared and stored collapsed beside it; a vertical tab is no blank.
  EXPECT_EQ(collapse_whitespace(g.goal_text), "keep the river clean");
  EXPECT_EQ(collapse_whitespace("a\vb  c"), "a\vb c");
  // Only a row whose collapsed text is right survives this delete.
  exec("DELETE FROM {s}goals WHERE goal_text_canonical <> 'keep the river clean'");
  EXPECT_EQ(dir.list_goals({})->size(), 1u);

  // Other content under the id is a conflict; the row is unchanged.
  std::vector<Goal> others;
  for (int i = 0; i < 7; ++i) others.push_back(g);
  others[0].goal_text = "keep the river clean";
  others[1].scope = {GoalScopeKind::cohort, "c1"};
  others[2].meta_goal_alignment.dimension = GoalDimension::wonder;
  others[3].meta_goal_alignment.rationale = "fish";
  others[4].meta_goal_alignment.deliberation_ref.reset();
  others[5].declared_at = test::T0 + std::chrono::seconds(1);
  others[6].retired_at = test::T0;
  for (const auto& o : others)
    EXPECT_EQ(message_of(dir.put_goal(o)),
              "conflicts with existing row: goal_id 00000000-0000-4000-8000-000000000001 already exists with "
              "different content");
  EXPECT_EQ(**dir.get_goal(G1), g);

  // A time the stores cannot keep is refused before it is hashed.
  auto fine = goal(G2);
  fine.declared_at += std::chrono::nanoseconds(1);
  EXPECT_EQ(message_of(dir.put_goal(fine)),
            "invalid argument: declared_at must not carry digits below the microsecond");

  // A cohort goal and one without deliberation reference read back as put.
  auto cohort = goal(G3);
  cohort.scope = {GoalScopeKind::cohort, "c9"};
  cohort.meta_goal_alignment.deliberation_ref.reset();
  ASSERT_EQ(message_of(dir.put_goal(cohort)), "ok");
  EXPECT_EQ(**dir.get_goal(G3), cohort);
}

void listing(FederationDirectory& dir, const test::Exec&) {
  test::register_key(dir, "declarer", 40);
  test::register_key(dir, "other", 41);
  auto a = goal(G3);  // same declared_at as G1: listed after it by id
  auto b = goal(G1, "other");
  b.scope = {GoalScopeKind::cohort, "c1"};
  b.meta_goal_alignment.dimension = GoalDimension::justice;
  auto c = goal(G2);
  c.declared_at = test::T0 - std::chrono::hours(1);
  c.scope = {GoalScopeKind::cohort, "c2"};
  for (const auto& g : {a, b, c}) ASSERT_EQ(message_of(dir.put_goal(g)), "ok");
  ASSERT_EQ(message_of(dir.retire_goal(G3, test::T0)), "ok");

  struct Case {
    GoalsFilter filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{}, {"2", "1"}},
      {{.include_retired = true}, {"2", "1", "3"}},
      {{.declared_by_key_id = "declarer"}, {"2"}},
      {{.declared_by_key_id = "declarer", .include_retired = true}, {"2", "3"}},
      {{.scope_kind = "cohort", .cohort_id = "c1"}, {"1"}},
      {{.scope_kind = "cohort"}, {"2", "1"}},
      {{.scope_kind = "COHORT"}, {}},
      {{.m1_dimension = GoalDimension::justice}, {"1"}},
      {{.m1_dimension = GoalDimension::sustainability, .include_retired = true}, {"2", "3"}},
      {{.cohort_id = "c2"}, {"2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(dir.list_goals(c.filter)), c.ids);
}

void retirement(FederationDirectory& dir, const test::Exec&) {
  test::register_key(dir, "declarer", 40);
  const Goal g = goal(G1);
  ASSERT_EQ(message_of(dir.put_goal(g)), "ok");
  EXPECT_EQ(message_of(dir.retire_goal(G2, test::T0)),
            "invalid argument: goal_id 00000000-0000-4000-8000-000000000002 does not exist");
  const auto first = test::T0 + std::chrono::hours(1);
  ASSERT_EQ(message_of(dir.retire_goal(G1, first)), "ok");
  ASSERT_EQ(message_of(dir.retire_goal(G1, first + std::chrono::hours(1))), "ok");
  auto retired = **dir.get_goal(G1);
  EXPECT_EQ(retired.retired_at, first);

  // The goal as first put, and the goal as retired, are the same goal; another retirement time not.
  EXPECT_EQ(message_of(dir.put_goal(g)), "ok");
  EXPECT_EQ(message_of(dir.put_goal(retired)), "ok");
  auto later = retired;
  later.retired_at = first + std::chrono::hours(1);
  EXPECT_FALSE(dir.put_goal(later));
}

// The stored hash follows the row: after retirement it is the hash of the retired goal.
void retirement_rehashes(FederationDirectory& dir, const test::Exec& exec) {
  test::register_key(dir, "declarer", 40);
  Goal g = goal(G1);
  ASSERT_EQ(message_of(dir.put_goal(g)), "ok");
  ASSERT_EQ(message_of(dir.retire_goal(G1, test::T0)), "ok");
  g.retired_at = test::T0;
  const std::string expected = codec::node_goal_row_hash(g);
  // The probe row exists only when the stored hash is the retired goal's.
  exec("CREATE TABLE {s}hash_probe (h TEXT)");
  exec("INSERT INTO {s}hash_probe SELECT vazariv_row_hash FROM {s}goals WHERE vazariv_row_hash = '" + expected + "'");
  exec("DELETE FROM {s}goals WHERE goal_id IN (SELECT goal_id FROM {s}goals WHERE NOT EXISTS (SELECT 1 FROM "
       "{s}hash_probe))");
  EXPECT_TRUE(*dir.get_goal(G1)) << "the retired row does not carry the retired goal's hash";
}

TEST(Goals, PutAndGet) {
  test::on_sqlite(put_and_get);
  test::on_postgres(put_and_get, "goal_put");
}
TEST(Goals, Listing) {
  test::on_sqlite(listing);
  test::on_postgres(listing, "goal_list");
}
TEST(Goals, Retirement) {
  test::on_sqlite(retirement);
  test::on_postgres(retirement, "goal_retire");
}
TEST(Goals, RetirementHashesTheRowAgain) {
  test::on_sqlite(retirement_rehashes);
  test::on_postgres(retirement_rehashes, "goal_rehash");
}

}  // namespace
}  // namespace rodad::federation
