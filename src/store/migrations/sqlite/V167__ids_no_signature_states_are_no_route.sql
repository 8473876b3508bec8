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
UPDATE federation_attestations
   SET sent_attestation_id = (
       SELECT min(s.sent_attestation_id) FROM federation_attestation_sent_ids s
        WHERE s.attesting_key_id = federation_attestations.attesting_key_id
          AND s.original_content_hash = federation_attestations.original_content_hash
          AND EXISTS (SELECT 1 FROM federation_attestations w
                       WHERE w.attesting_key_id = s.attesting_key_id
                         AND w.attestation_type IN ('withdraws', 'recants', 'supersedes')
                         AND json_valid(w.attestation_envelope)
                         AND json_extract(w.attestation_envelope, '$.references_attestation_id') = s.sent_attestation_id)
          AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                           WHERE o.attesting_key_id = s.attesting_key_id
                             AND (o.attestation_id = s.sent_attestation_id OR o.sent_attestation_id = s.sent_attestation_id)))
 WHERE sent_attestation_id IS NULL
   AND EXISTS (SELECT 1 FROM federation_attestation_sent_ids s
                WHERE s.attesting_key_id = federation_attestations.attesting_key_id
                  AND s.original_content_hash = federation_attestations.original_content_hash
                  AND EXISTS (SELECT 1 FROM federation_attestations w
                               WHERE w.attesting_key_id = s.attesting_key_id
                                 AND w.attestation_type IN ('withdraws', 'recants', 'supersedes')
                                 AND json_valid(w.attestation_envelope)
                                 AND json_extract(w.attestation_envelope, '$.references_attestation_id') = s.sent_attestation_id)
                  AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                                   WHERE o.attesting_key_id = s.attesting_key_id
                                     AND (o.attestation_id = s.sent_attestation_id OR o.sent_attestation_id = s.sent_attestation_id)))
   AND NOT EXISTS (SELECT 1 FROM federation_attestations w
                    WHERE w.attesting_key_id = federation_attestations.attesting_key_id
                      AND w.attestation_type IN ('withdraws', 'recants', 'supersedes')
                      AND json_valid(w.attestation_envelope)
                      AND json_extract(w.attestation_envelope, '$.references_attestation_id') = federation_attestations.attestation_id);
DROP TABLE IF EXISTS federation_attestation_sent_ids;
