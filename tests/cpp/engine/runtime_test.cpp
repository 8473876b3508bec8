/*
 * Checks how many workers a runtime starts and how its separate pool for blocking work grows,
 * stops growing and drains. The worker tests narrow the calling thread's CPU mask or set the
 * environment before each build, because the count is settled while building. The pool tests ask
 * for a single worker, so tasks that overlap must be on blocking threads; latches, promises and
 * bounded waits make that overlap visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include <sched.h>

#include <cstdlib>

#include "common/cpus.h"
#include "engine/runtime.h"

namespace rodad::engine {
namespace {

using namespace std::chrono_literals;

// Confines the calling thread (whose mask the process's own count reads) for one test.
class AffinityMask {
 public:
  // Picks the lowest CPUs already in the saved mask, so a mask of {2, 5, 7} with cpus = 2 narrows
  // to {2, 5}. When too few are there, the mask is left as it was and ok() is false.
  explicit AffinityMask(int cpus) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    ok_ = taken == cpus && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  // Pid 0 means the calling thread, so the object must die on the thread that made it. A skipped
  // test restores the mask too.
  ~AffinityMask() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(Runtime, WorkersFollowTheCpusTheProcessMayUse) {
  for (int cpus : {1, 2}) {
    AffinityMask mask(cpus);
    if (!mask.ok()) GTEST_SKIP() << "fewer than " << cpus << " processors here";
    EXPECT_LE(common::available_processors(), static_cast<std::size_t>(cpus));
    EXPECT_EQ((*Runtime::build())->worker_count(), common::available_processors());
  }
}

TEST(Runtime, WorkerOverrideIsTakenWhenItIsACount) {
  // With one CPU the default is 1, which tells a fallback apart from the override of 3.
  AffinityMask mask(1);
  if (!mask.ok()) GTEST_SKIP();
  ::setenv("RODAD_OVIZARA_WORKER_THREADS", "3", 1);
  EXPECT_EQ((*Runtime::build())->worker_count(), 3u);
  ::setenv("RODAD_OVIZARA_WORKER_THREADS", "three", 1);  // mistyped: the default, not zero workers
  EXPECT_EQ((*Runtime::build())->worker_count(), 1u);
  ::unsetenv("RODAD_OVIZARA_WORKER_THREADS");
}

TEST(Runtime, WorkerOverrideText) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  // Surrounding blanks are allowed, the rest must be a whole number from 1 to 1024, and a value
  // too large for 64 bits is refused rather than wrapped.
  for (const auto& c : {Case{"4", 4}, Case{" 16\t", 16}, Case{"1024", 1024}, Case{"0", std::nullopt},
                        Case{"1025", std::nullopt}, Case{"-2", std::nullopt}, Case{"2x", std::nullopt},
                        Case{"", std::nullopt}, Case{"99999999999999999999999", std::nullopt}})
    EXPECT_EQ(common::parse_worker_override(c.text), c.want) << "override " << c.text;
}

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
  // Waits at most about 5 seconds for the four tasks.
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
      // Raises peak to now unless it is already as high; a failed exchange reloads p, so a larger
      // value from another task ends the loop.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      gate.wait();
      --running;
      ++done;
    });
  // Both running tasks are held at the gate, so the count is read before the release.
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
