-- Wise-authority certificates. Credential fields are stored as given and never interpreted here.
-- The parent link is checked at commit so a parent and its child can be written in either order.
CREATE TABLE IF NOT EXISTS reruzuver.wa_cert (
    wa_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('root', 'authority', 'observer')),
    pubkey TEXT NOT NULL,
    jwt_kid TEXT NOT NULL,
    password_hash TEXT,
    api_key_hash TEXT,
    oauth_provider TEXT,
    oauth_external_id TEXT,
    oauth_links JSONB,
    veilid_id TEXT,
    auto_minted BOOLEAN NOT NULL DEFAULT FALSE,
    parent_wa_id TEXT,
    parent_signature TEXT,
    scopes JSONB NOT NULL,
    custom_permissions JSONB,
    adapter_id TEXT,
    adapter_name TEXT,
    adapter_metadata JSONB,
    token_type TEXT NOT NULL DEFAULT 'standard'
        CHECK (token_type IN ('standard', 'session', 'api_key', 'oauth', 'service')),
    created TIMESTAMPTZ NOT NULL,
    last_login TIMESTAMPTZ,
    active BOOLEAN NOT NULL DEFAULT TRUE,
    CONSTRAINT wa_cert_parent_fk FOREIGN KEY (parent_wa_id)
        REFERENCES reruzuver.wa_cert (wa_id) DEFERRABLE INITIALLY DEFERRED
);

-- Unique across all certificates, active or not; also serves the token-verification lookup.
CREATE UNIQUE INDEX IF NOT EXISTS wa_cert_jwt_kid ON reruzuver.wa_cert (jwt_kid);
CREATE INDEX IF NOT EXISTS wa_cert_oauth ON reruzuver.wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_role_active ON reruzuver.wa_cert (role, active) WHERE active = TRUE;
CREATE INDEX IF NOT EXISTS wa_cert_adapter ON reruzuver.wa_cert (adapter_id) WHERE adapter_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_parent ON reruzuver.wa_cert (parent_wa_id) WHERE parent_wa_id IS NOT NULL;

COMMENT ON TABLE reruzuver.wa_cert IS
    'Wise-authority certificates, one row per wa_id; jwt_kid is unique and parent_wa_id names another '
    'certificate of this table.';
