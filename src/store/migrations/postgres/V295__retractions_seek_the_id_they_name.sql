-- A retraction stored asks whether a statement of its signer's was first stored under the id it
-- names. It asked by the signer and filtered the signer's statements by the id, and where the
-- server's statistics were older than the signer's latest statements it read every one of them (a
-- thousand statements filed since the last analysis, a thousand rows read by each retraction).
-- The statement first under the id is sought by the id alone (one row at most; its signer is
-- compared after the seek, so that no index of the signer's is taken for it), and one sent under
-- the id by the signer and the id together, each a seek of its own.
CREATE INDEX IF NOT EXISTS federation_attestations_sent_by_signer
    ON reruzuver.federation_attestations (signer_key, sent_attestation_id) WHERE sent_attestation_id IS NOT NULL;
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
       AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM reruzuver.federation_attestations
                                       WHERE attestation_id = named_id AND sent_attestation_id IS NULL OFFSET 0) o
                        WHERE o.signer_key = NEW.signer_key
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (named_type IS NULL OR o.attestation_type = named_type))
       AND NOT EXISTS (SELECT 1 FROM reruzuver.federation_attestations o
                        WHERE o.signer_key = NEW.signer_key AND o.sent_attestation_id = named_id
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (named_type IS NULL OR o.attestation_type = named_type))
    ON CONFLICT DO NOTHING;
    RETURN NULL;
END
$$;
