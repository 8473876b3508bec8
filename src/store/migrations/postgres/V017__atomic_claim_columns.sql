-- Content keys that let concurrent writers claim a value at most once: the database's
-- uniqueness decides the race. NULL stays free for rows written without a claim.
ALTER TABLE reruzuver_secrets.secrets ADD COLUMN IF NOT EXISTS content_hmac BYTEA;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'secrets_content_hmac_key'
                     AND conrelid = 'reruzuver_secrets.secrets'::regclass) THEN
        ALTER TABLE reruzuver_secrets.secrets
            ADD CONSTRAINT secrets_content_hmac_key UNIQUE (content_hmac);
    END IF;
END
$$;

ALTER TABLE reruzuver.audit_log ADD COLUMN IF NOT EXISTS content_hash BYTEA;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'audit_log_content_hash_key'
                     AND conrelid = 'reruzuver.audit_log'::regclass) THEN
        ALTER TABLE reruzuver.audit_log
            ADD CONSTRAINT audit_log_content_hash_key UNIQUE (content_hash);
    END IF;
END
$$;
