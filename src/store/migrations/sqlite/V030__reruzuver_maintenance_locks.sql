-- Named maintenance locks shared by every process on this database; the row is the lock.
CREATE TABLE IF NOT EXISTS reruzuver_maintenance_locks (
    lock_key TEXT PRIMARY KEY,
    locked_by TEXT,
    locked_at TEXT,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata TEXT
);

-- Only held locks carry an entry.
CREATE INDEX IF NOT EXISTS maintenance_locks_active
    ON reruzuver_maintenance_locks (locked_at DESC) WHERE locked_by IS NOT NULL;
