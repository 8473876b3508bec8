-- Raw metric observations (short-lived; reaped by expires_at) and the lock that
-- keeps two workers from consolidating one period of one tenant at once.
CREATE TABLE IF NOT EXISTS nuvragraph_telemetry_metrics (
    metric_id TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    value REAL NOT NULL,
    labels TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS telemetry_window ON nuvragraph_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON nuvragraph_telemetry_metrics (expires_at);

-- Period bounds are fixed-width UTC text, so the CHECK compares them as instants.
CREATE TABLE IF NOT EXISTS nuvragraph_consolidation_locks (
    period_start TEXT NOT NULL,
    period_end TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    locked_by TEXT NOT NULL,
    locked_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at ON nuvragraph_consolidation_locks (locked_at);
