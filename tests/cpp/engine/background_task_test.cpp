/*
 * Pins down how a periodic background loop is stopped. A one-shot notification remembers that it
 * fired, the loop answers by running its stop callback once and letting go of its closures, and a
 * slot fires the old notification when its task is replaced. The loop tests poll for results,
 * since the steps run in the background.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/services/background_task.h"

namespace rodad::engine::services {
namespace {

using namespace std::chrono_literals;

// Polls up to 400 times, 5 ms apart, so a condition that never holds fails after about two
// seconds.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(StopNotification, RemembersAFiringWithNobodyWaiting) {
  StopNotification n;
  n.notify();
  int runs = 0;
  n.wait([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  n.notify();  // fires once only
  EXPECT_EQ(runs, 1);
}

TEST(StopNotification, WakesTheLatestWaiter) {
  StopNotification n;
  int first = 0, second = 0;
  n.wait([&] { ++first; });
  n.wait([&] { ++second; });
  n.notify();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(PeriodicLoop, StepsEveryIntervalUntilStoppedThenReleasesItsCaptures) {
  auto runtime = *Runtime::build(2);
  std::atomic<int> steps{0}, stops{0};
  auto captured = std::make_shared<int>(0);
  const auto task = spawn_periodic(
      runtime, 10ms, [&steps, captured] { ++steps; }, [&stops] { ++stops; });
  EXPECT_TRUE(eventually([&] { return steps >= 3; }));
  task.stop->notify();
  // The count falls to 1, this test's own copy, only once the loop has destroyed its step closure.
  EXPECT_TRUE(eventually([&] { return stops == 1 && captured.use_count() == 1; }));
  const int after = steps;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(steps, after);
  EXPECT_EQ(stops, 1);
}

TEST(PeriodicLoop, AStopDuringAStepEndsTheLoopAfterThatStep) {
  auto runtime = *Runtime::build(2);
  std::atomic<int> steps{0}, stops{0};
  std::shared_ptr<StopNotification> stop;
  std::atomic<bool> ready{false};
  // With an hour between steps, a stop lost during the first step would leave stops at 0 until
  // polling gives up. The step spins on ready because stop is assigned only after spawn_periodic
  // returns.
  const auto task = spawn_periodic(
      runtime, 1h,
      [&] {
        while (!ready) std::this_thread::yield();
        stop->notify();  // fired while the loop is not waiting
        ++steps;
      },
      [&stops] { ++stops; });
  stop = task.stop;
  ready = true;
  EXPECT_TRUE(eventually([&] { return stops == 1; }));
  EXPECT_EQ(steps, 1);
}

TEST(TaskSlot, StopAndRestartNotifyTheOccupantAndNeverHoldTwo) {
  TaskSlot slot;
  EXPECT_FALSE(slot.stop());
  auto first = std::make_shared<StopNotification>();
  slot.store({nullptr, first});
  auto second = std::make_shared<StopNotification>();
  slot.restart([&]() -> std::optional<BackgroundTask> {
    EXPECT_FALSE(slot.task.has_value());  // the old task is out before the new one starts
    return BackgroundTask{nullptr, second};
  });
  EXPECT_TRUE(first->fired());
  EXPECT_FALSE(second->fired());
  EXPECT_TRUE(slot.stop());
  EXPECT_TRUE(second->fired());
  EXPECT_FALSE(slot.occupied());
}

}  // namespace
}  // namespace rodad::engine::services
