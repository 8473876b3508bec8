-- The grant entries of a grantee, purpose and scope, sought by what the stored entries themselves
-- say, so that answering one grant reads the entries of what it grants and no other scope's, and
-- no row beside the chain can hide an entry from the read: a writer who drops this index slows the
-- read, it cannot change its answer. An entry whose payload is not JSON names no grant. The kind
-- leads though the index holds one, so that the planner weighs the fields that follow it.
CREATE INDEX IF NOT EXISTS audit_log_grant_entries_by_grant
    ON reruzuver_audit_log (subject_kind, json_extract(payload, '$.grantee_key'), json_extract(payload, '$.purpose'),
                            json_extract(payload, '$.scope'), tenant_id, actor_id, sequence_number)
    WHERE subject_kind = 'trust_grant' AND json_valid(payload);
