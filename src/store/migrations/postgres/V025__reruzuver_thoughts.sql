-- Reasoning steps of agents; the thoughts of one task form a tree through parent_thought_id.
CREATE TABLE IF NOT EXISTS reruzuver.thoughts (
    thought_id TEXT PRIMARY KEY,
    source_task_id TEXT NOT NULL,
    channel_id TEXT,
    thought_type TEXT NOT NULL DEFAULT 'standard',
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL,
    round_number INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content TEXT NOT NULL,
    context_json JSONB,
    thought_depth INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json JSONB,
    parent_thought_id TEXT,
    final_action_json JSONB,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    -- Deferred so a task and its thoughts, or a parent and its child, may be written in either order.
    CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
        REFERENCES reruzuver.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT thoughts_parent_fk FOREIGN KEY (parent_thought_id)
        REFERENCES reruzuver.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON reruzuver.thoughts (source_task_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON reruzuver.thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_parent
    ON reruzuver.thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;

COMMENT ON TABLE reruzuver.thoughts IS
    'Agent thoughts, each attached to a task and optionally to a parent thought.';
