-- A recantation is a retraction as a withdrawal is, and reaches what the signer stated under an
-- id as a withdrawal does: the ids the two reached a statement under are recorded alike (V290
-- recorded withdrawals' alone, so a recantation naming an id a copy came under ended nothing).
-- And a retraction the engine wrote at its local tier and promoted later becomes the signer's as
-- it is promoted, an update of its tier that the insert's trigger never saw: what it reaches is
-- recorded then, by the same rule, as for one stored at the federation tier at once. A retraction
-- first under an id is no statement there, of either kind.
DROP TRIGGER IF EXISTS federation_attestations_withdrawn_ids_ins;
DROP TRIGGER IF EXISTS federation_attestations_withdrawn_ids_promoted;
CREATE TRIGGER federation_attestations_withdrawn_ids_ins
AFTER INSERT ON federation_attestations
FOR EACH ROW WHEN NEW.attestation_type IN ('withdraws', 'recants') AND NEW.tier = 'federation' AND json_valid(NEW.attestation_envelope)
    AND json_type(NEW.attestation_envelope, '$.references_attestation_id') = 'text'
BEGIN
    INSERT OR IGNORE INTO federation_statement_withdrawn_ids (signer_key, original_content_hash, attestation_id)
    SELECT i.signer_key, i.original_content_hash, i.attestation_id
      FROM (SELECT COALESCE((SELECT federation_keys_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64)
                               FROM federation_keys k WHERE k.key_id = NEW.scrub_key_id), NEW.attesting_key_id) AS s,
                   json_extract(NEW.attestation_envelope, '$.references_attestation_id') AS id,
                   CASE WHEN json_type(NEW.attestation_envelope, '$.references_attestation_type') = 'text'
                        THEN json_extract(NEW.attestation_envelope, '$.references_attestation_type') END AS named) w
      JOIN federation_statement_attestation_ids i ON i.signer_key = w.s AND i.attestation_id = w.id
     WHERE EXISTS (SELECT 1 FROM federation_attestations c
                    WHERE c.signer_key = i.signer_key AND c.original_content_hash = i.original_content_hash
                      AND c.tier = 'federation' AND (w.named IS NULL OR c.attestation_type = w.named))
       AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                        WHERE o.signer_key = w.s AND ((o.attestation_id = w.id AND o.sent_attestation_id IS NULL)
                                                      OR o.sent_attestation_id = w.id)
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (w.named IS NULL OR o.attestation_type = w.named));
END;
CREATE TRIGGER federation_attestations_withdrawn_ids_promoted
AFTER UPDATE OF tier ON federation_attestations
FOR EACH ROW WHEN OLD.tier IS NOT 'federation' AND NEW.attestation_type IN ('withdraws', 'recants') AND NEW.tier = 'federation' AND json_valid(NEW.attestation_envelope)
    AND json_type(NEW.attestation_envelope, '$.references_attestation_id') = 'text'
BEGIN
    INSERT OR IGNORE INTO federation_statement_withdrawn_ids (signer_key, original_content_hash, attestation_id)
    SELECT i.signer_key, i.original_content_hash, i.attestation_id
      FROM (SELECT COALESCE((SELECT federation_keys_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64)
                               FROM federation_keys k WHERE k.key_id = NEW.scrub_key_id), NEW.attesting_key_id) AS s,
                   json_extract(NEW.attestation_envelope, '$.references_attestation_id') AS id,
                   CASE WHEN json_type(NEW.attestation_envelope, '$.references_attestation_type') = 'text'
                        THEN json_extract(NEW.attestation_envelope, '$.references_attestation_type') END AS named) w
      JOIN federation_statement_attestation_ids i ON i.signer_key = w.s AND i.attestation_id = w.id
     WHERE EXISTS (SELECT 1 FROM federation_attestations c
                    WHERE c.signer_key = i.signer_key AND c.original_content_hash = i.original_content_hash
                      AND c.tier = 'federation' AND (w.named IS NULL OR c.attestation_type = w.named))
       AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                        WHERE o.signer_key = w.s AND ((o.attestation_id = w.id AND o.sent_attestation_id IS NULL)
                                                      OR o.sent_attestation_id = w.id)
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (w.named IS NULL OR o.attestation_type = w.named));
END;

-- A store this build wrote before V290 reached, through every copy's id a recantation of the
-- signer's named, the statement (of the named type); it answers so still.
INSERT OR IGNORE INTO federation_statement_withdrawn_ids (signer_key, original_content_hash, attestation_id)
SELECT DISTINCT i.signer_key, i.original_content_hash, i.attestation_id
  FROM federation_attestations w
  JOIN federation_statement_attestation_ids i
    ON i.signer_key = w.signer_key
   AND i.attestation_id = CASE WHEN json_valid(w.attestation_envelope) THEN CASE WHEN json_type(w.attestation_envelope,
       '$.references_attestation_id') = 'text' THEN json_extract(w.attestation_envelope, '$.references_attestation_id') END END
  JOIN federation_attestations c ON c.signer_key = i.signer_key AND c.original_content_hash = i.original_content_hash
 WHERE w.attestation_type = 'recants' AND w.tier = 'federation' AND c.tier = 'federation'
   AND CASE WHEN json_type(w.attestation_envelope, '$.references_attestation_type') = 'text'
            THEN json_extract(w.attestation_envelope, '$.references_attestation_type') = c.attestation_type ELSE 1 END;
