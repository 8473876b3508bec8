-- The audit action vocabulary is checked by the writers on SQLite; only the lookup index is kept.
CREATE INDEX IF NOT EXISTS audit_log_action_type ON reruzuver_audit_log (action_type);
