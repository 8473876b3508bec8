-- The audit entries whose recorded_at is not the engine's own text of an instant: text of exactly
-- the 27 bytes the engine writes (RFC 3339 in UTC, six fraction digits and Z), whose date and time
-- name a day of their month and a time of that day (no hour 24, minute 60 or second 60). The
-- pattern alone lets through fields out of range, which the listing would order and filter as
-- another time, and text past a NUL, which a comparison does not read. A listing asks this index
-- whether the tenant holds such an entry, and refuses it as the break it is, at the cost of one
-- seek; the condition is the one term the listing states whole. The julian day of the date and
-- time, written again in the same form, gives the same text only where each field is in range.
CREATE INDEX IF NOT EXISTS audit_log_recorded_as_no_instant
    ON reruzuver_audit_log (tenant_id, sequence_number)
    WHERE NOT (typeof(recorded_at) = 'text' AND length(CAST(recorded_at AS BLOB)) = 27 AND recorded_at GLOB
        '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z'
        AND strftime('%Y-%m-%dT%H:%M:%S', julianday(substr(recorded_at, 1, 19))) IS substr(recorded_at, 1, 19));
