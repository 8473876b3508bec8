-- Secrets vault: encrypted secrets, their access log, master-key lifecycle and filter settings.
CREATE SCHEMA IF NOT EXISTS reruzuver_secrets;

CREATE TABLE IF NOT EXISTS reruzuver_secrets.secrets (
    secret_uuid UUID PRIMARY KEY,
    encrypted_value BYTEA NOT NULL,
    encryption_key_ref TEXT NOT NULL,
    salt BYTEA NOT NULL,
    nonce BYTEA NOT NULL,
    description TEXT NOT NULL,
    sensitivity_level TEXT NOT NULL
        CHECK (sensitivity_level IN ('low', 'medium', 'high', 'critical')),
    detected_pattern TEXT NOT NULL,
    context_hint TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_accessed TIMESTAMPTZ,
    access_count BIGINT NOT NULL DEFAULT 0,
    source_message_id TEXT,
    auto_decapsulate_for_actions TEXT[] NOT NULL DEFAULT '{}',
    manual_access_only BOOLEAN NOT NULL DEFAULT FALSE,
    record_schema_version TEXT NOT NULL DEFAULT '1.0'
);

CREATE INDEX IF NOT EXISTS secrets_created_at ON reruzuver_secrets.secrets (created_at);
CREATE INDEX IF NOT EXISTS secrets_sensitivity ON reruzuver_secrets.secrets (sensitivity_level);
CREATE INDEX IF NOT EXISTS secrets_pattern ON reruzuver_secrets.secrets (detected_pattern);
CREATE INDEX IF NOT EXISTS secrets_source_message
    ON reruzuver_secrets.secrets (source_message_id) WHERE source_message_id IS NOT NULL;

-- Append-only; the maintenance archive is the only deleter.
CREATE TABLE IF NOT EXISTS reruzuver_secrets.access_log (
    log_id BIGSERIAL PRIMARY KEY,
    secret_uuid UUID,
    accessor TEXT NOT NULL,
    operation TEXT NOT NULL
        CHECK (operation IN ('store', 'retrieve', 'recall', 'forget',
                             'encrypt', 'decrypt', 'reencrypt', 'rotate')),
    action_type TEXT,
    purpose TEXT,
    success BOOLEAN NOT NULL,
    error TEXT,
    trace_id TEXT,
    thought_id TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS access_log_secret_uuid
    ON reruzuver_secrets.access_log (secret_uuid) WHERE secret_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS access_log_accessor ON reruzuver_secrets.access_log (accessor);
CREATE INDEX IF NOT EXISTS access_log_created_at ON reruzuver_secrets.access_log (created_at);
CREATE INDEX IF NOT EXISTS access_log_trace_id
    ON reruzuver_secrets.access_log (trace_id) WHERE trace_id IS NOT NULL;

-- Names and lifecycle of master keys; the key bytes never reach the database.
CREATE TABLE IF NOT EXISTS reruzuver_secrets.master_key_meta (
    key_ref TEXT PRIMARY KEY,
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    descriptor TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    activated_at TIMESTAMPTZ,
    deactivated_at TIMESTAMPTZ,
    rotated_to TEXT REFERENCES reruzuver_secrets.master_key_meta (key_ref)
);

CREATE INDEX IF NOT EXISTS master_key_active
    ON reruzuver_secrets.master_key_meta (activated_at) WHERE deactivated_at IS NULL;

COMMENT ON TABLE reruzuver_secrets.master_key_meta IS
    'One row per master key. Rotation inserts a staged row (activated_at NULL); re-encryption activates it '
    'and retires every other key by setting deactivated_at and rotated_to.';

CREATE TABLE IF NOT EXISTS reruzuver_secrets.filter_config (
    config_id TEXT PRIMARY KEY,
    config_value JSONB NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_by TEXT NOT NULL
);

-- Stable pseudonyms for identifiers, keyed by a keyed hash of the original.
-- Unqualified on purpose: it lives in the connection's default schema.
CREATE TABLE IF NOT EXISTS reruzuver_pseudonyms (
    pseudonym TEXT PRIMARY KEY,
    identifier_hmac BYTEA NOT NULL UNIQUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
