// The stream tables' database work, one implementation per back-end (sqlite.cpp, postgres.cpp),
// and the Merkle cache's catch-up written once over the small `CacheTx` each dialect provides.
//
// The cache (federation_stream_merkle_state / _nodes) holds a stream's complete, aligned subtrees
// and frontier, and the last chunk seq it has read. A read that finds the cache current (not
// marked stale, no chunk beyond its last seq) reads the nodes it needs in one snapshot and writes
// nothing. Otherwise one write transaction appends the new chunks' leaves (or, after the chunk
// index changed below what the cache read, rebuilds the stream's cache) and reads the nodes there.
// The triggers of the chunk table mark a stream stale; its appends and a catch-up take turns on the
// state row.
//
// Thread-safety: a StreamStore may be used from any thread. On SQLite each operation holds the
// engine's connection lock for its own statements only (never while it asks the key directory);
// on PostgreSQL each operation holds at most one pooled client at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/timestamp.h"
#include "federation/streams/streams.h"
#include "store/backend.h"

namespace rodad::streams {

// What the cache holds of a stream's log, and the nodes a computation asked for.
struct TreeNodes {
  std::uint64_t leaves = 0;
  NodeMap nodes;
};
// Given the number of leaves, the nodes to read.
using NodePlan = std::function<std::vector<NodeKey>(std::uint64_t leaves)>;

struct CacheState {
  bool exists = false;
  std::uint64_t leaves = 0;
  std::optional<std::int64_t> last_seq;
  crypto::Bytes frontier;
  bool stale = false;
};

struct IndexedChunk {
  std::int64_t seq = 0;
  crypto::Bytes sha;
};

struct StoredNode {
  NodeKey key;
  Hash32 hash{};
};

// One transaction of one dialect over one stream's cache.
class CacheTx {
 public:
  virtual ~CacheTx() = default;
  virtual BlobResult<CacheState> state() = 0;
  // Whether the chunk index holds a row beyond `after` (any row when none).
  virtual BlobResult<bool> has_chunk_after(std::optional<std::int64_t> after) = 0;
  virtual BlobResult<std::vector<IndexedChunk>> chunks_after(std::optional<std::int64_t> after) = 0;
  virtual BlobResult<void> drop_nodes() = 0;
  virtual BlobResult<void> put_nodes(const std::vector<StoredNode>& nodes) = 0;
  virtual BlobResult<void> put_state(const CacheState& state) = 0;
  virtual BlobResult<NodeMap> nodes(const std::vector<NodeKey>& keys) = 0;
};

// A head as `put_stream_sth` writes it.
struct HeadRow {
  std::string stream_id;
  std::int64_t tree_size = 0;
  Hash32 root{};
  codec::Instant signed_at{};
  std::string producer_key_id;
  // The producer's registered Ed25519 key (base64): a producer is known by its key, so its heads
  // under two key ids are one producer's, and another key's head never stands in for them.
  std::string producer_key;
  std::string signature_blob;
  std::string witness_json;
};
// `same_root`: this producer's head at the size is stored already; `other_root`: a head of the
// stream at the size, whoever signed it, holds another root.
enum class HeadWrite { inserted, same_root, other_root };

// Where a stored head stands among its stream's heads, and the producer that signed it.
struct HeadSigner {
  std::int64_t tree_size = 0;
  std::string producer_key;
  std::string producer_key_id;
};

// A head's columns as `latest_stream_sth` answers them, checked by the caller.
struct HeadColumns {
  std::int64_t tree_size = 0;
  crypto::Bytes root;
  codec::Instant signed_at{};
  std::string signature_blob;
  std::string witness_json;
  // Whether `witness_json` is only the column's beginning (the column may hold more past it).
  bool witness_cut = false;
};

// The witness list of one producer's head at one size, and when that head was signed.
struct HeadWitnesses {
  codec::Instant signed_at{};
  std::string witness_json;
};

struct ReceiptRow {
  std::string stream_id;
  std::string subscriber_key_id;
  std::int64_t epoch = 0;
  std::int64_t k = 0;
  Hash32 chunk_root{};
  std::string signature_blob;
  codec::Instant received_at{};
  // The producer key of the head (one in force, chosen by the caller) whose root the gate asks for.
  std::string head_producer_key;
};
enum class ReceiptWrite { inserted, same_root, other_root, no_head };

struct ReceiptColumns {
  std::string subscriber_key_id;
  std::int64_t epoch = 0;
  std::int64_t k = 0;
  crypto::Bytes chunk_root;
  std::string signature_blob;
};

class StreamStore {
 public:
  virtual ~StreamStore() = default;
  virtual blobs::Dialect dialect() const = 0;

  // Runs `body` in a read snapshot; none from `body` asks for the write path.
  virtual BlobResult<std::optional<TreeNodes>> read_tx(
      std::string_view stream_id, const std::function<BlobResult<std::optional<TreeNodes>>(CacheTx&)>& body) = 0;
  // Runs `body` in a write transaction holding the stream's state row, and commits.
  virtual BlobResult<TreeNodes> write_tx(std::string_view stream_id,
                                         const std::function<BlobResult<TreeNodes>(CacheTx&)>& body) = 0;

  // Inserts the head unless the producer's own head is stored at its size or a head of the stream
  // at that size holds another root; the check and the insert are one step under the stream's lock.
  virtual BlobResult<HeadWrite> insert_head(const HeadRow& row) = 0;
  // The stream's heads in the order reads take them (the largest size first; of one size, the one
  // stored first), at most `limit` of them.
  virtual BlobResult<std::vector<HeadSigner>> heads_newest_first(std::string_view stream_id, std::int64_t limit) = 0;
  // The head `signer` names; none when it is not stored. Of its witness list no more is read than
  // the first `witnesses` elements or the first `bytes` bytes of the column.
  virtual BlobResult<std::optional<HeadColumns>> head_of(std::string_view stream_id, const HeadSigner& signer,
                                                         std::int64_t witnesses, std::int64_t bytes) = 0;
  // Heads of the stream with this root whose tree holds leaf k (tree_size > k), at most `limit`.
  virtual BlobResult<std::vector<HeadSigner>> heads_of_root(std::string_view stream_id, const Hash32& root,
                                                            std::int64_t k, std::int64_t limit) = 0;
  // The head that `insert_head` found stored for the producer's key at the size; none when none is.
  virtual BlobResult<std::optional<HeadWitnesses>> head_witnesses(std::string_view stream_id, std::int64_t tree_size,
                                                                  std::string_view producer_key) = 0;
  // Writes `witness_json` to that head while its list is still `expected`; whether it did.
  virtual BlobResult<bool> replace_head_witnesses(std::string_view stream_id, std::int64_t tree_size,
                                                  std::string_view producer_key, std::string_view expected,
                                                  std::string_view witness_json) = 0;
  // The published-root gate (the head of `head_producer_key` of the stream with this root and
  // tree_size > k), then the insert, or the stored root of the same (stream, subscriber, k), in one
  // transaction.
  virtual BlobResult<ReceiptWrite> insert_receipt(const ReceiptRow& row) = 0;
  // limit >= 0.
  virtual BlobResult<std::vector<ReceiptColumns>> list_receipts(std::string_view stream_id, std::int64_t limit) = 0;
  // The manifest row and the seal stamps in one transaction; the address.
  virtual BlobResult<Hash32> seal(std::string_view stream_id) = 0;
};

// What both dialects make of the rows they read, so the checks on stored values stay one.
// The state row's columns; a negative leaf count fails as "stream merkle state: negative leaf_count".
BlobResult<CacheState> cache_state_of(std::int64_t leaves, std::optional<std::int64_t> last_seq, crypto::Bytes frontier,
                                      bool stale);
// A chunk of the index as sealing reads it; a hash that is not 32 bytes fails.
BlobResult<SealChunk> seal_chunk_of(const crypto::Bytes& sha, std::int64_t size);

std::unique_ptr<StreamStore> stream_store(const store::BackendDispatch& backend);
std::unique_ptr<StreamStore> sqlite_stream_store(store::SqliteBackend& backend);
std::unique_ptr<StreamStore> postgres_stream_store(store::PostgresBackend& backend);

// The cache brought up to the chunk index, and the nodes `plan` names for its leaf count.
BlobResult<TreeNodes> stream_tree_nodes(StreamStore& store, std::string_view stream_id, const NodePlan& plan);

}  // namespace rodad::streams
