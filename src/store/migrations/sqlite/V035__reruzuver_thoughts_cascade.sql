-- Deleting a task deletes its thoughts. SQLite cannot alter a foreign key, so the table is rebuilt.
-- Checks wait for the commit: while the table is gone, rows that reference thoughts dangle.
PRAGMA defer_foreign_keys = ON;

-- The rows are parked and inserted again under the table's own name after the drop: that insert
-- settles the deferred violations the drop counted for rows referencing thoughts, which renaming
-- a filled copy would leave standing, failing the commit.
CREATE TABLE reruzuver_thoughts_new AS
    SELECT thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
           round_number, content, context_json, thought_depth, ponder_notes_json,
           parent_thought_id, final_action_json, agent_occurrence_id
    FROM reruzuver_thoughts;

DROP TABLE reruzuver_thoughts;

CREATE TABLE reruzuver_thoughts (
    thought_id TEXT PRIMARY KEY,
    source_task_id TEXT NOT NULL,
    channel_id TEXT,
    thought_type TEXT NOT NULL DEFAULT 'standard',
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    round_number INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content TEXT NOT NULL,
    context_json TEXT,
    thought_depth INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json TEXT,
    parent_thought_id TEXT,
    final_action_json TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (source_task_id) REFERENCES reruzuver_tasks (task_id) ON DELETE CASCADE,
    FOREIGN KEY (parent_thought_id) REFERENCES reruzuver_thoughts (thought_id)
);

INSERT INTO reruzuver_thoughts (
    thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
    round_number, content, context_json, thought_depth, ponder_notes_json,
    parent_thought_id, final_action_json, agent_occurrence_id)
SELECT thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
       round_number, content, context_json, thought_depth, ponder_notes_json,
       parent_thought_id, final_action_json, agent_occurrence_id
FROM reruzuver_thoughts_new;

DROP TABLE reruzuver_thoughts_new;

CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON reruzuver_thoughts (source_task_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON reruzuver_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_parent
    ON reruzuver_thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;
