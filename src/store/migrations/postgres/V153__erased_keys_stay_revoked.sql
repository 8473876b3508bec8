-- An erasure takes a data subject's key row and the revocations that name it, but that the key was
-- revoked identifies nobody and must outlive the row: otherwise a replay of the key's public
-- registration would put it back in force. Each revocation of an erased key is kept here with the
-- Ed25519 key it revoked, which the key's standing reads beside the stored revocations. No foreign
-- key: the rows it named are gone. The columns follow federation_revocations one for one.
CREATE TABLE IF NOT EXISTS reruzuver.federation_erased_key_revocations (
    revocation_id UUID PRIMARY KEY,
    revoked_key_id TEXT NOT NULL,
    revoking_key_id TEXT NOT NULL,
    reason TEXT,
    revoked_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    revocation_envelope JSON NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL,
    observed_region TEXT NOT NULL,
    revoked_pubkey_ed25519_base64 TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS federation_erased_key_revocations_ed25519
    ON reruzuver.federation_erased_key_revocations (revoked_pubkey_ed25519_base64);
