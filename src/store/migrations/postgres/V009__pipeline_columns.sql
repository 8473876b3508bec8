-- Outputs of the post-ingest pipeline, kept beside each event row.
ALTER TABLE reruzuver.trace_events
    ADD COLUMN IF NOT EXISTS extracted_features JSONB,
    ADD COLUMN IF NOT EXISTS classifications JSONB,
    ADD COLUMN IF NOT EXISTS pipeline_metadata JSONB;

COMMENT ON COLUMN reruzuver.trace_events.extracted_features IS
    'Typed features extracted for the thought (cohort axes, step times, weights, models, costs). NULL for rows written before the pipeline existed.';
COMMENT ON COLUMN reruzuver.trace_events.classifications IS
    'Per-component class matches, a list of lists of matches. NULL for rows written before the pipeline existed.';
COMMENT ON COLUMN reruzuver.trace_events.pipeline_metadata IS
    'Pipeline stages, timings and sidecar reference. NULL for rows written before the pipeline existed.';
