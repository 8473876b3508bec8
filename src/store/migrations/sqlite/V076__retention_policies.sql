-- One retention rule per swept table. table_name and time_column are formatted into the
-- sweep's SQL, so writers admit them only after the identifier check.
CREATE TABLE IF NOT EXISTS retention_policies (
    table_name TEXT PRIMARY KEY,
    time_column TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs INTEGER NOT NULL,
    -- Both NULL: a flat policy. Nothing ties the two together here.
    pressure_trigger_bytes INTEGER,
    pressure_target_bytes INTEGER,
    interval_secs INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
