-- Sequence numbers are unique only within a tenant; this pair finds a grant from its audit entry.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);
