-- A grant row belongs to the tenant whose chain recorded it: the same grantee, granter, purpose
-- and scope granted under two tenants are two rows, so one tenant's grant never moves or proves
-- another's. SQLite cannot change a table's unique key, so the rows are parked, the table is
-- created again with the wider key (the rows already stored are unique under it too), and refilled.
CREATE TABLE federation_trust_grants_v104 AS SELECT * FROM federation_trust_grants;

DROP TABLE federation_trust_grants;

CREATE TABLE federation_trust_grants (
    grant_id TEXT PRIMARY KEY,
    grantee_key TEXT NOT NULL REFERENCES federation_keys (key_id),
    granter_key TEXT NOT NULL REFERENCES federation_keys (key_id),
    purpose TEXT NOT NULL CHECK (purpose IN ('technical', 'deferral', 'contribution', 'service')),
    scope TEXT NOT NULL,
    granted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    revoked_at TEXT,
    revoked_by TEXT REFERENCES federation_keys (key_id),
    chain_event_id INTEGER NOT NULL,
    chain_event_hash BLOB NOT NULL,
    tenant_id TEXT NOT NULL,
    CHECK (granter_key <> grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (tenant_id, grantee_key, granter_key, purpose, scope)
);

INSERT INTO federation_trust_grants (
    grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by,
    chain_event_id, chain_event_hash, tenant_id)
SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by,
       chain_event_id, chain_event_hash, tenant_id
FROM federation_trust_grants_v104;

DROP TABLE federation_trust_grants_v104;

CREATE INDEX IF NOT EXISTS idx_ftg_grantee_purpose
    ON federation_trust_grants (grantee_key, purpose, scope) WHERE revoked_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_ftg_granter ON federation_trust_grants (granter_key);
CREATE INDEX IF NOT EXISTS idx_ftg_chain ON federation_trust_grants (chain_event_id);
CREATE INDEX IF NOT EXISTS idx_ftg_tenant ON federation_trust_grants (tenant_id);
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);
