-- Which build's fold wrote a row of the factor roll-up. A build before this column writes none
-- and no count of the traces that span hours either, and a process of such a build may still be
-- running beside this one while a store is upgraded: a row it inserts keeps 0 here, marks its
-- agent's hour, and the next fleet call folds that hour again; until then its agent's window is
-- read from the events. A row such a process updates in place had its counts folded by this build
-- first, and any write to its events since marked its hour.
-- The roll-up is a plain table on every store that reaches this version, TimescaleDB installed or
-- not: V081 replaced any continuous aggregate of the name with it.
ALTER TABLE reruzuver.trace_events_factor_rollup_1h ADD COLUMN IF NOT EXISTS fold_version SMALLINT NOT NULL DEFAULT 0;

CREATE OR REPLACE FUNCTION reruzuver.trace_events_factor_rollup_older_fold() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO reruzuver.trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT NEW.bucket_start, NEW.agent_id_hash WHERE NOT EXISTS (SELECT 1 FROM
            reruzuver.trace_events_factor_rollup_stale s WHERE s.bucket_start = NEW.bucket_start AND
            s.agent_id_hash = NEW.agent_id_hash);
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS trace_events_factor_rollup_older_fold ON reruzuver.trace_events_factor_rollup_1h;
CREATE TRIGGER trace_events_factor_rollup_older_fold
    AFTER INSERT ON reruzuver.trace_events_factor_rollup_1h
    FOR EACH ROW WHEN (NEW.fold_version < 1 AND NEW.agent_id_hash IS NOT NULL)
    EXECUTE FUNCTION reruzuver.trace_events_factor_rollup_older_fold();

-- Rows an older process folded before this migration ran hold no such mark: every hour is folded
-- again at the next fleet call.
DELETE FROM reruzuver.trace_events_factor_rollup_1h;
UPDATE reruzuver.trace_events_factor_rollup_meta SET last_refreshed_ts = NULL WHERE id = TRUE;
