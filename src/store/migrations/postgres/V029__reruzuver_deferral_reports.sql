-- Decisions an agent deferred to a wise authority, keyed by the id of the carrying message.
-- The foreign keys are checked at commit so a task, its thought and the report can be written
-- in one transaction in any order.
CREATE TABLE IF NOT EXISTS reruzuver.deferral_reports (
    message_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    package JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at TIMESTAMPTZ,
    resolution_notes TEXT,
    CONSTRAINT deferral_reports_task_fk FOREIGN KEY (task_id)
        REFERENCES reruzuver.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT deferral_reports_thought_fk FOREIGN KEY (thought_id)
        REFERENCES reruzuver.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS deferral_reports_task ON reruzuver.deferral_reports (task_id);
CREATE INDEX IF NOT EXISTS deferral_reports_thought ON reruzuver.deferral_reports (thought_id);
-- The authority's queue reads only unresolved reports, newest first.
CREATE INDEX IF NOT EXISTS deferral_reports_active
    ON reruzuver.deferral_reports (created_at DESC) WHERE resolved_at IS NULL;
