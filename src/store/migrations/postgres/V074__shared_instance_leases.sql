-- Elects the one process that owns a named singleton among workers sharing a database.
-- Owner changes bump lease_version, so a holder whose version moved on knows it lost the
-- lease; every time written here comes from the engine's clock, never the server's.
CREATE TABLE IF NOT EXISTS reruzuver.shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TIMESTAMPTZ NOT NULL,
    last_heartbeat_at TIMESTAMPTZ NOT NULL,
    lease_version BIGINT NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx
    ON reruzuver.shared_instance_leases (last_heartbeat_at);
