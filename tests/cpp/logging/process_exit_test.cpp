// The log stays usable while the process's exit handlers run: the engine's workers keep logging
// until the engine's own teardown at exit has joined them, and the log is built after the engine.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "logging/log.h"
#include "support/child_process.h"

namespace rodad::log {
namespace {

// Registered before the log's first use, so it runs after the teardown of anything built then.
void log_at_exit() {
  warn("process_exit_test", "logged from an exit handler");
  ::_exit(0);
}

TEST(ProcessExit, TheLogStillWorksInTheExitHandlers) {
  test::expect_child_exits_cleanly([] {
    // Freed memory is overwritten, so a use after the free cannot pass by luck.
    ::mallopt(M_PERTURB, 0xa5);
    std::atexit(log_at_exit);
    warn("process_exit_test", "first use");
    std::exit(3);
  });
}

}  // namespace
}  // namespace rodad::log
