// Runs a body in a forked child, for what only a fresh process's end can show (its exit
// handlers, its static teardown).
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace rodad::test
