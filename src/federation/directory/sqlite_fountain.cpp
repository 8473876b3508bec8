// Held fountain content on SQLite: the manifest read, the held listing and the symbol delete of the
// evictions, with the rows' decoders.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

constexpr const char* kManifest =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM content_manifest "
    "WHERE content_id = ?1 AND corpus_kind = ?2";
constexpr const char* kHeld =
    "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
    "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM content_symbols s WHERE s.content_id = "
    "m.content_id) AS held, m.envelope FROM content_manifest m WHERE m.pqc_key_id = ?1 ORDER BY julianday(m.admitted_at) "
    "DESC, m.content_id ASC";
constexpr const char* kEvict =
    "DELETE FROM content_symbols WHERE content_id = ?1 AND symbol_id IN ( SELECT symbol_id FROM ( SELECT symbol_id, "
    "ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM content_symbols WHERE content_id = "
    "?1 ) WHERE rn > ?2 )";
constexpr const char* kHardDelete = "DELETE FROM content_symbols WHERE content_id = ?1";

RowText<records::FountainManifestV1> sqlite_row_to_manifest(const SqliteRow& row) {
  ManifestColumns c;
  DIRECTORY_ROW_TRY(id, sqlite_text(row.text(0)));
  c.content_id = std::move(id);
  DIRECTORY_ROW_TRY(kind, sqlite_text(row.text(1)));
  c.corpus_kind = std::move(kind);
  DIRECTORY_ROW_TRY(version, sqlite_text(row.i64(2)));
  DIRECTORY_ROW_TRY(n, sqlite_text(row.i64(3)));
  DIRECTORY_ROW_TRY(k, sqlite_text(row.i64(4)));
  DIRECTORY_ROW_TRY(size, sqlite_text(row.i64(5)));
  DIRECTORY_ROW_TRY(length, sqlite_text(row.i64(6)));
  DIRECTORY_ROW_TRY(m, sqlite_text(row.i64(7)));
  c.manifest_version = version;
  c.n_source = n;
  c.k_repair = k;
  c.symbol_size = size;
  c.original_content_length = length;
  c.min_viable_symbols = m;
  DIRECTORY_ROW_TRY(hashes, sqlite_text(row.text(8)));
  c.symbol_hashes = std::move(hashes);
  DIRECTORY_ROW_TRY(envelope, sqlite_text(row.text(9)));
  c.envelope = std::move(envelope);
  DIRECTORY_ROW_TRY(sig, sqlite_text(row.text(10)));
  c.signature = std::move(sig);
  DIRECTORY_ROW_TRY(sig_pq, sqlite_text(row.text(11)));
  c.signature_ml_dsa_65 = std::move(sig_pq);
  DIRECTORY_ROW_TRY(pqc_key, sqlite_text(row.text(12)));
  c.pqc_key_id = std::move(pqc_key);
  return manifest_from_columns(std::move(c));
}

RowText<FountainHeldMeta> sqlite_row_to_held_fountain_meta(const SqliteRow& row) {
  ManifestColumns c;
  DIRECTORY_ROW_TRY(id, sqlite_text(row.text(0)));
  c.content_id = std::move(id);
  DIRECTORY_ROW_TRY(kind, sqlite_text(row.text(1)));
  c.corpus_kind = std::move(kind);
  DIRECTORY_ROW_TRY(pqc_key, sqlite_text(row.text(2)));
  c.pqc_key_id = std::move(pqc_key);
  DIRECTORY_ROW_TRY(length, sqlite_text(row.i64(3)));
  DIRECTORY_ROW_TRY(n, sqlite_text(row.i64(4)));
  DIRECTORY_ROW_TRY(k, sqlite_text(row.i64(5)));
  DIRECTORY_ROW_TRY(m, sqlite_text(row.i64(6)));
  DIRECTORY_ROW_TRY(size, sqlite_text(row.i64(7)));
  c.original_content_length = length;
  c.n_source = n;
  c.k_repair = k;
  c.min_viable_symbols = m;
  c.symbol_size = size;
  DIRECTORY_ROW_TRY(admitted, sqlite_text(row.text(8)));
  DIRECTORY_ROW_TRY(held, sqlite_text(row.i64(9)));
  DIRECTORY_ROW_TRY(envelope, sqlite_text(row.text(10)));
  c.envelope = std::move(envelope);
  return held_meta_from_columns(c, std::move(admitted), held);
}

}  // namespace

FedResult<std::optional<records::FountainManifestV1>> SqliteDirectory::read_content_manifest(
    std::string_view content_id, std::string_view corpus_kind) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<records::FountainManifestV1>(
        conn, kManifest, "read content_manifest",
        [&](SqliteStmt& s) {
          s.bind(1, content_id);
          s.bind(2, corpus_kind);
        },
        sqlite_row_to_manifest);
  });
}

FedResult<std::vector<FountainHeldMeta>> SqliteDirectory::list_held_fountain_content(std::string_view pqc_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<FountainHeldMeta>(
        conn, kHeld, "list_held_fountain_content", [&](SqliteStmt& s) { s.bind(1, pqc_key_id); },
        sqlite_row_to_held_fountain_meta);
  });
}

FedResult<std::uint64_t> SqliteDirectory::delete_fountain_symbols(std::string_view content_id,
                                                                  std::optional<std::uint64_t> keep,
                                                                  std::string_view label) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::uint64_t> {
    auto n = execute(conn, keep ? kEvict : kHardDelete, label, [&](SqliteStmt& s) {
      s.bind(1, content_id);
      if (keep) s.bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(*keep, INT64_MAX)));
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint64_t>(*n);
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
