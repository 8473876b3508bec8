-- The grant entries of each tenant's chain by signer, grantee, purpose and scope, as the append
-- read them from the entry it verified, so that answering one grant reads the entries of what it
-- grants and no other scope's. Entries stored before this are taken from their stored payloads;
-- a read still proves every entry it is led to, and one that names another grant is passed over.
CREATE TABLE IF NOT EXISTS audit_grant_entries (
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    grantee_key TEXT NOT NULL,
    purpose TEXT NOT NULL,
    scope TEXT NOT NULL,
    sequence_number INTEGER NOT NULL,
    PRIMARY KEY (tenant_id, actor_id, grantee_key, purpose, scope, sequence_number)
);

-- A lookup finds the entries of a grantee, purpose and scope whoever signed them and in every tenant.
CREATE INDEX IF NOT EXISTS audit_grant_entries_by_grant ON audit_grant_entries (grantee_key, purpose, scope);

INSERT OR IGNORE INTO audit_grant_entries (tenant_id, actor_id, grantee_key, purpose, scope, sequence_number)
SELECT tenant_id, actor_id, json_extract(payload, '$.grantee_key'), json_extract(payload, '$.purpose'),
       json_extract(payload, '$.scope'), sequence_number
FROM reruzuver_audit_log
WHERE subject_kind = 'trust_grant' AND json_valid(payload) AND json_type(payload) = 'object'
  AND json_type(payload, '$.grantee_key') = 'text' AND json_type(payload, '$.purpose') = 'text'
  AND json_type(payload, '$.scope') = 'text';
