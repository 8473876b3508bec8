#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "engine/runtime.h"

namespace rodad::engine {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkHasAPoolOfItsOwn) {
  // One worker, yet four blocking tasks that each wait for all the others can only finish when
  // they run side by side.
  auto rt = *Runtime::build(1);
  std::latch all_started(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    rt->spawn_blocking([&] {
      all_started.count_down();
      all_started.wait();
      ++done;
    });
  for (int i = 0; i < 500 && done < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 4);
  EXPECT_LE(rt->blocking_thread_count(), 4u);
}

TEST(Runtime, BlockingPoolStopsGrowingAtItsCap) {
  auto rt = *Runtime::build(1, 2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 5; ++i)
    rt->spawn_blocking([&, gate] {
      const int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      gate.wait();
      --running;
      ++done;
    });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt->blocking_thread_count(), 2u);
  release.set_value();
  for (int i = 0; i < 500 && done < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 5) << "queued tasks run once a thread is free";
  EXPECT_EQ(peak.load(), 2);
}

TEST(Runtime, BlockingWorkMayBlockOnTheRuntimeWhileWorkersMayNot) {
  auto rt = *Runtime::build(1);
  std::promise<bool> from_blocking;
  rt->spawn_blocking([&] { from_blocking.set_value(rt->block_on([] { return true; })); });
  EXPECT_TRUE(from_blocking.get_future().get());
}

}  // namespace
}  // namespace rodad::engine
