-- Rows holding one key whose windows end (or start) at the same instant are told apart by their
-- key ids: the row that ended last, or begins first, is then one row whatever order the rows were
-- filed in, and it is still one seek. The indexes keep their names and conditions; the key id
-- follows the instant.
DROP INDEX IF EXISTS federation_keys_ends_by_ed25519;
CREATE INDEX federation_keys_ends_by_ed25519
    ON federation_keys (pubkey_ed25519_base64, julianday(valid_until), key_id) WHERE valid_until IS NOT NULL;
DROP INDEX IF EXISTS federation_keys_starts_by_ed25519;
CREATE INDEX federation_keys_starts_by_ed25519
    ON federation_keys (pubkey_ed25519_base64, julianday(valid_from), key_id) WHERE valid_from IS NOT NULL;
