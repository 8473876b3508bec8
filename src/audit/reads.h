// The read statements of the audit chain, one implementation per back-end (sqlite.cpp,
// postgres.cpp); the walk, the listing's rules and the JSON forms are written once (reads.cpp).
//
// Thread-safety: a reader is made for one operation; SQLite reads hold the connection lock per
// statement, PostgreSQL reads one pooled client per statement.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "audit/chain_tx.h"

#include <fmt/format.h>

namespace rodad::audit {

using DecodedEntry = std::expected<AuditEntry, AuditError>;

// The text columns of an entry row and the members they fill; both dialects' decoders read them
// in this order, each failing as "decode {column}".
inline constexpr std::pair<std::string_view, std::string AuditEntry::*> ENTRY_TEXT_COLUMNS[] = {
    {"tenant_id", &AuditEntry::tenant_id},       {"actor_id", &AuditEntry::actor_id},
    {"action_type", &AuditEntry::action_type},   {"subject_kind", &AuditEntry::subject_kind},
    {"subject_id", &AuditEntry::subject_id}};

struct ProofRow {
  std::int64_t sequence_number = 0;
  std::string tenant_id;
  std::string action_type;
  Instant timestamp{};
  crypto::Bytes row_hash;
  crypto::Bytes prev_hash;
};

// A stored tree head as its signature covers it.
struct HeadRow {
  std::int64_t tree_size = 0;
  crypto::Bytes root;
  Instant signed_at{};
  std::string signature;  // the HybridSignature's JSON as stored
};

struct LeafRow {
  std::int64_t leaf_index = 0;
  std::int64_t chain_event_id = 0;
  Hash32 leaf_hash{};
  crypto::Bytes canonical;  // the bytes the leaf keeps, read only where they are asked for
};

// Rows a walk reads under one hold of the connection.
inline constexpr std::int64_t WALK_PAGE_ROWS = 200;
// The most tenants a lineage refusal names.
inline constexpr std::int64_t LINEAGE_TENANTS_NAMED = 8;
inline constexpr std::int64_t WALK_PAGE_HASHES = 2000;
// How long a page lets waiting calls go first.
inline constexpr std::chrono::milliseconds WALK_PAGE_PATIENCE{250};

class AuditReads {
 public:
  virtual ~AuditReads() = default;
  // "verify_chain tail probe": the highest sequence number, 0 without entries.
  virtual std::expected<std::int64_t, AuditError> tail_seq(const std::string& tenant) = 0;
  // At most `limit` of the range's rows in ascending order, each decoded on its own. A walk reads
  // page after page, so that on SQLite no call waits behind more than one page: each page lets
  // the calls waiting for the connection go first.
  virtual std::expected<std::vector<DecodedEntry>, AuditError> scan_page(const std::string& tenant, std::int64_t from,
                                                                         std::int64_t to, std::int64_t limit) = 0;
  // At most `limit` of the log's leaves from leaf index `from` on, in index order; with `bytes`,
  // each with the bytes it keeps.
  virtual std::expected<std::vector<LeafRow>, AuditError> leaf_page(const std::string& tenant, std::int64_t from,
                                                                    std::int64_t limit, bool bytes = false) = 0;
  // At most `limit` of the stored heads whose size is above `after`, by size.
  virtual std::expected<std::vector<HeadRow>, AuditError> head_page(const std::string& tenant, std::int64_t after,
                                                                    std::int64_t limit) = 0;
  // The frontier of all leaves but the last that the tenant's head of `tree_size` keeps, or else the
  // frontier the head before it keeps; none where neither does.
  virtual std::expected<std::optional<crypto::Bytes>, AuditError> frontier_before_last(const std::string& tenant,
                                                                                       std::int64_t tree_size) = 0;
  // The frontier of all its leaves that the tenant's head of `tree_size` keeps; none without that
  // head or where it keeps none.
  virtual std::expected<std::optional<crypto::Bytes>, AuditError> head_frontier(const std::string& tenant,
                                                                                std::int64_t tree_size) = 0;
  // The public keys the directory holds for `key_id`, none without its row.
  virtual std::expected<std::optional<DirectoryKeys>, AuditError> directory_keys(const std::string& key_id) = 0;
  // The tenant's entries that the append filed as grants of `grantee_key`, `purpose` and `scope`
  // signed by `signer` (its actor id), and those whose stored payload names that grant, from
  // `from_sequence` on and below `below`, newest first, at most `limit` of them, as stored now
  // (whatever was rewritten in them since).
  virtual std::expected<std::vector<AuditEntry>, AuditError> grant_entries(const std::string& tenant,
                                                                           const std::string& signer,
                                                                           const std::string& grantee_key,
                                                                           std::string_view purpose,
                                                                           const std::string& scope,
                                                                           std::int64_t from_sequence,
                                                                           std::int64_t below,
                                                                           std::int64_t limit) = 0;
  // "next_chain_position tail probe".
  virtual std::expected<std::optional<TailRow>, AuditError> tail_row(const std::string& tenant) = 0;
  // A store that cannot be read (a lost connection) fails as the back-end's error.
  virtual std::expected<std::vector<std::string>, AuditError> tenants() = 0;
  // At most `limit` of the store's heads whose tree size is below `below`, largest first. The error
  // ("latest_sth: " and the transparency store's text) is the back-end's where the store cannot be
  // read (a lost connection), the Merkle log's where a head does not decode.
  virtual std::expected<std::vector<codec::SignedTreeHead>, AuditError> newest_heads(const std::string& tenant,
                                                                                   std::int64_t below,
                                                                                   std::int64_t limit) = 0;
  // The log's leaf hashes in index order; the error is the transparency store's text.
  virtual std::expected<std::vector<Hash32>, ReadText> all_leaf_hashes(const std::string& tenant) = 0;
  // The leaf hash and the leaf JSON at one index.
  virtual std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, std::string> leaf_at(
      const std::string& tenant, std::int64_t index) = 0;
  virtual std::expected<std::vector<AuditEntry>, AuditError> list(const AuditFilter& filter,
                                                                  const std::optional<AuditCursor>& cursor,
                                                                  std::int64_t limit) = 0;
  // The tenants whose entries name `trace_id` as their subject, each with the smallest sequence
  // number that names it, in byte order of the tenant id; at most `tenants` of them.
  virtual std::expected<std::vector<std::pair<std::string, std::int64_t>>, ReadText> locate(
      const std::string& trace_id, std::int64_t tenants) = 0;
  virtual std::expected<std::vector<ProofRow>, ReadText> walk(const std::string& tenant, std::int64_t upto) = 0;
};

// The listing's refusal of a tenant whose entry `seq` holds a recorded_at that is not the engine's
// own text of an instant (`text`, as the store gives it): it would sort, filter and page as another
// time, or as none.
AuditError recorded_as_no_instant(std::int64_t seq, const std::string& tenant, const std::string& text);

std::unique_ptr<AuditReads> sqlite_reads(store::SqliteBackend& backend);
std::unique_ptr<AuditReads> pg_reads(store::PostgresBackend& backend);

// A stored tree head from its columns; the error is the transparency store's text. The witness
// list's failure is reported through `witness_error` ("{}" holding the reader's text).
std::expected<std::optional<codec::SignedTreeHead>, std::string> head_from_parts(
    const std::string& tenant, std::int64_t tree_size, const crypto::Bytes& root, Instant signed_at,
    std::string_view signature_json,
    std::expected<std::vector<codec::WitnessSignature>, json::DecodeError> witnesses,
    fmt::format_string<std::string> witness_error);


}  // namespace rodad::audit
