// The process's kept folds of the audit logs, across fork(): a child builds an engine of its own,
// which reads and keeps folds through the same process-wide record its parent's threads were using.
#include <gtest/gtest.h>

#include <memory>

#include "audit/verified_log.h"
#include "support/child_process.h"

namespace rodad::audit {
namespace {

TEST(KeptFolds, AChildForkedWhileAnotherThreadKeepsFoldsKeepsItsOwn) {
  const auto parent_engine = std::make_shared<int>(1);
  const int failed = test::first_child_failing_beside(
      [&] {
        keep_log(parent_engine, "tenant", VerifiedLog{}, true);
        (void)kept_log(parent_engine, "tenant");
        keep_found_break(parent_engine, "tenant", std::nullopt);
      },
      [] {
        const auto child_engine = std::make_shared<int>(2);
        keep_log(child_engine, "tenant", VerifiedLog{}, true);
        if (!kept_log(child_engine, "tenant") || kept_found_break(child_engine, "tenant")) ::_exit(1);
      },
      200);
  EXPECT_EQ(failed, 0) << "wait status of the first child that failed";
}

}  // namespace
}  // namespace rodad::audit
