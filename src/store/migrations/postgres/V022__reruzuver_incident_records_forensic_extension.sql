-- Forensic detail on incidents, a second severity ladder and the 'recurring' state.
ALTER TABLE reruzuver.incident_records
    ADD COLUMN IF NOT EXISTS incident_type TEXT,
    ADD COLUMN IF NOT EXISTS source_component TEXT,
    ADD COLUMN IF NOT EXISTS handler_name TEXT,
    ADD COLUMN IF NOT EXISTS exception_type TEXT,
    ADD COLUMN IF NOT EXISTS stack_trace TEXT,
    ADD COLUMN IF NOT EXISTS filename TEXT,
    ADD COLUMN IF NOT EXISTS line_number INTEGER,
    ADD COLUMN IF NOT EXISTS function_name TEXT,
    ADD COLUMN IF NOT EXISTS impact TEXT,
    ADD COLUMN IF NOT EXISTS urgency TEXT,
    ADD COLUMN IF NOT EXISTS detection_method TEXT;

CREATE INDEX IF NOT EXISTS incident_records_filename_line
    ON reruzuver.incident_records (filename, line_number) WHERE filename IS NOT NULL;
CREATE INDEX IF NOT EXISTS incident_records_source_component
    ON reruzuver.incident_records (source_component) WHERE source_component IS NOT NULL;

ALTER TABLE reruzuver.incident_records DROP CONSTRAINT IF EXISTS incident_records_severity_check;
ALTER TABLE reruzuver.incident_records ADD CONSTRAINT incident_records_severity_check
    CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high'));
ALTER TABLE reruzuver.incident_records DROP CONSTRAINT IF EXISTS incident_records_state_check;
ALTER TABLE reruzuver.incident_records ADD CONSTRAINT incident_records_state_check
    CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring'));

-- A recurring incident is still live, so it belongs in the open-incident index.
DROP INDEX IF EXISTS reruzuver.incident_open_recent;
CREATE INDEX incident_open_recent
    ON reruzuver.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');

COMMENT ON COLUMN reruzuver.incident_records.incident_type IS 'Free-form kind of incident.';
COMMENT ON COLUMN reruzuver.incident_records.source_component IS 'Component that raised the incident.';
COMMENT ON COLUMN reruzuver.incident_records.handler_name IS 'Handler running when the incident occurred.';
COMMENT ON COLUMN reruzuver.incident_records.exception_type IS 'Class of the exception, when there was one.';
COMMENT ON COLUMN reruzuver.incident_records.stack_trace IS 'Stack trace captured with the incident.';
COMMENT ON COLUMN reruzuver.incident_records.filename IS 'Source file where the incident was raised.';
COMMENT ON COLUMN reruzuver.incident_records.line_number IS 'Line in that file.';
COMMENT ON COLUMN reruzuver.incident_records.function_name IS 'Function where the incident was raised.';
COMMENT ON COLUMN reruzuver.incident_records.impact IS 'Assessed impact, free text.';
COMMENT ON COLUMN reruzuver.incident_records.urgency IS 'Assessed urgency, free text.';
COMMENT ON COLUMN reruzuver.incident_records.detection_method IS 'How the incident was detected.';
