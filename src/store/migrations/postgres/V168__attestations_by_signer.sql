-- A signer is its public key, not the key id a sender names beside it: each row records the
-- Ed25519 key that verified it (its scrub key's, or that id's text where the directory holds no
-- such row), set by the trigger below as the row is written, and every comparison of signers
-- compares this.
ALTER TABLE reruzuver.federation_attestations ADD COLUMN IF NOT EXISTS signer_key text;
UPDATE reruzuver.federation_attestations a
   SET signer_key = COALESCE((SELECT k.pubkey_ed25519_base64 FROM reruzuver.federation_keys k
                               WHERE k.key_id = a.scrub_key_id), a.attesting_key_id);
CREATE OR REPLACE FUNCTION reruzuver.federation_attestations_signer_key()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    NEW.signer_key := COALESCE((SELECT k.pubkey_ed25519_base64 FROM reruzuver.federation_keys k
                                 WHERE k.key_id = NEW.scrub_key_id), NEW.attesting_key_id);
    RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS federation_attestations_signer_key ON reruzuver.federation_attestations;
CREATE TRIGGER federation_attestations_signer_key
BEFORE INSERT OR UPDATE OF scrub_key_id, attesting_key_id ON reruzuver.federation_attestations
FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_attestations_signer_key();
-- A signer's statements of a kind, whichever of its key ids each was filed under, and a
-- retraction also by the id it names (the expression the statements that look retractions up
-- repeat word for word), leading with the signer, so no read by type alone is drawn to it; and a
-- signer's retractions about a key.
CREATE INDEX IF NOT EXISTS federation_attestations_kind_of_signer
    ON reruzuver.federation_attestations (signer_key, attestation_type,
        (attestation_envelope->>'references_attestation_id'));
CREATE INDEX IF NOT EXISTS federation_attestations_retractions_about_by_signer
    ON reruzuver.federation_attestations (attested_key_id, signer_key, asserted_at DESC)
    WHERE attestation_type IN ('withdraws', 'recants');
-- A put's read of its own statement's rows: one seek by the signer and the content hash, however
-- many key ids hold the key or other keys signed the bytes.
CREATE INDEX IF NOT EXISTS federation_attestations_signer_statement
    ON reruzuver.federation_attestations (signer_key, original_content_hash);
-- A signer's retractions about a key, read through the index above alone. The planner judges the
-- two columns apart: where one signer's retractions about other keys and other signers'
-- retractions about this key are both many, it would read one of those piles and filter it, and
-- the read would grow with what strangers file. Plans other than index scans are set aside here.
CREATE OR REPLACE FUNCTION reruzuver.federation_retractions_about_by_signer(about text, signer text)
RETURNS SETOF reruzuver.federation_attestations
LANGUAGE sql STABLE
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $$
SELECT * FROM reruzuver.federation_attestations
 WHERE attested_key_id = about AND signer_key = signer AND attestation_type IN ('withdraws', 'recants')
   AND tier = 'federation'
 ORDER BY asserted_at DESC
$$;
