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
-- Where any id was kept, the two tables are analysed first. A store restored from a dump, or
-- filled since its last analysis, has no statistics the planner can trust, and without them it
-- sought each copy's retraction among all of its signer's rows: a relay that sent a signer's
-- statements under ids of its own made the first open cost the square of their number, holding
-- the migration lock meanwhile. The analysis reads a bounded sample, and with it the statement is
-- planned as joins over one pass. A store that kept no id has nothing to move and is left as it is.
DO $$
BEGIN
    IF to_regclass('reruzuver.federation_attestation_sent_ids') IS NOT NULL THEN
        IF EXISTS (SELECT 1 FROM reruzuver.federation_attestation_sent_ids) THEN
            ANALYZE reruzuver.federation_attestations;
            ANALYZE reruzuver.federation_attestation_sent_ids;
        END IF;
        UPDATE reruzuver.federation_attestations t
           SET sent_attestation_id = named.sent_attestation_id
          FROM (SELECT s.attesting_key_id, s.original_content_hash, min(s.sent_attestation_id::text)::uuid AS sent_attestation_id
                  FROM reruzuver.federation_attestation_sent_ids s
                 WHERE EXISTS (SELECT 1 FROM reruzuver.federation_attestations w
                                WHERE w.attesting_key_id = s.attesting_key_id
                                  AND w.attestation_type IN ('withdraws', 'recants', 'supersedes')
                                  AND json_typeof(w.attestation_envelope) = 'object'
                                  AND w.attestation_envelope ->> 'references_attestation_id' = s.sent_attestation_id::text)
                   AND NOT EXISTS (SELECT 1 FROM reruzuver.federation_attestations o
                                    WHERE o.attesting_key_id = s.attesting_key_id
                                      AND (o.attestation_id = s.sent_attestation_id
                                           OR o.sent_attestation_id = s.sent_attestation_id))
                 GROUP BY s.attesting_key_id, s.original_content_hash) named
         WHERE t.sent_attestation_id IS NULL
           AND t.attesting_key_id = named.attesting_key_id
           AND t.original_content_hash = named.original_content_hash
           AND NOT EXISTS (SELECT 1 FROM reruzuver.federation_attestations w
                            WHERE w.attesting_key_id = t.attesting_key_id
                              AND w.attestation_type IN ('withdraws', 'recants', 'supersedes')
                              AND json_typeof(w.attestation_envelope) = 'object'
                              AND w.attestation_envelope ->> 'references_attestation_id' = t.attestation_id::text);
    END IF;
END
$$;
DROP TABLE IF EXISTS reruzuver.federation_attestation_sent_ids;
-- A put's read of its own statement's rows seeks the signer's key ids, then the content hash
-- (federation_attestations_statement). Found by the hash alone it read every copy of the same
-- bytes that other keys signed; without this index the planner is not drawn to that path.
DROP INDEX IF EXISTS reruzuver.federation_attestations_content_hash;
