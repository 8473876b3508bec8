-- A signer is its public key, not the key id a sender names beside it: each row records the
-- Ed25519 key that verified it (its scrub key's, or that id's text where the directory holds no
-- such row), set by the triggers below as the row is written, and every comparison of signers
-- compares this.
ALTER TABLE federation_attestations ADD COLUMN signer_key TEXT;
UPDATE federation_attestations
   SET signer_key = COALESCE((SELECT k.pubkey_ed25519_base64 FROM federation_keys k
                               WHERE k.key_id = federation_attestations.scrub_key_id), attesting_key_id);
CREATE TRIGGER federation_attestations_signer_key_ins
AFTER INSERT ON federation_attestations
FOR EACH ROW
BEGIN
    UPDATE federation_attestations
       SET signer_key = COALESCE((SELECT k.pubkey_ed25519_base64 FROM federation_keys k WHERE k.key_id = NEW.scrub_key_id),
                                 NEW.attesting_key_id)
     WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER federation_attestations_signer_key_upd
AFTER UPDATE OF scrub_key_id, attesting_key_id ON federation_attestations
FOR EACH ROW
BEGIN
    UPDATE federation_attestations
       SET signer_key = COALESCE((SELECT k.pubkey_ed25519_base64 FROM federation_keys k WHERE k.key_id = NEW.scrub_key_id),
                                 NEW.attesting_key_id)
     WHERE rowid = NEW.rowid;
END;
-- A signer's statements of a kind, whichever of its key ids each was filed under, and a
-- retraction also by the id it names (the expression the statements that look retractions up
-- repeat word for word), leading with the signer, so no read by type alone is drawn to it; and a
-- signer's retractions about a key.
CREATE INDEX IF NOT EXISTS federation_attestations_kind_of_signer
    ON federation_attestations (signer_key, attestation_type,
        (CASE WHEN json_valid(attestation_envelope) THEN CASE WHEN json_type(attestation_envelope,
        '$.references_attestation_id') = 'text' THEN json_extract(attestation_envelope,
        '$.references_attestation_id') END END));
CREATE INDEX IF NOT EXISTS federation_attestations_retractions_about_by_signer
    ON federation_attestations (attested_key_id, signer_key, asserted_at DESC)
    WHERE attestation_type IN ('withdraws', 'recants');
-- A put's read of its own statement's rows: one seek by the signer and the content hash, however
-- many key ids hold the key or other keys signed the bytes.
CREATE INDEX IF NOT EXISTS federation_attestations_signer_statement
    ON federation_attestations (signer_key, original_content_hash);
