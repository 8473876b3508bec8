-- A key's window is compared to the microsecond, as PostgreSQL compares it: julianday rounds every
-- time to the millisecond and reads the last half millisecond of 9999 as nothing, so a row parked
-- until then, or one ending then, fell out of every seek, and a row beginning within a millisecond
-- could not be told from the instant. Beside each key row this table keeps its window's ends as
-- integer microseconds counted, as PostgreSQL's spans are, from 4714-11-24 BC (210866803200 seconds
-- before 1970), so that none is negative: the whole seconds read by strftime (exact, whatever the
-- text's zone and separator) and the fraction's first six digits added as written. A year beyond
-- 9999 an older build kept ("+10000-…") is later than any instant, one written "-…" earlier than
-- any; a text that is no time is in no seek.
--
-- Each row is placed, as PostgreSQL's functions place it, in the smallest aligned binary span of
-- microseconds that holds its window: its level the bit length of the two ends' exclusive-or, its
-- node the start shifted right by it, so every row of a node holds the node's midpoint; a row with
-- no end (or an end later than any instant) is level 64, node 0.
--
-- The seeks of a key signed with both halves are led by both keys' digest (the signer text of
-- federation_keys_signer), where the ML-DSA-65 key's own text made each entry of their indexes
-- kilobytes; the key id, the table's key, ends every entry and tells tied ends apart.
CREATE TABLE IF NOT EXISTS federation_key_windows (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    keys_digest TEXT NOT NULL,
    valid_from_us INTEGER,
    valid_until_us INTEGER,
    window_level INTEGER,
    window_node INTEGER
) WITHOUT ROWID;

-- A key row's window as its texts give it, read once, through one row per end.
CREATE VIEW IF NOT EXISTS federation_key_window_texts AS
    SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_from, valid_until FROM federation_keys WHERE 0;
CREATE TRIGGER IF NOT EXISTS federation_key_window_texts_ins
INSTEAD OF INSERT ON federation_key_window_texts
BEGIN
    INSERT INTO federation_key_windows (key_id, pubkey_ed25519_base64, keys_digest, valid_from_us, valid_until_us)
    SELECT NEW.key_id, NEW.pubkey_ed25519_base64,
           federation_keys_signer(NEW.pubkey_ed25519_base64, NEW.pubkey_ml_dsa_65_base64),
           max(CASE WHEN end_of = 0 THEN us END), max(CASE WHEN end_of = 1 THEN us END)
      FROM (SELECT end_of,
                   CASE WHEN substr(t, 1, 1) = '+' THEN 9223372036854775807 WHEN substr(t, 1, 1) = '-' THEN 0
                   WHEN dot = 0 THEN (CAST(strftime('%s', t) AS INTEGER) + 210866803200) * 1000000
                   ELSE (CAST(strftime('%s', substr(t, 1, dot - 1) || substr(f, n + 1)) AS INTEGER)
                         + 210866803200) * 1000000 + CAST(substr(substr(f, 1, n) || '000000', 1, 6) AS INTEGER)
                   END AS us
              FROM (SELECT end_of, t, dot, f, length(f) - length(ltrim(f, '0123456789')) AS n
                      FROM (SELECT end_of, t, instr(t, '.') AS dot, substr(t, instr(t, '.') + 1) AS f
                              FROM (SELECT 0 AS end_of, NEW.valid_from AS t UNION ALL SELECT 1, NEW.valid_until))));
    UPDATE federation_key_windows SET window_level =
           CASE WHEN NEW.valid_until IS NULL OR valid_until_us = 9223372036854775807 THEN 64
           WHEN valid_from_us = valid_until_us THEN 0
           ELSE CAST(log2((valid_from_us | valid_until_us) - (valid_from_us & valid_until_us)) AS INTEGER)
                - ((((valid_from_us | valid_until_us) - (valid_from_us & valid_until_us))
                    >> CAST(log2((valid_from_us | valid_until_us) - (valid_from_us & valid_until_us)) AS INTEGER)) = 0)
                + ((((valid_from_us | valid_until_us) - (valid_from_us & valid_until_us))
                    >> (CAST(log2((valid_from_us | valid_until_us) - (valid_from_us & valid_until_us)) AS INTEGER) + 1))
                   > 0) + 1 END
     WHERE key_id = NEW.key_id;
    UPDATE federation_key_windows SET window_node = CASE WHEN window_level = 64 THEN 0 ELSE valid_from_us >> window_level END
     WHERE key_id = NEW.key_id;
END;

CREATE TRIGGER IF NOT EXISTS federation_keys_window_ins
AFTER INSERT ON federation_keys
BEGIN
    INSERT INTO federation_key_window_texts
    VALUES (NEW.key_id, NEW.pubkey_ed25519_base64, NEW.pubkey_ml_dsa_65_base64, NEW.valid_from, NEW.valid_until);
END;
CREATE TRIGGER IF NOT EXISTS federation_keys_window_upd
AFTER UPDATE OF key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_from, valid_until ON federation_keys
BEGIN
    DELETE FROM federation_key_windows WHERE key_id = OLD.key_id;
    INSERT INTO federation_key_window_texts
    VALUES (NEW.key_id, NEW.pubkey_ed25519_base64, NEW.pubkey_ml_dsa_65_base64, NEW.valid_from, NEW.valid_until);
END;
CREATE TRIGGER IF NOT EXISTS federation_keys_window_del
AFTER DELETE ON federation_keys
BEGIN
    DELETE FROM federation_key_windows WHERE key_id = OLD.key_id;
END;
DELETE FROM federation_key_windows;
INSERT INTO federation_key_window_texts
SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_from, valid_until FROM federation_keys;

-- The window seeks read this table now (the Ed25519 key's indexes of the ends stay, for the reads
-- of a key's first and last ends).
DROP INDEX IF EXISTS federation_keys_ends_by_keys;
DROP INDEX IF EXISTS federation_keys_starts_by_keys;
DROP INDEX IF EXISTS federation_keys_covering_starts_by_ed25519;
DROP INDEX IF EXISTS federation_keys_covering_ends_by_ed25519;
DROP INDEX IF EXISTS federation_keys_covering_starts_by_keys;
DROP INDEX IF EXISTS federation_keys_covering_ends_by_keys;
CREATE INDEX IF NOT EXISTS federation_key_windows_ends_by_ed25519
    ON federation_key_windows (pubkey_ed25519_base64, valid_until_us) WHERE valid_until_us IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_key_windows_starts_by_ed25519
    ON federation_key_windows (pubkey_ed25519_base64, valid_from_us) WHERE valid_from_us IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_key_windows_ends_by_keys
    ON federation_key_windows (keys_digest, valid_until_us) WHERE valid_until_us IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_key_windows_starts_by_keys
    ON federation_key_windows (keys_digest, valid_from_us) WHERE valid_from_us IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_key_windows_covering_starts_by_ed25519
    ON federation_key_windows (pubkey_ed25519_base64, window_level, window_node, valid_from_us)
    WHERE valid_from_us IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_key_windows_covering_ends_by_ed25519
    ON federation_key_windows (pubkey_ed25519_base64, window_level, window_node, valid_until_us)
    WHERE valid_until_us IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_key_windows_covering_starts_by_keys
    ON federation_key_windows (keys_digest, window_level, window_node, valid_from_us) WHERE valid_from_us IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_key_windows_covering_ends_by_keys
    ON federation_key_windows (keys_digest, window_level, window_node, valid_until_us) WHERE valid_until_us IS NOT NULL;
