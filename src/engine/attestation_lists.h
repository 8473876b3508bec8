// The attestation listings that read the table directly with their own statement per dialect:
// the bulk listing under a filter and the subject-side listing of the attestations about one key.
// A page is at most `limit` rows that the caller may read, newest (asserted_at, attestation_id)
// first, strictly below the cursor's pair; the read scope is part of the statement, so the limit
// counts readable rows only. Rows of every tier, expired and pending ones included, are listed
// unless the filter says otherwise.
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
#include "federation/records/attestation_json.h"
#include "federation/records/page_json.h"
#include "scope/scope.h"
#include "verify/vocabularies.h"

namespace rodad::engine {

// The rows, and the id the store keeps the last under, which a cursor at it names.
using AttestationPage = std::expected<federation::KeysetRows<codec::Attestation>, errors::ReadError>;

// The limit and cursor version are checked here (read_invalid_argument, read_invalid_cursor).
// Dimension prefixes compare byte for byte in both dialects: "%", "_" and "\" stand for
// themselves and letter case counts.
AttestationPage list_attestations(const Handle& h, const federation::AttestationFilter& filter,
                                  const std::optional<verify::AttestationCursor>& cursor, std::int64_t limit,
                                  const scope::CallerScope& caller);

// The attestations whose attested_key_id is the target.
AttestationPage list_attestations_for(const Handle& h, const std::string& target_key_id,
                                      const std::optional<verify::AttestationCursor>& cursor, std::int64_t limit,
                                      const scope::CallerScope& caller);

// {"items":[...],"next_cursor":...}: a page of exactly `limit` rows carries the cursor of its last
// row, a shorter one null.
std::string attestation_page_json(const federation::KeysetRows<codec::Attestation>& page, std::int64_t limit);

}  // namespace rodad::engine
