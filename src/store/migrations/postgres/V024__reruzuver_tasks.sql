-- Agent tasks: one row per task, the engine writes every column itself.
CREATE TABLE IF NOT EXISTS reruzuver.tasks (
    task_id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred')),
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL,
    -- Deferred so a parent and its child may arrive in one transaction in either order.
    parent_task_id TEXT
        CONSTRAINT tasks_parent_fk REFERENCES reruzuver.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    context_json JSONB,
    outcome_json JSONB,
    retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by TEXT,
    signature TEXT,
    signed_at TIMESTAMPTZ,
    updated_info_available BOOLEAN NOT NULL DEFAULT FALSE,
    updated_info_content TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    images_json JSONB
);

CREATE INDEX IF NOT EXISTS tasks_status_occurrence
    ON reruzuver.tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_channel ON reruzuver.tasks (channel_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_parent
    ON reruzuver.tasks (parent_task_id) WHERE parent_task_id IS NOT NULL;

COMMENT ON TABLE reruzuver.tasks IS
    'Agent tasks, one row per task_id; status is one of pending, active, completed, failed, cancelled, deferred.';
