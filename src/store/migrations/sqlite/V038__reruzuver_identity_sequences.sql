-- Monotonic counters per identity and stream; next_value is the last value issued.
CREATE TABLE IF NOT EXISTS reruzuver_identity_sequences (
    identity TEXT NOT NULL,
    stream TEXT NOT NULL,
    next_value INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (identity, stream)
);
