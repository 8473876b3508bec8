-- Consolidation level of telemetry summary nodes; every other node keeps 'basic'.
ALTER TABLE nuvragraph.nodes
    ADD COLUMN IF NOT EXISTS consolidation_level TEXT NOT NULL DEFAULT 'basic'
        CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly'));

-- Window reads of summaries per level and metric, newest period first.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period
    ON nuvragraph.nodes (node_type, consolidation_level,
                         (attributes->>'metric_name'), (attributes->>'period_start') DESC)
    WHERE node_type = 'tsdb_summary';
