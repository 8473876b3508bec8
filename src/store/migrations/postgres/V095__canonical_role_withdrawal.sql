-- Tombstones of withdrawn canonical roles, one per key. Removing the role from the key row
-- would not last: replication would bring it back from a peer that still holds the old row.
CREATE TABLE IF NOT EXISTS reruzuver.canonical_role_withdrawal (
    key_id TEXT PRIMARY KEY,
    withdrawn_at TIMESTAMPTZ NOT NULL,
    authority_decision_digest TEXT NOT NULL,
    superseded_by TEXT,
    vazariv_row_hash TEXT NOT NULL
);
