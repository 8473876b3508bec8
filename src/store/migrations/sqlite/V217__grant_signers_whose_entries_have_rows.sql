-- Whether the append wrote a projection row for a filed grant entry (its signer a directory key),
-- decided once as the entry is written. A lookup walks, signer by signer, only those whose entries
-- have rows, so that keys the directory does not hold, however many file the grant, lengthen no
-- lookup; each signer's newest entry of the grant is still read from the chain itself. Entries
-- filed before this are walked as they were.
ALTER TABLE audit_grant_entries ADD COLUMN projected INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS audit_grant_entries_projected
    ON audit_grant_entries (grantee_key, purpose, scope, tenant_id, actor_id) WHERE projected = 1;
