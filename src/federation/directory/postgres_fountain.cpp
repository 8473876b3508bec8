// Held fountain content on PostgreSQL: the manifest read, the held listing and the symbol delete of
// the evictions, with the rows' decoders.
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// The JSON columns come back as their text.
constexpr const char* kManifest =
    "SELECT content_id, corpus_kind, manifest_version::bigint AS manifest_version, n_source, k_repair, symbol_size, "
    "original_content_length, min_viable_symbols, symbol_hashes::text AS symbol_hashes, envelope::text AS envelope, "
    "signature, signature_ml_dsa_65, pqc_key_id FROM reruzuver.content_manifest WHERE content_id = $1 AND corpus_kind "
    "= $2";
// The symbols are counted by content id in a subquery, so a manifest with no symbols left is still
// listed, with held 0; an inner join would drop it. The content id breaks ties between equal
// admission times.
constexpr const char* kHeld =
    "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
    "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM reruzuver.content_symbols s WHERE "
    "s.content_id = m.content_id) AS held, m.envelope::text AS envelope FROM reruzuver.content_manifest m WHERE "
    "m.pqc_key_id = $1 ORDER BY m.admitted_at DESC, m.content_id ASC";
// Ranks the content's symbols from 1 by ascending priority, then id, and deletes those ranked
// above $2. With $2 = 2 and (priority, id) pairs (1, 5), (1, 7) and (3, 2), symbols 5 and 7 stay
// and 2 goes. Zero deletes them all, and a $2 at or above the number held deletes none.
constexpr const char* kEvict =
    "DELETE FROM reruzuver.content_symbols WHERE content_id = $1 AND symbol_id IN ( SELECT symbol_id FROM ( SELECT "
    "symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM "
    "reruzuver.content_symbols WHERE content_id = $1 ) ranked WHERE ranked.rn > $2 )";
// Removes the symbols only; the manifest row stays and is still listed.
constexpr const char* kHardDelete = "DELETE FROM reruzuver.content_symbols WHERE content_id = $1";

// The shared decoder asks for each column by name and position; the position is ignored here, so
// the names and aliases in kManifest have to be the ones it asks for.
RowText<records::FountainManifestV1> pg_row_to_manifest(const PgRow& row) {
  return manifest_from_row([&](std::string_view column, int) { return pg_text<std::string>(row, column); },
                           [&](std::string_view column, int) { return pg_text<std::int64_t>(row, column); });
}

RowText<FountainHeldMeta> pg_row_to_held_fountain_meta(const PgRow& row) {
  return held_meta_from_row(
      [&](std::string_view column, int) { return pg_text<std::string>(row, column); },
      [&](std::string_view column, int) { return pg_text<std::int64_t>(row, column); },
      [&](std::string_view column, int) -> RowText<std::string> {
        // The decoder takes the admission time as text, so the timestamp is read as an Instant
        // first and then written in the store's time format.
        DIRECTORY_ROW_TRY(admitted, pg_text<Instant>(row, column));
        return store_time_text(admitted);
      });
}

}  // namespace

FedResult<std::optional<records::FountainManifestV1>> PostgresDirectory::read_content_manifest(
    std::string_view content_id, std::string_view corpus_kind) {
  return one<records::FountainManifestV1>(kManifest, PgParams().text(content_id).text(corpus_kind),
                                          "read content_manifest", pg_row_to_manifest);
}

FedResult<std::vector<FountainHeldMeta>> PostgresDirectory::list_held_fountain_content(std::string_view pqc_key_id) {
  return all<FountainHeldMeta>(kHeld, PgParams().text(pqc_key_id), "list_held_fountain_content",
                               pg_row_to_held_fountain_meta);
}

// No `keep` deletes all the symbols of the content; a number keeps that many of the first ranked.
// Returns how many were deleted.
FedResult<std::uint64_t> PostgresDirectory::delete_fountain_symbols(std::string_view content_id,
                                                                    std::optional<std::uint64_t> keep,
                                                                    std::string_view label) {
  PgParams p;
  p.text(content_id);
  // The clamp guards the cast: a count above INT64_MAX would turn negative, each rank would exceed
  // it and all symbols would be deleted. Clamped, it keeps them all.
  if (keep) p.integer(static_cast<std::int64_t>(std::min<std::uint64_t>(*keep, INT64_MAX)));
  auto r = write(keep ? kEvict : kHardDelete, p, label);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint64_t>(store::pg_affected_rows(r->get()));
}

}  // namespace postgres_store
}  // namespace rodad::federation
