// Ids that are UUIDs, kept as text on SQLite under whatever spelling wrote them (upper case, bare
// digits, braces, "urn:uuid:"): PostgreSQL holds one value for all of them, so SQLite looks a
// UUID up by its digits before it writes another row under it.
//
// Thread-safety: the caller holds the connection (with_conn) and, for a lookup that decides a
// write, the write lock of BEGIN IMMEDIATE.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/uuid.h"
#include "store/sqlite_conn.h"

namespace rodad::store {

// The id columns kept this way; each has an index over the digits expression of its migration.
enum class UuidColumn { graph_edge_id, metric_id, incident_id };

// The stored texts of the rows whose id is a spelling of `id`, in byte order, none where no row
// holds one. A row stored under `given` exactly is answered alone: where an older store keeps
// several rows under spellings of one UUID, the caller's exact id names its own row, and only a
// spelling that is none of theirs can match several. The index finds the candidates; only a text
// that reads as this UUID is one. The error is SQLite's message (the connection keeps its code).
std::expected<std::vector<std::string>, std::string> stored_uuid_spellings(SqliteConn& conn, UuidColumn column,
                                                                          const crypto::Uuid& id,
                                                                          std::string_view given);

}  // namespace rodad::store
