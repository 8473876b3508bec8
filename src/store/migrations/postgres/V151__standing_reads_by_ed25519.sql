-- A key's standing reads the revocations of every row holding its Ed25519 key, and must cost the
-- same however many rows a stranger adds that hold the key. Each revocation keeps the Ed25519 key
-- of the row it revokes, so the read starts from the few revocations of that key.
ALTER TABLE reruzuver.federation_revocations ADD COLUMN IF NOT EXISTS revoked_pubkey_ed25519_base64 TEXT;
UPDATE reruzuver.federation_revocations r
   SET revoked_pubkey_ed25519_base64 = k.pubkey_ed25519_base64
  FROM reruzuver.federation_keys k
 WHERE k.key_id = r.revoked_key_id;
CREATE INDEX IF NOT EXISTS federation_revocations_revoked_ed25519
    ON reruzuver.federation_revocations (revoked_pubkey_ed25519_base64);
CREATE OR REPLACE FUNCTION reruzuver.federation_revocations_revoked_ed25519()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.revoked_pubkey_ed25519_base64 IS NULL THEN
        SELECT pubkey_ed25519_base64 INTO NEW.revoked_pubkey_ed25519_base64
          FROM reruzuver.federation_keys WHERE key_id = NEW.revoked_key_id;
    END IF;
    RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS federation_revocations_revoked_ed25519 ON reruzuver.federation_revocations;
CREATE TRIGGER federation_revocations_revoked_ed25519
BEFORE INSERT ON reruzuver.federation_revocations
FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_revocations_revoked_ed25519();
-- A revocation stored before its key's row takes the key once the row arrives.
CREATE OR REPLACE FUNCTION reruzuver.federation_keys_revocations_ed25519()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE reruzuver.federation_revocations SET revoked_pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64
     WHERE revoked_key_id = NEW.key_id AND revoked_pubkey_ed25519_base64 IS NULL;
    RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS federation_keys_revocations_ed25519 ON reruzuver.federation_keys;
CREATE TRIGGER federation_keys_revocations_ed25519
AFTER INSERT ON reruzuver.federation_keys
FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_keys_revocations_ed25519();
