// Transport destinations on SQLite: the upsert, the three listings and the removal, each one
// statement under the connection lock, with the row's decoder.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

// An advisory report leaves a rooted row as it is; every other report replaces the whole row.
constexpr const char* kUpsert =
    "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "
    "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8) ON CONFLICT(occurrence_key_id, transport_kind, destination) DO UPDATE SET asserted_at = "
    "excluded.asserted_at, last_seen_at = excluded.last_seen_at, transport_ed25519_pubkey_base64 = "
    "excluded.transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64 = "
    "excluded.transport_x25519_pubkey_base64, binding_provenance = excluded.binding_provenance WHERE "
    "excluded.binding_provenance <> 'advisory' OR transport_destinations.binding_provenance = 'advisory'";
// The text ends in a space so that a WHERE or ORDER BY clause can be appended directly. The
// decoder reads these columns by position, 0 to 7, so a column added or moved here has to be
// matched there.
constexpr std::string_view kSelect =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "
    "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance FROM transport_destinations ";
// With the occurrence key fixed, the two sort columns are the rest of the key kUpsert conflicts
// on, so no two rows tie and repeated listings come back in the same order.
const std::string kFor = std::string(kSelect) + "WHERE occurrence_key_id = ?1 ORDER BY transport_kind, destination";
const std::string kAll = std::string(kSelect) + "ORDER BY occurrence_key_id, transport_kind, destination";
// Several occurrence keys may claim the same destination; all of them are returned, sorted by the
// remaining two key columns.
const std::string kByDestination =
    std::string(kSelect) + "WHERE destination = ?1 ORDER BY occurrence_key_id, transport_kind";
// The WHERE clause names the full conflict key of kUpsert, so one call removes at most one row.
constexpr const char* kRemove =
    "DELETE FROM transport_destinations WHERE occurrence_key_id = ?1 AND transport_kind = ?2 AND destination = ?3";

// Decodes one row of kSelect for all three listings. The indices below are positions in that
// column list, so every listing has to start from kSelect.
RowText<codec::TransportDestination> sqlite_row_to_transport_destination(const SqliteRow& row) {
  codec::TransportDestination d;
  DIRECTORY_ROW_TRY(occurrence, sqlite_text(row.text(0)));
  d.occurrence_key_id = std::move(occurrence);
  DIRECTORY_ROW_TRY(kind, sqlite_text(row.text(1)));
  d.transport_kind = std::move(kind);
  DIRECTORY_ROW_TRY(destination, sqlite_text(row.text(2)));
  d.destination = std::move(destination);
  DIRECTORY_ROW_TRY(asserted, sqlite_text(row.time(3)));
  d.asserted_at = asserted;
  DIRECTORY_ROW_TRY(seen, sqlite_text(row.opt_time(4)));
  d.last_seen_at = seen;
  DIRECTORY_ROW_TRY(ed25519, sqlite_text(row.opt_text(5)));
  d.transport_ed25519_pubkey_base64 = std::move(ed25519);
  DIRECTORY_ROW_TRY(x25519, sqlite_text(row.opt_text(6)));
  d.transport_x25519_pubkey_base64 = std::move(x25519);
  // The column is read as nullable and the optional is handed on as it is, so the mapping function
  // also decides what a NULL provenance means.
  DIRECTORY_ROW_TRY(provenance, sqlite_text(row.opt_text(7)));
  d.binding_provenance = binding_provenance_from_text(provenance);
  return d;
}

}  // namespace

// The number of changed rows is not reported. An advisory report that meets a rooted row changes
// nothing and still returns success, so a caller that needs to know which binding stands has to
// read the row back. A stored NULL provenance also survives an advisory report, because comparing
// NULL with 'advisory' is not true in SQL.
FedResult<void> SqliteDirectory::upsert_transport_destination(const codec::TransportDestination& d) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    auto n = execute(conn, kUpsert, "put_transport_destination", [&](SqliteStmt& s) {
      s.bind(1, d.occurrence_key_id);
      s.bind(2, d.transport_kind);
      s.bind(3, d.destination);
      s.bind(4, store_time_text(d.asserted_at));
      s.bind(5, opt_time_text(d.last_seen_at));
      s.bind(6, d.transport_ed25519_pubkey_base64);
      s.bind(7, d.transport_x25519_pubkey_base64);
      // kUpsert compares this text with the literal 'advisory', so the token's spelling and the
      // SQL have to change together.
      s.bind(8, codec::token(d.binding_provenance));
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

FedResult<std::vector<codec::TransportDestination>> SqliteDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::TransportDestination>(
        conn, kFor, "list_transport_destinations_for", [&](SqliteStmt& s) { s.bind(1, occurrence_key_id); },
        sqlite_row_to_transport_destination);
  });
}

// No filter and no limit: the whole table is loaded into one vector while the connection is held.
FedResult<std::vector<codec::TransportDestination>> SqliteDirectory::list_all_transport_destinations() {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::TransportDestination>(
        conn, kAll, "list_all_transport_destinations", [](SqliteStmt&) {}, sqlite_row_to_transport_destination);
  });
}

FedResult<std::vector<codec::TransportDestination>> SqliteDirectory::list_transport_destinations_by_destination(
    std::string_view destination) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::TransportDestination>(
        conn, kByDestination, "list_transport_destinations_by_destination",
        [&](SqliteStmt& s) { s.bind(1, destination); }, sqlite_row_to_transport_destination);
  });
}

FedResult<bool> SqliteDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                              std::string_view transport_kind,
                                                              std::string_view destination) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<bool> {
    auto n = execute(conn, kRemove, "remove_transport_destination", [&](SqliteStmt& s) {
      s.bind(1, occurrence_key_id);
      s.bind(2, transport_kind);
      s.bind(3, destination);
    });
    if (!n) return std::unexpected(std::move(n.error()));
    // The key matches one row or none, so this is true when the row existed and false when there
    // was nothing to remove. A missing row is not an error.
    return *n > 0;
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
