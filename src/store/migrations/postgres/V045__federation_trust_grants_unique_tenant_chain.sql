-- Sequence numbers are unique only within a tenant; this pair finds a grant from its audit entry.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON reruzuver.federation_trust_grants (tenant_id, chain_event_id);

COMMENT ON INDEX reruzuver.federation_trust_grants_tenant_chain IS
    'At most one grant row per audit-chain entry of a tenant.';
