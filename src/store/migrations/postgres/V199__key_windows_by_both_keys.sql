-- A statement signed with both halves of a key stands on the rows holding both: a row holding the
-- Ed25519 key beside another ML-DSA-65 key is another signer's. The window seeks of such a key read
-- only the rows holding both, in the order and with the tie-break of the Ed25519 indexes, so that a
-- stranger's rows beside another ML-DSA-65 key are neither the row a seek answers nor a step of it.
-- The ML-DSA-65 key leads, so that no read of the rows holding the Ed25519 key alone is drawn here.
-- The ML-DSA-65 key is indexed by its digest: its text alone nearly fills an index row.
CREATE INDEX IF NOT EXISTS federation_keys_ends_by_keys
    ON reruzuver.federation_keys (md5(pubkey_ml_dsa_65_base64), pubkey_ed25519_base64, valid_until, key_id)
    WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_starts_by_keys
    ON reruzuver.federation_keys (md5(pubkey_ml_dsa_65_base64), pubkey_ed25519_base64, valid_from, key_id)
    WHERE valid_from IS NOT NULL;

-- Whether any row holding a key is in its window at an instant is an interval stab, which no one
-- B-tree order of either end seeks, and which the planner, given statistics that say most rows hold
-- the key, answers by reading the table in its own order. Each row is placed instead in the
-- smallest aligned binary span of microseconds that holds its window, as the SQLite store's
-- migration 199 says of milliseconds: one seek a level, in the order of the start or of the end.
-- Microseconds are the column's own precision, so a seek never steps over a row: of a node's rows,
-- every one begun by an instant before its midpoint is in its window, and so is every one not
-- ended by an instant from it on; a window of no length (level 0) is never in force and never
-- asked. They are counted from the earliest instant the column holds (4714-11-24 BC, 210866803200
-- seconds before 1970), so that none is negative and no window is split at an origin. A row with
-- no end, or one past the year 200000 (which no instant asked reaches, and whose count would not
-- fit), is level 64, node 0; a window from an infinite start, which no signed record gives, or
-- inverted from past that year, is in no span (such a row is only ever sought by its ends). The
-- level and the node are functions the planner does not open, so that matching a read to these
-- indexes costs it nothing.
CREATE OR REPLACE FUNCTION reruzuver.key_window_span_level(valid_from timestamptz, valid_until timestamptz)
RETURNS integer LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    apart bigint;
BEGIN
    IF valid_until IS NULL OR NOT isfinite(valid_until) OR valid_until >= '200000-01-01 00:00:00+00' THEN
        RETURN 64;
    END IF;
    IF valid_from IS NULL OR NOT isfinite(valid_from) OR valid_from >= '200000-01-01 00:00:00+00' THEN
        RETURN NULL;
    END IF;
    apart := floor((EXTRACT(epoch FROM valid_from) + 210866803200) * 1000000)::bigint
             # floor((EXTRACT(epoch FROM valid_until) + 210866803200) * 1000000)::bigint;
    RETURN length(ltrim(apart::bit(64)::text, '0'));
END $$;
CREATE OR REPLACE FUNCTION reruzuver.key_window_span_node(valid_from timestamptz, valid_until timestamptz)
RETURNS bigint LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    level integer := reruzuver.key_window_span_level(valid_from, valid_until);
BEGIN
    IF level IS NULL THEN
        RETURN NULL;
    END IF;
    IF level = 64 THEN
        RETURN 0;
    END IF;
    RETURN floor((EXTRACT(epoch FROM valid_from) + 210866803200) * 1000000)::bigint >> level;
END $$;
CREATE INDEX IF NOT EXISTS federation_keys_covering_starts_by_ed25519
    ON reruzuver.federation_keys (pubkey_ed25519_base64, reruzuver.key_window_span_level(valid_from, valid_until),
                                  reruzuver.key_window_span_node(valid_from, valid_until), valid_from)
    WHERE valid_from IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_ends_by_ed25519
    ON reruzuver.federation_keys (pubkey_ed25519_base64, reruzuver.key_window_span_level(valid_from, valid_until),
                                  reruzuver.key_window_span_node(valid_from, valid_until), valid_until)
    WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_starts_by_keys
    ON reruzuver.federation_keys (md5(pubkey_ml_dsa_65_base64), pubkey_ed25519_base64,
                                  reruzuver.key_window_span_level(valid_from, valid_until),
                                  reruzuver.key_window_span_node(valid_from, valid_until), valid_from)
    WHERE valid_from IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_ends_by_keys
    ON reruzuver.federation_keys (md5(pubkey_ml_dsa_65_base64), pubkey_ed25519_base64,
                                  reruzuver.key_window_span_level(valid_from, valid_until),
                                  reruzuver.key_window_span_node(valid_from, valid_until), valid_until)
    WHERE valid_until IS NOT NULL;
