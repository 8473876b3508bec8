// merkle_bench: the transparency logs' Merkle work in-process, printed as one JSON object per line
// for bench/merkle.py:
//   {"phase": "append", "structure": "levels", "from": 1000, "to": 10000, "seconds": 0.01, "hashes": 45000}
//   {"phase": "inclusion", "size": 1000, "proofs": 2000, "seconds": 0.001}
//
// Appends: leaves 0 .. N-1 (leaf i is SHA-256 of i as 8 little-endian bytes) go into the level
// cache and, separately, into the compact frontier, reading the root after every append; each
// decade of sizes is one line, so the growth of the time per append shows. Proofs: inclusion and
// consistency proofs from the level cache at tree sizes 10^3 .. N, at indexes and old sizes
// drawn by the same formula the Python peer uses.
//
// Usage: merkle_bench [leaves, default 1000000] [proofs per size, default 2000]
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/hash.h"
#include "verify/merkle.h"

namespace {

using namespace rodad::verify;
using Clock = std::chrono::steady_clock;

volatile std::uint8_t sink;

MerkleHash leaf(std::uint64_t i) {
  std::uint8_t b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return rodad::crypto::sha256(b);
}

// Node hashes the level cache does when its n-th leaf arrives: one per level whose count,
// after the append, is even and above one.
std::uint64_t level_hashes(std::uint64_t n) {
  std::uint64_t h = 0;
  for (std::uint64_t c = n; c > 1; c = (c + 1) / 2)
    if (c % 2 == 0) ++h;
  return h;
}

// The frontier merges the trailing set bits of the old size, and its root folds one hash per
// set bit of the new size beyond the first.
std::uint64_t frontier_hashes(std::uint64_t n) {
  const std::uint64_t old = n - 1;
  return static_cast<std::uint64_t>(std::countr_one(old)) + static_cast<std::uint64_t>(std::popcount(n)) - 1;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Index i of `count` draws in [0, bound): the formula bench/merkle.py uses.
std::uint64_t draw(std::uint64_t i, std::uint64_t bound) { return (i * 2654435761u + 12345) % bound; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::uint64_t proofs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;

  std::vector<MerkleHash> leaves;
  leaves.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) leaves.push_back(leaf(i));

  std::vector<std::uint64_t> decades;
  for (std::uint64_t d = 1000; d <= n; d *= 10) decades.push_back(d);

  MerkleLevels levels;
  MerkleFrontier frontier;
  for (int structure = 0; structure < 2; ++structure) {
    std::uint64_t from = 0;
    for (const std::uint64_t to : decades) {
      std::uint64_t hashes = 0;
      const auto start = Clock::now();
      for (std::uint64_t i = from; i < to; ++i) {
        if (structure == 0) {
          append_leaf_to_levels(levels, leaves[i]);
          sink = merkle_root_from_levels(levels)[0];
        } else {
          frontier.append(leaves[i]);
          sink = frontier.root()[0];
        }
      }
      const double seconds = since(start);
      for (std::uint64_t i = from + 1; i <= to; ++i) hashes += structure == 0 ? level_hashes(i) : frontier_hashes(i);
      std::printf("{\"phase\": \"append\", \"structure\": \"%s\", \"from\": %llu, \"to\": %llu, \"seconds\": %.6f, "
                  "\"hashes\": %llu}\n",
                  structure == 0 ? "levels" : "frontier", static_cast<unsigned long long>(from),
                  static_cast<unsigned long long>(to), seconds, static_cast<unsigned long long>(hashes));
      std::fflush(stdout);
      from = to;
    }
  }

  for (const std::uint64_t size : decades) {
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < proofs; ++i)
      sink = static_cast<std::uint8_t>(merkle_inclusion_path_from_levels(levels, draw(i, size), size).size());
    std::printf("{\"phase\": \"inclusion\", \"size\": %llu, \"proofs\": %llu, \"seconds\": %.6f}\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(proofs), since(start));
    start = Clock::now();
    for (std::uint64_t i = 0; i < proofs; ++i)
      sink = static_cast<std::uint8_t>(
          merkle_consistency_path_from_levels(levels, 1 + draw(i, size - 1), size).size());
    std::printf("{\"phase\": \"consistency\", \"size\": %llu, \"proofs\": %llu, \"seconds\": %.6f}\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(proofs), since(start));
    std::fflush(stdout);
  }
  return 0;
}
