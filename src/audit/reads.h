// The read statements of the audit chain, one implementation per back-end (sqlite.cpp,
// postgres.cpp); the walk, the listing's rules and the JSON forms are written once (reads.cpp).
//
// Thread-safety: a reader is made for one operation; SQLite reads hold the connection lock per
// statement, PostgreSQL reads one pooled client per statement.
#pragma once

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

class AuditReads {
 public:
  virtual ~AuditReads() = default;
  // "verify_chain tail probe": the highest sequence number, 0 without entries.
  virtual std::expected<std::int64_t, AuditError> tail_seq(const std::string& tenant) = 0;
  // Hands the range's rows to `visit` in ascending order, each decoded on its own, until `visit`
  // answers false: rows after a break are neither decoded nor (on SQLite) read.
  virtual std::expected<void, AuditError> scan(const std::string& tenant, std::int64_t from, std::int64_t to,
                                               const std::function<bool(DecodedEntry)>& visit) = 0;
  // "next_chain_position tail probe".
  virtual std::expected<std::optional<TailRow>, AuditError> tail_row(const std::string& tenant) = 0;
  virtual std::expected<std::vector<std::string>, std::string> tenants() = 0;
  // The store's head with the largest tree size; the error is the transparency store's text.
  virtual std::expected<std::optional<codec::SignedTreeHead>, std::string> latest_sth(const std::string& tenant) = 0;
  // The log's leaf hashes in index order; the error is the transparency store's text.
  virtual std::expected<std::vector<Hash32>, std::string> all_leaf_hashes(const std::string& tenant) = 0;
  // The leaf hash and the leaf JSON at one index.
  virtual std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, std::string> leaf_at(
      const std::string& tenant, std::int64_t index) = 0;
  virtual std::expected<std::vector<AuditEntry>, AuditError> list(const AuditFilter& filter,
                                                                  const std::optional<AuditCursor>& cursor,
                                                                  std::int64_t limit) = 0;
  virtual std::expected<std::optional<std::pair<std::string, std::int64_t>>, std::string> locate(
      const std::string& trace_id) = 0;
  virtual std::expected<std::vector<ProofRow>, std::string> walk(const std::string& tenant, std::int64_t upto) = 0;
};

std::unique_ptr<AuditReads> sqlite_reads(store::SqliteBackend& backend);
std::unique_ptr<AuditReads> pg_reads(store::PostgresBackend& backend);

// A stored tree head from its columns; the error is the transparency store's text. The witness
// list's failure is reported through `witness_error` ("{}" holding the reader's text).
std::expected<std::optional<codec::SignedTreeHead>, std::string> head_from_parts(
    const std::string& tenant, std::int64_t tree_size, const crypto::Bytes& root, Instant signed_at,
    std::string_view signature_json,
    std::expected<std::vector<codec::WitnessSignature>, json::DecodeError> witnesses,
    fmt::format_string<std::string> witness_error);

// Used by verification before it walks.
std::expected<void, AuditError> repair_missing_leaves(const store::BackendDispatch& backend,
                                                      const TreeHeadSigner& signer, const std::string& tenant);

}  // namespace rodad::audit
