-- A time with no zone ("2026-01-01T00:00:00", a bare day number, a fraction with nothing after
-- it) is no instant to the engine's reader, but V261 placed it in the seeks as a UTC time: a row
-- from such a start with no end answered its key's seek first and hid the row in force beside it.
-- Such an end is now in no seek, as any text that is no time; the rows that hold one are placed
-- again.
DROP TRIGGER IF EXISTS federation_key_window_texts_ins;
CREATE TRIGGER federation_key_window_texts_ins
INSTEAD OF INSERT ON federation_key_window_texts
BEGIN
    INSERT INTO federation_key_windows (key_id, pubkey_ed25519_base64, keys_digest, valid_from_us, valid_until_us)
    SELECT NEW.key_id, NEW.pubkey_ed25519_base64,
           federation_keys_signer(NEW.pubkey_ed25519_base64, NEW.pubkey_ml_dsa_65_base64),
           max(CASE WHEN end_of = 0 THEN us END), max(CASE WHEN end_of = 1 THEN us END)
      FROM (SELECT end_of,
                   CASE WHEN substr(t, 1, 2) GLOB '+[0-9]' THEN 9223372036854775807 WHEN substr(t, 1, 2) GLOB '-[0-9]' THEN 0
                   WHEN substr(t, 1, 1) IN ('+', '-') THEN NULL
                   ELSE (CAST(strftime('%s', substr(t, 1, 17) || '00') AS INTEGER) + CAST(substr(t, 18, 2) AS INTEGER)
                         - CASE WHEN zone = 'Z' THEN 0
                           WHEN length(zone) = 6 AND substr(zone, 1, 1) IN ('+', '-') AND substr(zone, 4, 1) = ':'
                           THEN (CASE substr(zone, 1, 1) WHEN '-' THEN -1 ELSE 1 END)
                                * (CAST(substr(zone, 2, 2) AS INTEGER) * 3600 + CAST(substr(zone, 5, 2) AS INTEGER) * 60)
                           END + 210866803200) * 1000000
                        + CASE WHEN dot = 0 THEN 0 ELSE CAST(substr(substr(f, 1, n) || '000000', 1, 6) AS INTEGER) END
                   END AS us
              FROM (SELECT end_of, t, dot, f, n, CASE WHEN dot = 0 THEN substr(t, 20) ELSE substr(f, n + 1) END AS zone
                      FROM (SELECT end_of, t, dot, f, length(f) - length(ltrim(f, '0123456789')) AS n
                              FROM (SELECT end_of, t, instr(t, '.') AS dot, substr(t, instr(t, '.') + 1) AS f
                                      FROM (SELECT 0 AS end_of, upper(NEW.valid_from) AS t
                                            UNION ALL SELECT 1, upper(NEW.valid_until))))));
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
DELETE FROM federation_key_windows
 WHERE key_id IN (SELECT key_id FROM federation_keys
                   WHERE valid_from IS NOT NULL AND upper(valid_from) NOT LIKE '%Z' AND NOT (substr(valid_from, -6, 1) IN ('+', '-') AND substr(valid_from, -3, 1) = ':')
                      OR valid_until IS NOT NULL AND upper(valid_until) NOT LIKE '%Z' AND NOT (substr(valid_until, -6, 1) IN ('+', '-') AND substr(valid_until, -3, 1) = ':'));
INSERT INTO federation_key_window_texts
SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_from, valid_until FROM federation_keys
 WHERE valid_from IS NOT NULL AND upper(valid_from) NOT LIKE '%Z' AND NOT (substr(valid_from, -6, 1) IN ('+', '-') AND substr(valid_from, -3, 1) = ':')
    OR valid_until IS NOT NULL AND upper(valid_until) NOT LIKE '%Z' AND NOT (substr(valid_until, -6, 1) IN ('+', '-') AND substr(valid_until, -3, 1) = ':');
