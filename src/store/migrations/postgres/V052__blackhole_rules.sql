-- Operator deny-list of transport identities. The identity hash is a transport address,
-- not a federation key id: a peer may be denied before any key of it is known, so there is
-- no foreign key, and the 16-byte length is checked by the writers so that a wider hash
-- needs no schema change.
CREATE TABLE IF NOT EXISTS reruzuver.blackhole_rules (
    identity_hash BYTEA PRIMARY KEY,
    until TIMESTAMPTZ,
    reason TEXT,
    added_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Bumped by single-statement increments only; not part of the row hash.
    hits BIGINT NOT NULL DEFAULT 0,
    vazariv_row_hash TEXT NOT NULL
);

-- The expiry sweep only looks at rules that expire; permanent rules stay out of the index.
CREATE INDEX IF NOT EXISTS idx_blackhole_until
    ON reruzuver.blackhole_rules (until) WHERE until IS NOT NULL;

COMMENT ON TABLE reruzuver.blackhole_rules IS
    'Per-identity deny-list keyed by the 16-byte transport identity hash; no foreign key to the '
    'key directory. NULL until means permanent. hits is a non-transactional counter.';
