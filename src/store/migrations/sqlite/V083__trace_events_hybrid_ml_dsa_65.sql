-- The post-quantum half of a trace's hybrid signature, with the key it verifies under.
ALTER TABLE trace_events ADD COLUMN signature_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pubkey_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pqc_key_id TEXT;

-- Partial: classical-only rows stay out.
CREATE INDEX IF NOT EXISTS trace_events_pqc_key
    ON trace_events (pqc_key_id, ts DESC) WHERE signature_ml_dsa_65 IS NOT NULL;
