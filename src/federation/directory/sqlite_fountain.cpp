// Held fountain content on SQLite: the manifest read, the held listing and the symbol delete of the
// evictions, with the rows' decoders.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

// Reads the stored manifest of one piece of content, lists what is held for a PQC key, and deletes
// symbols. The listing counts the symbols afresh on each call and the delete leaves
// content_manifest alone, so content that has lost every symbol is still listed, with held at 0.
constexpr const char* kManifest =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM content_manifest "
    "WHERE content_id = ?1 AND corpus_kind = ?2";
constexpr const char* kHeld =
    "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
    "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM content_symbols s WHERE s.content_id = "
    "m.content_id) AS held, m.envelope FROM content_manifest m WHERE m.pqc_key_id = ?1 ORDER BY julianday(m.admitted_at) "
    "DESC, m.content_id ASC";
// Ranks the content's symbols by retention_priority, lowest first, with symbol_id settling ties,
// and deletes those ranked past ?2. With ?2 = 2 and priorities a:0, b:5, c:1, the ranks are a 1, c
// 2, b 3, so b goes.
constexpr const char* kEvict =
    "DELETE FROM content_symbols WHERE content_id = ?1 AND symbol_id IN ( SELECT symbol_id FROM ( SELECT symbol_id, "
    "ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM content_symbols WHERE content_id = "
    "?1 ) WHERE rn > ?2 )";
constexpr const char* kHardDelete = "DELETE FROM content_symbols WHERE content_id = ?1";

// The column name passed in is ignored and only the index is used, so the SELECT list of kManifest
// must stay in the order manifest_from_row expects.
RowText<records::FountainManifestV1> sqlite_row_to_manifest(const SqliteRow& row) {
  return manifest_from_row([&](std::string_view, int index) { return sqlite_text(row.text(index)); },
                           [&](std::string_view, int index) { return sqlite_text(row.i64(index)); });
}

RowText<FountainHeldMeta> sqlite_row_to_held_fountain_meta(const SqliteRow& row) {
  const auto text = [&](std::string_view, int index) { return sqlite_text(row.text(index)); };
  return held_meta_from_row(text, [&](std::string_view, int index) { return sqlite_text(row.i64(index)); }, text);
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

// A `keep` of 0 removes every symbol, just as no `keep` does, since ranks start at 1.
FedResult<std::uint64_t> SqliteDirectory::delete_fountain_symbols(std::string_view content_id,
                                                                  std::optional<std::uint64_t> keep,
                                                                  std::string_view label) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::uint64_t> {
    auto n = execute(conn, keep ? kEvict : kHardDelete, label, [&](SqliteStmt& s) {
      s.bind(1, content_id);
      // SQLite integers are signed, so a `keep` above INT64_MAX is capped. A plain cast would turn
      // 2^64-1 into -1, and rn > -1 would delete every symbol. kHardDelete has no ?2, hence the
      // test.
      if (keep) s.bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(*keep, INT64_MAX)));
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint64_t>(*n);
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
