-- Operator deny-list of transport identities. The identity hash is a transport address,
-- not a federation key id: a peer may be denied before any key of it is known, so there is
-- no foreign key, and the 16-byte length is checked by the writers so that a wider hash
-- needs no schema change.
CREATE TABLE IF NOT EXISTS blackhole_rules (
    identity_hash BLOB NOT NULL PRIMARY KEY,
    until TEXT,
    reason TEXT,
    added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    -- Bumped by single-statement increments only; not part of the row hash.
    hits INTEGER NOT NULL DEFAULT 0,
    vazariv_row_hash TEXT NOT NULL
);

-- The expiry sweep only looks at rules that expire; permanent rules stay out of the index.
CREATE INDEX IF NOT EXISTS idx_blackhole_until
    ON blackhole_rules (until) WHERE until IS NOT NULL;
