// The write transaction of one tenant's chain, as the shared append and repair logic (chain.cpp)
// drives it; sqlite.cpp and postgres.cpp implement it. The transaction holds the tenant's tail
// from its first read to its end, so everything written in it follows the chain's order.
//
// Thread-safety: a ChainTx belongs to the thread that runs its body.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "audit/entry.h"
#include "codec/hybrid_signature.h"
#include "store/backend.h"
#include "verify/merkle.h"

namespace rodad::audit {

struct TailRow {
  std::int64_t sequence_number = 0;
  crypto::Bytes entry_hash;
};

struct LastLeaf {
  std::int64_t leaf_index = 0;
  std::int64_t chain_event_id = 0;
  Hash32 leaf_hash{};
};

// The tenant's stored tree head of the largest size, as its signature covers it. The signature
// itself (head_signature) is read only where the log does not give the head: an honest append
// never needs its ML-DSA-65 bytes.
struct NewestHead {
  std::int64_t tree_size = 0;
  Hash32 root{};
  Instant signed_at{};
};

// The tenant's stored head below a size, with the frontier of its leaves it keeps (none where it
// keeps none) and its signature's JSON as stored.
struct HeadBefore {
  NewestHead head;
  std::optional<crypto::Bytes> frontier;
  std::string signature;
};

struct GrantProjection;

class ChainTx {
 public:
  virtual ~ChainTx() = default;
  virtual bool postgres() const = 0;
  // The tenant's newest entry, locked until the transaction ends. `entry_id`: an id entry_holder()
  // is asked about next (PostgreSQL reads it in the tail's round trip).
  virtual std::expected<std::optional<TailRow>, AuditError> tail(const std::string* entry_id) = 0;
  // The tenant and sequence number of the stored entry under the id given to tail(), if any.
  virtual std::expected<std::optional<std::pair<std::string, std::int64_t>>, AuditError> entry_holder() = 0;
  virtual std::expected<void, AuditError> insert_entry(const AuditEntry& e) = 0;
  // The stored entry hash and signature of the tenant's entry at `sequence_number`, if any.
  virtual std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, AuditError> stored_at(
      std::int64_t sequence_number) = 0;
  // Transparency steps fail with the merkle kind around the store's texts.
  virtual std::expected<std::optional<LastLeaf>, AuditError> last_leaf() = 0;
  // The leaves from index `from` on, in index order, with the chain events they record.
  virtual std::expected<std::vector<LastLeaf>, AuditError> leaves_from(std::int64_t from) = 0;
  // The frontier of all leaves but the last that the tenant's head of `tree_size` keeps (its
  // concatenated subtrees), or else the frontier the head before it keeps; none where neither does.
  virtual std::expected<std::optional<crypto::Bytes>, AuditError> frontier_before_last(std::uint64_t tree_size) = 0;
  // The tenant's head of the largest size, none without heads.
  virtual std::expected<std::optional<NewestHead>, AuditError> newest_head() = 0;
  // The tenant's head of the largest size below `tree_size`, none without one.
  virtual std::expected<std::optional<HeadBefore>, AuditError> head_before(std::uint64_t tree_size) = 0;
  // The signature (the HybridSignature's JSON as stored) of the tenant's head of `tree_size`, none
  // without that head.
  virtual std::expected<std::optional<std::string>, AuditError> head_signature(std::uint64_t tree_size) = 0;
  // Entries with after < sequence_number <= upto, ascending.
  virtual std::expected<std::vector<AuditEntry>, AuditError> entries_between(std::int64_t after,
                                                                             std::int64_t upto) = 0;
  virtual std::expected<void, AuditError> insert_leaf(std::int64_t index, std::int64_t chain_event_id,
                                                      const Hash32& leaf_hash, const std::string& canonical,
                                                      const std::string& serialized) = 0;
  // `frontier` and `before_last`: the frontier of the head's leaves, and of all of them but the last.
  virtual std::expected<void, AuditError> insert_sth(std::uint64_t tree_size, const Hash32& root, Instant timestamp,
                                                     const codec::HybridSignature& signature,
                                                     const crypto::Bytes& frontier,
                                                     const crypto::Bytes& before_last) = 0;
  // The directory id of the key whose Ed25519 public key (base64) is `pubkey_b64`: `preferred`
  // when that key holds it, else the lowest such id; none when no key holds it. `not_key_id` (when
  // not empty) is never the answer, whatever its row holds.
  virtual std::expected<std::optional<std::string>, AuditError> key_id_of(const std::string& pubkey_b64,
                                                                          const std::string& preferred,
                                                                          const std::string& not_key_id) = 0;
  // The public keys the directory holds for `key_id`, none without its row, as the transaction
  // sees the directory (PostgreSQL reads the key id given to pg_chain_tx with the tail, in the
  // same round trip).
  virtual std::expected<std::optional<DirectoryKeys>, AuditError> directory_keys(const std::string& key_id) = 0;
  // The projection row of a grant event; the failure is the database's text.
  virtual std::expected<void, std::string> upsert_trust_grant(const GrantProjection& g) = 0;
  // Files the grant entry `e` under what its payload grants (grantee, purpose token, scope), so
  // that a grant's reads find its entries without reading other scopes'; `projected` where the
  // append wrote a row for it (its signer a directory key), so that a lookup walks the signers
  // that have rows and no other.
  virtual std::expected<void, AuditError> insert_grant_entry(const AuditEntry& e, const std::string& grantee_key,
                                                             std::string_view purpose, const std::string& scope,
                                                             bool projected) = 0;
  virtual std::expected<void, AuditError> commit() = 0;
};

using ChainTxBody = std::function<std::expected<void, AuditError>(ChainTx&)>;

// Opens the transaction (SQLite: the connection lock and BEGIN IMMEDIATE; PostgreSQL: one pooled
// client and BEGIN), runs the body, and rolls back whatever the body did not commit.
// `reads_last_leaf`: the body publishes, so PostgreSQL reads the last leaf and the newest head with
// the tail, in the same round trip; `directory_key_id`, when not empty: the key id whose directory
// row the body holds its heads to, read there too.
std::expected<void, AuditError> sqlite_chain_tx(store::SqliteBackend& backend, const std::string& tenant_id,
                                                const ChainTxBody& body);
std::expected<void, AuditError> pg_chain_tx(store::PostgresBackend& backend, const std::string& tenant_id,
                                            bool reads_last_leaf, const std::string& directory_key_id,
                                            const ChainTxBody& body);

// One grant event written into the projection table inside the append's transaction, keyed by
// tenant, grantee, granter, purpose and scope. `revoked_at` is set (with the granter as revoker)
// when the event's expiry is not later than the engine's clock at the write, for a new row as for
// a replaced one.
struct GrantProjection {
  std::string grantee_key;
  std::string granter_key;
  std::string_view purpose;
  std::string scope;
  Instant granted_at{};
  std::optional<Instant> expires_at;
  std::int64_t chain_event_id = 0;
  crypto::Bytes chain_event_hash;
  std::string tenant_id;
  std::optional<Instant> revoked_at;
};

// An ML-DSA-65 public key named by the start of its SHA-256, as refusals and breaks name it.
std::string ml_dsa_key_name(crypto::ByteView key);

// "transparency storage error: {sqlite|pg} merkle store {label}: {text}".
std::string merkle_store_text(bool postgres, std::string_view label, std::string_view text);
// "merkle: append: " before that text.
AuditError leaf_store_error(bool postgres, std::string_view label, std::string_view text);

}  // namespace rodad::audit
