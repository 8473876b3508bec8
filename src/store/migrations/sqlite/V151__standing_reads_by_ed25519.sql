-- A key's standing reads the revocations of every row holding its Ed25519 key, and a statement is
-- looked for under every key id holding its signer's: both must cost the same however many rows a
-- stranger adds that hold the key. Each revocation keeps the Ed25519 key of the row it revokes,
-- so the read starts from the few revocations of that key; a statement is found by its content
-- hash first, then checked against the rows holding its signer's key.
ALTER TABLE federation_revocations ADD COLUMN revoked_pubkey_ed25519_base64 TEXT;
UPDATE federation_revocations
   SET revoked_pubkey_ed25519_base64 = (SELECT k.pubkey_ed25519_base64 FROM federation_keys k
                                         WHERE k.key_id = federation_revocations.revoked_key_id);
CREATE INDEX IF NOT EXISTS federation_revocations_revoked_ed25519
    ON federation_revocations (revoked_pubkey_ed25519_base64);
CREATE TRIGGER IF NOT EXISTS federation_revocations_revoked_ed25519
AFTER INSERT ON federation_revocations
FOR EACH ROW
WHEN NEW.revoked_pubkey_ed25519_base64 IS NULL
BEGIN
    UPDATE federation_revocations
       SET revoked_pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM federation_keys
                                             WHERE key_id = NEW.revoked_key_id)
     WHERE revocation_id = NEW.revocation_id;
END;
-- A revocation stored before its key's row takes the key once the row arrives.
CREATE TRIGGER IF NOT EXISTS federation_keys_revocations_ed25519
AFTER INSERT ON federation_keys
FOR EACH ROW
BEGIN
    UPDATE federation_revocations SET revoked_pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64
     WHERE revoked_key_id = NEW.key_id AND revoked_pubkey_ed25519_base64 IS NULL;
END;
CREATE INDEX IF NOT EXISTS federation_attestations_content_hash ON federation_attestations (original_content_hash);
