-- Per-agent and per-domain time ranges, the access paths of the analytic queries.
CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts ON trace_events (agent_id_hash, ts);
CREATE INDEX IF NOT EXISTS trace_events_domain_ts ON trace_events (deployment_domain, ts);
