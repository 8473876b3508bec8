-- The grant entries whose stored text SQL may read otherwise than the engine does, decided by the
-- text's own form as each row is written. SQL reads a grant entry as the engine does wherever the
-- text is, byte for byte, the object that SQL writes from the fields it reads of it: the fields of
-- a grant (with or without its expiry) in byte order, each named once and unescaped, and each value
-- escaped as any JSON reader decodes it. That holds the engine's own texts whatever their values
-- hold (a quote or a backslash in a scope is escaped alike), so its signers' entries are sought by
-- their fields alone; every other grant entry is read by its signer's grant reads whatever it
-- names, and the engine decides what it grants. The condition is one term, which a read states
-- whole, so that the planner takes this index before the one of every grant entry of a signer.
DROP INDEX IF EXISTS audit_log_grant_entries_read_apart;
CREATE INDEX IF NOT EXISTS audit_log_grant_entries_read_apart
    ON reruzuver_audit_log (tenant_id, actor_id, sequence_number)
    WHERE NOT (subject_kind IS NOT 'trust_grant' OR typeof(payload) = 'text' AND json_valid(payload) AND
        (payload = json_object('grantee_key', json_extract(payload, '$.grantee_key'), 'purpose',
                               json_extract(payload, '$.purpose'), 'rationale', json_extract(payload, '$.rationale'),
                               'scope', json_extract(payload, '$.scope')) OR
         payload = json_object('expires_at', json_extract(payload, '$.expires_at'), 'grantee_key',
                               json_extract(payload, '$.grantee_key'), 'purpose', json_extract(payload, '$.purpose'),
                               'rationale', json_extract(payload, '$.rationale'), 'scope',
                               json_extract(payload, '$.scope'))));
