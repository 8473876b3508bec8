-- Content keys that let concurrent writers claim a value at most once: the database's
-- uniqueness decides the race. NULL stays free for rows written without a claim.
ALTER TABLE reruzuver_secrets_secrets ADD COLUMN content_hmac BLOB;

CREATE UNIQUE INDEX IF NOT EXISTS secrets_content_hmac_key
    ON reruzuver_secrets_secrets (content_hmac) WHERE content_hmac IS NOT NULL;

ALTER TABLE reruzuver_audit_log ADD COLUMN content_hash BLOB;

CREATE UNIQUE INDEX IF NOT EXISTS audit_log_content_hash_key
    ON reruzuver_audit_log (content_hash) WHERE content_hash IS NOT NULL;
