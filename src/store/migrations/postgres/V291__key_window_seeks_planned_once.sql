-- The window seeks of a key's rows (the row in its window, the last ended, the first not yet begun)
-- are one statement of index seeks, which the engine prepares once a connection so that its text,
-- whose planning costs several times its seeks, is planned once. The server chose to plan it again
-- on every call once a stranger's rows holding one signer's key filled the table's statistics (a
-- plan costed for the values at hand read cheaper than the one plan for every value), so each
-- check of that signer's key cost what planning costs. The statement reads the same entries
-- whatever the values, so it lives here, in a function that keeps one plan for every call.
CREATE OR REPLACE FUNCTION reruzuver.federation_key_rows_bounding(pubkey_ed25519 TEXT, instant TIMESTAMPTZ,
                                                                  pubkey_ml_dsa_65 TEXT)
RETURNS SETOF reruzuver.federation_keys
LANGUAGE plpgsql STABLE
SET plan_cache_mode = force_generic_plan
AS $fn$
BEGIN
    IF $3 IS NULL THEN
        RETURN QUERY
        (SELECT * FROM reruzuver.federation_keys WHERE key_id = (
            SELECT s.id FROM (
                SELECT CASE
                WHEN level_asked = -1 THEN (
                    SELECT key_id FROM reruzuver.federation_keys
                     WHERE pubkey_ed25519_base64 = $1 AND valid_until IS NOT NULL
                       AND reruzuver.key_window_span_level(valid_from, valid_until) IS NULL AND reruzuver.key_window_span_node(valid_from, valid_until) IS NULL
                       AND valid_until > $2 AND valid_from <= $2 AND isfinite(valid_from)
                     ORDER BY valid_until DESC LIMIT 1)
                WHEN level_asked BETWEEN 1 AND 63 AND ((instant_us >> (level_asked - 1)) & 1) = 1 THEN (
                    SELECT key_id FROM reruzuver.federation_keys
                 WHERE pubkey_ed25519_base64 = $1 AND valid_until IS NOT NULL
                   AND reruzuver.key_window_span_level(valid_from, valid_until) = level_asked
                   AND reruzuver.key_window_span_node(valid_from, valid_until) = (CASE WHEN level_asked = 64 THEN 0 ELSE instant_us >> level_asked END)
                   AND valid_until > $2 AND valid_from <= $2
                     ORDER BY valid_until DESC LIMIT 1)
                ELSE (
                    SELECT key_id FROM reruzuver.federation_keys
                 WHERE pubkey_ed25519_base64 = $1 AND valid_from IS NOT NULL
                   AND reruzuver.key_window_span_level(valid_from, valid_until) = level_asked
                   AND reruzuver.key_window_span_node(valid_from, valid_until) = (CASE WHEN level_asked = 64 THEN 0 ELSE instant_us >> level_asked END)
                   AND valid_from <= $2 AND (valid_until IS NULL OR valid_until > $2)
                       AND isfinite(valid_from) AND (valid_until IS NULL OR isfinite(valid_until))
                     ORDER BY valid_from LIMIT 1)
                END AS id
                FROM (SELECT floor((EXTRACT(epoch FROM $2::timestamptz) + 210866803200) * 1000000)::bigint AS instant_us) AS i,
                     (SELECT 64 AS level_asked UNION ALL SELECT generate_series(1, 63) UNION ALL SELECT -1) AS levels
            ) AS s WHERE s.id IS NOT NULL LIMIT 1))
        UNION ALL
        (SELECT * FROM reruzuver.federation_keys
          WHERE pubkey_ed25519_base64 = $1 AND valid_until IS NOT NULL AND valid_until <= $2
          ORDER BY valid_until DESC, key_id DESC LIMIT 1)
        UNION ALL
        (SELECT * FROM reruzuver.federation_keys
          WHERE pubkey_ed25519_base64 = $1 AND valid_from IS NOT NULL AND valid_from > $2
          ORDER BY valid_from, key_id LIMIT 1);
    ELSE
        RETURN QUERY
        (SELECT * FROM reruzuver.federation_keys WHERE key_id = (
            SELECT s.id FROM (
                SELECT CASE
                WHEN level_asked = -1 THEN (
                    SELECT key_id FROM reruzuver.federation_keys
                     WHERE pubkey_ed25519_base64 = $1 AND md5(pubkey_ml_dsa_65_base64) = md5($3) AND pubkey_ml_dsa_65_base64 = $3 AND valid_until IS NOT NULL
                       AND reruzuver.key_window_span_level(valid_from, valid_until) IS NULL AND reruzuver.key_window_span_node(valid_from, valid_until) IS NULL
                       AND valid_until > $2 AND valid_from <= $2 AND isfinite(valid_from)
                     ORDER BY valid_until DESC LIMIT 1)
                WHEN level_asked BETWEEN 1 AND 63 AND ((instant_us >> (level_asked - 1)) & 1) = 1 THEN (
                    SELECT key_id FROM reruzuver.federation_keys
                 WHERE pubkey_ed25519_base64 = $1 AND md5(pubkey_ml_dsa_65_base64) = md5($3) AND pubkey_ml_dsa_65_base64 = $3 AND valid_until IS NOT NULL
                   AND reruzuver.key_window_span_level(valid_from, valid_until) = level_asked
                   AND reruzuver.key_window_span_node(valid_from, valid_until) = (CASE WHEN level_asked = 64 THEN 0 ELSE instant_us >> level_asked END)
                   AND valid_until > $2 AND valid_from <= $2
                     ORDER BY valid_until DESC LIMIT 1)
                ELSE (
                    SELECT key_id FROM reruzuver.federation_keys
                 WHERE pubkey_ed25519_base64 = $1 AND md5(pubkey_ml_dsa_65_base64) = md5($3) AND pubkey_ml_dsa_65_base64 = $3 AND valid_from IS NOT NULL
                   AND reruzuver.key_window_span_level(valid_from, valid_until) = level_asked
                   AND reruzuver.key_window_span_node(valid_from, valid_until) = (CASE WHEN level_asked = 64 THEN 0 ELSE instant_us >> level_asked END)
                   AND valid_from <= $2 AND (valid_until IS NULL OR valid_until > $2)
                       AND isfinite(valid_from) AND (valid_until IS NULL OR isfinite(valid_until))
                     ORDER BY valid_from LIMIT 1)
                END AS id
                FROM (SELECT floor((EXTRACT(epoch FROM $2::timestamptz) + 210866803200) * 1000000)::bigint AS instant_us) AS i,
                     (SELECT 64 AS level_asked UNION ALL SELECT generate_series(1, 63) UNION ALL SELECT -1) AS levels
            ) AS s WHERE s.id IS NOT NULL LIMIT 1))
        UNION ALL
        (SELECT * FROM reruzuver.federation_keys
          WHERE pubkey_ed25519_base64 = $1 AND md5(pubkey_ml_dsa_65_base64) = md5($3) AND pubkey_ml_dsa_65_base64 = $3 AND valid_until IS NOT NULL AND valid_until <= $2
          ORDER BY valid_until DESC, key_id DESC LIMIT 1)
        UNION ALL
        (SELECT * FROM reruzuver.federation_keys
          WHERE pubkey_ed25519_base64 = $1 AND md5(pubkey_ml_dsa_65_base64) = md5($3) AND pubkey_ml_dsa_65_base64 = $3 AND valid_from IS NOT NULL AND valid_from > $2
          ORDER BY valid_from, key_id LIMIT 1);
    END IF;
END
$fn$;
