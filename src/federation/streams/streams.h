// The stream logs' shared vocabulary: every live stream is an RFC 6962 log whose leaves are its
// chunk hashes in seq order. Here: the delivery receipt and its signing bytes, the JSON forms the
// stream methods return, the tree-head checks that do not depend on a dialect, the manifest a seal
// writes, and the planning of which stored Merkle nodes a root or a proof needs.
//
// The log is kept in each database as its complete, aligned subtrees (store.h), so the tree is
// never rebuilt from all chunks per call: a root or a proof names the O(log n) nodes it reads,
// the store fetches exactly those, and the Merkle library composes them.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/hybrid_signature.h"
#include "codec/shared_records.h"
#include "federation/blobs/blobs.h"
#include "codec/record_json.h"
#include "verify/merkle.h"

namespace rodad::streams {

using blobs::BlobResult;
using blobs::Hash32;

// A subscriber's signed statement that it received chunk `k` of a stream under `epoch`, having
// seen the stream root `chunk_root`.
struct DeliveryReceipt {
  std::string stream_id;
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;
  Hash32 chunk_root{};
  codec::HybridSignature signature;
  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
};

// "nuvra-delivery-receipt/v1", then (little-endian) the subscriber key id and the stream id each
// with a u32 length (saturating), epoch (u64), chunk_root, k (u64): 81 + both lengths bytes.
std::vector<std::uint8_t> receipt_signing_bytes(const DeliveryReceipt& r);

// The receipts as the listing returns them: a compact array in the order given.
std::string receipts_to_json(const std::vector<DeliveryReceipt>& receipts);

// An inclusion proof over a stream log.
struct StreamInclusionProof {
  std::uint64_t entry_index = 0;
  Hash32 leaf_hash{};
  std::vector<verify::AuditStep> siblings;  // leaf level first
  Hash32 root{};
};
// {"entry_index","leaf_hash","siblings":[[right?, hash]...],"root"}, hashes as byte arrays.
std::string inclusion_proof_to_json(const StreamInclusionProof& p);

// SHA-256(0x00 || chunk_sha): the leaf a chunk puts into its stream's log.
Hash32 chunk_leaf_hash(const Hash32& chunk_sha);

// The stored 32-byte value of a stream table column; "stream-sth root_hash column expected 32
// bytes, got {}" otherwise (a back-end error: the value is the store's own).
BlobResult<Hash32> hash_from_column(const crypto::Bytes& b);

// The stream id a tree head's log id names: "stream:" and a non-empty rest.
BlobResult<std::string> stream_id_of_log(std::string_view log_id);

// ---------------------------------------------------------------------------------------------
// Stored Merkle nodes

// Node `index` of level `level`: the tree hash of leaves index * 2^level .. (index + 1) * 2^level - 1.
struct NodeKey {
  unsigned level = 0;
  std::uint64_t index = 0;
  friend auto operator<=>(const NodeKey&, const NodeKey&) = default;
};
using NodeMap = std::map<NodeKey, Hash32>;

// What a computation over the stored nodes of a log needs. `run` is called twice: once to learn
// which nodes it reads (they answer zeros), then with the nodes the store fetched; `missing`
// reports a node the second run asked for and did not get.
class NodeReads {
 public:
  template <class Compute>
  static std::vector<NodeKey> plan(Compute&& compute) {
    std::vector<NodeKey> keys;
    compute(verify::MerkleNodeRead([&](unsigned level, std::uint64_t index) {
      keys.push_back({level, index});
      return verify::MerkleHash{};
    }));
    return keys;
  }
  template <class Compute>
  static BlobResult<std::invoke_result_t<Compute, verify::MerkleNodeRead>> run(const NodeMap& nodes,
                                                                              std::string_view stream_id,
                                                                              Compute&& compute) {
    std::optional<NodeKey> missing;
    auto out = compute(verify::MerkleNodeRead([&](unsigned level, std::uint64_t index) {
      const auto it = nodes.find({level, index});
      if (it != nodes.end()) return it->second;
      if (!missing) missing = NodeKey{level, index};
      return verify::MerkleHash{};
    }));
    if (missing) return std::unexpected(missing_node(stream_id, *missing));
    return out;
  }

 private:
  static errors::BlobError missing_node(std::string_view stream_id, const NodeKey& key);
};

// The frontier a store keeps as concatenated 32-byte subtrees, smallest first; none when the
// bytes do not fit the leaf count.
std::optional<verify::MerkleFrontier> frontier_from_bytes(std::uint64_t leaves, const crypto::Bytes& bytes);
crypto::Bytes frontier_to_bytes(const verify::MerkleFrontier& f);

// ---------------------------------------------------------------------------------------------
// Sealing

struct SealChunk {
  Hash32 sha{};
  std::int64_t size = 0;
};
struct StreamManifest {
  Hash32 address{};
  std::string text;
  std::uint64_t total_size = 0;
};
// The chunk-DAG manifest of the chunks in seq order, its text and its address; refuses an empty
// stream, a chunk size outside u32, a total past i64 and a text longer than `inline_cap`.
BlobResult<StreamManifest> build_stream_manifest(std::string_view stream_id, const std::vector<SealChunk>& chunks,
                                                 std::uint64_t inline_cap);

}  // namespace rodad::streams

namespace rodad::federation {
// All six members required; the positional form is accepted as for every record.
template <>
Decoded<streams::DeliveryReceipt> decode<streams::DeliveryReceipt>(const json::Value& v, Origin origin);
template <>
void encode<streams::DeliveryReceipt>(json::Writer& w, const streams::DeliveryReceipt& r);
}  // namespace rodad::federation
