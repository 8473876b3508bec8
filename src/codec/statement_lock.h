// The lock that every writer of a federation attestation row takes on PostgreSQL before it reads
// the rows of the row's signed statement: the attestation write and the blob store's holder claim
// alike. Two writers of one statement, on whichever path, queue on it, so the second sees the
// first's row and one statement never ends as two rows.
//
// Thread-safety: constants only. Also the signer a key id names, as the rows record it.
#pragma once

// The signer named by a key id, as the store records it on each attestation row (signer_key): the
// keys the directory's row of that id holds (store/signer_identity.h), or the id's text where it
// holds none. `keys` the key table, `id` the key id's parameter; the function beside the table,
// `<keys>_signer`, makes the text. A signer's rows are sought by this, then the content hash, one
// seek however many key ids hold the key and however many other keys signed the bytes.
#define SIGNER_OF(keys, id)                                                                                  \
  "COALESCE((SELECT " keys "_signer(pubkey_ed25519_base64, pubkey_ml_dsa_65_base64) FROM " keys " WHERE key_id = " \
  id "), " id ")"

// Whether a kept record's key id (`kept` the column) names the signer `id` names: that id, or one
// holding the same keys. Sought key id by key id, so other keys' kept records cost nothing.
#define KEPT_BY_SIGNER(keys, kept, id)                                                                      \
  kept " IN (SELECT " id " UNION SELECT o.key_id FROM " keys " o, " keys " k WHERE k.key_id = " id " AND "    \
  "o.pubkey_ed25519_base64 = k.pubkey_ed25519_base64 AND " keys "_signer(o.pubkey_ed25519_base64, "           \
  "o.pubkey_ml_dsa_65_base64) = " keys "_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64))"

namespace rodad::codec {

// $1 the statement's content hash (bytea). Keyed on the signed bytes alone, so the writes of one
// signer under two key ids queue on it too. Held to the end of the writer's transaction.
inline constexpr const char* PG_ATTESTATION_STATEMENT_LOCK =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_attestations:' || encode($1, 'hex'), 0))";

// $1 the id an attestation is sent under (text). Every writer of a row under an id takes it, so
// the second sees who holds the id and keeps its statement aside. Held to the end of the
// writer's transaction.
inline constexpr const char* PG_ATTESTATION_ID_LOCK =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_attestations:id:' || $1::text, 0))";

// $1 the id (uuid), $2 the signer: the key whose row holds the id, whether the signer keeps a row
// aside under it, and whether a row of the signer's under it signs the id in its envelope.
// A row of another key id holding the signer's key is the signer's: it reads as the signer's own.
#define PG_SIGNER SIGNER_OF("reruzuver.federation_keys", "$2::text")
inline constexpr const char* PG_ATTESTATION_ID_HOLDER =
    "SELECT CASE WHEN signer_key = " PG_SIGNER " THEN $2::text ELSE attesting_key_id END AS attesting_key_id, "
    "EXISTS (SELECT 1 FROM reruzuver.federation_attestations WHERE sent_attestation_id = $1 AND signer_key = "
    PG_SIGNER ") AS own_aside, EXISTS (SELECT 1 FROM reruzuver.federation_attestations WHERE signer_key = "
    PG_SIGNER " AND ((attestation_id = $1 AND sent_attestation_id IS NULL) OR sent_attestation_id = $1) AND "
    "json_typeof(attestation_envelope) = 'object' AND attestation_envelope -> 'attestation_id' IS NOT NULL) AS "
    "own_signed FROM reruzuver.federation_attestations WHERE attestation_id = $1";
#undef PG_SIGNER

// A copy of a stored statement under another attestation id than its row's: that id is kept
// beside the row, by the signer and the signed bytes, so that the signer's references to it reach
// the statement. $1 (?1) the key id the copy names, $2 (?2) its content hash, $3 (?3) the id.
// Every door that takes a copy (the attestation write, the blob store's holder claim) runs it.
inline constexpr const char* SQLITE_COPY_ATTESTATION_ID =
    "INSERT OR IGNORE INTO federation_statement_attestation_ids (signer_key, attestation_id, original_content_hash) "
    "SELECT signer_key, ?3, original_content_hash FROM federation_attestations WHERE signer_key = " SIGNER_OF(
        "federation_keys", "?1") " AND original_content_hash = ?2 AND NOT EXISTS (SELECT 1 FROM "
    "federation_attestations o WHERE o.signer_key = federation_attestations.signer_key AND o.original_content_hash = "
    "?2 AND coalesce(o.sent_attestation_id, o.attestation_id) = ?3) GROUP BY signer_key, original_content_hash";
inline constexpr const char* PG_COPY_ATTESTATION_ID =
    "INSERT INTO reruzuver.federation_statement_attestation_ids (signer_key, attestation_id, original_content_hash) "
    "SELECT signer_key, $3::uuid, original_content_hash FROM reruzuver.federation_attestations a WHERE signer_key = "
    SIGNER_OF("reruzuver.federation_keys", "$1::text") " AND original_content_hash = $2 AND NOT EXISTS (SELECT 1 "
    "FROM reruzuver.federation_attestations o WHERE o.signer_key = a.signer_key AND o.original_content_hash = $2 AND "
    "coalesce(o.sent_attestation_id, o.attestation_id) = $3::uuid) GROUP BY signer_key, original_content_hash ON "
    "CONFLICT DO NOTHING";

}  // namespace rodad::codec
