-- The grant entries of a grantee, purpose and scope, sought by what the stored entries themselves
-- say, so that answering one grant reads the entries of what it grants and no other scope's, and
-- no row beside the chain can hide an entry from the read: a writer who drops this index slows the
-- read, it cannot change its answer. Only grant entries are indexed, and their fields by their
-- digests, the read comparing the fields themselves: no length of a field stops an append.
CREATE INDEX IF NOT EXISTS audit_log_grant_entries_by_grant
    ON reruzuver.audit_log (md5(payload->>'grantee_key'), md5(payload->>'purpose'), md5(payload->>'scope'),
                            tenant_id, actor_id, sequence_number)
    WHERE subject_kind = 'trust_grant';
