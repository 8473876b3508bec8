-- What a withdrawal reaches is settled when it is written, not when a statement is read: a copy of
-- a stored statement under another id than its row's keeps that id (V201), and the signer's
-- withdrawal naming the id, as it is stored, records here each statement of the signer's it reaches
-- through such a copy, of its named type where it names one. The reads of a statement's
-- withdrawals then seek this table by the signer and the signed bytes: what they walk grows with
-- the signer's own withdrawals, never with the ids a relay sends the statement under.
--
-- A copy reaches nothing where a statement of the signer's (of the named type) was first stored
-- under the id: the id is that statement's, and a relay's earlier copy of another statement under
-- it ends nothing but it. An id a statement gains after the withdrawal naming it was stored
-- extends nothing: no row is written here for it, so no relay ends a live statement by copying it
-- under an id its signer once withdrew.
--
-- The trigger writes these rows for every withdrawal stored, an older build's too, which writes
-- the row and knows nothing of this table. It takes the lock of the id the withdrawal names, which
-- a copy's writer takes before it keeps that id, so that of the two the later sees the earlier.
CREATE TABLE IF NOT EXISTS reruzuver.federation_statement_withdrawn_ids (
    signer_key TEXT NOT NULL,
    original_content_hash BYTEA NOT NULL,
    attestation_id UUID NOT NULL,
    PRIMARY KEY (signer_key, original_content_hash, attestation_id)
);
-- The statements a signer's withdrawal reached through an id, for the reads by the withdrawal.
CREATE INDEX IF NOT EXISTS federation_statement_withdrawn_ids_by_id
    ON reruzuver.federation_statement_withdrawn_ids (signer_key, attestation_id);

CREATE OR REPLACE FUNCTION reruzuver.federation_attestations_withdrawn_ids()
RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    named_id uuid;
    named_type text;
BEGIN
    IF json_typeof(NEW.attestation_envelope) IS DISTINCT FROM 'object'
       OR json_typeof(NEW.attestation_envelope->'references_attestation_id') IS DISTINCT FROM 'string'
       OR NEW.attestation_envelope->>'references_attestation_id'
          !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN
        RETURN NULL;
    END IF;
    named_id := (NEW.attestation_envelope->>'references_attestation_id')::uuid;
    IF json_typeof(NEW.attestation_envelope->'references_attestation_type') = 'string' THEN
        named_type := NEW.attestation_envelope->>'references_attestation_type';
    END IF;
    PERFORM pg_advisory_xact_lock(hashtextextended('federation_attestations:id:' || named_id::text, 0));
    INSERT INTO reruzuver.federation_statement_withdrawn_ids (signer_key, original_content_hash, attestation_id)
    SELECT i.signer_key, i.original_content_hash, i.attestation_id
      FROM reruzuver.federation_statement_attestation_ids i
     WHERE i.signer_key = NEW.signer_key AND i.attestation_id = named_id
       AND EXISTS (SELECT 1 FROM reruzuver.federation_attestations c
                    WHERE c.signer_key = i.signer_key AND c.original_content_hash = i.original_content_hash
                      AND c.tier = 'federation' AND (named_type IS NULL OR c.attestation_type = named_type))
       AND NOT EXISTS (SELECT 1 FROM reruzuver.federation_attestations o
                        WHERE o.signer_key = NEW.signer_key
                          AND ((o.attestation_id = named_id AND o.sent_attestation_id IS NULL)
                               OR o.sent_attestation_id = named_id)
                          AND o.attestation_type <> 'withdraws' AND (named_type IS NULL OR o.attestation_type = named_type))
    ON CONFLICT DO NOTHING;
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS federation_attestations_withdrawn_ids ON reruzuver.federation_attestations;
CREATE TRIGGER federation_attestations_withdrawn_ids
AFTER INSERT ON reruzuver.federation_attestations
FOR EACH ROW WHEN (NEW.attestation_type = 'withdraws' AND NEW.tier = 'federation')
EXECUTE FUNCTION reruzuver.federation_attestations_withdrawn_ids();

-- A store this build wrote before: its reads reached every copy's id a withdrawal of the signer's
-- named, of the named type; they answer so still.
INSERT INTO reruzuver.federation_statement_withdrawn_ids (signer_key, original_content_hash, attestation_id)
SELECT DISTINCT i.signer_key, i.original_content_hash, i.attestation_id
  FROM reruzuver.federation_attestations w
  JOIN reruzuver.federation_statement_attestation_ids i
    ON i.signer_key = w.signer_key AND i.attestation_id::text = w.attestation_envelope->>'references_attestation_id'
  JOIN reruzuver.federation_attestations c ON c.signer_key = i.signer_key AND c.original_content_hash = i.original_content_hash
 WHERE w.attestation_type = 'withdraws' AND w.tier = 'federation' AND c.tier = 'federation'
   AND json_typeof(w.attestation_envelope) = 'object'
   AND (json_typeof(w.attestation_envelope->'references_attestation_type') IS DISTINCT FROM 'string'
        OR w.attestation_envelope->>'references_attestation_type' = c.attestation_type)
ON CONFLICT DO NOTHING;

-- The subject of the statement a copy under another key id is about, kept beside that id (V200)
-- as this build writes it: an older build's process, running beside the upgraded store, writes the
-- key id alone, and the subject is read from the statement's rows here.
CREATE OR REPLACE FUNCTION reruzuver.federation_statement_key_ids_subject()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.attested_key_id IS NULL THEN
        NEW.attested_key_id := (SELECT min(a.attested_key_id) FROM reruzuver.federation_attestations a
                                 WHERE a.signer_key = NEW.signer_key AND a.original_content_hash = NEW.original_content_hash);
    END IF;
    RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS federation_statement_key_ids_subject ON reruzuver.federation_statement_key_ids;
CREATE TRIGGER federation_statement_key_ids_subject
BEFORE INSERT ON reruzuver.federation_statement_key_ids
FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_statement_key_ids_subject();
