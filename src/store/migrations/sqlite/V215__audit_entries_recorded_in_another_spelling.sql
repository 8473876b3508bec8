-- The audit entries whose recorded_at is not spelled as the engine writes an instant (RFC 3339 in
-- UTC, six fraction digits and Z). The listing orders, filters and pages by that text, which is the
-- time order only in that one form: another spelling of the same instant still hashes as the
-- entry, yet sorts as another time. A listing asks this index whether the tenant holds such an
-- entry, and refuses it as the break it is, at the cost of one seek. The condition is the one
-- term the listing states whole.
CREATE INDEX IF NOT EXISTS audit_log_recorded_in_another_spelling
    ON reruzuver_audit_log (tenant_id, sequence_number)
    WHERE recorded_at NOT GLOB
        '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z';
