-- A writer's INSERT OR REPLACE (or UPDATE OR REPLACE) takes away the rows it meets under the
-- event's id or its dedup key without their delete triggers (unless the writer's connection turned
-- recursive_triggers on), so neither the hour such a row left nor the count of changes would hear
-- of it, and the fleet answer and the cached scores would keep counting it. Before each insert (and
-- each update of those columns) the rows it would meet are noted here; after it, those that went
-- are marked and counted, and every note is dropped. A write that was skipped instead (the engine's
-- resend, an INSERT OR IGNORE) leaves its rows where they were: no mark, no count. A note outlives
-- its write only until the next insert or update, or the delete of its row.
CREATE TABLE IF NOT EXISTS trace_events_replaced (
    event_id INTEGER PRIMARY KEY,
    bucket_start TEXT,
    agent_id_hash TEXT
);

-- An event id left to the table to draw reads -1 here, and a NULL shard meets no row.
CREATE TRIGGER IF NOT EXISTS trace_events_replaced_insert_noted
BEFORE INSERT ON trace_events
BEGIN
    INSERT INTO trace_events_replaced (event_id, bucket_start, agent_id_hash)
        SELECT event_id, strftime('%Y-%m-%dT%H:00:00Z', ts), agent_id_hash FROM trace_events
        WHERE event_id = NEW.event_id OR event_id = (SELECT o.event_id FROM trace_events o
            WHERE o.shard_key = NEW.shard_key AND o.agent_id_hash = NEW.agent_id_hash AND
            o.trace_id = NEW.trace_id AND o.thought_id = NEW.thought_id AND o.event_type = NEW.event_type AND
            o.attempt_index = NEW.attempt_index AND o.ts = NEW.ts)
        ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER IF NOT EXISTS trace_events_replaced_update_noted
BEFORE UPDATE OF event_id, shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts
ON trace_events
BEGIN
    INSERT INTO trace_events_replaced (event_id, bucket_start, agent_id_hash)
        SELECT event_id, strftime('%Y-%m-%dT%H:00:00Z', ts), agent_id_hash FROM trace_events
        WHERE event_id IS NOT OLD.event_id AND (event_id = NEW.event_id OR event_id = (SELECT o.event_id
            FROM trace_events o WHERE o.shard_key = NEW.shard_key AND o.agent_id_hash = NEW.agent_id_hash AND
            o.trace_id = NEW.trace_id AND o.thought_id = NEW.thought_id AND o.event_type = NEW.event_type AND
            o.attempt_index = NEW.attempt_index AND o.ts = NEW.ts))
        ON CONFLICT DO NOTHING;
END;

-- A noted row went where its id is gone, or where the written row now holds it.
CREATE TRIGGER IF NOT EXISTS trace_events_replaced_insert_counted
AFTER INSERT ON trace_events
WHEN EXISTS (SELECT 1 FROM trace_events_replaced)
BEGIN
    INSERT INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT r.bucket_start, r.agent_id_hash FROM trace_events_replaced r
        WHERE r.bucket_start IS NOT NULL AND r.agent_id_hash IS NOT NULL AND (r.event_id = NEW.event_id OR
            NOT EXISTS (SELECT 1 FROM trace_events t WHERE t.event_id = r.event_id))
        ON CONFLICT DO NOTHING;
    INSERT INTO trace_events_changes (id, changes)
        SELECT 1, 1 WHERE EXISTS (SELECT 1 FROM trace_events_replaced r WHERE r.event_id = NEW.event_id OR
            NOT EXISTS (SELECT 1 FROM trace_events t WHERE t.event_id = r.event_id))
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
    DELETE FROM trace_events_replaced;
END;

CREATE TRIGGER IF NOT EXISTS trace_events_replaced_update_counted
AFTER UPDATE OF event_id, shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts
ON trace_events
WHEN EXISTS (SELECT 1 FROM trace_events_replaced)
BEGIN
    INSERT INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT r.bucket_start, r.agent_id_hash FROM trace_events_replaced r
        WHERE r.bucket_start IS NOT NULL AND r.agent_id_hash IS NOT NULL AND (r.event_id = NEW.event_id OR
            NOT EXISTS (SELECT 1 FROM trace_events t WHERE t.event_id = r.event_id))
        ON CONFLICT DO NOTHING;
    INSERT INTO trace_events_changes (id, changes)
        SELECT 1, 1 WHERE EXISTS (SELECT 1 FROM trace_events_replaced r WHERE r.event_id = NEW.event_id OR
            NOT EXISTS (SELECT 1 FROM trace_events t WHERE t.event_id = r.event_id))
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
    DELETE FROM trace_events_replaced;
END;

-- A note names an agent and an hour: it goes with its row, an erasure's delete included.
CREATE TRIGGER IF NOT EXISTS trace_events_replaced_delete_dropped
AFTER DELETE ON trace_events
WHEN EXISTS (SELECT 1 FROM trace_events_replaced)
BEGIN
    DELETE FROM trace_events_replaced WHERE event_id = OLD.event_id;
END;

-- The marks are written whatever conflict clause the writer's statement gives: an OR clause of the
-- outer statement overrides a trigger's own OR IGNORE, so a writer's INSERT OR ABORT (or an insert
-- that updates the row it meets) into an hour already marked failed on the mark; an ON CONFLICT
-- clause stands.
DROP TRIGGER IF EXISTS trace_events_rollup_stale_insert;
CREATE TRIGGER trace_events_rollup_stale_insert
AFTER INSERT ON trace_events
FOR EACH ROW WHEN NEW.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', NEW.ts) IS NOT NULL
BEGIN
    INSERT INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        VALUES (strftime('%Y-%m-%dT%H:00:00Z', NEW.ts), NEW.agent_id_hash) ON CONFLICT DO NOTHING;
END;

DROP TRIGGER IF EXISTS trace_events_rollup_stale_delete;
CREATE TRIGGER trace_events_rollup_stale_delete
AFTER DELETE ON trace_events
FOR EACH ROW WHEN OLD.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', OLD.ts) IS NOT NULL
BEGIN
    INSERT INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        VALUES (strftime('%Y-%m-%dT%H:00:00Z', OLD.ts), OLD.agent_id_hash) ON CONFLICT DO NOTHING;
END;

DROP TRIGGER IF EXISTS trace_events_rollup_stale_update;
CREATE TRIGGER trace_events_rollup_stale_update
AFTER UPDATE OF ts, trace_id, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, event_type, payload,
    audit_sequence_number, audit_signature ON trace_events
FOR EACH ROW
BEGIN
    INSERT INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT strftime('%Y-%m-%dT%H:00:00Z', OLD.ts), OLD.agent_id_hash
        WHERE OLD.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', OLD.ts) IS NOT NULL
        ON CONFLICT DO NOTHING;
    INSERT INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        SELECT strftime('%Y-%m-%dT%H:00:00Z', NEW.ts), NEW.agent_id_hash
        WHERE NEW.agent_id_hash IS NOT NULL AND strftime('%Y-%m-%dT%H:00:00Z', NEW.ts) IS NOT NULL
        ON CONFLICT DO NOTHING;
END;

DROP TRIGGER IF EXISTS trace_events_factor_rollup_older_fold;
CREATE TRIGGER trace_events_factor_rollup_older_fold
AFTER INSERT ON trace_events_factor_rollup_1h
FOR EACH ROW WHEN NEW.fold_version < 1 AND NEW.agent_id_hash IS NOT NULL
BEGIN
    INSERT INTO trace_events_factor_rollup_stale (bucket_start, agent_id_hash)
        VALUES (NEW.bucket_start, NEW.agent_id_hash) ON CONFLICT DO NOTHING;
END;
