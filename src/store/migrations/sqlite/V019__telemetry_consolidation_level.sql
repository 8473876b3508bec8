-- Consolidation level of telemetry summary nodes; every other node keeps 'basic'.
-- Only the writers hold it to the four level words here.
ALTER TABLE nuvragraph_nodes ADD COLUMN consolidation_level TEXT NOT NULL DEFAULT 'basic';

-- Window reads of summaries per level and metric.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period
    ON nuvragraph_nodes (node_type, consolidation_level,
                         json_extract(attributes, '$.metric_name'), json_extract(attributes, '$.period_start'))
    WHERE node_type = 'tsdb_summary';
