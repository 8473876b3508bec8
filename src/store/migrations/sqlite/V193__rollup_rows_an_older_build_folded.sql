-- Which build's fold wrote a row of the factor roll-up. A build before this column writes none
-- and no count of the traces that span hours either, and a process of such a build may still be
-- running beside this one while a store is upgraded: a row it inserts keeps 0 here, marks its
-- agent's hour, and the next fleet call folds that hour again; until then its agent's window is
-- read from the events. A row such a process updates in place had its counts folded by this build
-- first, and any write to its events since marked its hour.
ALTER TABLE trace_events_factor_rollup_1h ADD COLUMN fold_version INTEGER NOT NULL DEFAULT 0;

CREATE TRIGGER IF NOT EXISTS trace_events_factor_rollup_older_fold
AFTER INSERT ON trace_events_factor_rollup_1h
FOR EACH ROW WHEN NEW.fold_version < 1 AND NEW.agent_id_hash IS NOT NULL
BEGIN
    INSERT OR IGNORE INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        VALUES (NEW.bucket_start, NEW.agent_id_hash);
END;

-- Rows an older process folded before this migration ran hold no such mark: every hour is folded
-- again at the next fleet call.
DELETE FROM trace_events_factor_rollup_1h;
UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = NULL WHERE id = 1;
