#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
  std::thread worker([&] {
    BackgroundStep step;
    entered.count_down();
    std::this_thread::sleep_for(300ms);
  });
  entered.wait();
  const auto before = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(5);  // a child that blocks here ends by the signal and fails the check below
    { BackgroundStep mine; }
    { BackgroundStep again; }
    ::_exit(0);
  }
  const auto waited = std::chrono::steady_clock::now() - before;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  worker.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_GE(waited, 250ms);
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

}  // namespace
}  // namespace rodad
