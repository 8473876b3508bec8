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
-- the row and knows nothing of this table.
CREATE TABLE IF NOT EXISTS federation_statement_withdrawn_ids (
    signer_key TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    attestation_id TEXT NOT NULL,
    PRIMARY KEY (signer_key, original_content_hash, attestation_id)
) WITHOUT ROWID;
-- The statements a signer's withdrawal reached through an id, for the reads by the withdrawal.
CREATE INDEX IF NOT EXISTS federation_statement_withdrawn_ids_by_id
    ON federation_statement_withdrawn_ids (signer_key, attestation_id);

CREATE TRIGGER IF NOT EXISTS federation_attestations_withdrawn_ids_ins
AFTER INSERT ON federation_attestations
FOR EACH ROW WHEN NEW.attestation_type = 'withdraws' AND NEW.tier = 'federation' AND json_valid(NEW.attestation_envelope)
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
                          AND o.attestation_type <> 'withdraws' AND (w.named IS NULL OR o.attestation_type = w.named));
END;

-- A store this build wrote before: its reads reached every copy's id a withdrawal of the signer's
-- named, of the named type; they answer so still.
INSERT OR IGNORE INTO federation_statement_withdrawn_ids (signer_key, original_content_hash, attestation_id)
SELECT DISTINCT i.signer_key, i.original_content_hash, i.attestation_id
  FROM federation_attestations w
  JOIN federation_statement_attestation_ids i
    ON i.signer_key = w.signer_key
   AND i.attestation_id = CASE WHEN json_valid(w.attestation_envelope) THEN CASE WHEN json_type(w.attestation_envelope,
       '$.references_attestation_id') = 'text' THEN json_extract(w.attestation_envelope, '$.references_attestation_id') END END
  JOIN federation_attestations c ON c.signer_key = i.signer_key AND c.original_content_hash = i.original_content_hash
 WHERE w.attestation_type = 'withdraws' AND w.tier = 'federation' AND c.tier = 'federation'
   AND CASE WHEN json_type(w.attestation_envelope, '$.references_attestation_type') = 'text'
            THEN json_extract(w.attestation_envelope, '$.references_attestation_type') = c.attestation_type ELSE 1 END;

-- The subject of the statement a copy under another key id is about, kept beside that id (V200)
-- as this build writes it: an older build's process, running beside the upgraded store, writes the
-- key id alone, and the subject is read from the statement's rows here.
CREATE TRIGGER IF NOT EXISTS federation_statement_key_ids_subject_ins
AFTER INSERT ON federation_statement_key_ids
FOR EACH ROW WHEN NEW.attested_key_id IS NULL
BEGIN
    UPDATE federation_statement_key_ids
       SET attested_key_id = (SELECT min(a.attested_key_id) FROM federation_attestations a
                               WHERE a.signer_key = NEW.signer_key AND a.original_content_hash = NEW.original_content_hash)
     WHERE signer_key = NEW.signer_key AND original_content_hash = NEW.original_content_hash AND key_id = NEW.key_id;
END;
