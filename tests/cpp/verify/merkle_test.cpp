// The transparency logs' Merkle arithmetic: the worked examples, the public RFC 6962 vectors
// (every file of the suite), the level cache and the frontier against the list functions, and
// the verifiers against tampered proofs.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "support/vectors.h"
#include "verify/merkle.h"

namespace rodad::verify {
namespace {

using Hashes = std::vector<MerkleHash>;

// Gives a SHA-256 digest the type MerkleHash, so that both sides of a comparison have one type.
MerkleHash h(const crypto::Sha256Digest& d) { return d; }

// RFC 6962 leaf hashing, which the logs do before the tree sees a leaf.
MerkleHash leaf_hash(crypto::ByteView data) {
  // The 0x00 prefix keeps leaves apart from interior nodes, which hash under 0x01; without it the
  // bytes of a node could pass as a leaf.
  crypto::Bytes b{0x00};
  b.insert(b.end(), data.begin(), data.end());
  return crypto::sha256(b);
}

// Leaf i is the hash of "leaf-i", so the leaves differ from one another and a shorter list is a
// prefix of a longer one. Distinct leaves let a swapped or misplaced node change the root.
Hashes make_leaves(std::size_t n) {
  Hashes out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = "leaf-" + std::to_string(i);
    out.push_back(leaf_hash(crypto::as_bytes(text)));
  }
  return out;
}

std::optional<MerkleHash> to_hash(const crypto::Bytes& b) {
  // The length must be tested before the copy, which would otherwise write past the 32-byte array
  // or leave part of it unset.
  if (b.size() != 32) return std::nullopt;
  MerkleHash out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

std::string hex(const MerkleHash& x) { return crypto::hex_encode(x); }

// Hash of the leaves in the half-open range [from, to), taken as a tree of its own; an empty range
// gives zeros. The range must lie within `leaves`, as subspan does not check it. Most expected
// values below come from here, so they rest on TreeHashShapes.
MerkleHash mth(const Hashes& leaves, std::size_t from, std::size_t to) {
  return merkle_tree_hash(std::span(leaves).subspan(from, to - from));
}

MerkleLevels levels_of(const Hashes& leaves) {
  MerkleLevels levels;
  for (const auto& l : leaves) append_leaf_to_levels(levels, l);
  return levels;
}

// --- The worked examples -------------------------------------------------------------------

TEST(MerkleTree, TreeHashShapes) {
  // A tree splits at the largest power of two below its size: 5 leaves as 4 + 1, 8 as 4 + 4, 9 as
  // 8 + 1. These sizes cover a lone last leaf as well as an even split.
  const Hashes l = make_leaves(9);
  EXPECT_EQ(merkle_tree_hash({}), MerkleHash{});
  EXPECT_EQ(merkle_tree_hash(std::span(l).first(1)), l[0]);

  // Builds one interior node by hand, 0x01 then left then right, so that merkle_node_hash is
  // checked against plain SHA-256 and not just against the tree function.
  crypto::Bytes two{0x01};
  two.insert(two.end(), l[0].begin(), l[0].end());
  two.insert(two.end(), l[1].begin(), l[1].end());
  EXPECT_EQ(mth(l, 0, 2), h(crypto::sha256(two)));
  EXPECT_EQ(mth(l, 0, 2), merkle_node_hash(l[0], l[1]));
  EXPECT_EQ(mth(l, 0, 3), merkle_node_hash(merkle_node_hash(l[0], l[1]), l[2]));
  EXPECT_EQ(mth(l, 0, 5), merkle_node_hash(mth(l, 0, 4), l[4]));
  EXPECT_EQ(mth(l, 0, 8), merkle_node_hash(mth(l, 0, 4), mth(l, 4, 8)));
  EXPECT_EQ(mth(l, 0, 9), merkle_node_hash(mth(l, 0, 8), l[8]));
}

TEST(MerkleTree, EmptyRootIsZerosNotSha256OfNothing) {
  // The logs of this system agree on 32 zero bytes for the empty tree; RFC 6962 would give
  // SHA-256 of the empty string. Both the list and the cached forms keep to zeros.
  const MerkleHash zeros{};
  EXPECT_EQ(merkle_tree_hash({}), zeros);
  EXPECT_EQ(merkle_root_from_levels({}), zeros);
  EXPECT_EQ(MerkleFrontier{}.root(), zeros);
  EXPECT_NE(merkle_tree_hash({}), h(crypto::sha256({})));
}

TEST(MerkleTree, SevenLeafAuditPaths) {
  // Seven leaves split into [0,4) and [4,7), and the latter into [4,6) and leaf 6. Leaf 6
  // therefore sits higher and needs two steps where leaf 0 needs three. Steps run from the leaf up
  // to the root.
  const Hashes l = make_leaves(7);
  const auto p6 = merkle_inclusion_path(l, 6);
  ASSERT_EQ(p6.size(), 2u);
  EXPECT_EQ(p6[0], (AuditStep{AuditStep::SIBLING_LEFT, mth(l, 4, 6)}));
  EXPECT_EQ(p6[1], (AuditStep{AuditStep::SIBLING_LEFT, mth(l, 0, 4)}));

  const auto p0 = merkle_inclusion_path(l, 0);
  ASSERT_EQ(p0.size(), 3u);
  EXPECT_EQ(p0[0], (AuditStep{AuditStep::SIBLING_RIGHT, l[1]}));
  EXPECT_EQ(p0[1], (AuditStep{AuditStep::SIBLING_RIGHT, mth(l, 2, 4)}));
  EXPECT_EQ(p0[2], (AuditStep{AuditStep::SIBLING_RIGHT, mth(l, 4, 7)}));

  // The serialized step is the side byte, 0 for a left sibling, followed by the sibling's hash.
  const auto bytes = p6[0].to_bytes();
  EXPECT_EQ(bytes[0], 0);
  EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), p6[0].sibling.begin()));

  // In a one-leaf tree the leaf is the root, so there is no sibling to list.
  EXPECT_TRUE(merkle_inclusion_path(std::span(l).first(1), 0).empty());
}

TEST(MerkleTree, ConsistencyExamples) {
  const Hashes l = make_leaves(8);
  // From 3 to 7 leaves: node(l0,l1) with l2 rebuilds the old root. Adding l3 beside l2 gives the
  // hash of [0,4), and joining that with the hash of [4,7) gives the new root.
  EXPECT_EQ(merkle_consistency_path(3, std::span(l).first(7)),
            (Hashes{l[2], l[3], merkle_node_hash(l[0], l[1]), mth(l, 4, 7)}));
  // The old tree of 4 is a complete subtree of the new one. The verifier already holds its root,
  // so the proof leaves it out and names just the right half.
  EXPECT_EQ(merkle_consistency_path(4, l), (Hashes{mth(l, 4, 8)}));
}

TEST(MerkleTree, TreeHeadSigningBytes) {
  const std::string log_id = "stream-1";
  MerkleHash root;
  // Distinct byte values, 0xA0 to 0xBF, make a reversed or shifted root visible.
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto t = time::parse_rfc3339("1970-01-01T00:00:01.5Z").value();
  const auto bytes = sth_signing_bytes(log_id, 1, root, t);

  // Integers are little-endian: a 4-byte length and the id, an 8-byte tree size, the root, 8 bytes
  // of seconds and 4 of nanoseconds. With an 8-byte id that is 4 + 8 + 8 + 32 + 8 + 4 = 64.
  std::vector<std::uint8_t> want{0x08, 0, 0, 0};
  want.insert(want.end(), log_id.begin(), log_id.end());
  want.insert(want.end(), {1, 0, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), root.begin(), root.end());
  want.insert(want.end(), {1, 0, 0, 0, 0, 0, 0, 0});
  // 500,000,000 is 0x1DCD6500, written low byte first.
  want.insert(want.end(), {0x00, 0x65, 0xCD, 0x1D});
  EXPECT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes, want);
}

TEST(MerkleTree, TreeHeadSigningBytesBeforeTheEpoch) {
  // Half a second before 1970: seconds -1, nanoseconds 500,000,000 (never negative).
  const auto t = time::parse_rfc3339("1969-12-31T23:59:59.5Z").value();
  const auto bytes = sth_signing_bytes("", 0, MerkleHash{}, t);
  ASSERT_EQ(bytes.size(), 56u);
  // With an empty id the time starts at 4 + 0 + 8 + 32 = 44. Seconds of -1 are eight 0xFF bytes in
  // two's complement, and the positive half second is added to them.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x65, 0xCD, 0x1D}));
}

// --- The level cache and the frontier against the list functions -------------------------

// Sizes around every power of two up to 64, and the small ones.
std::vector<std::size_t> interesting_sizes() {
  std::vector<std::size_t> out{0, 1, 2, 3};
  // The largest size produced is 65, so a test that takes prefixes of these sizes needs at least
  // 65 leaves.
  for (std::size_t p = 4; p <= 64; p *= 2) out.insert(out.end(), {p - 1, p, p + 1});
  return out;
}

TEST(MerkleLevels, AppendKeepsTheRootAndTheShape) {
  const Hashes l = make_leaves(70);
  MerkleLevels levels;
  MerkleFrontier frontier;
  // Starts at 1 because an empty cache has no last level for `levels.back()` to return.
  for (std::size_t n = 1; n <= l.size(); ++n) {
    append_leaf_to_levels(levels, l[n - 1]);
    frontier.append(l[n - 1]);
    const MerkleHash want = mth(l, 0, n);
    ASSERT_EQ(merkle_root_from_levels(levels), want) << n;
    ASSERT_EQ(frontier.root(), want) << n;
    ASSERT_EQ(frontier.size(), n);
    // Level i holds ceil(n / 2^i) nodes, the top exactly one.
    std::size_t count = n;
    // For 5 leaves the levels hold 5, 3, 2 and 1 nodes. A last node without a partner still takes
    // a place on the next level, hence the rounding up.
    for (const auto& level : levels) {
      ASSERT_EQ(level.size(), count) << n;
      count = (count + 1) / 2;
    }
    ASSERT_EQ(levels.back().size(), 1u);
  }
}

TEST(MerkleLevels, SubtreeHashesOfEveryRange) {
  const Hashes l = make_leaves(19);
  // The ranges tried need not be aligned or a power of two in size, so the function has to combine
  // cached nodes and not just look one up. Size 0 gives zeros, as for the empty tree.
  const MerkleLevels levels = levels_of(l);
  for (std::size_t start = 0; start < l.size(); ++start)
    for (std::size_t size = 0; start + size <= l.size(); ++size)
      ASSERT_EQ(subtree_hash_from_levels(levels, start, size), mth(l, start, start + size)) << start << "+" << size;
  // Beyond the cached leaves there is nothing to read.
  EXPECT_EQ(subtree_hash_from_levels(levels, 18, 2), MerkleHash{});
  // A range lying wholly past the cache and one that merely runs over its end (18 + 2 > 19) both
  // give zeros, not the hash of a part.
  EXPECT_EQ(subtree_hash_from_levels(levels, 40, 1), MerkleHash{});
}

TEST(MerkleLevels, ProofsEqualTheListProofs) {
  const Hashes all = make_leaves(65);
  // In this larger cache a node near the edge of a smaller tree can cover later leaves too. For n
  // = 5, the level 1 node at index 2 joins leaves 4 and 5, while a tree of 5 has leaf 4 alone
  // there. Using it unchanged would give a wrong proof.
  const MerkleLevels levels = levels_of(all);
  for (const std::size_t n : interesting_sizes()) {
    const auto leaves = std::span(all).first(n);
    const MerkleLevels exact = levels_of(Hashes(leaves.begin(), leaves.end()));
    for (std::size_t m = 0; m < n; ++m) {
      const auto path = merkle_inclusion_path(leaves, m);
      // Over a cache of exactly n leaves and over a larger cache asked about size n.
      ASSERT_EQ(merkle_inclusion_path_from_levels(exact, m, n), path) << m << "/" << n;
      ASSERT_EQ(merkle_inclusion_path_from_levels(levels, m, n), path) << m << "/" << n;
      ASSERT_TRUE(verify_audit_path(leaves[m], m, n, path, merkle_tree_hash(leaves))) << m << "/" << n;
    }
    // Begins at 1 because no consistency proof exists from the empty tree: generators return an
    // empty proof for it and the verifier refuses it.
    for (std::size_t old = 1; old < n; ++old) {
      const auto proof = merkle_consistency_path(old, leaves);
      ASSERT_EQ(merkle_consistency_path_from_levels(exact, old, n), proof) << old << "->" << n;
      ASSERT_EQ(merkle_consistency_path_from_levels(levels, old, n), proof) << old << "->" << n;
      ASSERT_TRUE(verify_consistency(old, n, proof, mth(all, 0, old), mth(all, 0, n))) << old << "->" << n;
    }
  }
}

TEST(MerkleLevels, RangesOutsideTheGuaranteeGiveEmptyProofs) {
  const Hashes l = make_leaves(5);
  const MerkleLevels levels = levels_of(l);
  // An empty result is also the right proof for a one-leaf tree, so callers cannot take it as an
  // error signal and have to check their ranges first.
  EXPECT_TRUE(merkle_inclusion_path(l, 5).empty());
  EXPECT_TRUE(merkle_inclusion_path_from_levels(levels, 5, 5).empty());
  EXPECT_TRUE(merkle_inclusion_path_from_levels(levels, 0, 6).empty());
  EXPECT_TRUE(merkle_consistency_path(0, l).empty());
  EXPECT_TRUE(merkle_consistency_path(5, l).empty());
  EXPECT_TRUE(merkle_consistency_path_from_levels(levels, 0, 5).empty());
  EXPECT_TRUE(merkle_consistency_path_from_levels(levels, 3, 3).empty());
  EXPECT_TRUE(merkle_consistency_path_from_levels(levels, 3, 6).empty());
}

// --- Stored complete nodes -------------------------------------------------------------------

// The complete nodes a store keeps, as the frontier closes them, with every read counted.
struct NodeStore {
  // Keyed by (level, index): the node covers leaves index * 2^level up to (index + 1) * 2^level.
  // Subtrees that are still incomplete are not stored.
  std::map<std::pair<unsigned, std::uint64_t>, MerkleHash> nodes;
  // Mutable because `reader` is const while its callback still has to count.
  mutable std::size_t reads = 0;
  // The callback captures `this`, so the store must outlive it and stay where it is.
  MerkleNodeRead reader() const {
    return [this](unsigned level, std::uint64_t index) {
      ++reads;
      // `at` throws for a node that was never stored, so a function that asks for an incomplete
      // subtree fails the test instead of working on with a made-up hash.
      return nodes.at({level, index});
    };
  }
};

NodeStore store_of(const Hashes& leaves) {
  NodeStore s;
  MerkleFrontier f;
  for (const auto& l : leaves) {
    const auto closed = f.append_closing(l);
    // Entry i of `closed` is the node completed at level i, and `f.size()` already counts the new
    // leaf. The 12th leaf closes three nodes: level 0 index 11, level 1 index 5 and level 2 index
    // 2, from 12 >> 2 = 3, less 1. Level 3 stays open, as 12 is not a multiple of 8.
    for (unsigned i = 0; i < closed.size(); ++i) s.nodes[{i, (f.size() >> i) - 1}] = closed[i];
  }
  return s;
}

TEST(MerkleNodes, ClosedNodesAreTheAlignedSubtrees) {
  const Hashes l = make_leaves(37);
  const NodeStore s = store_of(l);
  for (const auto& [key, node] : s.nodes) {
    // Node (2, 3), for instance, has width 4 and must equal the tree hash of leaves 12 to 15.
    const std::size_t width = std::size_t{1} << key.first;
    ASSERT_EQ(node, mth(l, key.second * width, (key.second + 1) * width)) << key.first << ":" << key.second;
  }
  // One node per complete aligned subtree: 37 + 18 + 9 + 4 + 2 + 1.
  EXPECT_EQ(s.nodes.size(), 71u);
}

TEST(MerkleNodes, RootsAndProofsEqualTheListFunctions) {
  const Hashes all = make_leaves(40);
  const NodeStore s = store_of(all);
  const MerkleNodeRead read = s.reader();
  // The store holds 40 leaves throughout, while the questions are about smaller trees. Right-hand
  // parts that are incomplete at size n must be put together from smaller complete nodes.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const auto leaves = std::span(all).first(n);
    ASSERT_EQ(subtree_hash_from_nodes(read, 0, n), merkle_tree_hash(leaves)) << n;
    for (std::size_t m = 0; m < n; ++m)
      ASSERT_EQ(merkle_inclusion_path_from_nodes(read, m, n), merkle_inclusion_path(leaves, m)) << m << "/" << n;
    for (std::size_t old = 1; old < n; ++old)
      ASSERT_EQ(merkle_consistency_path_from_nodes(read, old, n), merkle_consistency_path(old, leaves))
          << old << "->" << n;
  }
  EXPECT_TRUE(merkle_inclusion_path_from_nodes(read, 3, 3).empty());
  EXPECT_TRUE(merkle_consistency_path_from_nodes(read, 0, 3).empty());
  EXPECT_TRUE(merkle_consistency_path_from_nodes(read, 3, 3).empty());
}

TEST(MerkleNodes, AProofReadsLogarithmicallyManyNodes) {
  const Hashes all = make_leaves(5000);
  const NodeStore s = store_of(all);
  const MerkleNodeRead read = s.reader();
  std::size_t worst = 0;
  // The sizes include a complete tree of 4096 and sizes just under 5000 and just over 3000. The
  // largest index, 2999, and the largest old size, 3000, are both below the smallest tree size,
  // 3001, so no pair ends early in an empty proof.
  for (const std::uint64_t n : {4999u, 5000u, 4096u, 3001u}) {
    for (const std::uint64_t m : {0u, 1u, 2047u, 2048u, 2999u}) {
      // The count adds up across calls, so it is cleared before each proof to measure that proof
      // alone.
      s.reads = 0;
      (void)merkle_inclusion_path_from_nodes(read, m, n);
      worst = std::max(worst, s.reads);
      s.reads = 0;
      (void)merkle_consistency_path_from_nodes(read, m + 1, n);
      worst = std::max(worst, s.reads);
    }
  }
  // Two reads per level of a 13-level tree bound every proof; the leaves alone are 5000.
  EXPECT_LE(worst, 26u);
}

TEST(MerkleNodes, FrontierRoundTripsThroughItsStoredForm) {
  const Hashes l = make_leaves(23);
  MerkleFrontier f;
  for (std::size_t n = 1; n <= l.size(); ++n) {
    f.append(l[n - 1]);
    const auto subtrees = f.subtrees();
    // One subtree is kept per set bit of the size: 23 is 10111 in binary, giving subtrees of 16,
    // 4, 2 and 1 leaves.
    ASSERT_EQ(subtrees.size(), static_cast<std::size_t>(std::popcount(n)));
    auto back = MerkleFrontier::from_subtrees(n, subtrees);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->root(), mth(l, 0, n));
    // Appending after the restore shows that the subtrees went back to their proper levels; an
    // equal root alone would not show that the frontier can still grow.
    if (n < l.size()) {
      back->append(l[n]);
      ASSERT_EQ(back->root(), mth(l, 0, n + 1));
    }
  }
  // Size 3 has two set bits and needs two subtrees, so one is refused. Size 0 takes none.
  EXPECT_FALSE(MerkleFrontier::from_subtrees(3, Hashes{l[0]}).has_value());
  EXPECT_FALSE(MerkleFrontier::from_subtrees(0, Hashes{l[0]}).has_value());
  EXPECT_EQ(MerkleFrontier::from_subtrees(0, Hashes{})->root(), MerkleHash{});
}

// --- Verifiers against tampered proofs ----------------------------------------------------

// Every proof of a size, changed in each of three ways, must be refused.
template <class T>
std::vector<std::vector<T>> tampered(const std::vector<T>& proof, const T& extra) {
  // A proof of k nodes gives 3k + 1 variants: k changed, k shortened and k + 1 with `extra`
  // inserted, the last of these after the final node. An empty proof still gives one.
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < proof.size(); ++i) {
    auto changed = proof;
    // An AuditStep has its sibling hash changed and its side left alone; wrong sides are tried
    // separately. Taking i modulo 32 moves the changed byte along the hash from node to node.
    if constexpr (std::is_same_v<T, AuditStep>) changed[i].sibling[i % 32] ^= 0x01;
    else changed[i][i % 32] ^= 0x01;
    out.push_back(changed);
    auto missing = proof;
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(missing);
  }
  for (std::size_t i = 0; i <= proof.size(); ++i) {
    auto inserted = proof;
    inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), extra);
    out.push_back(inserted);
  }
  return out;
}

TEST(MerkleVerify, RefusesChangedMissingAndExtraNodes) {
  const Hashes all = make_leaves(33);
  for (const std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
    const auto leaves = std::span(all).first(n);
    const MerkleHash root = merkle_tree_hash(leaves);
    for (std::size_t m = 0; m < n; ++m) {
      const auto path = merkle_inclusion_path(leaves, m);
      // verify_inclusion takes bare hashes and must derive the sides from the index and size,
      // while verify_audit_path is handed the sides and must check them.
      Hashes bare;
      for (const auto& s : path) bare.push_back(s.sibling);
      ASSERT_TRUE(verify_inclusion(leaves[m], m, n, bare, root));
      for (const auto& bad : tampered(bare, root)) ASSERT_FALSE(verify_inclusion(leaves[m], m, n, bad, root)) << m << "/" << n;
      for (const auto& bad : tampered(path, AuditStep{AuditStep::SIBLING_RIGHT, root}))
        ASSERT_FALSE(verify_audit_path(leaves[m], m, n, bad, root)) << m << "/" << n;
      // A side byte that disagrees with the position, though the hashes are right.
      for (std::size_t i = 0; i < path.size(); ++i) {
        auto flipped = path;
        // XOR with 1 names the opposite side; 2, set below, names neither.
        flipped[i].side ^= 1;
        ASSERT_FALSE(verify_audit_path(leaves[m], m, n, flipped, root));
        flipped[i].side = 2;
        ASSERT_FALSE(verify_audit_path(leaves[m], m, n, flipped, root));
      }
      // A valid proof must not hold for the next position. The guard keeps m + 1 inside the tree,
      // so the refusal comes from the position and not from the range check.
      if (m + 1 < n) {
        ASSERT_FALSE(verify_inclusion(leaves[m], m + 1, n, bare, root));
      }
    }
    for (std::size_t old = 1; old < n; ++old) {
      const auto proof = merkle_consistency_path(old, leaves);
      const MerkleHash old_root = mth(all, 0, old);
      ASSERT_TRUE(verify_consistency(old, n, proof, old_root, root));
      for (const auto& bad : tampered(proof, old_root))
        ASSERT_FALSE(verify_consistency(old, n, bad, old_root, root)) << old << "->" << n;
      // Swapping the two roots must fail: the proof has a direction, from the older head to the
      // newer.
      ASSERT_FALSE(verify_consistency(old, n, proof, root, old_root));
    }
  }
}

TEST(MerkleVerify, SizeEdges) {
  const Hashes l = make_leaves(2);
  const MerkleHash r1 = l[0];
  // The one-leaf tree needs no proof nodes, as its root is the leaf. Size 0 contains no leaf to
  // prove, and index 1 lies outside a tree of size 1.
  EXPECT_TRUE(verify_inclusion(l[0], 0, 1, {}, r1));
  EXPECT_FALSE(verify_inclusion(l[0], 0, 0, {}, MerkleHash{}));
  EXPECT_FALSE(verify_inclusion(l[0], 1, 1, {}, r1));
  // Two heads of one size are consistent with an empty proof exactly when their roots agree.
  const MerkleHash r2 = mth(l, 0, 2);
  EXPECT_TRUE(verify_consistency(1, 1, {}, r1, r1));
  EXPECT_TRUE(verify_consistency(2, 2, {}, r2, r2));
  EXPECT_FALSE(verify_consistency(2, 2, {}, r2, r1));
  EXPECT_FALSE(verify_consistency(1, 1, Hashes{r1}, r1, r1));
  EXPECT_FALSE(verify_consistency(2, 2, Hashes{l[0]}, r2, r2));
  // Nothing is proved from the empty tree, whatever its root.
  EXPECT_FALSE(verify_consistency(0, 0, {}, MerkleHash{}, MerkleHash{}));
  EXPECT_FALSE(verify_consistency(0, 1, {}, MerkleHash{}, r1));
  // An old size above the new one is refused even though the two roots are equal.
  EXPECT_FALSE(verify_consistency(2, 1, {}, r1, r1));
}

// --- The public RFC 6962 vectors ----------------------------------------------------------

struct Suite {
  std::string file;
  json::Value doc;
};

std::vector<Suite> suite() {
  std::vector<Suite> out;
  for (const auto& path : test_support::suite_files("merkle_rfc6962")) {
    auto doc = json::parse(test_support::read_file(path));
    // A file that does not parse is recorded as a failure and skipped, so the others are still
    // checked. ASSERT cannot be used here, because it returns without a value.
    EXPECT_TRUE(doc.has_value()) << path;
    if (doc) out.push_back({path.filename().string(), std::move(*doc)});
  }
  // Without this a missing directory would leave the loops below with nothing to do.
  EXPECT_FALSE(out.empty()) << "no files in merkle_rfc6962 under " << test_support::vectors_dir();
  return out;
}

std::string text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->as_string() : std::string();
}

// A missing key, or a value that is not an unsigned 64-bit number, becomes 2^64 - 1. Used as a
// leaf index with `at`, that throws instead of quietly reading leaf 0.
std::uint64_t number(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->as_uint64().value_or(~std::uint64_t{0}) : ~std::uint64_t{0};
}

// A hash as the file writes it; nullopt for a value that is not 32 bytes (such a proof cannot
// even be handed to the verifiers, so it counts as refused).
std::optional<MerkleHash> decode(const Suite& s, const json::Value& v) {
  const std::string enc = text(s.doc, "encoding");
  // Any encoding other than "hex", a missing one included, is read as base64.
  if (enc == "hex") {
    auto b = crypto::hex_decode(v.as_string());
    return b ? to_hash(*b) : std::nullopt;
  }
  auto b = crypto::base64_decode(v.as_string());
  return b ? to_hash(*b) : std::nullopt;
}

std::optional<Hashes> decode_list(const Suite& s, const json::Value* list) {
  Hashes out;
  // An absent or null list is an empty proof, which is valid for a one-leaf tree. That differs
  // from nullopt, returned when an item does not decode to 32 bytes.
  if (list == nullptr || list->is_null()) return out;
  for (const auto& item : list->items()) {
    auto x = decode(s, item);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

std::optional<MerkleHash> decode_key(const Suite& s, const json::Value& c, std::string_view key) {
  const json::Value* v = c.find(key);
  return v ? decode(s, *v) : std::nullopt;
}

const json::Value& cases_of(const Suite& s) {
  // Static because a reference is returned: a local fallback would be gone on return. The other
  // result points into `s.doc`, so the suite must outlive it.
  static const json::Value none = json::Value::array();
  const json::Value* c = s.doc.find("cases");
  return c ? *c : none;
}

// The reference tree's leaves, hashed as RFC 6962 leaves.
std::optional<Hashes> reference_leaves(const std::vector<Suite>& all) {
  // The first file with a "leaves" list supplies the tree for the whole suite. The items are raw
  // leaf data in hex, so leaf_hash is applied here.
  for (const auto& s : all) {
    const json::Value* leaves = s.doc.find("leaves");
    if (!leaves) continue;
    Hashes out;
    for (const auto& l : leaves->items()) out.push_back(leaf_hash(crypto::hex_decode(l.as_string()).value()));
    return out;
  }
  return std::nullopt;
}

TEST(MerkleVectors, ReferenceTreeLeavesAndRoots) {
  const auto all = suite();
  // Counts the cases reached, so that a suite whose keys no longer match fails at the end instead
  // of passing with nothing compared.
  std::size_t checked = 0;
  for (const auto& s : all) {
    if (!s.doc.find("rootCases")) continue;
    const auto leaves = reference_leaves(all).value();
    for (const auto& c : s.doc.find("leafHashCases")->items()) {
      EXPECT_EQ(hex(leaves.at(number(c, "leafIndex"))), text(c, "leafHash")) << s.file;
      ++checked;
    }
    for (const auto& c : s.doc.find("rootCases")->items()) {
      const std::uint64_t n = number(c, "treeSize");
      const auto span = std::span(leaves).first(n);
      MerkleLevels levels;
      for (const auto& l : span) append_leaf_to_levels(levels, l);
      if (n == 0) {
        // The published empty root is RFC 6962's; ours is zeros on purpose.
        EXPECT_EQ(text(c, "root"), hex(h(crypto::sha256({}))));
        EXPECT_EQ(merkle_tree_hash(span), MerkleHash{});
      } else {
        EXPECT_EQ(hex(merkle_tree_hash(span)), text(c, "root")) << s.file << " size " << n;
        EXPECT_EQ(hex(merkle_root_from_levels(levels)), text(c, "root")) << s.file << " size " << n;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(MerkleVectors, DerivedProofsAreGeneratedAndVerified) {
  const auto all = suite();
  const auto leaves_opt = reference_leaves(all);
  ASSERT_TRUE(leaves_opt.has_value());
  const Hashes& leaves = *leaves_opt;
  // A cache of the whole reference tree is asked about the smaller sizes that the cases name, as
  // in ProofsEqualTheListProofs.
  const MerkleLevels levels = levels_of(leaves);
  std::size_t checked = 0;
  for (const auto& s : all) {
    for (const auto& c : cases_of(s).items()) {
      if (c.find("wantErr")) continue;  // the probes have their own test
      const auto proof = decode_list(s, c.find("proof")).value();
      // A "leafIndex" marks an inclusion case; without one the case is read as a consistency case
      // between size1 and size2.
      if (c.find("leafIndex")) {
        const std::uint64_t m = number(c, "leafIndex"), n = number(c, "treeSize");
        const auto path = merkle_inclusion_path(std::span(leaves).first(n), m);
        Hashes bare;
        for (const auto& step : path) bare.push_back(step.sibling);
        EXPECT_EQ(bare, proof) << s.file << " " << m << "/" << n;
        EXPECT_EQ(merkle_inclusion_path_from_levels(levels, m, n), path);
        const auto leaf = decode_key(s, c, "leafHash").value();
        const auto root = decode_key(s, c, "root").value();
        EXPECT_TRUE(verify_inclusion(leaf, m, n, proof, root)) << s.file << " " << m << "/" << n;
        EXPECT_TRUE(verify_audit_path(leaf, m, n, path, root));
      } else {
        const std::uint64_t m = number(c, "size1"), n = number(c, "size2");
        const auto root1 = decode_key(s, c, "root1").value();
        const auto root2 = decode_key(s, c, "root2").value();
        // Equal sizes have nothing to generate, so the published proof must be empty and the case
        // goes straight to the verifier.
        if (m < n) {
          EXPECT_EQ(merkle_consistency_path(m, std::span(leaves).first(n)), proof) << s.file << " " << m << "->" << n;
          EXPECT_EQ(merkle_consistency_path_from_levels(levels, m, n), proof);
        } else {
          EXPECT_TRUE(proof.empty());
        }
        EXPECT_TRUE(verify_consistency(m, n, proof, root1, root2)) << s.file << " " << m << "->" << n;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(MerkleVectors, VerificationProbes) {
  std::size_t checked = 0;
  for (const auto& s : suite()) {
    for (const auto& c : cases_of(s).items()) {
      const json::Value* want_err = c.find("wantErr");
      if (!want_err) continue;
      // Kept optional here: probes may hold malformed hashes on purpose, and `value()` would throw
      // where a refusal is the right answer.
      const auto proof = decode_list(s, c.find("proof"));
      bool accepted = false;
      if (c.find("leafIdx")) {
        const auto leaf = decode_key(s, c, "leafHash");
        const auto root = decode_key(s, c, "root");
        // The decoded values are tested first, so nothing empty is dereferenced and a value that
        // did not decode leaves `accepted` false.
        accepted = proof && leaf && root &&
                   verify_inclusion(*leaf, number(c, "leafIdx"), number(c, "treeSize"), *proof, *root);
      } else {
        const auto root1 = decode_key(s, c, "root1");
        const auto root2 = decode_key(s, c, "root2");
        accepted = proof && root1 && root2 &&
                   verify_consistency(number(c, "size1"), number(c, "size2"), *proof, *root1, *root2);
      }
      // A true wantErr means the probe must be refused, hence the negation. Probes with a false
      // wantErr must be accepted, so a verifier that refused everything would fail on them.
      EXPECT_EQ(accepted, !want_err->as_bool()) << s.file << " " << text(c, "file") << " (" << text(c, "desc") << ")";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace rodad::verify
