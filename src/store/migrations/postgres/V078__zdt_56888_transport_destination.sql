-- Where an identity occurrence can be reached: one row per occurrence, transport and address.
-- Reachability is disposable: rows carry no signature or row hash, a new report overwrites
-- the old one, and a stale address is deleted, never revoked.
CREATE TABLE IF NOT EXISTS reruzuver.transport_destinations (
    occurrence_key_id TEXT NOT NULL
        REFERENCES reruzuver.federation_keys (key_id) ON DELETE CASCADE,
    transport_kind TEXT NOT NULL,
    destination TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    -- Advisory liveness for operators, not a lease.
    last_seen_at TIMESTAMPTZ,
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence
    ON reruzuver.transport_destinations (occurrence_key_id);
