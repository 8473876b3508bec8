// The subject-side attestation listing: one page of the attestations about a key that the caller
// may read, newest (asserted_at, attestation_id) first. It reads the table directly with its own
// statement per dialect; the read scope is part of the statement, so the limit counts readable
// rows only. Rows of every tier, expired and pending ones included, are listed.
//
// Thread-safety: reads the immutable handle; the SQLite connection is locked for the statement,
// a PostgreSQL client is taken for it and given back before the page is returned.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/federation_records.h"
#include "engine/cell.h"
#include "errors/read_error.h"
#include "scope/scope.h"
#include "verify/vocabularies.h"

namespace rodad::engine {

// The limit and cursor version are checked here (read_invalid_argument, read_invalid_cursor).
std::expected<std::vector<codec::Attestation>, errors::ReadError> list_attestations_for(
    const Handle& h, const std::string& target_key_id, const std::optional<verify::AttestationCursor>& cursor,
    std::int64_t limit, const scope::CallerScope& caller);

}  // namespace rodad::engine
