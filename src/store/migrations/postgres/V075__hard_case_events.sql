-- Hard cases the engine observed about other records. Producers derive event_id from what the
-- case is about, so a repeated scan lands on the same row.
CREATE TABLE IF NOT EXISTS reruzuver.hard_case_events (
    event_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    target_key_id TEXT,
    subject_key_id TEXT,
    detail JSONB NOT NULL DEFAULT '{}'::jsonb,
    emitted_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS hard_case_events_by_kind_time
    ON reruzuver.hard_case_events (kind, emitted_at);
CREATE INDEX IF NOT EXISTS hard_case_events_by_target
    ON reruzuver.hard_case_events (target_key_id);
