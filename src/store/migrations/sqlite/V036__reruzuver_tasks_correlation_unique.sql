-- Within one agent occurrence a correlation id names at most one task. Only non-empty texts are
-- ids: the number 5 and the text "5" are not the same id, and the engine refuses other kinds.
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON reruzuver_tasks (agent_occurrence_id, json_extract(context_json, '$.correlation_id'))
    WHERE context_json IS NOT NULL AND json_type(context_json, '$.correlation_id') = 'text'
        AND json_extract(context_json, '$.correlation_id') <> '';
