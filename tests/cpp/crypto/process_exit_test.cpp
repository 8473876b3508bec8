// The crypto library stays usable while the process's exit handlers run: an embedding
// interpreter ends with daemon threads still inside engine calls, and those keep signing and
// hashing until the process is gone. This binary holds this test alone, since OpenSSL's choice is
// made at its first use in a process and a fork inherits it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "crypto/hmac.h"
#include "crypto/library.h"
#include "support/child_process.h"
#include "test_util.h"

namespace rodad::crypto {
namespace {

// RFC 4231 test case 2.
constexpr std::string_view kKey = "Jefe";
constexpr std::string_view kMessage = "what do ya want for nothing?";
constexpr std::string_view kTag = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool tag_matches() {
  const auto tag = hmac_sha256(view(kKey), view(kMessage));
  return test::hex_of(tag) == kTag;
}

// Registered before the library's first use, so it runs after any handler the library adds.
void check_at_exit() {
  bool ok = false;
  try {
    ok = tag_matches();
  } catch (...) {
  }
  ::_exit(ok ? 0 : 3);
}

TEST(ProcessExit, CryptoStillWorksInTheExitHandlers) {
  rodad::test::expect_child_exits_cleanly([] {
    std::atexit(check_at_exit);
    keep_through_process_exit();
    if (!tag_matches()) ::_exit(4);
    std::exit(0);
  });
}

}  // namespace
}  // namespace rodad::crypto
