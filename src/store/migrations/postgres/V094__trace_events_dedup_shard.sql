-- The dedup key leads with a shard derived from the other dedup columns, so concurrent inserts
-- spread over 64 parts of the unique index instead of one hot page at the newest ts.
-- Rows stored before this version keep a NULL shard until the open backfills them.
ALTER TABLE reruzuver.trace_events ADD COLUMN IF NOT EXISTS shard_key SMALLINT;

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup_sharded
    ON reruzuver.trace_events (shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
DROP INDEX IF EXISTS reruzuver.trace_events_dedup;

-- Work list of the backfill; empty once every row has its shard.
CREATE INDEX IF NOT EXISTS trace_events_shard_backfill
    ON reruzuver.trace_events (event_id) WHERE shard_key IS NULL;
