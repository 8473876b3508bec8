-- A signer known by its Ed25519 key alone, where no row its holder stands behind holds the key,
-- stands on the first row this store filed holding it: a row anyone files later neither keeps the
-- key in force past that row's window nor takes it out within it. The rows already held take their
-- numbers in the order the table holds them. The index is partial, so that no plan of a read by the
-- key alone picks it, and the first row of a key is one seek.
ALTER TABLE reruzuver.federation_keys ADD COLUMN IF NOT EXISTS filed_seq bigserial;
CREATE INDEX IF NOT EXISTS federation_keys_filed_by_ed25519
    ON reruzuver.federation_keys (pubkey_ed25519_base64, filed_seq) WHERE filed_seq IS NOT NULL;
