/*
 * Pins the SQL condition that narrows a read to the rows a caller may see, as text and bound
 * parameters, for Postgres and SQLite. A caller scope goes in with a column name, and a fragment
 * comes out with the parameters its placeholders refer to. Both the text and the numbering matter,
 * because the fragment is placed in a larger statement whose own parameters come first. An
 * unauthenticated caller gets the public cohorts alone and binds nothing.
 */
#include "scope/scope.h"

#include <gtest/gtest.h>

namespace rodad::scope {
namespace {

constexpr const char* kPublic = "cohort_scope IN ('affiliations','species','biosphere','federation')";

Authenticated caller(std::set<std::string> families, std::set<std::string> communities) {
  // The second field, "a", is what the 'self' branch binds as its target; "occ" appears in no
  // expected parameter.
  return Authenticated{"occ", "a", std::move(families), std::move(communities)};
}

TEST(ReadScope, UnauthenticatedIsTheOneFixedFragmentOnBothDialects) {
  const std::string expected = std::string("(") + kPublic + ")";
  EXPECT_EQ(render_read_scope_sql(Dialect::sqlite, "cohort_target_id", Unauthenticated{}).fragment, expected);
  auto pg = bind_read_scope_pg(Unauthenticated{}, "cohort_target_id", 3);
  EXPECT_EQ(pg.fragment, expected);
  EXPECT_TRUE(pg.params.empty());
  auto sq = bind_read_scope_sqlite(Unauthenticated{}, "cohort_target_id", 3);
  EXPECT_EQ(sq.fragment, expected);
  EXPECT_TRUE(sq.params.empty());
}

TEST(ReadScope, ThePostgresExample) {
  const CallerScope scope = caller({"f2", "f1"}, {});
  auto rendered = render_read_scope_sql(Dialect::postgres, "cohort_target_id", scope);
  // Postgres takes the whole family set as one array parameter, so two families use a single
  // placeholder.
  EXPECT_EQ(rendered.fragment, std::string("(") + kPublic +
                                   " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' "
                                   "AND cohort_target_id = ANY($2)) OR (cohort_scope = 'community' AND 1=0))");
  ASSERT_EQ(rendered.params.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rendered.params[0]), "a");
  EXPECT_EQ(std::get<std::vector<std::string>>(rendered.params[1]), (std::vector<std::string>{"f1", "f2"}));
  // The last argument is how many parameters are already taken: 3 makes these $4 and $5.
  auto bound = bind_read_scope_pg(scope, "cohort_target_id", 3);
  EXPECT_NE(bound.fragment.find("cohort_target_id = $4)"), std::string::npos);
  EXPECT_NE(bound.fragment.find("ANY($5)"), std::string::npos);
  EXPECT_EQ(bind_read_scope_pg(scope, "cohort_target_id", 0).fragment, rendered.fragment);
}

TEST(ReadScope, TheSqliteExample) {
  const CallerScope scope = caller({"f2", "f1"}, {});
  auto bound = bind_read_scope_sqlite(scope, "cohort_target_id", 3);
  // SQLite gets one placeholder per member: after three taken, ?4 is the caller and ?5,?6 the
  // families.
  EXPECT_EQ(bound.fragment, std::string("(") + kPublic +
                                " OR (cohort_scope = 'self' AND cohort_target_id = ?4) OR (cohort_scope = 'family' "
                                "AND cohort_target_id IN (?5,?6)) OR (cohort_scope = 'community' AND 1=0))");
  EXPECT_EQ(bound.params, (std::vector<std::string>{"a", "f1", "f2"}));
  EXPECT_NE(bind_read_scope_sqlite(scope, "cohort_target_id", 0).fragment.find("cohort_target_id = ?1)"),
            std::string::npos);
}

TEST(ReadScope, PostgresNumbersOnlyTheSetsThatAreThere) {
  auto rendered = render_read_scope_sql(Dialect::postgres, "attested_key_id", caller({}, {"c1"}));
  // An empty set becomes 1=0 and uses no number, so the communities move up to $2.
  EXPECT_NE(rendered.fragment.find("(cohort_scope = 'family' AND 1=0)"), std::string::npos);
  EXPECT_NE(rendered.fragment.find("(cohort_scope = 'community' AND attested_key_id = ANY($2))"), std::string::npos);
  auto empty = render_read_scope_sql(Dialect::sqlite, "attested_key_id", caller({}, {}));
  EXPECT_EQ(empty.params.size(), 1u);
}

}  // namespace
}  // namespace rodad::scope
