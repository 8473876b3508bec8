-- The grant entries of a grantee, purpose and scope, sought by what the stored entries themselves
-- say, so that answering one grant reads the entries of what it grants and no other scope's, and
-- no row beside the chain can hide an entry from the read: a writer who drops this index slows the
-- read, it cannot change its answer.
CREATE INDEX IF NOT EXISTS audit_log_grant_entries_by_grant
    ON reruzuver.audit_log ((payload->>'grantee_key'), (payload->>'purpose'), (payload->>'scope'));
