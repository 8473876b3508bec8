-- Hardware-attestation evidence of a key. json, not jsonb: it enters the row hash, which is
-- recomputed from the stored value.
ALTER TABLE reruzuver.federation_keys ADD COLUMN IF NOT EXISTS attestation_evidence JSON;

-- An accord holder's key must be bound to attested hardware. Checked against existing rows.
ALTER TABLE reruzuver.federation_keys
    DROP CONSTRAINT IF EXISTS federation_keys_accord_holder_requires_attestation;
ALTER TABLE reruzuver.federation_keys ADD CONSTRAINT federation_keys_accord_holder_requires_attestation
    CHECK (identity_type <> 'accord_holder' OR attestation_evidence IS NOT NULL);

CREATE INDEX IF NOT EXISTS federation_keys_accord_holder_evidence
    ON reruzuver.federation_keys (key_id) WHERE identity_type = 'accord_holder';

COMMENT ON COLUMN reruzuver.federation_keys.attestation_evidence IS
    'Hardware-attestation evidence captured when the key was bound: platform_attestation and nonce_captured_at.';
COMMENT ON CONSTRAINT federation_keys_accord_holder_requires_attestation ON reruzuver.federation_keys IS
    'Rows whose identity_type is exactly accord_holder carry attestation_evidence.';
