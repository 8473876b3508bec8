// Runs a body in a forked child, for what only a fresh process's end can show (its exit
// handlers, its static teardown).
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace rodad::test {

// Expects the child to exit normally with status 0; `body` must end the process itself.
template <class F>
void expect_child_exits_cleanly(F&& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    ::_exit(99);  // the body did not end the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Forks `forks` children one after another while another thread runs `busy` over and over; each
// child runs `in_child` and exits 0, or is ended by an alarm after five seconds (a lock it inherited
// held is held for good). The wait status of the first child that did not exit 0, or 0.
template <class Busy, class InChild>
int first_child_failing_beside(Busy&& busy, InChild&& in_child, int forks) {
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread worker([&] {
    while (!stop.load()) {
      busy();
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();
  int failed = 0;
  for (int i = 0; i < forks && failed == 0; ++i) {
    const pid_t child = ::fork();
    if (child < 0) {
      failed = -1;
      break;
    }
    if (child == 0) {
      ::alarm(5);
      in_child();
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) status = -1;
    failed = status;
  }
  stop.store(true);
  worker.join();
  return failed;
}

}  // namespace rodad::test
