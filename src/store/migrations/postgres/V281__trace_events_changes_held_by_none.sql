-- The count of changes in place was raised, at commit, by an UPDATE of its one row. A transaction
-- whose deferred triggers ran before its end still held that row: one that PREPAREd (until COMMIT
-- PREPARED, which may come after its client and the server went) or that ran SET CONSTRAINTS ALL
-- IMMEDIATE after its change. Every other writer's commit then waited on the row, and with it
-- their UPDATEs and DELETEs of trace_events and the engine's erasures. The row is now raised only
-- where no one holds it; a commit that finds it held leaves a row of its own here instead, which
-- no one waits for, and the next commit that takes the count's row adds those rows to it and takes
-- them away in the same statement. The count a reader of this build reads is the row's plus the
-- rows left here, in one snapshot, so it moves with every commit that changed rows. A process of an
-- older build, which reads the row alone, sees the count move again once the holder has ended.
CREATE TABLE IF NOT EXISTS reruzuver.trace_events_changes_held (
    xact BIGINT NOT NULL
);

CREATE OR REPLACE FUNCTION reruzuver.trace_events_changes_committed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM 1 FROM reruzuver.trace_events_changes WHERE id = TRUE FOR UPDATE SKIP LOCKED;
    IF FOUND THEN
        WITH taken AS (DELETE FROM reruzuver.trace_events_changes_held RETURNING 1)
        UPDATE reruzuver.trace_events_changes SET changes = changes + 1 + (SELECT COUNT(*) FROM taken)
            WHERE id = TRUE;
    ELSIF NOT EXISTS (SELECT 1 FROM reruzuver.trace_events_changes WHERE id = TRUE) THEN
        -- a count whose row went starts again
        INSERT INTO reruzuver.trace_events_changes (id, changes) VALUES (TRUE, 1) ON CONFLICT (id) DO NOTHING;
        IF NOT FOUND THEN
            INSERT INTO reruzuver.trace_events_changes_held (xact) VALUES (NEW.xact);
        END IF;
    ELSE
        INSERT INTO reruzuver.trace_events_changes_held (xact) VALUES (NEW.xact);
    END IF;
    DELETE FROM reruzuver.trace_events_changes_pending WHERE xact = NEW.xact;
    RETURN NULL;
END
$$;

-- A writer whose session runs under session_replication_role = replica (a logical replication's
-- apply, a sync tool, a restore of data alone) fired none of the triggers that mark the hours it
-- changed and count its changes, so the roll-up and the cached scores went on counting what it
-- took away. They fire now whatever the session's role. A writer that disables the table's
-- triggers outright (ALTER TABLE ... DISABLE TRIGGER, pg_restore --disable-triggers, whose ENABLE
-- TRIGGER ALL after it also turns them back to firing under the origin role alone) still goes
-- unmarked: trace_events_refold() below is what an operator calls after such a write.
CREATE OR REPLACE FUNCTION reruzuver.trace_events_triggers_fire_always() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    t RECORD;
BEGIN
    FOR t IN
        SELECT c.relname, tg.tgname FROM pg_trigger tg
            JOIN pg_class c ON c.oid = tg.tgrelid
            JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname = 'reruzuver' AND NOT tg.tgisinternal AND tg.tgenabled <> 'A' AND (
            (c.relname = 'trace_events' AND tg.tgname IN ('trace_events_rollup_stale_insert',
                'trace_events_rollup_stale_delete', 'trace_events_rollup_stale_update',
                'trace_events_rollup_truncated', 'trace_events_changed_update', 'trace_events_changed_delete'))
            OR (c.relname = 'trace_events_changes_pending' AND tg.tgname = 'trace_events_changes_pending_committed')
            OR (c.relname = 'trace_events_factor_rollup_1h' AND tg.tgname = 'trace_events_factor_rollup_older_fold'))
    LOOP
        EXECUTE format('ALTER TABLE reruzuver.%I ENABLE ALWAYS TRIGGER %I', t.relname, t.tgname);
    END LOOP;
END
$$;
SELECT reruzuver.trace_events_triggers_fire_always();

-- After writes no trigger saw: the triggers fire again whatever the role, the next fleet call folds
-- every hour again (as before its first fold), and no cached score outlives the writes.
CREATE OR REPLACE FUNCTION reruzuver.trace_events_refold() RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM reruzuver.trace_events_triggers_fire_always();
    UPDATE reruzuver.trace_events_factor_rollup_meta SET last_refreshed_ts = NULL WHERE id = TRUE;
    INSERT INTO reruzuver.trace_events_changes_held (xact) VALUES (txid_current());
END
$$;
