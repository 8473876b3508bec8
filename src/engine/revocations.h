// The engine's side of key revocations: the write, which lets the engine's own rows arrive with
// their Ed25519 half alone and completes them on the cold path, and the paged listing, which reads
// the table directly with one statement per dialect.
//
// Thread-safety: the functions read the immutable handle; any thread, without the Python
// interpreter lock. The SQLite connection is locked for the listing's statement; a PostgreSQL
// client is taken for it and given back before the rows are returned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/federation_records.h"
#include "engine/cell.h"
#include "errors/read_error.h"
#include "federation/directory/directory.h"
#include "federation/records/page_json.h"
#include "federation/records/revocation_json.h"

namespace rodad::engine {

// The directory's put_revocation, with this engine's key as the one whose rows may still lack
// their ML-DSA-65 half; such a row is completed in the background once it is stored.
federation::FedResult<void> put_revocation(const Handle& h, codec::Revocation revocation);

// The rows, and the id the store keeps the last under, which a cursor at it names.
using RevocationPage = std::expected<federation::KeysetRows<codec::Revocation>, errors::ReadError>;

// One page, newest (revoked_at, revocation_id) first, strictly below the cursor. The limit and the
// cursor version are checked here (read_invalid_argument, read_invalid_cursor). Every caller sees
// the same rows: revocations carry no read scope.
RevocationPage list_revocations(
    const Handle& h, const federation::RevocationFilter& filter, const std::optional<federation::RevocationCursor>& cursor,
    std::int64_t limit);

}  // namespace rodad::engine
