-- Decisions an agent deferred to a wise authority, keyed by the id of the carrying message.
-- The task and the thought must be stored before the report: these foreign keys are immediate.
CREATE TABLE IF NOT EXISTS reruzuver_deferral_reports (
    message_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES reruzuver_tasks (task_id),
    thought_id TEXT NOT NULL REFERENCES reruzuver_thoughts (thought_id),
    package TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    resolved_at TEXT,
    resolution_notes TEXT
);

CREATE INDEX IF NOT EXISTS deferral_reports_task ON reruzuver_deferral_reports (task_id);
CREATE INDEX IF NOT EXISTS deferral_reports_thought ON reruzuver_deferral_reports (thought_id);
-- The authority's queue reads only unresolved reports, newest first.
CREATE INDEX IF NOT EXISTS deferral_reports_active
    ON reruzuver_deferral_reports (created_at DESC) WHERE resolved_at IS NULL;
