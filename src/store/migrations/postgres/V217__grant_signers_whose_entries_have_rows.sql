-- Whether the append wrote a projection row for a filed grant entry (its signer a directory key),
-- decided once as the entry is written. A lookup walks, signer by signer, only those whose entries
-- have rows, so that keys the directory does not hold, however many file the grant, lengthen no
-- lookup; each signer's newest entry of the grant is still read from the chain itself. Entries
-- filed before this are walked as they were. The fields are keyed by their digests, as the
-- filing rows' other index holds them, so that no field's length bounds what a store may hold.
ALTER TABLE reruzuver.audit_grant_entries ADD COLUMN IF NOT EXISTS projected BOOLEAN NOT NULL DEFAULT TRUE;
CREATE INDEX IF NOT EXISTS audit_grant_entries_projected
    ON reruzuver.audit_grant_entries (md5(grantee_key), md5(purpose), md5(scope), tenant_id COLLATE "C",
                                      actor_id COLLATE "C")
    WHERE projected;
