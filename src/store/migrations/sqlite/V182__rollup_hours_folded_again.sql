-- The hours of each agent's rows of the factor roll-up whose events changed since it last folded
-- them. Every write to trace_events marks the agent's hours it touched, whoever makes it (ingest,
-- a late upload, an erasure, retention, another process), and the next fleet call folds those
-- rows again before it reads the roll-up, so no watermark decides what is folded, and one agent's
-- writes make only its own rows folded again. Events without an agent answer no fleet question.
CREATE TABLE IF NOT EXISTS trace_events_factor_rollup_stale (
    bucket_start TEXT NOT NULL,
    agent_id_hash TEXT NOT NULL,
    PRIMARY KEY (bucket_start, agent_id_hash)
) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS trace_events_rollup_stale_insert
AFTER INSERT ON trace_events
FOR EACH ROW WHEN NEW.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', NEW.ts) IS NOT NULL
BEGIN
    INSERT OR IGNORE INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        VALUES (strftime('%Y-%m-%dT%H:00:00Z', NEW.ts), NEW.agent_id_hash);
END;

CREATE TRIGGER IF NOT EXISTS trace_events_rollup_stale_delete
AFTER DELETE ON trace_events
FOR EACH ROW WHEN OLD.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', OLD.ts) IS NOT NULL
BEGIN
    INSERT OR IGNORE INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        VALUES (strftime('%Y-%m-%dT%H:00:00Z', OLD.ts), OLD.agent_id_hash);
END;

CREATE TRIGGER IF NOT EXISTS trace_events_rollup_stale_update
AFTER UPDATE OF ts, trace_id, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, event_type, payload,
    audit_sequence_number, audit_signature ON trace_events
FOR EACH ROW
BEGIN
    INSERT OR IGNORE INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT strftime('%Y-%m-%dT%H:00:00Z', OLD.ts), OLD.agent_id_hash
        WHERE OLD.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', OLD.ts) IS NOT NULL;
    INSERT OR IGNORE INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT strftime('%Y-%m-%dT%H:00:00Z', NEW.ts), NEW.agent_id_hash
        WHERE NEW.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', NEW.ts) IS NOT NULL;
END;

-- Traces of a bucket row that have events in another hour or grouping as well: a row whose
-- agent has such traces in a window cannot be summed, and the window is read from the events.
ALTER TABLE trace_events_factor_rollup_1h ADD COLUMN spanning_trace_count INTEGER NOT NULL DEFAULT 0;

-- The rows folded so far lack that count and held rows no unauthenticated read sees: the next
-- fleet call folds every hour again.
DELETE FROM trace_events_factor_rollup_1h;
UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = NULL WHERE id = 1;
