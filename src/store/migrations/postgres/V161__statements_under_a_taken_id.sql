-- A statement that arrives under an id another key's row already holds is stored anyway, under a
-- fresh id of the store's own, and keeps the id it was sent under here: its reads show that id, and
-- its signer's references reach it by that id and the signer, one seek in this index. Rows stored
-- under the id they were sent under leave it NULL.
ALTER TABLE reruzuver.federation_attestations ADD COLUMN IF NOT EXISTS sent_attestation_id uuid;
CREATE INDEX IF NOT EXISTS federation_attestations_sent_by
    ON reruzuver.federation_attestations (sent_attestation_id, attesting_key_id) WHERE sent_attestation_id IS NOT NULL;
-- So with revocations; the erased keys' revocations keep the same columns, one for one.
ALTER TABLE reruzuver.federation_revocations ADD COLUMN IF NOT EXISTS sent_revocation_id uuid;
ALTER TABLE reruzuver.federation_erased_key_revocations ADD COLUMN IF NOT EXISTS sent_revocation_id uuid;
CREATE INDEX IF NOT EXISTS federation_revocations_sent_by
    ON reruzuver.federation_revocations (sent_revocation_id, revoking_key_id) WHERE sent_revocation_id IS NOT NULL;
