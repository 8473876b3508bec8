// The cross-agent divergence statements of the score metrics must be served by the partial
// covering index built for each metric: SQLite uses an expression index only when the statement
// repeats its expressions exactly, so a changed literal would silently fall back to a scan.
#include <gtest/gtest.h>

#include <string>

#include "analytics/analytics.h"
#include "scope/scope.h"
#include "store/sqlite_backend.h"

namespace rodad::analytics {
namespace {

// Returns the detail column, number 3, of the plan rows, one per line. EXPLAIN QUERY PLAN does not
// run the statement, so its parameters can stay unbound. If preparing fails, the failure is
// recorded and an empty plan returned, in which the callers' searches find nothing.
std::string plan_of(store::SqliteBackend& db, const std::string& sql) {
  return db.with_conn([&](store::SqliteConn& conn) {
    auto s = store::SqliteStmt::prepare(conn, "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(s) << (s ? "" : s.error()) << " in " << sql;
    std::string plan;
    if (!s) return plan;
    while (s->step() == SQLITE_ROW) plan += s->text(3) + "\n";
    return plan;
  });
}

struct Case {
  DeviationMetric metric;
  const char* index;
};

class DivergencePlan : public ::testing::TestWithParam<Case> {};

// Runs once per metric and, within that, for an unauthenticated and an authenticated caller. The
// caller's read scope is spliced into the statement as extra SQL, and that must not turn the
// planner away from the index.
TEST_P(DivergencePlan, UsesTheMetricsPartialIndex) {
  auto opened = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(opened) << opened.error();
  for (const scope::CallerScope& caller :
       {scope::CallerScope{scope::Unauthenticated{}},
        scope::CallerScope{scope::Authenticated{"k", "k", {"f1", "f2"}, {}}}}) {
    const auto scoped = scope::bind_read_scope_sqlite(caller, "cohort_target_id", 3);
    const std::string plan = plan_of(*opened->sqlite, sqlite_divergence_sql(GetParam().metric, scoped.fragment));
    // The text in brackets shows how the index is used: a seek on one domain and a bounded range
    // of ts, not a walk through the whole index.
    EXPECT_NE(plan.find(std::string("USING INDEX ") + GetParam().index + " (deployment_domain=? AND ts>? AND ts<?)"),
              std::string::npos)
        << plan;
  }
}

INSTANTIATE_TEST_SUITE_P(ScoreMetrics, DivergencePlan,
                         ::testing::Values(Case{DeviationMetric::csdma_plausibility, "trace_events_an_csdma"},
                                           Case{DeviationMetric::dsdma_domain_alignment, "trace_events_an_dsdma"},
                                           Case{DeviationMetric::idma_k_eff, "trace_events_an_idma_keff"},
                                           Case{DeviationMetric::idma_correlation_risk, "trace_events_an_idma_corr"}));

// No index name is pinned for this metric. Whichever index is chosen must still narrow the search
// by domain and by both ends of the time range.
TEST(DivergencePlanOverride, SearchesTheDomainAndTimeRange) {
  auto opened = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(opened) << opened.error();
  const auto scoped = scope::bind_read_scope_sqlite(scope::Unauthenticated{}, "cohort_target_id", 3);
  const std::string plan =
      plan_of(*opened->sqlite, sqlite_divergence_sql(DeviationMetric::conscience_override_rate, scoped.fragment));
  EXPECT_NE(plan.find("SEARCH trace_events USING INDEX"), std::string::npos) << plan;
  EXPECT_NE(plan.find("(deployment_domain=? AND ts>? AND ts<?)"), std::string::npos) << plan;
}

}  // namespace
}  // namespace rodad::analytics
