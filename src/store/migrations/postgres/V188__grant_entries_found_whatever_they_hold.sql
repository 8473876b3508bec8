-- A btree entry holds at most a third of a page, and the grant entries' fields are a payload's,
-- of any length: the filing rows and the log's grant entries were keyed and indexed by the fields
-- themselves, so one long scope, purpose or grantee key refused its append, and stopped the step
-- that first indexed it on a store already holding one. Both are keyed by bounded forms now: a
-- filing row by the entry it files (an entry grants one thing), the fields by their digests, the
-- reads comparing the fields themselves (the log's tenant and signer in byte order, as the grant
-- reads name them, so that no read of a signer's entries of every grant takes this index for a
-- scan of every grant entry, nor, for the entries' scope, which only a read of a grant compares). A store whose first run of those steps already built
-- these forms builds them again, and ends as every other store.
DELETE FROM reruzuver.audit_grant_entries a USING reruzuver.audit_grant_entries b
WHERE a.tenant_id = b.tenant_id AND a.sequence_number = b.sequence_number AND a.ctid > b.ctid;
ALTER TABLE reruzuver.audit_grant_entries DROP CONSTRAINT IF EXISTS audit_grant_entries_pkey;
ALTER TABLE reruzuver.audit_grant_entries ADD CONSTRAINT audit_grant_entries_pkey PRIMARY KEY (tenant_id, sequence_number);

DROP INDEX IF EXISTS reruzuver.audit_grant_entries_by_grant;
CREATE INDEX audit_grant_entries_by_grant
    ON reruzuver.audit_grant_entries (md5(grantee_key), md5(purpose), md5(scope), tenant_id, actor_id, sequence_number);

DROP INDEX IF EXISTS reruzuver.audit_log_grant_entries_by_grant;
CREATE INDEX audit_log_grant_entries_by_grant
    ON reruzuver.audit_log (md5(payload->>'grantee_key'), md5(payload->>'purpose'), md5(payload->>'scope'),
                            tenant_id COLLATE "C", actor_id COLLATE "C", sequence_number)
    WHERE subject_kind = 'trust_grant' AND md5(payload->>'scope') IS NOT NULL;
