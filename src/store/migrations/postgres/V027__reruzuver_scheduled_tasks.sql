-- Tasks planned by an agent's scheduler; the caller computes every next_trigger_at.
CREATE TABLE IF NOT EXISTS reruzuver.scheduled_tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    goal_description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until TIMESTAMPTZ,
    schedule_cron TEXT,
    trigger_prompt TEXT NOT NULL,
    origin_thought_id TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL,
    last_triggered_at TIMESTAMPTZ,
    next_trigger_at TIMESTAMPTZ,
    deferral_count INTEGER NOT NULL DEFAULT 0 CHECK (deferral_count >= 0),
    deferral_history JSONB,
    created_by_agent TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    -- Checked at commit: a thought and the task it originates may be written in either order.
    CONSTRAINT scheduled_tasks_origin_thought_fk FOREIGN KEY (origin_thought_id)
        REFERENCES reruzuver.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

-- Only rows that can still become due carry an entry.
CREATE INDEX IF NOT EXISTS scheduled_tasks_due
    ON reruzuver.scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');
CREATE INDEX IF NOT EXISTS scheduled_tasks_status_occurrence
    ON reruzuver.scheduled_tasks (agent_occurrence_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS scheduled_tasks_origin ON reruzuver.scheduled_tasks (origin_thought_id);

COMMENT ON TABLE reruzuver.scheduled_tasks IS
    'Scheduled agent tasks; status is upper case (PENDING, ACTIVE, COMPLETE, FAILED); '
    'origin_thought_id references a thought, checked at commit.';
