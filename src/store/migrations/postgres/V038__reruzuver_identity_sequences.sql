-- Monotonic counters per identity and stream, shared by every occurrence of the identity.
CREATE TABLE IF NOT EXISTS reruzuver.identity_sequences (
    identity TEXT NOT NULL,
    stream TEXT NOT NULL,
    next_value BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (identity, stream)
);

COMMENT ON TABLE reruzuver.identity_sequences IS
    'next_value is the last value issued for the pair, not the next one; the issuing upsert bumps it and returns it.';
