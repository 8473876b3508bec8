// Reads a genesis file the way a start does, many times in one process, for the tests that race a
// start's read against another user changing names on its path (tests/test_genesis_seeding.py).
// A start reads the file once per process; this tool repeats that one read without the start around it.
//
// Usage: genesis_read_tool PATH COUNT. Prints one line per distinct outcome, most frequent first:
// the count, a tab, and either "founder " with the first founder's Ed25519 key (the file was taken)
// or "refused " with the reason.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "verify/accord_genesis.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH COUNT\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  std::map<std::string, long> outcomes;
  for (long i = 0; i < count; ++i) {
    const auto read = rodad::verify::load_accord_genesis(argv[1]);
    ++outcomes[read ? "founder " + (read->founders.empty() ? std::string() : read->founders.front().ed25519_public_key_base64)
                    : "refused " + read.error()];
  }
  std::vector<std::pair<std::string, long>> sorted(outcomes.begin(), outcomes.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [what, n] : sorted) std::printf("%ld\t%s\n", n, what.c_str());
  return 0;
}
