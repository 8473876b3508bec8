-- Per-key consent role and trust hierarchy. New rows take the defaults; only the trust
-- operations write the trust columns. The vocabularies are checked by the writers.
ALTER TABLE federation_keys ADD COLUMN consent_role TEXT NOT NULL DEFAULT 'unregistered';
ALTER TABLE federation_keys ADD COLUMN trust_type TEXT NOT NULL DEFAULT 'temporary';
ALTER TABLE federation_keys ADD COLUMN trust_relationship TEXT NOT NULL DEFAULT 'direct';
ALTER TABLE federation_keys ADD COLUMN trust_domains TEXT;
ALTER TABLE federation_keys ADD COLUMN trusted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE federation_keys ADD COLUMN trusted_by TEXT;
ALTER TABLE federation_keys ADD COLUMN expires_at TEXT;
ALTER TABLE federation_keys ADD COLUMN roles TEXT;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship ON federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_expires_at ON federation_keys (expires_at);

-- Detector signals the transport edge raised about a federation key.
CREATE TABLE IF NOT EXISTS edge_detection_events (
    detection_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    detector_kind TEXT NOT NULL,
    subject_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    observed_at TEXT NOT NULL,
    evidence TEXT NOT NULL,
    severity TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    vazariv_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON edge_detection_events (tenant_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_subject ON edge_detection_events (subject_key_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_kind_severity
    ON edge_detection_events (detector_kind, severity);
