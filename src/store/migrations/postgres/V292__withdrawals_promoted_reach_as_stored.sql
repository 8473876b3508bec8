-- A recantation is a retraction as a withdrawal is, and reaches what the signer stated under an
-- id as a withdrawal does: the ids the two reached a statement under are recorded alike (V290
-- recorded withdrawals' alone, so a recantation naming an id a copy came under ended nothing).
-- And a retraction the engine wrote at its local tier and promoted later becomes the signer's as
-- it is promoted, an update of its tier that the insert's trigger never saw: what it reaches is
-- recorded then, by the same rule, as for one stored at the federation tier at once. A retraction
-- first under an id is no statement there, of either kind.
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
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (named_type IS NULL OR o.attestation_type = named_type))
    ON CONFLICT DO NOTHING;
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS federation_attestations_withdrawn_ids ON reruzuver.federation_attestations;
CREATE TRIGGER federation_attestations_withdrawn_ids
AFTER INSERT ON reruzuver.federation_attestations
FOR EACH ROW WHEN (NEW.attestation_type IN ('withdraws', 'recants') AND NEW.tier = 'federation')
EXECUTE FUNCTION reruzuver.federation_attestations_withdrawn_ids();
DROP TRIGGER IF EXISTS federation_attestations_withdrawn_ids_promoted ON reruzuver.federation_attestations;
CREATE TRIGGER federation_attestations_withdrawn_ids_promoted
AFTER UPDATE OF tier ON reruzuver.federation_attestations
FOR EACH ROW WHEN (OLD.tier IS DISTINCT FROM 'federation' AND NEW.attestation_type IN ('withdraws', 'recants')
                   AND NEW.tier = 'federation')
EXECUTE FUNCTION reruzuver.federation_attestations_withdrawn_ids();

-- A store this build wrote before V290 reached, through every copy's id a recantation of the
-- signer's named, the statement (of the named type); it answers so still.
INSERT INTO reruzuver.federation_statement_withdrawn_ids (signer_key, original_content_hash, attestation_id)
SELECT DISTINCT i.signer_key, i.original_content_hash, i.attestation_id
  FROM reruzuver.federation_attestations w
  JOIN reruzuver.federation_statement_attestation_ids i
    ON i.signer_key = w.signer_key AND i.attestation_id::text = w.attestation_envelope->>'references_attestation_id'
  JOIN reruzuver.federation_attestations c ON c.signer_key = i.signer_key AND c.original_content_hash = i.original_content_hash
 WHERE w.attestation_type = 'recants' AND w.tier = 'federation' AND c.tier = 'federation'
   AND json_typeof(w.attestation_envelope) = 'object'
   AND (json_typeof(w.attestation_envelope->'references_attestation_type') IS DISTINCT FROM 'string'
        OR w.attestation_envelope->>'references_attestation_type' = c.attestation_type)
ON CONFLICT DO NOTHING;
