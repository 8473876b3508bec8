-- A grant's row answers for the newest entry of its tenant's chain that its granter signed about
-- it: the entries of one signer's grants, sought by tenant and signer, so that no other writer's
-- entries lengthen the read.
CREATE INDEX IF NOT EXISTS audit_log_grants_by_signer
    ON reruzuver_audit_log (tenant_id, subject_kind, actor_id, sequence_number);
