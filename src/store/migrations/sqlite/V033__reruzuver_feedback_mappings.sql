-- Feedback messages mapped onto the thoughts they concern.
CREATE TABLE IF NOT EXISTS reruzuver_feedback_mappings (
    feedback_id TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    FOREIGN KEY (target_thought_id) REFERENCES reruzuver_thoughts (thought_id)
);

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON reruzuver_feedback_mappings (target_thought_id) WHERE target_thought_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON reruzuver_feedback_mappings (source_message_id) WHERE source_message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON reruzuver_feedback_mappings (feedback_type, created_at DESC) WHERE feedback_type IS NOT NULL;
