// The lock that every writer of a federation attestation row takes on PostgreSQL before it reads
// the rows of the row's signed statement: the attestation write and the blob store's holder claim
// alike. Two writers of one statement, on whichever path, queue on it, so the second sees the
// first's row and one statement never ends as two rows.
//
// Thread-safety: constants only. Also the key ids a signer's statement rows are sought under.
#pragma once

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
inline constexpr const char* PG_ATTESTATION_ID_HOLDER =
    "SELECT attesting_key_id, EXISTS (SELECT 1 FROM reruzuver.federation_attestations WHERE sent_attestation_id = "
    "$1 AND attesting_key_id = $2) AS own_aside, EXISTS (SELECT 1 FROM reruzuver.federation_attestations WHERE "
    "attesting_key_id = $2 AND ((attestation_id = $1 AND sent_attestation_id IS NULL) OR sent_attestation_id = $1) "
    "AND json_typeof(attestation_envelope) = 'object' AND attestation_envelope -> 'attestation_id' IS NOT NULL) AS "
    "own_signed FROM reruzuver.federation_attestations WHERE attestation_id = $1";

// The key ids under which a signer's statements may be stored, for the read of a statement's
// stored rows on either back-end (`keys` the key table, `first` a SELECT of the key id given, `id`
// its parameter): that key id, the key ids its holder registered itself (the self-signed rows
// holding its Ed25519 key), and only where the holder registered none, every key id holding the
// key. Rows other keys filed holding the key cost nothing once the holder has a row of its own,
// and each key id is then sought with the content hash, however many other keys signed the same
// bytes.
#define SIGNERS_KEY_IDS(keys, first, id)                                                                   \
  first " UNION SELECT key_id FROM " keys " WHERE pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM " \
  keys " WHERE key_id = " id ") AND scrub_key_id = key_id UNION SELECT key_id FROM " keys " WHERE "            \
  "pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM " keys " WHERE key_id = " id ") AND NOT EXISTS " \
  "(SELECT 1 FROM " keys " h WHERE h.pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM " keys       \
  " WHERE key_id = " id ") AND h.scrub_key_id = h.key_id)"

}  // namespace rodad::codec
