// The process-wide state of secret detection and custody, across fork(): a child forked while another
// thread is in it scans and finds its keys with it.
#include <gtest/gtest.h>

#include <string>

#include "secrets/custody.h"
#include "secrets/pattern.h"
#include "support/child_process.h"

namespace rodad::secrets {
namespace {

TEST(SecretsAcrossFork, AChildForkedWhileAnotherThreadCompilesFromTheCacheCompilesItsOwn) {
  int n = 0;
  const int failed = test::first_child_failing_beside(
      [&] { (void)Pattern::compile_cached("fork-[a-z]{" + std::to_string(1 + n++ % 40) + "}"); },
      [] {
        if (!Pattern::compile_cached("fork-[a-z]{3}") || !Pattern::compile_cached("child-only-[0-9]+")) ::_exit(1);
      },
      200);
  EXPECT_EQ(failed, 0) << "wait status of the first child that failed";
}

TEST(SecretsAcrossFork, AChildForkedWhileAnotherThreadRegistersKeysFindsThem) {
  in_process_key_register("fork-kept", SecretBytes(Bytes{1, 2, 3}));
  const int failed = test::first_child_failing_beside(
      [] {
        in_process_key_register("fork-churn", SecretBytes(Bytes(32, 9)));
        in_process_key_remove("fork-churn");
      },
      [] {
        const auto kept = in_process_key_lookup("fork-kept");
        if (!kept || kept->size() != 3) ::_exit(1);
      },
      200);
  in_process_key_remove("fork-kept");
  EXPECT_EQ(failed, 0) << "wait status of the first child that failed";
}

}  // namespace
}  // namespace rodad::secrets
