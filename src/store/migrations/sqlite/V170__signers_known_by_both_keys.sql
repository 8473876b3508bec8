-- A signer whose row holds an ML-DSA-65 key is both its keys: a row holding its Ed25519 key beside
-- another ML-DSA-65 key is another signer, so that whoever holds the classical key alone cannot
-- pass for it. federation_keys_signer (registered on each of the engine's connections,
-- store/signer_identity.h) makes a key row's signer text.
DROP TRIGGER IF EXISTS federation_attestations_signer_key_ins;
DROP TRIGGER IF EXISTS federation_attestations_signer_key_upd;
CREATE TRIGGER federation_attestations_signer_key_ins
AFTER INSERT ON federation_attestations
FOR EACH ROW
BEGIN
    UPDATE federation_attestations
       SET signer_key = COALESCE((SELECT federation_keys_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64)
                                    FROM federation_keys k WHERE k.key_id = NEW.scrub_key_id), NEW.attesting_key_id)
     WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER federation_attestations_signer_key_upd
AFTER UPDATE OF scrub_key_id, attesting_key_id ON federation_attestations
FOR EACH ROW
BEGIN
    UPDATE federation_attestations
       SET signer_key = COALESCE((SELECT federation_keys_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64)
                                    FROM federation_keys k WHERE k.key_id = NEW.scrub_key_id), NEW.attesting_key_id)
     WHERE rowid = NEW.rowid;
END;
-- A key id given its ML-DSA-65 key later keeps its rows: what it signed before is the signer's it
-- has become.
CREATE TRIGGER federation_keys_signer_moves
AFTER UPDATE OF pubkey_ml_dsa_65_base64 ON federation_keys
FOR EACH ROW WHEN OLD.pubkey_ml_dsa_65_base64 IS NULL AND NEW.pubkey_ml_dsa_65_base64 IS NOT NULL
BEGIN
    UPDATE federation_attestations
       SET signer_key = federation_keys_signer(NEW.pubkey_ed25519_base64, NEW.pubkey_ml_dsa_65_base64)
     WHERE scrub_key_id = NEW.key_id;
END;
-- Rows already stored: those whose key row holds an ML-DSA-65 key gain it; no row moves or goes.
UPDATE federation_attestations
   SET signer_key = (SELECT federation_keys_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64)
                       FROM federation_keys k WHERE k.key_id = federation_attestations.scrub_key_id)
 WHERE scrub_key_id IN (SELECT key_id FROM federation_keys WHERE pubkey_ml_dsa_65_base64 IS NOT NULL);
