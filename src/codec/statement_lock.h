// The lock that every writer of a federation attestation row takes on PostgreSQL before it reads
// the rows of the row's signed statement: the attestation write and the blob store's holder claim
// alike. Two writers of one statement, on whichever path, queue on it, so the second sees the
// first's row and one statement never ends as two rows.
//
// Thread-safety: constants only.
#pragma once

namespace rodad::codec {

// $1 the statement's content hash (bytea). Keyed on the signed bytes alone, so the writes of one
// signer under two key ids queue on it too. Held to the end of the writer's transaction.
inline constexpr const char* PG_ATTESTATION_STATEMENT_LOCK =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_attestations:' || encode($1, 'hex'), 0))";

}  // namespace rodad::codec
