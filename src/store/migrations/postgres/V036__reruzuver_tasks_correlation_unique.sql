-- Within one agent occurrence a correlation id names at most one task. Only non-empty texts are
-- ids: ->> would turn the number 5 into the text '5', so the kind is tested first.
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON reruzuver.tasks (agent_occurrence_id, (context_json->>'correlation_id'))
    WHERE context_json IS NOT NULL AND jsonb_typeof(context_json->'correlation_id') = 'string'
        AND (context_json->>'correlation_id') <> '';
