-- Symbols of fountain-coded records that the caller sealed under a community key; stored and
-- returned byte for byte, addressed by record and symbol rather than by a hash of the bytes.
-- The engine writes both times itself.
CREATE TABLE IF NOT EXISTS federation_scope_blobs (
    record_id BLOB NOT NULL,
    symbol_index INTEGER NOT NULL CHECK (symbol_index >= 0),
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    tag BLOB NOT NULL,
    group_dek_epoch INTEGER NOT NULL CHECK (group_dek_epoch >= 0),
    admitted_at TEXT NOT NULL,
    last_accessed_at TEXT NOT NULL,
    PRIMARY KEY (record_id, symbol_index)
);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_admitted
    ON federation_scope_blobs (admitted_at ASC);
CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_accessed
    ON federation_scope_blobs (last_accessed_at ASC);
