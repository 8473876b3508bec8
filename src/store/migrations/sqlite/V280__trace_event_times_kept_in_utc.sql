-- Every read of trace_events compares `ts` as text with bounds written in UTC with "+00:00", and
-- the roll-up's marks and folds go by the hour SQLite reads from it. A writer beside the engine
-- that stored another spelling of an instant ("2025-01-02T10:30:00+02:00", a "Z") had its step
-- marked in its UTC hour but compared by its local text: the fold of that hour never found it,
-- and a window was read by the step's wall-clock time rather than its instant. A time is now kept
-- as the engine writes it, in UTC with "+00:00", whoever stores it (PostgreSQL keeps the instant
-- alone, so both back-ends read a step the same): seconds and offset become UTC's, the fraction
-- stays as written. A text SQLite does not read as a time stays as it is.
CREATE VIEW IF NOT EXISTS trace_events_ts_utc AS
    SELECT event_id, ts, strftime('%Y-%m-%dT%H:%M:%S', substr(body, 1, 19) || offset) || substr(body, 20) || '+00:00'
        AS ts_utc
    FROM (SELECT event_id, ts, offset, substr(ts, 1, length(ts) - length(offset)) AS body
          FROM (SELECT event_id, ts, CASE WHEN substr(ts, -1) IN ('Z', 'z') THEN 'Z'
                    WHEN substr(ts, -6, 1) IN ('+', '-') AND substr(ts, -3, 1) = ':' THEN substr(ts, -6) END AS offset
                FROM trace_events WHERE typeof(ts) = 'text'))
    WHERE offset IS NOT NULL AND (length(body) = 19 OR (length(body) > 20 AND substr(body, 20, 1) = '.' AND
        substr(body, 21) NOT GLOB '*[^0-9]*'));

-- The rows stored so far. One that another row already holds in UTC under the same dedup key is
-- the same event twice and keeps its spelling.
UPDATE OR IGNORE trace_events
    SET ts = (SELECT u.ts_utc FROM trace_events_ts_utc u WHERE u.event_id = trace_events.event_id)
    WHERE substr(ts, -6) IS NOT '+00:00'
        AND (SELECT u.ts_utc FROM trace_events_ts_utc u WHERE u.event_id = trace_events.event_id) IS NOT NULL;

-- Rewritten after the writer's insert or change (the marks of V211 go by the hour, the same in
-- either spelling). A rewrite that meets the event already stored under its dedup key fails the
-- writer's statement as that row would have, or replaces it under an OR REPLACE; under an OR
-- IGNORE, which skips the rewrite, the step is the event already stored, and the writer's copy
-- goes as a resend would.
CREATE TRIGGER IF NOT EXISTS trace_events_ts_utc_insert
AFTER INSERT ON trace_events
FOR EACH ROW WHEN substr(NEW.ts, -6) IS NOT '+00:00'
BEGIN
    UPDATE trace_events SET ts = (SELECT u.ts_utc FROM trace_events_ts_utc u WHERE u.event_id = NEW.event_id)
        WHERE event_id = NEW.event_id
            AND (SELECT u.ts_utc FROM trace_events_ts_utc u WHERE u.event_id = NEW.event_id) IS NOT NULL;
    DELETE FROM trace_events WHERE event_id = NEW.event_id AND ts IS NEW.ts
        AND (SELECT u.ts_utc FROM trace_events_ts_utc u WHERE u.event_id = NEW.event_id) IS NOT NULL;
END;

CREATE TRIGGER IF NOT EXISTS trace_events_ts_utc_update
AFTER UPDATE OF ts ON trace_events
FOR EACH ROW WHEN substr(NEW.ts, -6) IS NOT '+00:00'
BEGIN
    UPDATE trace_events SET ts = (SELECT u.ts_utc FROM trace_events_ts_utc u WHERE u.event_id = NEW.event_id)
        WHERE event_id = NEW.event_id
            AND (SELECT u.ts_utc FROM trace_events_ts_utc u WHERE u.event_id = NEW.event_id) IS NOT NULL;
END;
