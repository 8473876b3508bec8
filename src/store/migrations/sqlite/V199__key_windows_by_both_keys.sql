-- A statement signed with both halves of a key stands on the rows holding both: a row holding the
-- Ed25519 key beside another ML-DSA-65 key is another signer's. The window seeks of such a key read
-- only the rows holding both, in the order and with the tie-break of the Ed25519 indexes, so that a
-- stranger's rows beside another ML-DSA-65 key are neither the row a seek answers nor a step of it.
-- The ML-DSA-65 key leads, so that no read of the rows holding the Ed25519 key alone is drawn here.
CREATE INDEX IF NOT EXISTS federation_keys_ends_by_keys
    ON federation_keys (pubkey_ml_dsa_65_base64, pubkey_ed25519_base64, julianday(valid_until), key_id)
    WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_starts_by_keys
    ON federation_keys (pubkey_ml_dsa_65_base64, pubkey_ed25519_base64, julianday(valid_from), key_id)
    WHERE valid_from IS NOT NULL;

-- Whether any row holding a key is in its window at an instant is an interval stab, which no one
-- B-tree order of either end seeks: in the order of one end, a stranger's rows whose other end
-- falls short are stepped over one by one. Each row is placed instead in the smallest aligned
-- binary span of milliseconds that holds its window ([start, end], the two ends' milliseconds):
-- its level is the bit length of the two ends' exclusive-or and its node the start shifted right
-- by it, so every row of a node holds the node's midpoint. Of a node's rows, those in their window
-- at an instant before that midpoint are those begun by then, and after it those not yet ended:
-- one seek a level, in the order of the start or of the end, finds one if there is one (a row
-- within one millisecond, level 0, is the only one a seek may step over). A row with no end (or a
-- year beyond 9999 an older build kept) is level 64, node 0: one seek in the order of its start.
CREATE INDEX IF NOT EXISTS federation_keys_covering_starts_by_ed25519
    ON federation_keys (
        pubkey_ed25519_base64,
        (CASE WHEN valid_until IS NULL OR (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+')
        THEN 64 WHEN ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER))) = 0 THEN 0 ELSE
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER) - ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER)) = 0) + ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END),
        (CAST(julianday(valid_from) * 86400000 AS INTEGER) >> (CASE WHEN valid_until IS NULL OR
        (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+') THEN 64 WHEN
        ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) = 0 THEN 0 ELSE CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) -
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER)) = 0) +
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END)),
        julianday(valid_from))
    WHERE valid_from IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_ends_by_ed25519
    ON federation_keys (
        pubkey_ed25519_base64,
        (CASE WHEN valid_until IS NULL OR (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+')
        THEN 64 WHEN ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER))) = 0 THEN 0 ELSE
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER) - ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER)) = 0) + ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END),
        (CAST(julianday(valid_from) * 86400000 AS INTEGER) >> (CASE WHEN valid_until IS NULL OR
        (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+') THEN 64 WHEN
        ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) = 0 THEN 0 ELSE CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) -
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER)) = 0) +
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END)),
        julianday(valid_until))
    WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_starts_by_keys
    ON federation_keys (
        pubkey_ml_dsa_65_base64, pubkey_ed25519_base64,
        (CASE WHEN valid_until IS NULL OR (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+')
        THEN 64 WHEN ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER))) = 0 THEN 0 ELSE
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER) - ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER)) = 0) + ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END),
        (CAST(julianday(valid_from) * 86400000 AS INTEGER) >> (CASE WHEN valid_until IS NULL OR
        (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+') THEN 64 WHEN
        ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) = 0 THEN 0 ELSE CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) -
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER)) = 0) +
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END)),
        julianday(valid_from))
    WHERE valid_from IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_ends_by_keys
    ON federation_keys (
        pubkey_ml_dsa_65_base64, pubkey_ed25519_base64,
        (CASE WHEN valid_until IS NULL OR (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+')
        THEN 64 WHEN ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER))) = 0 THEN 0 ELSE
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER) - ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000
        AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER)))) AS INTEGER)) = 0) + ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER))) >>
        (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) *
        86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) &
        CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END),
        (CAST(julianday(valid_from) * 86400000 AS INTEGER) >> (CASE WHEN valid_until IS NULL OR
        (julianday(valid_until) IS NULL AND substr(valid_until, 1, 1) = '+') THEN 64 WHEN
        ((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) = 0 THEN 0 ELSE CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) -
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER)) = 0) +
        ((((CAST(julianday(valid_from) * 86400000 AS INTEGER) | CAST(julianday(valid_until) * 86400000 AS
        INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS INTEGER) & CAST(julianday(valid_until) *
        86400000 AS INTEGER))) >> (CAST(log2(((CAST(julianday(valid_from) * 86400000 AS INTEGER) |
        CAST(julianday(valid_until) * 86400000 AS INTEGER)) - (CAST(julianday(valid_from) * 86400000 AS
        INTEGER) & CAST(julianday(valid_until) * 86400000 AS INTEGER)))) AS INTEGER) + 1)) > 0) + 1 END)),
        julianday(valid_until))
    WHERE valid_until IS NOT NULL;
