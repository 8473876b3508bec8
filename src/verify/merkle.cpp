#include "verify/merkle.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include "crypto/hash.h"

namespace rodad::verify {

namespace {

// The tree of no leaves has the root of 32 zero bytes. RFC 6962 uses SHA-256 of the empty
// string instead; logs and peers of this system agree on zeros, and a proof never names the
// empty tree, so the difference never reaches a proof.
constexpr MerkleHash kEmptyRoot{};

// The largest power of two strictly below n (n >= 2): the size of the left subtree.
std::uint64_t split_point(std::uint64_t n) { return std::bit_floor(n - 1); }

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The audit path and the consistency proof are built by one recursion each over "the tree hash
// of this range of leaves", which the list functions compute from the leaves and the level
// functions read from the cache.
template <class SubtreeHash>
void audit_path(const SubtreeHash& mth, std::uint64_t start, std::uint64_t n, std::uint64_t m,
                std::vector<AuditStep>& out) {
  if (n < 2) return;
  const std::uint64_t k = split_point(n);
  if (m < k) {
    audit_path(mth, start, k, m, out);
    out.push_back({AuditStep::SIBLING_RIGHT, mth(start + k, n - k)});
  } else {
    audit_path(mth, start + k, n - k, m - k, out);
    out.push_back({AuditStep::SIBLING_LEFT, mth(start, k)});
  }
}

// SUBPROOF(m, D[start : start + n], complete). Only called with 0 < m <= n, so every split is of
// at least two leaves.
template <class SubtreeHash>
void subproof(const SubtreeHash& mth, std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
              std::vector<MerkleHash>& out) {
  if (m == n) {
    if (!complete) out.push_back(mth(start, n));
    return;
  }
  const std::uint64_t k = split_point(n);
  if (m <= k) {
    subproof(mth, m, start, k, complete, out);
    out.push_back(mth(start + k, n - k));
  } else {
    subproof(mth, m - k, start + k, n - k, false, out);
    out.push_back(mth(start, k));
  }
}

MerkleHash tree_hash(std::span<const MerkleHash> d) {
  if (d.empty()) return kEmptyRoot;
  if (d.size() == 1) return d[0];
  const std::uint64_t k = split_point(d.size());
  return merkle_node_hash(tree_hash(d.first(k)), tree_hash(d.subspan(k)));
}

std::uint64_t cached_leaves(const MerkleLevels& levels) { return levels.empty() ? 0 : levels[0].size(); }

// Folds an audit path up from the leaf (RFC 6962 verification). `sibling(i, on_left)` gives
// step i's sibling hash, or null when that step cannot stand where the leaf's position puts it.
template <class Sibling>
bool fold_audit_path(const MerkleHash& leaf, std::uint64_t index, std::uint64_t tree_size, std::size_t steps,
                     const Sibling& sibling, const MerkleHash& root) {
  if (index >= tree_size) return false;
  std::uint64_t fn = index;
  std::uint64_t sn = tree_size - 1;
  MerkleHash r = leaf;
  for (std::size_t i = 0; i < steps; ++i) {
    if (sn == 0) return false;  // a step beyond the root
    const bool on_left = (fn & 1) || fn == sn;
    const MerkleHash* s = sibling(i, on_left);
    if (s == nullptr) return false;
    if (on_left) {
      r = merkle_node_hash(*s, r);
      // A node that is the last of its level with nothing to its right is copied up: skip the
      // levels where it has no sibling.
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = merkle_node_hash(r, *s);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && r == root;
}

}  // namespace

std::array<std::uint8_t, 33> AuditStep::to_bytes() const {
  std::array<std::uint8_t, 33> out{};
  out[0] = side;
  std::copy(sibling.begin(), sibling.end(), out.begin() + 1);
  return out;
}

MerkleHash merkle_node_hash(const MerkleHash& left, const MerkleHash& right) {
  std::array<std::uint8_t, 65> buf;
  buf[0] = 0x01;
  std::memcpy(buf.data() + 1, left.data(), 32);
  std::memcpy(buf.data() + 33, right.data(), 32);
  return crypto::sha256(buf);
}

MerkleHash merkle_tree_hash(std::span<const MerkleHash> leaves) { return tree_hash(leaves); }

std::vector<AuditStep> merkle_inclusion_path(std::span<const MerkleHash> leaves, std::uint64_t index) {
  std::vector<AuditStep> out;
  if (index >= leaves.size()) return out;
  const auto mth = [&](std::uint64_t start, std::uint64_t size) { return tree_hash(leaves.subspan(start, size)); };
  audit_path(mth, 0, leaves.size(), index, out);
  return out;
}

std::vector<MerkleHash> merkle_consistency_path(std::uint64_t old_size, std::span<const MerkleHash> leaves) {
  std::vector<MerkleHash> out;
  if (old_size == 0 || old_size >= leaves.size()) return out;
  const auto mth = [&](std::uint64_t start, std::uint64_t size) { return tree_hash(leaves.subspan(start, size)); };
  subproof(mth, old_size, 0, leaves.size(), true, out);
  return out;
}

void append_leaf_to_levels(MerkleLevels& levels, const MerkleHash& leaf) {
  if (levels.empty()) levels.emplace_back();
  levels[0].push_back(leaf);
  std::size_t i = 1;
  for (; levels[i - 1].size() > 1; ++i) {
    if (levels.size() <= i) levels.emplace_back();
    const auto& below = levels[i - 1];
    auto& level = levels[i];
    const std::size_t c = below.size();
    // Only the last node of the level can change: it is replaced, or a new one is added.
    if (c % 2 == 1) {
      level.resize((c - 1) / 2);
      level.push_back(below[c - 1]);
    } else {
      level.resize(c / 2 - 1);
      level.push_back(merkle_node_hash(below[c - 2], below[c - 1]));
    }
  }
  levels.resize(i);
}

MerkleHash merkle_root_from_levels(const MerkleLevels& levels) {
  if (cached_leaves(levels) == 0) return kEmptyRoot;
  return levels.back().front();
}

MerkleHash subtree_hash_from_levels(const MerkleLevels& levels, std::uint64_t start, std::uint64_t size) {
  const std::uint64_t leaves = cached_leaves(levels);
  if (size == 0 || start >= leaves || size > leaves - start) return kEmptyRoot;
  if (size == 1) return levels[0][start];
  // A complete, aligned subtree is one cached node.
  if (std::has_single_bit(size) && start % size == 0) {
    const unsigned j = static_cast<unsigned>(std::countr_zero(size));
    if (j < levels.size() && start / size < levels[j].size()) return levels[j][start / size];
  }
  // So is the subtree that runs to the last leaf from a boundary of level j: the last node of
  // that level covers exactly it. This saves the recursion for the right edge of the whole tree.
  if (start + size == leaves) {
    const unsigned j = static_cast<unsigned>(std::bit_width(size - 1));
    if (j < levels.size() && start % (std::uint64_t{1} << j) == 0 && (start >> j) + 1 == levels[j].size())
      return levels[j][start >> j];
  }
  const std::uint64_t k = split_point(size);
  return merkle_node_hash(subtree_hash_from_levels(levels, start, k),
                          subtree_hash_from_levels(levels, start + k, size - k));
}

std::vector<AuditStep> merkle_inclusion_path_from_levels(const MerkleLevels& levels, std::uint64_t index,
                                                         std::uint64_t tree_size) {
  std::vector<AuditStep> out;
  if (index >= tree_size || tree_size > cached_leaves(levels)) return out;
  const auto mth = [&](std::uint64_t start, std::uint64_t size) { return subtree_hash_from_levels(levels, start, size); };
  audit_path(mth, 0, tree_size, index, out);
  return out;
}

std::vector<MerkleHash> merkle_consistency_path_from_levels(const MerkleLevels& levels, std::uint64_t old_size,
                                                            std::uint64_t new_size) {
  std::vector<MerkleHash> out;
  if (old_size == 0 || old_size >= new_size || new_size > cached_leaves(levels)) return out;
  const auto mth = [&](std::uint64_t start, std::uint64_t size) { return subtree_hash_from_levels(levels, start, size); };
  subproof(mth, old_size, 0, new_size, true, out);
  return out;
}

MerkleHash subtree_hash_from_nodes(const MerkleNodeRead& node, std::uint64_t start, std::uint64_t size) {
  if (size == 0) return kEmptyRoot;
  if (std::has_single_bit(size) && start % size == 0)
    return node(static_cast<unsigned>(std::countr_zero(size)), start / size);
  const std::uint64_t k = split_point(size);
  return merkle_node_hash(subtree_hash_from_nodes(node, start, k), subtree_hash_from_nodes(node, start + k, size - k));
}

std::vector<AuditStep> merkle_inclusion_path_from_nodes(const MerkleNodeRead& node, std::uint64_t index,
                                                        std::uint64_t tree_size) {
  std::vector<AuditStep> out;
  if (index >= tree_size) return out;
  const auto mth = [&](std::uint64_t start, std::uint64_t size) { return subtree_hash_from_nodes(node, start, size); };
  audit_path(mth, 0, tree_size, index, out);
  return out;
}

std::vector<MerkleHash> merkle_consistency_path_from_nodes(const MerkleNodeRead& node, std::uint64_t old_size,
                                                           std::uint64_t new_size) {
  std::vector<MerkleHash> out;
  if (old_size == 0 || old_size >= new_size) return out;
  const auto mth = [&](std::uint64_t start, std::uint64_t size) { return subtree_hash_from_nodes(node, start, size); };
  subproof(mth, old_size, 0, new_size, true, out);
  return out;
}

std::vector<MerkleHash> MerkleFrontier::append_closing(const MerkleHash& leaf) {
  std::vector<MerkleHash> closed{leaf};
  MerkleHash carry = leaf;
  unsigned i = 0;
  for (; (size_ >> i) & 1; ++i) {
    carry = merkle_node_hash(subtrees_[i], carry);
    closed.push_back(carry);
  }
  if (subtrees_.size() <= i) subtrees_.resize(i + 1);
  subtrees_[i] = carry;
  ++size_;
  return closed;
}

std::vector<MerkleHash> MerkleFrontier::subtrees() const {
  std::vector<MerkleHash> out;
  for (unsigned i = 0; i < subtrees_.size(); ++i)
    if ((size_ >> i) & 1) out.push_back(subtrees_[i]);
  return out;
}

std::optional<MerkleFrontier> MerkleFrontier::from_subtrees(std::uint64_t size, std::span<const MerkleHash> subtrees) {
  if (static_cast<std::size_t>(std::popcount(size)) != subtrees.size()) return std::nullopt;
  MerkleFrontier f;
  f.size_ = size;
  f.subtrees_.resize(static_cast<std::size_t>(std::bit_width(size)));
  std::size_t next = 0;
  for (unsigned i = 0; i < f.subtrees_.size(); ++i)
    if ((size >> i) & 1) f.subtrees_[i] = subtrees[next++];
  return f;
}

std::optional<MerkleFrontier> MerkleFrontier::from_bytes(std::uint64_t size, std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 32 != 0) return std::nullopt;
  std::vector<MerkleHash> subtrees(bytes.size() / 32);
  for (std::size_t i = 0; i < subtrees.size(); ++i)
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * 32), 32, subtrees[i].begin());
  return from_subtrees(size, subtrees);
}

void MerkleFrontier::append(const MerkleHash& leaf) {
  MerkleHash carry = leaf;
  unsigned i = 0;
  // Adding one to the size carries through its low set bits; each carry merges two subtrees.
  for (; (size_ >> i) & 1; ++i) carry = merkle_node_hash(subtrees_[i], carry);
  if (subtrees_.size() <= i) subtrees_.resize(i + 1);
  subtrees_[i] = carry;
  ++size_;
}

MerkleHash MerkleFrontier::root() const {
  if (size_ == 0) return kEmptyRoot;
  // The smallest subtree is the deepest right child; each larger one is a left sibling above it.
  const unsigned lowest = static_cast<unsigned>(std::countr_zero(size_));
  MerkleHash r = subtrees_[lowest];
  for (unsigned i = lowest + 1; i < subtrees_.size(); ++i)
    if ((size_ >> i) & 1) r = merkle_node_hash(subtrees_[i], r);
  return r;
}

bool verify_inclusion(const MerkleHash& leaf, std::uint64_t index, std::uint64_t tree_size,
                      std::span<const MerkleHash> proof, const MerkleHash& root) {
  return fold_audit_path(leaf, index, tree_size, proof.size(),
                         [&](std::size_t i, bool) { return &proof[i]; }, root);
}

bool verify_audit_path(const MerkleHash& leaf, std::uint64_t index, std::uint64_t tree_size,
                       std::span<const AuditStep> path, const MerkleHash& root) {
  return fold_audit_path(
      leaf, index, tree_size, path.size(),
      [&](std::size_t i, bool on_left) -> const MerkleHash* {
        const std::uint8_t want = on_left ? AuditStep::SIBLING_LEFT : AuditStep::SIBLING_RIGHT;
        return path[i].side == want ? &path[i].sibling : nullptr;
      },
      root);
}

bool verify_consistency(std::uint64_t old_size, std::uint64_t new_size, std::span<const MerkleHash> proof,
                        const MerkleHash& old_root, const MerkleHash& new_root) {
  if (old_size == 0 || old_size > new_size) return false;
  if (old_size == new_size) return proof.empty() && old_root == new_root;
  if (proof.empty()) return false;
  // When the old tree is a complete subtree of the new one, the proof leaves out its root, which
  // the verifier already holds.
  std::size_t next = 0;
  MerkleHash fr;
  if (std::has_single_bit(old_size)) {
    fr = old_root;
  } else {
    fr = proof[0];
    next = 1;
  }
  MerkleHash sr = fr;
  std::uint64_t fn = old_size - 1;
  std::uint64_t sn = new_size - 1;
  while (fn & 1) {
    fn >>= 1;
    sn >>= 1;
  }
  for (; next < proof.size(); ++next) {
    const MerkleHash& c = proof[next];
    if (sn == 0) return false;
    if ((fn & 1) || fn == sn) {
      fr = merkle_node_hash(c, fr);
      sr = merkle_node_hash(c, sr);
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = merkle_node_hash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && fr == old_root && sr == new_root;
}

std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const MerkleHash& root,
                                            time::Instant timestamp) {
  std::vector<std::uint8_t> out;
  out.reserve(56 + log_id.size());
  constexpr std::uint64_t kLengthCap = std::numeric_limits<std::uint32_t>::max();
  put_le(out, std::min<std::uint64_t>(log_id.size(), kLengthCap), 4);
  out.insert(out.end(), log_id.begin(), log_id.end());
  put_le(out, tree_size, 8);
  out.insert(out.end(), root.begin(), root.end());
  // Seconds round towards the past, so the nanoseconds are never negative, before 1970 too.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp - seconds).count();
  put_le(out, static_cast<std::uint64_t>(seconds.time_since_epoch().count()), 8);
  put_le(out, static_cast<std::uint64_t>(nanos), 4);
  return out;
}

}  // namespace rodad::verify
