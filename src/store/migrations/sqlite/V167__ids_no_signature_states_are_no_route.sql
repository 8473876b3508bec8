-- An id a statement's signed bytes do not state is its sender's word: a copy of a stored statement
-- under another id is that row and leaves nothing behind. The ids copies arrived under were kept
-- here for references to reach the row by; no reader or writer uses them now. They hold no signed
-- bytes and nothing a caller stored (each is the signer and the content hash of a row that keeps
-- both, beside an id a relay chose), so the table goes with its index.
--
-- A retraction stored before by one of those ids ended the row it reached through it, and must go
-- on ending it: a row that no retraction of its signer names by its own id, and that one names by
-- an id a copy of it arrived under, reads as that id from now on (the column rows kept aside use),
-- which its signer's references reach; unless a row of the signer's holds that id, which the
-- reference reached first. Where several such ids are named, the least is taken.
--
-- The ids the signers' retractions name are read out of their envelopes once, into a table keyed
-- by signer and id: sought from there, each copy's id costs one seek, where searching the signer's
-- rows for a retraction naming it read all of them again for every id, and a relay that sent a
-- signer's statements under ids of its own made the first open hold the store for minutes. The
-- column is TEXT so that an id read out of an envelope compares with a stored id as it did there.
-- A copy's ids are sought by the signer and the content hash: walked in id order for the least, the
-- signer's ids would be read again for every row.
CREATE TABLE federation_attestation_retraction_refs (
    attesting_key_id TEXT NOT NULL,
    references_attestation_id TEXT NOT NULL
);
INSERT INTO federation_attestation_retraction_refs (attesting_key_id, references_attestation_id)
SELECT attesting_key_id, ref
  FROM (SELECT attesting_key_id,
               CASE WHEN json_valid(attestation_envelope)
                    THEN json_extract(attestation_envelope, '$.references_attestation_id') END AS ref
          FROM federation_attestations
         WHERE attestation_type IN ('withdraws', 'recants', 'supersedes'))
 WHERE ref IS NOT NULL;
CREATE INDEX federation_attestation_retraction_refs_by_signer
    ON federation_attestation_retraction_refs (attesting_key_id, references_attestation_id);
UPDATE federation_attestations
   SET sent_attestation_id = (
       SELECT min(s.sent_attestation_id) FROM federation_attestation_sent_ids s INDEXED BY federation_attestation_sent_ids_statement
        WHERE s.attesting_key_id = federation_attestations.attesting_key_id
          AND s.original_content_hash = federation_attestations.original_content_hash
          AND EXISTS (SELECT 1 FROM federation_attestation_retraction_refs r
                       WHERE r.attesting_key_id = s.attesting_key_id
                         AND r.references_attestation_id = s.sent_attestation_id)
          AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                           WHERE o.attestation_id = s.sent_attestation_id AND o.attesting_key_id = s.attesting_key_id)
          AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                           WHERE o.sent_attestation_id = s.sent_attestation_id AND o.attesting_key_id = s.attesting_key_id))
 WHERE sent_attestation_id IS NULL
   AND EXISTS (SELECT 1 FROM federation_attestation_sent_ids s INDEXED BY federation_attestation_sent_ids_statement
                WHERE s.attesting_key_id = federation_attestations.attesting_key_id
                  AND s.original_content_hash = federation_attestations.original_content_hash
                  AND EXISTS (SELECT 1 FROM federation_attestation_retraction_refs r
                               WHERE r.attesting_key_id = s.attesting_key_id
                                 AND r.references_attestation_id = s.sent_attestation_id)
                  AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                                   WHERE o.attestation_id = s.sent_attestation_id AND o.attesting_key_id = s.attesting_key_id)
                  AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                                   WHERE o.sent_attestation_id = s.sent_attestation_id AND o.attesting_key_id = s.attesting_key_id))
   AND NOT EXISTS (SELECT 1 FROM federation_attestation_retraction_refs r
                    WHERE r.attesting_key_id = federation_attestations.attesting_key_id
                      AND r.references_attestation_id = federation_attestations.attestation_id);
DROP TABLE federation_attestation_retraction_refs;
DROP TABLE IF EXISTS federation_attestation_sent_ids;
