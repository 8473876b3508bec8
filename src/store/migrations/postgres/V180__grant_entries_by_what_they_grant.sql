-- The grant entries of each tenant's chain by signer, grantee, purpose and scope, as the append
-- read them from the entry it verified, so that answering one grant reads the entries of what it
-- grants and no other scope's. Entries stored before this are taken from their stored payloads;
-- a read still proves every entry it is led to, and one that names another grant is passed over.
-- An entry grants one grantee, purpose and scope, so it has one row; the fields are indexed by
-- their digests, so that no length of a field a payload may hold stops an append or this step.
CREATE TABLE IF NOT EXISTS reruzuver.audit_grant_entries (
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    grantee_key TEXT NOT NULL,
    purpose TEXT NOT NULL,
    scope TEXT NOT NULL,
    sequence_number BIGINT NOT NULL,
    PRIMARY KEY (tenant_id, sequence_number)
);

-- A lookup finds the entries of a grantee, purpose and scope whoever signed them and in every tenant.
CREATE INDEX IF NOT EXISTS audit_grant_entries_by_grant
    ON reruzuver.audit_grant_entries (md5(grantee_key), md5(purpose), md5(scope), tenant_id, actor_id, sequence_number);

INSERT INTO reruzuver.audit_grant_entries (tenant_id, actor_id, grantee_key, purpose, scope, sequence_number)
SELECT tenant_id, actor_id, payload->>'grantee_key', payload->>'purpose', payload->>'scope', sequence_number
FROM reruzuver.audit_log
WHERE subject_kind = 'trust_grant' AND json_typeof(payload) = 'object'
  AND json_typeof(payload->'grantee_key') = 'string' AND json_typeof(payload->'purpose') = 'string'
  AND json_typeof(payload->'scope') = 'string'
ON CONFLICT DO NOTHING;
