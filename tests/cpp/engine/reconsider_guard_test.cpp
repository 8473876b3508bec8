#include <gtest/gtest.h>

#include "engine/services/reconsider_guard.h"

namespace rodad::engine::services {
namespace {

constexpr uint64_t kWeek = ReconsiderDosGuard::WINDOW_MS;

TEST(ReconsiderDosGuard, EntriesWhoseWindowHasPassedAreSwept) {
  ReconsiderDosGuard guard;
  const auto file_one_off = [&](const std::string& id, uint64_t now) {
    ASSERT_TRUE(std::holds_alternative<Admitted>(*guard.admit_filing("e" + id, "r" + id, "t" + id, now)));
    ASSERT_TRUE(guard.record_outcome("e" + id, "r" + id, FilingOutcome::Rejected).has_value());
  };
  // One-off ids in one week, then as many two weeks later: the first generation has left every
  // window and is swept while the second grows, so memory follows the live entries only.
  for (int i = 0; i < 5000; ++i) file_one_off("a" + std::to_string(i), kWeek);
  EXPECT_EQ(guard.tracked_pairs(), 5000u);
  EXPECT_EQ(guard.tracked_requesters(), 5000u);
  for (int i = 0; i < 5000; ++i) file_one_off("b" + std::to_string(i), 3 * kWeek);
  EXPECT_EQ(guard.tracked_pairs(), 5000u);
  EXPECT_EQ(guard.tracked_requesters(), 5000u);
}

TEST(ReconsiderDosGuard, SweepingChangesNoDecision) {
  ReconsiderDosGuard guard;
  // A live harassment pair keeps its refusal across sweeps triggered by unrelated traffic.
  guard.admit_filing("e1", "a", "b", 10 * kWeek);
  guard.admit_filing("e2", "a", "b", 10 * kWeek);
  for (int i = 0; i < 3000; ++i) guard.admit_filing("z" + std::to_string(i), "r" + std::to_string(i), "t", 10 * kWeek + 1);
  const auto r = guard.admit_filing("e3", "a", "b", 10 * kWeek + 2);
  ASSERT_TRUE(std::holds_alternative<HarassmentClusterDetected>(*r));
  EXPECT_EQ(encode_admission(*r),
            R"({"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"a","target_id":"b","cluster_score":2.0,"threshold":2.0}}})");
}

}  // namespace
}  // namespace rodad::engine::services
