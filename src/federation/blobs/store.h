// The blob store's database work, one implementation per back-end behind `BlobStorage`, and the
// two reads built on it (range reads with their chunk walk, and the argument checks shared by
// both dialects).
//
// Every write of a blob row keeps the first row of an address, except that a checked row
// (inline bytes or a manifest, hashed here) replaces an external reference stored under the same
// address: an external reference's address is only its writer's word, and must not keep the real
// bytes out.
//
// Thread-safety: a BlobStorage may be used from any thread. On SQLite each operation holds the
// engine's connection lock for its statements; on PostgreSQL each operation holds at most one
// pooled client at a time (a range read gives its client back before the chunk walk reads).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "federation/blobs/blobs.h"
#include "federation/blobs/holders.h"
#include "store/backend.h"

namespace rodad::blobs {

struct ExternalRange {
  std::string external_ref;
  std::optional<std::string> media_type;
  std::uint64_t size_bytes = 0;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_inclusive = 0;
};
using BlobRange = std::variant<crypto::Bytes, ExternalRange>;

// What the first, locked part of a range read finds: the cut bytes, the external reference with
// the clamped range, or the manifest and the clamped range for the chunk walk.
struct ManifestRange {
  ChunkManifest manifest;
  std::uint64_t start = 0;
  std::uint64_t last = 0;
};
using RangeHead = std::variant<crypto::Bytes, ExternalRange, ManifestRange>;

struct ScopeBlobWrite {
  Hash32 record_id{};
  std::uint16_t symbol_index = 0;
  std::array<std::uint8_t, 24> nonce{};
  crypto::Bytes ciphertext;
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t group_dek_epoch = 0;
};

struct ScopeBlobRecord {
  std::uint16_t symbol_index = 0;
  std::array<std::uint8_t, 24> nonce{};
  crypto::Bytes ciphertext;
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t group_dek_epoch = 0;
};

// This engine as a holder: the key id its own claims and withdrawals are filed under, and the
// Ed25519 key (standard base64) that signs them, none where the engine has no such key. Its
// withdrawals are told by that key, never by whichever row a stranger filed under the key id (an
// alias is free text): only the claimant, or this engine, withdraws a claim.
struct OwnHolder {
  std::string key_id;
  std::optional<std::string> signer_key;
};


class BlobStorage {
 public:
  virtual ~BlobStorage() = default;
  virtual Dialect dialect() const = 0;

  // The blob row and its holder row in one transaction. A peer's claim whose signer already stored
  // the same signed bytes under another attestation_id is that statement again: refused as a
  // replay, and the blob row goes back with it (so a withdrawn claim sent again stays withdrawn).
  // The engine's own claim (`signed_here`) is a new act: its holder row passes over rows its key
  // has withdrawn, and where a row of the statement still stands the bytes land beside it. A taken
  // attestation_id is a collision. On PostgreSQL it takes the statement lock every writer of an
  // attestation row takes.
  virtual BlobResult<void> insert_with_holder(const BlobRow& blob, const HolderRow& holder) = 0;
  // One blob row, one statement.
  virtual BlobResult<void> insert_local(const BlobRow& row) = 0;
  // The rows of a chunked put in one transaction.
  virtual BlobResult<void> insert_chunk_dag(const std::vector<BlobRow>& rows) = 0;
  // The chunk's blob row and its index row in one transaction, the per-epoch count taken under a
  // lock that every append to the same (stream, epoch) takes. `seq` and `epoch` fit 63 bits.
  virtual BlobResult<void> append_stream_chunk(std::string_view stream_id, std::int64_t seq, std::int64_t epoch,
                                               const BlobRow& row, std::uint64_t max_per_epoch) = 0;
  // A hit counts as an access.
  virtual BlobResult<std::optional<BlobBody>> get_blob(const Hash32& address) = 0;
  virtual BlobResult<bool> has_blob(const Hash32& address) = 0;
  // start <= end_inclusive. Counts the access, clamps the range, and reads what the range needs.
  virtual BlobResult<std::optional<RangeHead>> range_head(const Hash32& address, std::uint64_t start,
                                                          std::uint64_t end_inclusive) = 0;
  virtual BlobResult<void> put_scope_blob(const ScopeBlobWrite& row) = 0;
  virtual BlobResult<std::optional<ScopeBlobRecord>> get_scope_blob(const Hash32& record_id,
                                                                    std::uint16_t symbol_index) = 0;

  // Holder claims of a blob (key ids, each once, in the order the claim rows come): every live
  // claim when the blob is stored here, else only those inside the holder window at `now`. A claim
  // is live until its own key, or this engine (`own`, whose evictions retract other keys' claims),
  // withdraws it.
  virtual BlobResult<std::vector<std::string>> list_holders(const Hash32& address, codec::Instant now,
                                                            const OwnHolder& own) = 0;
  // The same, but nothing for a blob that is not stored here.
  virtual BlobResult<std::vector<std::string>> list_local_holders(const Hash32& address, const OwnHolder& own) = 0;
  // Whether this engine's own live claim names the blob stored here: a claim filed under its key
  // id and signed by its key, never one a stranger filed under a row it took at that key id (an
  // alias is free text). False where the engine has no key.
  virtual BlobResult<bool> held_by_own_claim(const Hash32& address, const OwnHolder& own) = 0;
  // The blobs an actor's live claims inside the holder window name, each once.
  virtual BlobResult<std::vector<Hash32>> list_held_by(std::string_view attesting_key_id, codec::Instant now,
                                                       const OwnHolder& own) = 0;
  // True when a row was deleted; one statement, outside any transaction.
  virtual BlobResult<bool> delete_blob(const Hash32& address) = 0;
  // The sum of size_bytes over every stored blob.
  virtual BlobResult<std::uint64_t> federation_blob_bytes() = 0;
  // At most `limit` blobs the sweep may evict, least recently and least often used first. Stream
  // content never is a candidate: chunks of a stream, chunk-DAG manifests and the chunks they list.
  virtual BlobResult<std::vector<EvictionCandidate>> sweep_candidates(double half_life_seconds,
                                                                      std::int64_t limit) = 0;
  // The bytes of stored blobs whose media type is one of `media_types` (not empty).
  virtual BlobResult<std::uint64_t> pinned_blob_bytes(const std::vector<std::string>& media_types) = 0;
  // Which of `addresses` are stream content (see sweep_candidates), which eviction leaves alone.
  virtual BlobResult<std::set<Hash32>> stream_content(const std::vector<Hash32>& addresses) = 0;
};

std::unique_ptr<BlobStorage> blob_storage(const store::BackendDispatch& backend);

// The range read: the locked head, then for a chunk DAG the walk over the covering chunks, each
// read (and counted) through get_blob and checked against its manifest entry.
BlobResult<std::optional<BlobRange>> get_blob_range(BlobStorage& storage, const Hash32& address, std::uint64_t start,
                                                    std::uint64_t end_inclusive);

// A holder claim's id that a row of its own signer already holds: the refusal put_attestation
// gives too (a conflict), named without the database's words for it.
errors::BlobError claim_id_taken(std::string_view attestation_id);

// "{prefix}: seq exceeds i64 — federation_stream_chunks.seq is BIGINT" and its kin: the refusal of
// an unsigned value that does not fit the signed 64-bit column, worded for the dialect.
BlobResult<std::int64_t> fits_i64(std::uint64_t value, std::string_view what, std::string_view column, Dialect dialect);

// A scope-blob row as read, checked: the index within 16 bits, a 24-byte nonce, a 16-byte tag.
BlobResult<ScopeBlobRecord> checked_scope_row(std::int64_t symbol_index, const crypto::Bytes& nonce,
                                              crypto::Bytes ciphertext, const crypto::Bytes& tag, std::int64_t epoch);

std::unique_ptr<BlobStorage> sqlite_blob_storage(store::SqliteBackend& backend);
std::unique_ptr<BlobStorage> postgres_blob_storage(store::PostgresBackend& backend);

}  // namespace rodad::blobs
