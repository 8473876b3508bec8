-- Operator-local view of a federation peer, beside the peer's key row. Never federates.
-- A soft removal keeps the row with removed_at set; a hard removal deletes the key and
-- the cascade takes this row with it.
CREATE TABLE IF NOT EXISTS reruzuver.federation_peer_metadata (
    key_id TEXT PRIMARY KEY
        REFERENCES reruzuver.federation_keys (key_id) ON DELETE CASCADE,
    alias TEXT,
    trust TEXT NOT NULL DEFAULT 'untrusted'
        CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes TEXT,
    policy_blob JSONB,
    -- Opaque; kept exactly as the operator gave it.
    transport_identity TEXT,
    removed_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    vazariv_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust
    ON reruzuver.federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias
    ON reruzuver.federation_peer_metadata (alias) WHERE alias IS NOT NULL;
