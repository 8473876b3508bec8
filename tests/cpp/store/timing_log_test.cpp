/*
 * Checks how a log path takes the process id: each {pid} is replaced, and a value without one,
 * even an empty one, gets .77 appended.
 */
#include <gtest/gtest.h>

#include "store/timing_log.h"

namespace rodad::store {
namespace {

TEST(TimingLog, PathCarriesTheProcessId) {
  struct Case {
    const char* value;
    const char* path;
  };
  const Case cases[] = {
      {"/tmp/mig-{pid}.log", "/tmp/mig-77.log"},
      {"/tmp/mig.log", "/tmp/mig.log.77"},
      {"/tmp/{pid}/m-{pid}", "/tmp/77/m-77"},
      {"", ".77"},
  };
  for (const auto& c : cases) EXPECT_EQ(timing_log_path(c.value, 77), c.path) << c.value;
}

}  // namespace
}  // namespace rodad::store
