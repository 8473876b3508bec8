-- The first steward of a node, its stewards and their chain count only delegations whose granter
-- holds the role "user", so a read of them goes only through those: each delegation carries
-- whether its granter's row names that role, kept in step with the row by the triggers below, and
-- an index holds the delegations whose granter's does. Keys are free, and delegations that keys
-- naming no such role file about a node, however many, are in no read of its stewards. The test is
-- wider than the engine's (a piece "user" among the comma-separated roles, trimmed): blanks within
-- a piece are passed over and a type holding a character beyond ASCII counts wherever it holds
-- "user", so the engine judges every granter it could count; the statements that read the index
-- repeat its condition word for word.
CREATE OR REPLACE FUNCTION reruzuver.federation_identity_type_names_user(identity_type text)
RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT strpos(identity_type, 'user') > 0
       AND (strpos(',' || translate(identity_type, ' ' || chr(9) || chr(10) || chr(11) || chr(12) || chr(13), '')
                   || ',', ',user,') > 0
            OR identity_type ~ '[^ -~]')
$$;
ALTER TABLE reruzuver.federation_attestations ADD COLUMN IF NOT EXISTS granter_named_user boolean NOT NULL DEFAULT false;
UPDATE reruzuver.federation_attestations a SET granter_named_user = true
  FROM reruzuver.federation_keys k
 WHERE a.attestation_type = 'delegates_to' AND k.key_id = a.attesting_key_id
   AND reruzuver.federation_identity_type_names_user(k.identity_type);
CREATE INDEX IF NOT EXISTS federation_attestations_delegations_from_users
    ON reruzuver.federation_attestations (attested_key_id, tier, attesting_key_id COLLATE "C")
    WHERE attestation_type = 'delegates_to' AND granter_named_user;
CREATE OR REPLACE FUNCTION reruzuver.federation_attestations_granter_named_user()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    NEW.granter_named_user := NEW.attestation_type = 'delegates_to' AND EXISTS (
        SELECT 1 FROM reruzuver.federation_keys k
         WHERE k.key_id = NEW.attesting_key_id AND reruzuver.federation_identity_type_names_user(k.identity_type));
    RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS federation_attestations_granter_named_user ON reruzuver.federation_attestations;
CREATE TRIGGER federation_attestations_granter_named_user
BEFORE INSERT OR UPDATE OF attesting_key_id, attestation_type ON reruzuver.federation_attestations
FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_attestations_granter_named_user();
-- A key's row that arrives after its delegations, or whose type changes, or that goes, sets them.
CREATE OR REPLACE FUNCTION reruzuver.federation_keys_granter_named_user()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP <> 'INSERT' THEN
        UPDATE reruzuver.federation_attestations SET granter_named_user = false
         WHERE attesting_key_id = OLD.key_id AND attestation_type = 'delegates_to' AND granter_named_user;
    END IF;
    IF TG_OP <> 'DELETE' THEN
        UPDATE reruzuver.federation_attestations
           SET granter_named_user = reruzuver.federation_identity_type_names_user(NEW.identity_type)
         WHERE attesting_key_id = NEW.key_id AND attestation_type = 'delegates_to';
        RETURN NEW;
    END IF;
    RETURN OLD;
END
$$;
DROP TRIGGER IF EXISTS federation_keys_granter_named_user ON reruzuver.federation_keys;
CREATE TRIGGER federation_keys_granter_named_user
AFTER INSERT OR UPDATE OF key_id, identity_type OR DELETE ON reruzuver.federation_keys
FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_keys_granter_named_user();
