-- Named maintenance locks shared by every process on this database; the row is the lock.
CREATE TABLE IF NOT EXISTS reruzuver.maintenance_locks (
    lock_key TEXT PRIMARY KEY,
    locked_by TEXT,
    locked_at TIMESTAMPTZ,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata JSONB
);

-- Only held locks carry an entry.
CREATE INDEX IF NOT EXISTS maintenance_locks_active
    ON reruzuver.maintenance_locks (locked_at DESC) WHERE locked_by IS NOT NULL;

COMMENT ON TABLE reruzuver.maintenance_locks IS
    'Named maintenance locks; a holder whose locked_at plus lock_timeout_seconds has passed is stale '
    'and may be taken over; a release sets locked_by and locked_at to NULL.';
