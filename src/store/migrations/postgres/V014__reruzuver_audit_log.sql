-- The audit log: one hash-chained, signed sequence of entries per tenant.
-- payload is json, not jsonb: the chain is re-hashed from the stored text, so number text
-- and repeated keys must come back exactly as they were written.
CREATE TABLE IF NOT EXISTS reruzuver.audit_log (
    entry_id UUID PRIMARY KEY,
    sequence_number BIGINT NOT NULL CHECK (sequence_number >= 1),
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    payload JSON NOT NULL,
    prev_hash BYTEA NOT NULL,
    entry_hash BYTEA NOT NULL,
    recorded_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    vazariv_row_hash TEXT NOT NULL,
    UNIQUE (tenant_id, sequence_number)
);

CREATE INDEX IF NOT EXISTS audit_log_tenant_seq ON reruzuver.audit_log (tenant_id, sequence_number);
CREATE INDEX IF NOT EXISTS audit_log_subject ON reruzuver.audit_log (subject_kind, subject_id);
CREATE INDEX IF NOT EXISTS audit_log_actor ON reruzuver.audit_log (actor_id);
CREATE INDEX IF NOT EXISTS audit_log_recorded_at ON reruzuver.audit_log (recorded_at);
CREATE INDEX IF NOT EXISTS audit_log_action_type ON reruzuver.audit_log (action_type);
