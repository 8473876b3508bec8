-- At most one active master key, enforced by the database so that racing
-- first-use rotations cannot both activate a key.
CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active
    ON reruzuver_secrets.master_key_meta ((TRUE))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;

COMMENT ON INDEX reruzuver_secrets.master_key_one_active IS
    'At most one row may be active (activated_at set, deactivated_at NULL); a second activation fails with a unique violation.';
