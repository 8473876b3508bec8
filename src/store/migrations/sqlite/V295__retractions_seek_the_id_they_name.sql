-- A retraction stored asks whether a statement of its signer's was first stored under the id it
-- names. It asked by the signer and filtered the signer's statements by the id, reading every
-- statement the signer made (a thousand of them, a thousand rows read by each retraction). The
-- statement first under the id is sought by the id alone (one row at most; its signer is compared
-- after the seek, so that no index of the signer's is taken for it), and one sent under the id by
-- the signer and the id together, each a seek of its own.
CREATE INDEX IF NOT EXISTS federation_attestations_sent_by_signer
    ON federation_attestations (signer_key, sent_attestation_id) WHERE sent_attestation_id IS NOT NULL;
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
                        WHERE o.attestation_id = w.id AND o.sent_attestation_id IS NULL AND +o.signer_key = w.s
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (w.named IS NULL OR o.attestation_type = w.named))
       AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                        WHERE o.signer_key = w.s AND o.sent_attestation_id = w.id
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
                        WHERE o.attestation_id = w.id AND o.sent_attestation_id IS NULL AND +o.signer_key = w.s
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (w.named IS NULL OR o.attestation_type = w.named))
       AND NOT EXISTS (SELECT 1 FROM federation_attestations o
                        WHERE o.signer_key = w.s AND o.sent_attestation_id = w.id
                          AND o.attestation_type NOT IN ('withdraws', 'recants') AND (w.named IS NULL OR o.attestation_type = w.named));
END;
