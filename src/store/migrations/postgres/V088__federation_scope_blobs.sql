-- Symbols of fountain-coded records that the caller sealed under a community key; stored and
-- returned byte for byte, addressed by record and symbol rather than by a hash of the bytes.
CREATE TABLE IF NOT EXISTS reruzuver.federation_scope_blobs (
    record_id BYTEA NOT NULL,
    symbol_index INTEGER NOT NULL CHECK (symbol_index >= 0),
    nonce BYTEA NOT NULL,
    ciphertext BYTEA NOT NULL,
    tag BYTEA NOT NULL,
    group_dek_epoch BIGINT NOT NULL CHECK (group_dek_epoch >= 0),
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (record_id, symbol_index)
);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_admitted
    ON reruzuver.federation_scope_blobs (admitted_at ASC);
CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_accessed
    ON reruzuver.federation_scope_blobs (last_accessed_at ASC);

COMMENT ON TABLE reruzuver.federation_scope_blobs IS
    'Caller-encrypted symbols at community, family and self scope, keyed by (record_id, symbol_index); '
    'evicted by least recent use and capacity, without trust scoring; holder identity stays opaque.';
