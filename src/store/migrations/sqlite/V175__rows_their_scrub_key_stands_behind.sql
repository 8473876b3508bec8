-- The rows holding a key that its holder stands behind by their scrub key must be found without
-- stepping over every key that vouched for a row holding it: a stranger registering keys of its
-- own, each vouching for one such row, would otherwise add a step to every put of the key's
-- holder. Two marks narrow the search; every read judges the row again.
--
-- A row whose scrub key's row holds the same Ed25519 key (a self-signed row among them): the mark
-- follows both rows, kept by the triggers below at every write of either: a rewrite that moves a
-- row to another scrub key (the holder's own registration taking a row a voucher filed) moves it.
ALTER TABLE federation_keys ADD COLUMN scrub_key_holds_its_key INTEGER NOT NULL DEFAULT 0;
UPDATE federation_keys SET scrub_key_holds_its_key = 1
 WHERE EXISTS (SELECT 1 FROM federation_keys s
                WHERE s.key_id = federation_keys.scrub_key_id
                  AND s.pubkey_ed25519_base64 = federation_keys.pubkey_ed25519_base64);
CREATE INDEX IF NOT EXISTS federation_keys_scrubbed_by_its_key ON federation_keys (pubkey_ed25519_base64, key_id)
    WHERE scrub_key_holds_its_key = 1;
CREATE TRIGGER IF NOT EXISTS federation_keys_scrub_key_holds_its_key_ins
AFTER INSERT ON federation_keys
BEGIN
    UPDATE federation_keys SET scrub_key_holds_its_key = (pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64)
     WHERE scrub_key_id = NEW.key_id AND key_id <> NEW.key_id
       AND scrub_key_holds_its_key <> (pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64);
    UPDATE federation_keys SET scrub_key_holds_its_key =
           EXISTS (SELECT 1 FROM federation_keys s
                    WHERE s.key_id = NEW.scrub_key_id AND s.pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64)
     WHERE key_id = NEW.key_id;
END;
-- A rewrite names the scrub key whether or not it changes it: only a change moves a mark, and only
-- a change of the key moves those of the rows it scrubbed, however many they are.
CREATE TRIGGER IF NOT EXISTS federation_keys_scrub_key_holds_its_key_upd
AFTER UPDATE OF scrub_key_id ON federation_keys
WHEN OLD.scrub_key_id IS NOT NEW.scrub_key_id
BEGIN
    UPDATE federation_keys SET scrub_key_holds_its_key =
           EXISTS (SELECT 1 FROM federation_keys s
                    WHERE s.key_id = NEW.scrub_key_id AND s.pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64)
     WHERE key_id = NEW.key_id;
END;
CREATE TRIGGER IF NOT EXISTS federation_keys_scrub_key_holds_its_key_key_upd
AFTER UPDATE OF pubkey_ed25519_base64 ON federation_keys
WHEN OLD.pubkey_ed25519_base64 IS NOT NEW.pubkey_ed25519_base64
BEGIN
    UPDATE federation_keys SET scrub_key_holds_its_key = (pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64)
     WHERE scrub_key_id = NEW.key_id AND key_id <> NEW.key_id
       AND scrub_key_holds_its_key <> (pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64);
    UPDATE federation_keys SET scrub_key_holds_its_key =
           EXISTS (SELECT 1 FROM federation_keys s
                    WHERE s.key_id = NEW.scrub_key_id AND s.pubkey_ed25519_base64 = NEW.pubkey_ed25519_base64)
     WHERE key_id = NEW.key_id;
END;
CREATE TRIGGER IF NOT EXISTS federation_keys_scrub_key_holds_its_key_del
AFTER DELETE ON federation_keys
BEGIN
    UPDATE federation_keys SET scrub_key_holds_its_key = 0
     WHERE scrub_key_id = OLD.key_id AND scrub_key_holds_its_key = 1;
END;
-- A row claiming the accord's powers that a founder of the process's accord genesis co-signed:
-- the rows a conferred holder may anchor are found by an index seek under each of them, and a
-- stranger's own claims, which no founder signed, are never stepped over. The engine marks what
-- it writes where a founder's signature verifies (every claim where the process has no genesis
-- to check against); rows stored before are marked wherever they claim the role, and a read
-- under a genesis takes off a mark its row does not earn.
ALTER TABLE federation_keys ADD COLUMN accord_conferral_candidate INTEGER NOT NULL DEFAULT 0;
UPDATE federation_keys SET accord_conferral_candidate = 1 WHERE instr(identity_type, 'accord_holder') > 0;
CREATE INDEX IF NOT EXISTS federation_keys_accord_conferral_candidates ON federation_keys (key_id)
    WHERE accord_conferral_candidate = 1;
