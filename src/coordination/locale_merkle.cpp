/*
 * Turns locale records into leaf hashes, folds those into a root, and checks that a proof ties one
 * record to an expected root. The proof check recomputes the leaf hash from the record itself and
 * uses the proof's own leaf_hash only for comparison. It then settles the tree's shape before it
 * decodes any sibling, so the final path computation gets an index, a size and a sibling count
 * that agree. Hash texts go through one decoder, whose label tells the reader of an error which
 * field was bad.
 */
#include "coordination/locale_merkle.h"

#include <bit>
#include <vector>

#include <fmt/format.h>

#include "coordination/text.h"
#include "crypto/hash.h"

namespace rodad::coordination {
namespace {

VerifyCoreError integrity(std::string detail) { return VerifyCoreError::integrity(std::move(detail)); }

// Returns -1 for anything that is not a hex digit, so a caller has to test the result before
// shifting it.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. One prefix at most is
// removed.
std::string_view strip_sha256_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return text;
}

MerkleHash locale_leaf_hash(const records::LocaleLeaf& leaf) {
  // Built by count because a literal that begins with a zero byte would be read as an empty C
  // string. The byte keeps a leaf's preimage apart from an interior node's, which begins with
  // 0x01.
  std::string preimage(1, '\0');
  // The labels, their order and the newlines are all hashed, with no newline after the last value.
  // Any change here gives every leaf a new hash, and proofs made before it stop matching.
  preimage += fmt::format("nuvra.locale_manifest.v1\ntarget={}\nlocale={}\nfiles_root={}\nbuild_id={}\nsigner_identity={}",
                          leaf.target, leaf.lang_code, leaf.files_root, leaf.build_id, leaf.signer_identity);
  return crypto::sha256(crypto::as_bytes(preimage));
}

std::expected<MerkleHash, VerifyCoreError> locale_merkle_root(std::span<const MerkleHash> leaves) {
  // Must come first: leaves.back() below has no element to refer to in an empty span.
  if (leaves.empty()) return std::unexpected(integrity("merkle_root called on empty leaf set"));
  // Padded to a power of two, the tree is complete, and its RFC 6962 hash is the complete
  // tree's root.
  std::vector<MerkleHash> padded(leaves.begin(), leaves.end());
  // With 5 leaves bit_ceil gives 8, so the fifth is appended three more times; 4 leaves stay as
  // they are.
  padded.resize(std::bit_ceil(padded.size()), leaves.back());
  return verify::merkle_tree_hash(padded);
}

// Characters are judged before the total length, so "zz" is reported as an invalid character,
// while "abcd" decodes and is then refused as 2 bytes. An empty text skips the loop and is refused
// as 0 bytes.
std::expected<MerkleHash, VerifyCoreError> decode_hash32_hex(std::string_view text, std::string_view label) {
  const std::string_view hex = strip_sha256_prefix(text);
  const auto failed = [&](std::string inner) {
    return std::unexpected(integrity(fmt::format("{}: hex decode failed ({})", label, inner)));
  };
  // An even length is what keeps hex[i + 1] in range in the loop.
  if (hex.size() % 2 != 0) return failed(fmt::format("hex string odd length ({})", hex.size()));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto hi = static_cast<unsigned char>(hex[i]), lo = static_cast<unsigned char>(hex[i + 1]);
    if (hex_digit(hi) < 0) return failed("invalid hex char: " + char_literal(hi));
    if (hex_digit(lo) < 0) return failed("invalid hex char: " + char_literal(lo));
    // Both digits are known to be 0 to 15 by now. For "a5" this is 10 << 4 | 5, which is 165 or
    // 0xA5.
    bytes.push_back(static_cast<std::uint8_t>(hex_digit(hi) << 4 | hex_digit(lo)));
  }
  if (bytes.size() != 32)
    return std::unexpected(integrity(fmt::format("{}: expected 32 bytes, got {}", label, bytes.size())));
  MerkleHash out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::expected<void, VerifyCoreError> verify_locale_inclusion(const records::LocaleLeaf& leaf,
                                                             const records::LocaleInclusionProof& proof,
                                                             const MerkleHash& expected_root) {
  if (proof.lang_code != leaf.lang_code)
    return std::unexpected(integrity(fmt::format("locale inclusion proof lang_code mismatch: leaf={}, proof={}",
                                                 leaf.lang_code, proof.lang_code)));
  const MerkleHash computed = locale_leaf_hash(leaf);
  auto claimed = decode_hash32_hex(proof.leaf_hash, "leaf_hash");
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (*claimed != computed)
    return std::unexpected(integrity("locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"));
  // Zero has no bit set, so an empty tree is refused here too. The depth computed below equals
  // log2 only for a power of two.
  if (!std::has_single_bit(proof.tree_size))
    return std::unexpected(integrity(fmt::format(
        "locale inclusion proof tree_size not a power of 2 (got {}); padding contract violated", proof.tree_size)));
  if (proof.leaf_index >= proof.tree_size)
    return std::unexpected(integrity(
        fmt::format("locale inclusion proof leaf_index {} >= tree_size {}", proof.leaf_index, proof.tree_size)));
  // A tree_size of 8 has three trailing zero bits and needs three siblings. A tree_size of 1 needs
  // none, and the leaf hash is then itself the root.
  const auto depth = static_cast<std::size_t>(std::countr_zero(proof.tree_size));
  if (proof.sibling_hashes.size() != depth)
    return std::unexpected(integrity(fmt::format("locale inclusion proof sibling count {} != log2(tree_size)={}",
                                                 proof.sibling_hashes.size(), depth)));
  std::vector<MerkleHash> siblings;
  siblings.reserve(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    auto sibling = decode_hash32_hex(proof.sibling_hashes[i], fmt::format("sibling_hashes[{}]", i));
    if (!sibling) return std::unexpected(std::move(sibling.error()));
    siblings.push_back(*sibling);
  }
  // A complete tree's audit path is the RFC 6962 one, deepest sibling first.
  if (!verify::verify_inclusion(computed, proof.leaf_index, proof.tree_size, siblings, expected_root))
    return std::unexpected(integrity("locale inclusion proof reconstructed root != expected parent root"));
  return {};
}

}  // namespace rodad::coordination
