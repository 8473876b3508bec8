-- The rows holding a key that its holder stands behind by their scrub key must be found without
-- stepping over every key that vouched for a row holding it: a stranger registering keys of its
-- own, each vouching for one such row, would otherwise add a step to every put of the key's
-- holder. Two marks narrow the search; every read judges the row again.
--
-- A row whose scrub key's row holds the same Ed25519 key (a self-signed row among them): the mark
-- follows both rows, kept by the trigger below at every write of either: a rewrite that moves a
-- row to another scrub key (the holder's own registration taking a row a voucher filed) moves it.
ALTER TABLE reruzuver.federation_keys ADD COLUMN IF NOT EXISTS scrub_key_holds_its_key boolean NOT NULL DEFAULT false;
UPDATE reruzuver.federation_keys k SET scrub_key_holds_its_key = true
 WHERE EXISTS (SELECT 1 FROM reruzuver.federation_keys s
                WHERE s.key_id = k.scrub_key_id AND s.pubkey_ed25519_base64 = k.pubkey_ed25519_base64);
CREATE INDEX IF NOT EXISTS federation_keys_scrubbed_by_its_key
    ON reruzuver.federation_keys (pubkey_ed25519_base64, key_id) WHERE scrub_key_holds_its_key;
CREATE OR REPLACE FUNCTION reruzuver.federation_keys_scrub_key_holds_its_key()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        UPDATE reruzuver.federation_keys SET scrub_key_holds_its_key = false
         WHERE scrub_key_id = OLD.key_id AND scrub_key_holds_its_key;
        RETURN NULL;
    END IF;
    -- Named here rather than in the trigger's column list, which would hold the columns' types
    -- fixed. A rewrite names the scrub key whether or not it changes it: only a change moves a
    -- mark (the mark's own updates end here), and only a change of the key moves those of the
    -- rows it scrubbed, however many they are.
    IF TG_OP = 'UPDATE' AND OLD.scrub_key_id IS NOT DISTINCT FROM NEW.scrub_key_id
       AND OLD.pubkey_ed25519_base64 IS NOT DISTINCT FROM NEW.pubkey_ed25519_base64 THEN
        RETURN NULL;
    END IF;
    IF TG_OP = 'INSERT' OR OLD.pubkey_ed25519_base64 IS DISTINCT FROM NEW.pubkey_ed25519_base64 THEN
        UPDATE reruzuver.federation_keys
           SET scrub_key_holds_its_key = (pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64)
         WHERE scrub_key_id = NEW.key_id AND key_id <> NEW.key_id
           AND scrub_key_holds_its_key <> (pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64);
    END IF;
    UPDATE reruzuver.federation_keys SET scrub_key_holds_its_key =
           EXISTS (SELECT 1 FROM reruzuver.federation_keys s
                    WHERE s.key_id = NEW.scrub_key_id AND s.pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64)
     WHERE key_id = NEW.key_id;
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS federation_keys_scrub_key_holds_its_key ON reruzuver.federation_keys;
CREATE TRIGGER federation_keys_scrub_key_holds_its_key
AFTER INSERT OR DELETE OR UPDATE ON reruzuver.federation_keys
FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_keys_scrub_key_holds_its_key();
-- A row claiming the accord's powers that a founder of the process's accord genesis co-signed:
-- the rows a conferred holder may anchor are found by an index seek under each of them, and a
-- stranger's own claims, which no founder signed, are never stepped over. The engine marks what
-- it writes where a founder's signature verifies (every claim where the process has no genesis
-- to check against); rows stored before are marked wherever they claim the role, and a read
-- under a genesis takes off a mark its row does not earn.
ALTER TABLE reruzuver.federation_keys ADD COLUMN IF NOT EXISTS accord_conferral_candidate boolean NOT NULL DEFAULT false;
UPDATE reruzuver.federation_keys SET accord_conferral_candidate = true WHERE strpos(identity_type, 'accord_holder') > 0;
CREATE INDEX IF NOT EXISTS federation_keys_accord_conferral_candidates
    ON reruzuver.federation_keys (key_id) WHERE accord_conferral_candidate;
