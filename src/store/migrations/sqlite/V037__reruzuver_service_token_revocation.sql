-- Revoked service tokens by digest; insert-only, first record of a digest wins.
CREATE TABLE IF NOT EXISTS reruzuver_revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TEXT NOT NULL,
    revoked_by TEXT NOT NULL,
    reason TEXT NOT NULL
);
