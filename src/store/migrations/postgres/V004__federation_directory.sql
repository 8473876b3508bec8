-- Federation directory: keys, attestations between keys, and key revocations.
-- The signed envelopes are json, not jsonb: their bytes are hashed and signature-checked again
-- after a read, so number text and repeated keys must come back exactly as written.
CREATE SCHEMA IF NOT EXISTS reruzuver;

-- One row per federation key; scrub_key_id names the key that signed the row.
-- Deferred so that a self-signed bootstrap row and out-of-order batches commit.
CREATE TABLE IF NOT EXISTS reruzuver.federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    registration_envelope JSON NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL,
    CONSTRAINT scrub_key_must_exist FOREIGN KEY (scrub_key_id)
        REFERENCES reruzuver.federation_keys (key_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS federation_keys_identity
    ON reruzuver.federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key ON reruzuver.federation_keys (scrub_key_id);

CREATE TABLE IF NOT EXISTS reruzuver.federation_attestations (
    attestation_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    attesting_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    attested_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    attestation_type TEXT NOT NULL,
    weight NUMERIC,
    asserted_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ,
    attestation_envelope JSON NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON reruzuver.federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON reruzuver.federation_attestations (attesting_key_id, asserted_at DESC);

-- Append-only: a row changes only when its ML-DSA-65 half is attached.
CREATE TABLE IF NOT EXISTS reruzuver.federation_revocations (
    revocation_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    revoked_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    revoking_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    reason TEXT,
    revoked_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    revocation_envelope JSON NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES reruzuver.federation_keys (key_id),
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    vazariv_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON reruzuver.federation_revocations (revoked_key_id, effective_at DESC);
