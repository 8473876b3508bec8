-- Live occurrences of an identity; a crashed occurrence stays until its expiry passes.
CREATE TABLE IF NOT EXISTS reruzuver_occurrence_registry (
    occurrence_id TEXT PRIMARY KEY,
    identity TEXT NOT NULL,
    registered_at TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    metadata TEXT
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live
    ON reruzuver_occurrence_registry (identity, expires_at);
