-- The engine's trace ingest marks the hours its rows land in with its own insert of them, and says
-- so for its transaction (the setting rodad.rollup_hours_marked); every other writer's rows are
-- marked by the insert trigger, one row at a time. The trigger no longer reads the statement's
-- rows from a transition table, which copied every row of a batch, payload and features included,
-- and cost the ingest a third of its time on the server.
CREATE OR REPLACE FUNCTION reruzuver.trace_events_rollup_stale_new_row() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT date_trunc('hour', NEW.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', NEW.agent_id_hash
        WHERE NOT EXISTS (SELECT 1 FROM reruzuver.trace_events_factor_rollup_stale s
                          WHERE s.agent_id_hash = NEW.agent_id_hash
                            AND s.bucket_start = date_trunc('hour', NEW.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC');
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS trace_events_rollup_stale_insert ON reruzuver.trace_events;
CREATE TRIGGER trace_events_rollup_stale_insert
    AFTER INSERT ON reruzuver.trace_events
    FOR EACH ROW
    WHEN (NEW.agent_id_hash IS NOT NULL AND NEW.ts IS NOT NULL
          AND current_setting('rodad.rollup_hours_marked', true) IS DISTINCT FROM 'on')
    EXECUTE FUNCTION reruzuver.trace_events_rollup_stale_new_row();
