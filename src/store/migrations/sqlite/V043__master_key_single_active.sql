-- At most one active master key, enforced by the database so that racing
-- first-use rotations cannot both activate a key.
CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active
    ON reruzuver_secrets_master_key_meta ((1))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;
