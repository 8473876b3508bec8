// Transport destinations on PostgreSQL: the upsert, the three listings and the removal, each one
// statement on a client of its own, with the row's decoder.
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// An advisory report leaves a rooted row as it is; every other report replaces the whole row.
constexpr const char* kUpsert =
    "INSERT INTO reruzuver.transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, "
    "last_seen_at, transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance) VALUES ($1, "
    "$2, $3, $4, $5, $6, $7, $8) ON CONFLICT (occurrence_key_id, transport_kind, destination) DO UPDATE SET "
    "asserted_at = EXCLUDED.asserted_at, last_seen_at = EXCLUDED.last_seen_at, transport_ed25519_pubkey_base64 = "
    "EXCLUDED.transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64 = "
    "EXCLUDED.transport_x25519_pubkey_base64, binding_provenance = EXCLUDED.binding_provenance WHERE "
    "EXCLUDED.binding_provenance <> 'advisory' OR reruzuver.transport_destinations.binding_provenance = 'advisory'";
// The column order is a contract with pg_row_to_transport_destination, which reads positions 0 to
// 7; a column added or moved here must be added or moved there too. The three listings are built
// from this one text, so one decoder serves them all.
constexpr std::string_view kSelect =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "
    "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance FROM "
    "reruzuver.transport_destinations";
// With the occurrence fixed by $1, the two sort columns complete the conflict key of kUpsert, so
// no two rows tie and the order is repeatable.
const std::string kFor = std::string(kSelect) + " WHERE occurrence_key_id = $1 ORDER BY transport_kind, destination";
const std::string kAll = std::string(kSelect) + " ORDER BY occurrence_key_id, transport_kind, destination";
const std::string kByDestination =
    std::string(kSelect) + " WHERE destination = $1 ORDER BY occurrence_key_id, transport_kind";
// The three conditions cover the whole conflict key of kUpsert, so one call deletes one row at
// most.
constexpr const char* kRemove =
    "DELETE FROM reruzuver.transport_destinations WHERE occurrence_key_id = $1 AND transport_kind = $2 AND "
    "destination = $3";

// Reads by position, not by column name, so it fits only rows selected through kSelect.
RowText<codec::TransportDestination> pg_row_to_transport_destination(const PgRow& row) {
  codec::TransportDestination d;
  DIRECTORY_ROW_TRY(occurrence, pg_position<std::string>(row, 0));
  d.occurrence_key_id = std::move(occurrence);
  DIRECTORY_ROW_TRY(kind, pg_position<std::string>(row, 1));
  d.transport_kind = std::move(kind);
  DIRECTORY_ROW_TRY(destination, pg_position<std::string>(row, 2));
  d.destination = std::move(destination);
  DIRECTORY_ROW_TRY(asserted, pg_position<Instant>(row, 3));
  d.asserted_at = asserted;
  // From here the columns are read as optional, since a destination may have no last sighting and
  // no transport keys.
  DIRECTORY_ROW_TRY(seen, pg_position<std::optional<Instant>>(row, 4));
  d.last_seen_at = seen;
  DIRECTORY_ROW_TRY(ed25519, pg_position<std::optional<std::string>>(row, 5));
  d.transport_ed25519_pubkey_base64 = std::move(ed25519);
  DIRECTORY_ROW_TRY(x25519, pg_position<std::optional<std::string>>(row, 6));
  d.transport_x25519_pubkey_base64 = std::move(x25519);
  // Read as optional although the upsert binds a token for it; what a NULL or a given text means
  // is decided in binding_provenance_from_text.
  DIRECTORY_ROW_TRY(provenance, pg_position<std::optional<std::string>>(row, 7));
  d.binding_provenance = binding_provenance_from_text(provenance);
  return d;
}

}  // namespace

// Success means the statement ran, not that the row changed. If the stored row is rooted and the
// report is advisory, both sides of the conflict clause's OR are false, no row is updated, and the
// result is still success because the affected count is not looked at.
FedResult<void> PostgresDirectory::upsert_transport_destination(const codec::TransportDestination& d) {
  PgParams p;
  // Parameters are numbered by the order they are appended, so the calls down to the provenance
  // must follow $1 to $8 of kUpsert.
  p.text(d.occurrence_key_id).text(d.transport_kind).text(d.destination);
  time_param(p, d.asserted_at);
  opt_time(p, d.last_seen_at);
  opt_text(p, d.transport_ed25519_pubkey_base64);
  opt_text(p, d.transport_x25519_pubkey_base64);
  // The conflict clause compares this text with the literal 'advisory', so the token's spelling
  // and the SQL must change together.
  p.text(codec::token(d.binding_provenance));
  auto r = write(kUpsert, p, "put_transport_destination");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

FedResult<std::vector<codec::TransportDestination>> PostgresDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) {
  return all<codec::TransportDestination>(kFor.c_str(), PgParams().text(occurrence_key_id),
                                          "list_transport_destinations_for", pg_row_to_transport_destination);
}

// There is no limit or paging: the whole table is decoded into one vector.
FedResult<std::vector<codec::TransportDestination>> PostgresDirectory::list_all_transport_destinations() {
  return all<codec::TransportDestination>(kAll.c_str(), PgParams(), "list_all_transport_destinations",
                                          pg_row_to_transport_destination);
}

// Matches the destination text exactly as given. Two occurrences that share a destination give two
// rows, and one occurrence reached by two transport kinds does as well.
FedResult<std::vector<codec::TransportDestination>> PostgresDirectory::list_transport_destinations_by_destination(
    std::string_view destination) {
  return all<codec::TransportDestination>(kByDestination.c_str(), PgParams().text(destination),
                                          "list_transport_destinations_by_destination",
                                          pg_row_to_transport_destination);
}

// False is not an error: it says that no such row was there. Removing the same destination twice
// gives true, then false.
FedResult<bool> PostgresDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                                std::string_view transport_kind,
                                                                std::string_view destination) {
  auto r = write(kRemove, PgParams().text(occurrence_key_id).text(transport_kind).text(destination),
               "remove_transport_destination");
  if (!r) return std::unexpected(std::move(r.error()));
  return store::pg_affected_rows(r->get()) > 0;
}

}  // namespace postgres_store
}  // namespace rodad::federation
