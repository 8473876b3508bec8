-- A trace's steps under one agent, in time order. The fold's look for the other hours of a trace in
-- the hour it folds, and a fleet read's look for a trace of the window's edges in its whole hours,
-- seek the agent's own steps of the trace: the steps that other agent hashes hold under the same
-- trace id are never stepped over, however many they are.
CREATE INDEX IF NOT EXISTS trace_events_trace_agent_ts ON trace_events (trace_id, agent_id_hash, ts);

-- The marks of one agent: a fleet call takes the marks of the agents it reads and leaves the
-- others' for the calls that read them.
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_stale_agent
    ON trace_events_factor_rollup_stale (agent_id_hash, bucket_start);
