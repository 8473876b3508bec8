-- One retention rule per swept table. table_name and time_column are formatted into the
-- sweep's SQL, so writers admit them only after the identifier check.
CREATE TABLE IF NOT EXISTS reruzuver.retention_policies (
    table_name TEXT PRIMARY KEY,
    time_column TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs BIGINT NOT NULL,
    -- Both NULL: a flat policy. Nothing ties the two together here.
    pressure_trigger_bytes BIGINT,
    pressure_target_bytes BIGINT,
    interval_secs BIGINT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL
);
