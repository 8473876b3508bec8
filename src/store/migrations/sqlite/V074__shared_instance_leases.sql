-- Elects the one process that owns a named singleton among workers sharing a database.
-- Owner changes bump lease_version, so a holder whose version moved on knows it lost the
-- lease. Times are written with six fraction digits and Z so that text order is time order.
CREATE TABLE IF NOT EXISTS shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TEXT NOT NULL,
    last_heartbeat_at TEXT NOT NULL,
    lease_version INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx
    ON shared_instance_leases (last_heartbeat_at);
