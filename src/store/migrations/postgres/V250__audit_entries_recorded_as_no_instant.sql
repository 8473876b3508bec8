-- The audit entries whose recorded_at is infinity or -infinity: a timestamptz the column admits
-- that is no instant. The listing would order and filter it past every time (or before every
-- one), and no entry's hash was computed over it. A listing asks this index whether the tenant
-- holds such an entry, and refuses it as the break it is, at the cost of one seek; the condition
-- is the one term the listing states whole.
CREATE INDEX IF NOT EXISTS audit_log_recorded_as_no_instant
    ON reruzuver.audit_log (tenant_id, sequence_number)
    WHERE NOT isfinite(recorded_at);
