-- The dedup key leads with a shard derived from the other dedup columns, the same on both
-- back-ends. Rows stored before this version keep a NULL shard until the open backfills them.
ALTER TABLE trace_events ADD COLUMN shard_key INTEGER;

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup_sharded
    ON trace_events (shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
DROP INDEX IF EXISTS trace_events_dedup;

-- Work list of the backfill; empty once every row has its shard.
CREATE INDEX IF NOT EXISTS trace_events_shard_backfill
    ON trace_events (event_id) WHERE shard_key IS NULL;
