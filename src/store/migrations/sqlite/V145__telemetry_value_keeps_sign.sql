-- A metric's value is kept as the double it was recorded as. A REAL column stores a whole-number
-- double as an integer, so -0.0 read back as 0.0; a column without a declared type keeps the
-- eight-byte double, sign included. Rows stored before keep what the old column held.
CREATE TABLE nuvragraph_telemetry_metrics_v145 (
    metric_id TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    value NOT NULL,
    labels TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO nuvragraph_telemetry_metrics_v145
    (metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at, created_at)
SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at, created_at
FROM nuvragraph_telemetry_metrics;
DROP TABLE nuvragraph_telemetry_metrics;
ALTER TABLE nuvragraph_telemetry_metrics_v145 RENAME TO nuvragraph_telemetry_metrics;
CREATE INDEX IF NOT EXISTS telemetry_window ON nuvragraph_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON nuvragraph_telemetry_metrics (expires_at);
