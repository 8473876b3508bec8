-- A writer finds a mark of the hour its rows land in already there and writes none: the mark is
-- locked as it is found, so that a fold that takes it (deleting it, then reading the hour's events)
-- waits until the writer's rows are committed and reads them, and a writer that meets a fold which
-- took the mark first waits for it and, the mark gone, writes its own. Without the lock a fold that
-- took the mark before the writer committed never read its rows, and nothing marked them again.
CREATE OR REPLACE FUNCTION reruzuver.trace_events_rollup_stale_new_row() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT date_trunc('hour', NEW.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', NEW.agent_id_hash
        WHERE NOT EXISTS (SELECT 1 FROM reruzuver.trace_events_factor_rollup_stale s
                          WHERE s.agent_id_hash = NEW.agent_id_hash
                            AND s.bucket_start = date_trunc('hour', NEW.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'
                          FOR KEY SHARE);
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION reruzuver.trace_events_rollup_stale_rows() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
            SELECT DISTINCT date_trunc('hour', n.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', n.agent_id_hash FROM new_rows n
            WHERE n.ts IS NOT NULL AND n.agent_id_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM
                reruzuver.trace_events_factor_rollup_stale s WHERE s.agent_id_hash = n.agent_id_hash AND
                s.bucket_start = date_trunc('hour', n.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' FOR KEY SHARE);
    ELSE
        INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
            SELECT DISTINCT date_trunc('hour', o.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', o.agent_id_hash FROM old_rows o
            WHERE o.ts IS NOT NULL AND o.agent_id_hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM
                reruzuver.trace_events_factor_rollup_stale s WHERE s.agent_id_hash = o.agent_id_hash AND
                s.bucket_start = date_trunc('hour', o.ts AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' FOR KEY SHARE);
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
            reruzuver.trace_events_factor_rollup_stale s WHERE s.bucket_start = v.h AND s.agent_id_hash = v.a
            FOR KEY SHARE);
    RETURN NULL;
END
$$;
