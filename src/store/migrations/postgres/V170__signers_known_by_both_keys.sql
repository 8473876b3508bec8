-- A signer whose row holds an ML-DSA-65 key is both its keys: a row holding its Ed25519 key beside
-- another ML-DSA-65 key is another signer, so that whoever holds the classical key alone cannot
-- pass for it. The text of a key row's signer (store/signer_identity.h makes the same): its
-- Ed25519 key, or where it holds an ML-DSA-65 key too, '+' and the base64 SHA-256 of both keys'
-- texts joined by '+'.
CREATE OR REPLACE FUNCTION reruzuver.federation_keys_signer(ed25519 text, ml_dsa_65 text)
RETURNS text
LANGUAGE sql STABLE PARALLEL SAFE
AS $$
SELECT CASE WHEN ml_dsa_65 IS NULL THEN ed25519
            ELSE '+' || encode(sha256(convert_to(ed25519 || '+' || ml_dsa_65, 'UTF8')), 'base64') END
$$;
CREATE OR REPLACE FUNCTION reruzuver.federation_attestations_signer_key()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    NEW.signer_key := COALESCE((SELECT reruzuver.federation_keys_signer(k.pubkey_ed25519_base64,
                                                                        k.pubkey_ml_dsa_65_base64)
                                  FROM reruzuver.federation_keys k WHERE k.key_id = NEW.scrub_key_id),
                               NEW.attesting_key_id);
    RETURN NEW;
END
$$;
-- A key id given its ML-DSA-65 key later keeps its rows: what it signed before is the signer's it
-- has become.
CREATE OR REPLACE FUNCTION reruzuver.federation_keys_signer_moves()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE reruzuver.federation_attestations
       SET signer_key = reruzuver.federation_keys_signer(NEW.pubkey_ed25519_base64, NEW.pubkey_ml_dsa_65_base64)
     WHERE scrub_key_id = NEW.key_id;
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS federation_keys_signer_moves ON reruzuver.federation_keys;
CREATE TRIGGER federation_keys_signer_moves
AFTER UPDATE OF pubkey_ml_dsa_65_base64 ON reruzuver.federation_keys
FOR EACH ROW WHEN (OLD.pubkey_ml_dsa_65_base64 IS NULL AND NEW.pubkey_ml_dsa_65_base64 IS NOT NULL)
EXECUTE FUNCTION reruzuver.federation_keys_signer_moves();
-- Rows already stored: those whose key row holds an ML-DSA-65 key gain it; no row moves or goes.
UPDATE reruzuver.federation_attestations a
   SET signer_key = reruzuver.federation_keys_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64)
  FROM reruzuver.federation_keys k
 WHERE k.key_id = a.scrub_key_id AND k.pubkey_ml_dsa_65_base64 IS NOT NULL;
