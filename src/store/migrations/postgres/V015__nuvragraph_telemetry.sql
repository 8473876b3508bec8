-- Raw metric observations (short-lived; reaped by expires_at) and the lock that
-- keeps two workers from consolidating one period of one tenant at once.
CREATE TABLE IF NOT EXISTS nuvragraph.telemetry_metrics (
    metric_id UUID PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    value DOUBLE PRECISION NOT NULL,
    labels JSONB NOT NULL DEFAULT '{}'::jsonb,
    observed_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS telemetry_window ON nuvragraph.telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON nuvragraph.telemetry_metrics (expires_at);

CREATE TABLE IF NOT EXISTS nuvragraph.consolidation_locks (
    period_start TIMESTAMPTZ NOT NULL,
    period_end TIMESTAMPTZ NOT NULL,
    tenant_id TEXT NOT NULL,
    locked_by TEXT NOT NULL,
    locked_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at ON nuvragraph.consolidation_locks (locked_at);
