#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "common/process.h"

namespace rodad {
namespace {

using namespace std::chrono_literals;

// A child forked while another thread was inside library code inherits that code's locks held
// for good. fork() must therefore wait for a running background step to end, and the child must
// be free to run steps of its own.
TEST(BackgroundStep, ForkWaitsForARunningStepAndTheChildMayRunSteps) {
  std::latch entered(1);
  // Set as the step's last act before it leaves: a fork that waited for the step finds it set,
  // however late this thread was scheduled after the step began.
  std::atomic<bool> step_done{false};
  std::thread worker([&] {
    BackgroundStep step;
    entered.count_down();
    std::this_thread::sleep_for(300ms);
    step_done.store(true);
  });
  entered.wait();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(5);  // a child that blocks here ends by the signal and fails the check below
    { BackgroundStep mine; }
    { BackgroundStep again; }
    // The child may fork in turn: the gate it inherited is whole again.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(0);
    int grandchild_status = 1;
    ::_exit(grandchild > 0 && ::waitpid(grandchild, &grandchild_status, 0) == grandchild && grandchild_status == 0 ? 0 : 1);
  }
  const bool waited_for_the_step = step_done.load();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  worker.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(waited_for_the_step) << "the fork went ahead while the step ran";
}

TEST(BackgroundStep, StepsRunSideBySideAndAForkWithNoneRunningDoesNotWait) {
  std::latch both(2);
  std::thread a([&] { BackgroundStep s; both.arrive_and_wait(); });
  std::thread b([&] { BackgroundStep s; both.arrive_and_wait(); });
  a.join();
  b.join();
  const auto before = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A step may wait for another that is opened only after a fork began to wait (a worker it spawned,
// a lock the other's opener holds): the new one stands back for a while, then goes in, and the
// fork comes once both have left.
TEST(BackgroundStep, AStepOpenedWhileAForkWaitsGoesInWhenAnOpenOneWaitsForIt) {
  ::alarm(20);  // a deadlock ends the test by the signal
  std::latch entered(1), second_in(1);
  std::thread first([&] {
    BackgroundStep step;
    entered.count_down();
    second_in.wait();
  });
  entered.wait();
  std::thread second([&] {
    std::this_thread::sleep_for(50ms);  // the fork below waits by now
    BackgroundStep step;
    second_in.count_down();
  });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  first.join();
  second.join();
  ::alarm(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A step that calls back into the host (which the forking thread may hold) lets a fork pass.
TEST(BackgroundStep, AForkDoesNotWaitForAPausedStep) {
  std::latch paused(1), forked(1);
  std::thread worker([&] {
    BackgroundStep step;
    {
      ForkExclusionPause host_call;
      paused.count_down();
      forked.wait();
    }
  });
  paused.wait();
  const auto before = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  const auto waited = std::chrono::steady_clock::now() - before;
  forked.count_down();
  worker.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(waited, 250ms);
}

}  // namespace
}  // namespace rodad
