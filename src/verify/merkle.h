// The Merkle-tree arithmetic of the engine's transparency logs (the audit chain's per-tenant log
// and the per-stream logs): RFC 6962 tree hashes over leaf hashes the caller supplies, audit
// paths, consistency proofs, an incremental cache of tree levels, a compact right frontier, the
// verifiers of both proof kinds, and the bytes a signed tree head signs. Roots, proofs and
// tree-head signatures travel between peers, so every byte here is fixed.
//
// Interior nodes are SHA-256(0x01 || left || right). The left subtree of n >= 2 leaves holds the
// largest power of two strictly below n. The one departure from RFC 6962: the tree of no leaves
// has the root of 32 zero bytes, not SHA-256 of the empty string.
//
// Cost: the list functions (`merkle_tree_hash`, `merkle_inclusion_path`,
// `merkle_consistency_path`) hash every leaf once per call. Logs that grow leaf by leaf keep
// `MerkleLevels` (append: at most one hash per level; proofs: O(log n) node reads and hashes) or,
// when they only need roots, a `MerkleFrontier` (O(log n) memory).
//
// The proof builders do not fail: their callers guarantee the ranges noted on each (and refuse
// others with `TransparencyError`). A range outside the guarantee gives an empty proof rather
// than reading past the leaves.
//
// Thread-safety: the free functions are pure; `MerkleLevels` and `MerkleFrontier` are plain
// values that one thread at a time may change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace rodad::verify {

using MerkleHash = std::array<std::uint8_t, 32>;

// One step of an audit path: 33 bytes on the wire, the side byte and then the sibling's hash.
struct AuditStep {
  // The sibling is the right-hand subtree (the proven leaf lies in the left one).
  static constexpr std::uint8_t SIBLING_RIGHT = 1;
  // The sibling is the left-hand subtree.
  static constexpr std::uint8_t SIBLING_LEFT = 0;

  std::uint8_t side = SIBLING_RIGHT;
  MerkleHash sibling{};

  std::array<std::uint8_t, 33> to_bytes() const;
  friend bool operator==(const AuditStep&, const AuditStep&) = default;
};

// SHA-256(0x01 || left || right).
MerkleHash merkle_node_hash(const MerkleHash& left, const MerkleHash& right);

// The tree hash of the leaves; 32 zero bytes for none.
MerkleHash merkle_tree_hash(std::span<const MerkleHash> leaves);

// The audit path of leaf `index`, deepest step first. Guarantee: index < leaves.size().
std::vector<AuditStep> merkle_inclusion_path(std::span<const MerkleHash> leaves, std::uint64_t index);

// The consistency proof from the tree of the first `old_size` leaves to the tree of all of them,
// deepest hash first. Guarantee: 0 < old_size < leaves.size().
std::vector<MerkleHash> merkle_consistency_path(std::uint64_t old_size, std::span<const MerkleHash> leaves);

// Level 0 holds the leaf hashes in order; level i one node per pair of level i-1 (a lone last
// node copied up unchanged); the last level holds the root alone.
using MerkleLevels = std::vector<std::vector<MerkleHash>>;

// Adds one leaf hash; only the right edge of each level changes.
void append_leaf_to_levels(MerkleLevels& levels, const MerkleHash& leaf);

// The root of all cached leaves; 32 zero bytes when there are none.
MerkleHash merkle_root_from_levels(const MerkleLevels& levels);

// The tree hash of leaves start .. start + size - 1; 32 zero bytes for size 0 or for a range
// beyond the cached leaves.
MerkleHash subtree_hash_from_levels(const MerkleLevels& levels, std::uint64_t start, std::uint64_t size);

// `merkle_inclusion_path` of the tree of the first `tree_size` cached leaves.
// Guarantee: index < tree_size <= number of cached leaves.
std::vector<AuditStep> merkle_inclusion_path_from_levels(const MerkleLevels& levels, std::uint64_t index,
                                                         std::uint64_t tree_size);

// `merkle_consistency_path` between the trees of the first `old_size` and `new_size` cached
// leaves. Guarantee: 0 < old_size < new_size <= number of cached leaves.
std::vector<MerkleHash> merkle_consistency_path_from_levels(const MerkleLevels& levels, std::uint64_t old_size,
                                                            std::uint64_t new_size);

// A log kept in a store rather than in memory holds only its complete, aligned subtrees, which
// never change once the leaves below them exist: node(level, index) is the tree hash of leaves
// index * 2^level .. (index + 1) * 2^level - 1 (level 0: the leaf hashes). Every range of the
// tree splits into such nodes, so a root or a proof reads O(log n) of them.
using MerkleNodeRead = std::function<MerkleHash(unsigned level, std::uint64_t index)>;

// The tree hash of leaves start .. start + size - 1 (32 zero bytes for size 0).
MerkleHash subtree_hash_from_nodes(const MerkleNodeRead& node, std::uint64_t start, std::uint64_t size);

// `merkle_inclusion_path` and `merkle_consistency_path` over stored nodes, with the guarantees of
// the level functions: index < tree_size, and 0 < old_size < new_size. `node` is asked only for
// nodes inside the given tree.
std::vector<AuditStep> merkle_inclusion_path_from_nodes(const MerkleNodeRead& node, std::uint64_t index,
                                                        std::uint64_t tree_size);
std::vector<MerkleHash> merkle_consistency_path_from_nodes(const MerkleNodeRead& node, std::uint64_t old_size,
                                                           std::uint64_t new_size);

// The roots of the complete subtrees along the right edge of a growing tree, for a log that needs
// each new root but no proofs: appending hashes once amortised, a root costs one hash per set bit
// of the size.
class MerkleFrontier {
 public:
  void append(const MerkleHash& leaf);
  // The same, answering the complete subtrees the append closed, lowest level first: element i
  // is the node of level i with index (size() >> i) - 1 after the append (element 0 is the leaf).
  std::vector<MerkleHash> append_closing(const MerkleHash& leaf);
  MerkleHash root() const;
  std::uint64_t size() const { return size_; }

  // The frontier as a store keeps it: its subtrees, smallest first, one per set bit of the size.
  std::vector<MerkleHash> subtrees() const;
  // Back from that form; none when the count of subtrees is not the count of set bits of `size`.
  static std::optional<MerkleFrontier> from_subtrees(std::uint64_t size, std::span<const MerkleHash> subtrees);
  // From those subtrees' 32-byte hashes one after another; none when that is not what `bytes` holds.
  static std::optional<MerkleFrontier> from_bytes(std::uint64_t size, std::span<const std::uint8_t> bytes);

 private:
  // subtrees_[i] is the complete subtree of 2^i leaves when bit i of size_ is set.
  std::vector<MerkleHash> subtrees_;
  std::uint64_t size_ = 0;
};

// Verifiers. Each answers true only for a proof that reproduces the given roots exactly: a
// changed, missing or extra node, a wrong index or size, or a size outside the proof's range
// makes it false.

// An RFC 6962 audit path given as bare sibling hashes (deepest first).
bool verify_inclusion(const MerkleHash& leaf, std::uint64_t index, std::uint64_t tree_size,
                      std::span<const MerkleHash> proof, const MerkleHash& root);

// An audit path with side bytes: every side byte must also be the one the leaf's position
// dictates, so a path cannot be replayed for another index.
bool verify_audit_path(const MerkleHash& leaf, std::uint64_t index, std::uint64_t tree_size,
                       std::span<const AuditStep> path, const MerkleHash& root);

// A consistency proof between two tree heads. A proof from the empty tree proves nothing and is
// refused (1 <= old_size <= new_size); equal sizes need an empty proof and equal roots.
bool verify_consistency(std::uint64_t old_size, std::uint64_t new_size, std::span<const MerkleHash> proof,
                        const MerkleHash& old_root, const MerkleHash& new_root);

// The bytes a signed tree head's signature covers, 56 + log_id.size() of them, integers
// little-endian: log id length (u32, 0xFFFFFFFF when it does not fit below that), the log id,
// tree size (u64), root, timestamp seconds since the epoch (i64) and nanoseconds within that
// second (u32).
std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const MerkleHash& root,
                                            time::Instant timestamp);

}  // namespace rodad::verify
