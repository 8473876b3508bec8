// Row decoders of the group, location-proof and revocation tables, written once over a column
// reader and instantiated for each dialect. JSON columns are text on SQLite and json/jsonb on
// PostgreSQL; both come out as the same values. A failure is the decoder's text; the operation
// that ran the query puts its own prefix in front.
//
// Thread-safety: pure functions of the row.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "codec/pg_column.h"
#include "codec/sqlite_row.h"
#include "federation/directory/directory.h"

namespace rodad::federation {

inline constexpr std::string_view FAMILY_COLUMNS =
    "family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "vazariv_row_hash";
inline constexpr std::string_view COMMUNITY_COLUMNS =
    "community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, vazariv_row_hash";

// The three revocation tables' names and first columns.
struct RevocationTable {
  std::string_view table, group_column, removed_column, removal_time_column, label, list_name;
};
const RevocationTable& revocation_table(FederationDirectory::RevocationKind kind);

// A roster rewrite that found the row changed since it was read.
FederationError lost_roster_update(std::string_view operation, std::string_view key);

// A revocation whose key a stored one already holds: one answer on both back-ends, whatever
// constraint report each gives.
FederationError revocation_taken(const FederationDirectory::RevocationRow& r);

template <class T>
using RowText = std::expected<T, std::string>;

RowText<codec::Family> family_from_sqlite(const codec::SqliteRow& row);
RowText<codec::Family> family_from_pg(const codec::PgRow& row);
RowText<codec::Community> community_from_sqlite(const codec::SqliteRow& row);
RowText<codec::Community> community_from_pg(const codec::PgRow& row);
RowText<codec::LocationProof> location_proof_from_sqlite(const codec::SqliteRow& row);
RowText<codec::LocationProof> location_proof_from_pg(const codec::PgRow& row);

// A revocation row in the shared shape, its first columns named by `t`.
template <class Record>
RowText<Record> revocation_from_sqlite(const codec::SqliteRow& row, const RevocationTable& t);
template <class Record>
RowText<Record> revocation_from_pg(const codec::PgRow& row, const RevocationTable& t);

// The `version` column of a live group row, which must fit the version range.
RowText<std::uint32_t> group_version_from_sqlite(const codec::SqliteRow& row);
RowText<std::uint32_t> group_version_from_pg(const codec::PgRow& row);

}  // namespace rodad::federation
