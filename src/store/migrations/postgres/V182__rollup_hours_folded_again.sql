-- The hours of each agent's rows of the factor roll-up whose events changed since it last folded
-- them. Every write to trace_events marks the agent's hours it touched, whoever makes it (ingest,
-- a late upload, an erasure, retention, another process), and the next fleet call folds those
-- rows again before it reads the roll-up, so no watermark decides what is folded, and one agent's
-- writes make only its own rows folded again. Events without an agent answer no fleet question.
-- The table has no unique key, so that two writers of the same hour never wait for one another;
-- a mark already there is not written again.
CREATE TABLE IF NOT EXISTS reruzuver.trace_events_factor_rollup_stale (
    bucket_start TIMESTAMPTZ NOT NULL,
    agent_id_hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_stale_bucket
    ON reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash);

CREATE OR REPLACE FUNCTION reruzuver.trace_events_rollup_stale_rows() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
            SELECT DISTINCT date_trunc('hour', n.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', n.agent_id_hash FROM new_rows n
            WHERE n.ts IS NOT NULL AND n.agent_id_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM
                reruzuver.trace_events_factor_rollup_stale s WHERE s.agent_id_hash = n.agent_id_hash AND
                s.bucket_start = date_trunc('hour', n.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC');
    ELSE
        INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
            SELECT DISTINCT date_trunc('hour', o.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', o.agent_id_hash FROM old_rows o
            WHERE o.ts IS NOT NULL AND o.agent_id_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM
                reruzuver.trace_events_factor_rollup_stale s WHERE s.agent_id_hash = o.agent_id_hash AND
                s.bucket_start = date_trunc('hour', o.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC');
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION reruzuver.trace_events_rollup_stale_row() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT DISTINCT h, a FROM (VALUES (date_trunc('hour', OLD.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC',
                                           OLD.agent_id_hash),
                                          (date_trunc('hour', NEW.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC',
                                           NEW.agent_id_hash)) AS v(h, a)
        WHERE h IS NOT NULL AND a IS NOT NULL AND NOT EXISTS (SELECT 1 FROM
            reruzuver.trace_events_factor_rollup_stale s WHERE s.bucket_start = v.h AND s.agent_id_hash = v.a);
    RETURN NULL;
END
$$;

-- A TRUNCATE leaves no rows to mark: the next fleet call folds every hour again.
CREATE OR REPLACE FUNCTION reruzuver.trace_events_rollup_truncated() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE reruzuver.trace_events_factor_rollup_meta SET last_refreshed_ts = NULL WHERE id = TRUE;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS trace_events_rollup_stale_insert ON reruzuver.trace_events;
CREATE TRIGGER trace_events_rollup_stale_insert
    AFTER INSERT ON reruzuver.trace_events REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION reruzuver.trace_events_rollup_stale_rows();
DROP TRIGGER IF EXISTS trace_events_rollup_stale_delete ON reruzuver.trace_events;
CREATE TRIGGER trace_events_rollup_stale_delete
    AFTER DELETE ON reruzuver.trace_events REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION reruzuver.trace_events_rollup_stale_rows();
DROP TRIGGER IF EXISTS trace_events_rollup_stale_update ON reruzuver.trace_events;
CREATE TRIGGER trace_events_rollup_stale_update
    AFTER UPDATE OF ts, trace_id, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, event_type,
        payload, audit_sequence_number, audit_signature ON reruzuver.trace_events
    FOR EACH ROW EXECUTE FUNCTION reruzuver.trace_events_rollup_stale_row();
DROP TRIGGER IF EXISTS trace_events_rollup_truncated ON reruzuver.trace_events;
CREATE TRIGGER trace_events_rollup_truncated
    AFTER TRUNCATE ON reruzuver.trace_events
    FOR EACH STATEMENT EXECUTE FUNCTION reruzuver.trace_events_rollup_truncated();

-- Traces of a bucket row that have events in another hour or grouping as well: a row whose
-- agent has such traces in a window cannot be summed, and the window is read from the events.
ALTER TABLE reruzuver.trace_events_factor_rollup_1h
    ADD COLUMN IF NOT EXISTS spanning_trace_count BIGINT NOT NULL DEFAULT 0;

-- The rows folded so far lack that count and held rows no unauthenticated read sees: the next
-- fleet call folds every hour again.
DELETE FROM reruzuver.trace_events_factor_rollup_1h;
UPDATE reruzuver.trace_events_factor_rollup_meta SET last_refreshed_ts = NULL WHERE id = TRUE;
