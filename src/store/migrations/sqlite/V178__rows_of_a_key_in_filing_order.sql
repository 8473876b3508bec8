-- A signer known by its Ed25519 key alone, where no row its holder stands behind holds the key,
-- stands on the first row this store filed holding it: a row anyone files later neither keeps the
-- key in force past that row's window nor takes it out within it. A row takes its rowid as it is
-- filed, larger than every row's the table holds; the rows already held take theirs. The index is
-- partial, so that no plan of a read by the key alone picks it, and the first row of a key is one
-- seek.
ALTER TABLE federation_keys ADD COLUMN filed_seq INTEGER;
UPDATE federation_keys SET filed_seq = rowid;
CREATE TRIGGER IF NOT EXISTS federation_keys_filed_seq
AFTER INSERT ON federation_keys
FOR EACH ROW
BEGIN
    UPDATE federation_keys SET filed_seq = NEW.rowid WHERE rowid = NEW.rowid;
END;
CREATE INDEX IF NOT EXISTS federation_keys_filed_by_ed25519
    ON federation_keys (pubkey_ed25519_base64, filed_seq) WHERE filed_seq IS NOT NULL;
