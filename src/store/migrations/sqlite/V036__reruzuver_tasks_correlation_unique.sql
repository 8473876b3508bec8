-- Within one agent occurrence a correlation id names at most one task.
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON reruzuver_tasks (agent_occurrence_id, json_extract(context_json, '$.correlation_id'))
    WHERE context_json IS NOT NULL AND json_extract(context_json, '$.correlation_id') IS NOT NULL;
