-- Incidents, deduplicated on recording by tenant, category and any shared correlation key.
CREATE TABLE IF NOT EXISTS reruzuver.incident_records (
    incident_id UUID PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error', 'critical')),
    category TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    correlation_keys JSONB NOT NULL DEFAULT '[]'::jsonb,
    state TEXT NOT NULL CHECK (state IN ('open', 'investigating', 'resolved', 'closed')),
    first_seen_at TIMESTAMPTZ NOT NULL,
    last_seen_at TIMESTAMPTZ NOT NULL,
    resolved_at TIMESTAMPTZ,
    resolution_notes TEXT,
    occurrences INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    vazariv_row_hash TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- The dedup probe looks only at incidents still open or under investigation.
CREATE INDEX IF NOT EXISTS incident_open_recent
    ON reruzuver.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating');
CREATE INDEX IF NOT EXISTS incident_correlation_gin
    ON reruzuver.incident_records USING GIN (correlation_keys);
CREATE INDEX IF NOT EXISTS incident_first_seen ON reruzuver.incident_records (tenant_id, first_seen_at);

COMMENT ON TABLE reruzuver.incident_records IS
    'Agent incidents. A report sharing a correlation key with an open or investigating incident of the '
    'same tenant and category bumps its occurrences and last_seen_at instead of adding a row. '
    'States move open -> investigating -> resolved -> closed.';
