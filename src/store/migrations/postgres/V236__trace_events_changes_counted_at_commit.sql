-- The count of statements that change trace_events in place is one row, and a statement that
-- raised it held that row locked until its transaction ended: a writer's transaction left open
-- after one such change held back every other writer's change or delete of any row (the engine's
-- erasures included) until it committed, and two writers that each held rows the other went on to
-- change met in a deadlock over it. The count is now raised once per transaction, as it commits:
-- the transaction's first such statement leaves a note of its own here, whose deferred trigger
-- raises the count and takes the note away, so the count's row is held only while a commit ends.
-- It still moves in the same commit as the rows, so a reader that reads it in its snapshot sees
-- the writes it counts, and a process of an older build reads it where it did. The deferred event
-- waits on this table, not on trace_events, which a TRUNCATE later in the transaction needs free.
CREATE TABLE IF NOT EXISTS reruzuver.trace_events_changes_pending (
    xact BIGINT NOT NULL
);

CREATE OR REPLACE FUNCTION reruzuver.trace_events_changes_committed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO reruzuver.trace_events_changes (id, changes) VALUES (TRUE, 1)
        ON CONFLICT (id) DO UPDATE SET changes = reruzuver.trace_events_changes.changes + 1;
    DELETE FROM reruzuver.trace_events_changes_pending WHERE xact = NEW.xact;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS trace_events_changes_pending_committed ON reruzuver.trace_events_changes_pending;
CREATE CONSTRAINT TRIGGER trace_events_changes_pending_committed
    AFTER INSERT ON reruzuver.trace_events_changes_pending
    DEFERRABLE INITIALLY DEFERRED
    FOR EACH ROW EXECUTE FUNCTION reruzuver.trace_events_changes_committed();

-- The statement triggers of V194 (an UPDATE, a DELETE, a TRUNCATE) call this. The setting is the
-- transaction's own; a savepoint rolled back takes it back with the note.
CREATE OR REPLACE FUNCTION reruzuver.trace_events_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('rodad.trace_events_changes_noted', true) IS DISTINCT FROM 'on' THEN
        PERFORM set_config('rodad.trace_events_changes_noted', 'on', true);
        INSERT INTO reruzuver.trace_events_changes_pending (xact) VALUES (txid_current());
    END IF;
    RETURN NULL;
END
$$;
