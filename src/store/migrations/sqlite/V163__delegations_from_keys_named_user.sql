-- The first steward of a node, its stewards and their chain count only delegations whose granter
-- holds the role "user", so a read of them goes only through those: each delegation carries
-- whether its granter's row names that role, kept in step with the row by the triggers below, and
-- an index holds the delegations whose granter's does. Keys are free, and delegations that keys
-- naming no such role file about a node, however many, are in no read of its stewards. The test is
-- wider than the engine's (a piece "user" among the comma-separated roles, trimmed): blanks within
-- a piece are passed over and a type holding a character beyond ASCII counts wherever it holds
-- "user", so the engine judges every granter it could count; the statements that read the index
-- repeat its condition word for word.
CREATE VIEW IF NOT EXISTS federation_keys_named_user AS
SELECT key_id FROM federation_keys
 WHERE instr(identity_type, 'user') > 0
   AND (instr(',' || replace(replace(replace(replace(replace(replace(identity_type, ' ', ''), char(9), ''),
            char(10), ''), char(11), ''), char(12), ''), char(13), '') || ',', ',user,') > 0
        OR identity_type GLOB '*[^ -~]*');
ALTER TABLE federation_attestations ADD COLUMN granter_named_user INTEGER NOT NULL DEFAULT 0;
UPDATE federation_attestations SET granter_named_user = 1
 WHERE attestation_type = 'delegates_to'
   AND EXISTS (SELECT 1 FROM federation_keys_named_user u WHERE u.key_id = attesting_key_id);
CREATE INDEX IF NOT EXISTS federation_attestations_delegations_from_users
    ON federation_attestations (attested_key_id, tier, attesting_key_id)
    WHERE attestation_type = 'delegates_to' AND granter_named_user = 1;
CREATE TRIGGER federation_attestations_granter_named_user_ins
AFTER INSERT ON federation_attestations
FOR EACH ROW
WHEN NEW.attestation_type = 'delegates_to'
BEGIN
    UPDATE federation_attestations
       SET granter_named_user = EXISTS (SELECT 1 FROM federation_keys_named_user u WHERE u.key_id = NEW.attesting_key_id)
     WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER federation_attestations_granter_named_user_upd
AFTER UPDATE OF attesting_key_id, attestation_type ON federation_attestations
FOR EACH ROW
BEGIN
    UPDATE federation_attestations SET granter_named_user = NEW.attestation_type = 'delegates_to'
           AND EXISTS (SELECT 1 FROM federation_keys_named_user u WHERE u.key_id = NEW.attesting_key_id)
     WHERE rowid = NEW.rowid;
END;
-- A key's row that arrives after its delegations, or whose type changes, or that goes, sets them.
CREATE TRIGGER federation_keys_granter_named_user_ins
AFTER INSERT ON federation_keys
FOR EACH ROW
BEGIN
    UPDATE federation_attestations
       SET granter_named_user = EXISTS (SELECT 1 FROM federation_keys_named_user u WHERE u.key_id = NEW.key_id)
     WHERE attesting_key_id = NEW.key_id AND attestation_type = 'delegates_to';
END;
CREATE TRIGGER federation_keys_granter_named_user_upd
AFTER UPDATE OF key_id, identity_type ON federation_keys
FOR EACH ROW
BEGIN
    UPDATE federation_attestations SET granter_named_user = 0
     WHERE attesting_key_id = OLD.key_id AND attestation_type = 'delegates_to';
    UPDATE federation_attestations
       SET granter_named_user = EXISTS (SELECT 1 FROM federation_keys_named_user u WHERE u.key_id = NEW.key_id)
     WHERE attesting_key_id = NEW.key_id AND attestation_type = 'delegates_to';
END;
CREATE TRIGGER federation_keys_granter_named_user_del
AFTER DELETE ON federation_keys
FOR EACH ROW
BEGIN
    UPDATE federation_attestations SET granter_named_user = 0
     WHERE attesting_key_id = OLD.key_id AND attestation_type = 'delegates_to';
END;
