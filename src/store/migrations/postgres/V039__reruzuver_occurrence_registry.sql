-- Live occurrences of an identity; a crashed occurrence stays until its expiry passes.
CREATE TABLE IF NOT EXISTS reruzuver.occurrence_registry (
    occurrence_id TEXT PRIMARY KEY,
    identity TEXT NOT NULL,
    registered_at TIMESTAMPTZ NOT NULL,
    last_heartbeat TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    metadata JSONB
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live
    ON reruzuver.occurrence_registry (identity, expires_at);

COMMENT ON TABLE reruzuver.occurrence_registry IS
    'An occurrence is live while expires_at is later than now; crashed occurrences age out and are never swept.';
