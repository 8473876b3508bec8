-- A signer known by its Ed25519 key alone, where no row its holder stands behind holds the key,
-- stands on the rows others vouched for it, the narrowest of their windows bounding it: the row
-- that ends first and the row that starts last are each one seek, whatever the number of rows
-- holding the key. Both are partial, so that no plan of a read by the key alone picks them.
CREATE INDEX IF NOT EXISTS federation_keys_ends_by_ed25519
    ON reruzuver.federation_keys (pubkey_ed25519_base64, valid_until) WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_starts_by_ed25519
    ON reruzuver.federation_keys (pubkey_ed25519_base64, valid_from) WHERE valid_from IS NOT NULL;
