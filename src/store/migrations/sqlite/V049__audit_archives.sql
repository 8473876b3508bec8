-- One row per range of a tenant's audit chain moved out of audit_log. anchor_entry_hash is the
-- entry_hash of the range's last entry, which the first entry kept in the live chain links to.
CREATE TABLE IF NOT EXISTS reruzuver_audit_archives (
    archive_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    first_sequence_number INTEGER NOT NULL CHECK (first_sequence_number >= 1),
    last_sequence_number INTEGER NOT NULL,
    anchor_entry_hash BLOB NOT NULL,
    archived_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (last_sequence_number >= first_sequence_number)
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_seq
    ON reruzuver_audit_archives (tenant_id, last_sequence_number);
