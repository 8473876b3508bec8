-- Feedback messages mapped onto the thoughts they concern.
CREATE TABLE IF NOT EXISTS reruzuver.feedback_mappings (
    feedback_id TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Checked at commit: a thought and its feedback may be written in either order.
    CONSTRAINT feedback_mappings_target_thought_fk FOREIGN KEY (target_thought_id)
        REFERENCES reruzuver.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON reruzuver.feedback_mappings (target_thought_id) WHERE target_thought_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON reruzuver.feedback_mappings (source_message_id) WHERE source_message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON reruzuver.feedback_mappings (feedback_type, created_at DESC) WHERE feedback_type IS NOT NULL;
