-- The hourly factor roll-up becomes a plain table that the scoring path refreshes itself, so it
-- no longer depends on TimescaleDB. A continuous aggregate of the same name goes first.
DO $$
DECLARE
    existing_kind "char";
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        -- A missing policy, or one the aggregate never had, is not a reason to stop.
        BEGIN
            PERFORM remove_continuous_aggregate_policy('reruzuver.trace_events_factor_rollup_1h',
                                                       if_exists => TRUE);
        EXCEPTION
            WHEN OTHERS THEN
                RAISE NOTICE 'trace_events_factor_rollup_1h: refresh policy not removed: %', SQLERRM;
        END;
        IF EXISTS (SELECT 1 FROM timescaledb_information.continuous_aggregates
                   WHERE view_schema = 'reruzuver' AND view_name = 'trace_events_factor_rollup_1h') THEN
            DROP MATERIALIZED VIEW reruzuver.trace_events_factor_rollup_1h CASCADE;
        END IF;
    END IF;

    SELECT c.relkind INTO existing_kind
    FROM pg_class c
    JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = 'reruzuver' AND c.relname = 'trace_events_factor_rollup_1h';
    IF FOUND AND existing_kind NOT IN ('r', 'p') THEN
        IF existing_kind = 'v' THEN
            DROP VIEW reruzuver.trace_events_factor_rollup_1h CASCADE;
        ELSE
            DROP MATERIALIZED VIEW reruzuver.trace_events_factor_rollup_1h CASCADE;
        END IF;
    END IF;
END
$$;

-- Counts are numerators and denominators, never rates, so any run of buckets sums correctly.
CREATE TABLE IF NOT EXISTS reruzuver.trace_events_factor_rollup_1h (
    bucket_start TIMESTAMPTZ NOT NULL,
    agent_id_hash TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT,
    cohort_target_id TEXT,
    trace_count BIGINT NOT NULL DEFAULT 0,
    csdma_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    csdma_n BIGINT NOT NULL DEFAULT 0,
    k_eff_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    k_eff_n BIGINT NOT NULL DEFAULT 0,
    correlation_risk_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    correlation_risk_n BIGINT NOT NULL DEFAULT 0,
    override_trace_count BIGINT NOT NULL DEFAULT 0,
    fragility_trace_count BIGINT NOT NULL DEFAULT 0,
    conscience_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    entropy_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    coherence_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_seq_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_sig_trace_count BIGINT NOT NULL DEFAULT 0
);

-- NULL grouping keys fold to '' so that they form one conflict key for the refresh upsert.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key
    ON reruzuver.trace_events_factor_rollup_1h (bucket_start, COALESCE(agent_id_hash, ''),
        COALESCE(deployment_domain, ''), COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, ''));
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON reruzuver.trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

-- The refresh watermark: one row, NULL until the first refresh.
CREATE TABLE IF NOT EXISTS reruzuver.trace_events_factor_rollup_meta (
    id BOOLEAN PRIMARY KEY DEFAULT TRUE,
    last_refreshed_ts TIMESTAMPTZ,
    CONSTRAINT trace_events_factor_rollup_meta_singleton CHECK (id)
);

INSERT INTO reruzuver.trace_events_factor_rollup_meta (id, last_refreshed_ts)
VALUES (TRUE, NULL)
ON CONFLICT (id) DO NOTHING;
