// The per-target Merkle tree of locale leaves. A leaf is SHA-256 over 0x00 and the locale's
// sub-manifest lines; interior nodes are SHA-256(0x01 || left || right) as in the transparency
// logs. The tree differs from those logs in shape: a leaf count that is not a power of two is
// padded with copies of the last leaf, so the tree is always complete and every proof has
// exactly log2(size) siblings.
//
// Every failure is an integrity error of the verification library, with the check's reason.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "records/tree_head_json.h"
#include "verify/merkle.h"
#include "verify_core/verify_core_error.h"

namespace rodad::coordination {

using verify::MerkleHash;
using verify_core::VerifyCoreError;

MerkleHash locale_leaf_hash(const records::LocaleLeaf& leaf);
// The root over the leaf hashes in the order given; an empty list is refused.
std::expected<MerkleHash, VerifyCoreError> locale_merkle_root(std::span<const MerkleHash> leaves);
// A hash text, optionally "sha256:"-prefixed, of either case; failures begin with `label`.
std::expected<MerkleHash, VerifyCoreError> decode_hash32_hex(std::string_view text, std::string_view label);
// Success only when the proof leads from the leaf to `expected_root`.
std::expected<void, VerifyCoreError> verify_locale_inclusion(const records::LocaleLeaf& leaf,
                                                             const records::LocaleInclusionProof& proof,
                                                             const MerkleHash& expected_root);

// "sha256:" removed when the text begins with it (lowercase only).
std::string_view strip_sha256_prefix(std::string_view text);

}  // namespace rodad::coordination
