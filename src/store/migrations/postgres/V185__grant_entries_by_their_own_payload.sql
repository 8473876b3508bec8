-- The grant entries of a grantee, purpose and scope, sought by what the stored entries themselves
-- say, so that answering one grant reads the entries of what it grants and no other scope's, and
-- no row beside the chain can hide an entry from the read: a writer who drops this index slows the
-- read, it cannot change its answer. Only grant entries are indexed, and their fields by their
-- digests, the read comparing the fields themselves: no length of a field stops an append. Its
-- tenant and signer are held in byte order, as the grant reads name them, so that no read of a
-- signer's entries of every grant takes it for a scan of every grant entry (nor, for the entries'
-- scope, which only a read of a grant compares).
CREATE INDEX IF NOT EXISTS audit_log_grant_entries_by_grant
    ON reruzuver.audit_log (md5(payload->>'grantee_key'), md5(payload->>'purpose'), md5(payload->>'scope'),
                            tenant_id COLLATE "C", actor_id COLLATE "C", sequence_number)
    WHERE subject_kind = 'trust_grant' AND md5(payload->>'scope') IS NOT NULL;
