-- Hourly factor roll-up as a TimescaleDB continuous aggregate, where TimescaleDB is installed.
-- TimescaleDB refuses to create one inside a transaction block, and every migration runs in one,
-- so the view is created over a loop-back dblink connection that commits on its own.
DO $outer$
DECLARE
    ts_schema TEXT;
    dblink_schema TEXT;
    conninfo TEXT;
    ddl TEXT;
BEGIN
    SELECT n.nspname INTO ts_schema
    FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
    WHERE e.extname = 'timescaledb';
    IF NOT FOUND THEN
        RAISE NOTICE 'timescaledb is not installed; no continuous aggregate for trace_events_factor_rollup_1h';
        RETURN;
    END IF;

    IF EXISTS (SELECT 1 FROM timescaledb_information.continuous_aggregates
               WHERE view_schema = 'reruzuver' AND view_name = 'trace_events_factor_rollup_1h') THEN
        RAISE NOTICE 'continuous aggregate reruzuver.trace_events_factor_rollup_1h exists already';
        RETURN;
    END IF;

    CREATE EXTENSION IF NOT EXISTS dblink;
    SELECT n.nspname INTO dblink_schema
    FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
    WHERE e.extname = 'dblink';

    -- Only the database and role names go into the connection string, never the engine's DSN
    -- (it may carry a password). Values are quoted by libpq's rules: single quotes around,
    -- backslash before any backslash or single quote.
    conninfo := format('dbname=%s user=%s',
        chr(39) || replace(replace(current_database(), chr(92), chr(92) || chr(92)),
                           chr(39), chr(92) || chr(39)) || chr(39),
        chr(39) || replace(replace(current_user, chr(92), chr(92) || chr(92)),
                           chr(39), chr(92) || chr(39)) || chr(39));

    -- Scores go through payload_float8 and flags are compared as JSON values, so a payload of
    -- the wrong type cannot make the background refresh fail.
    ddl := format($ddl$
        CREATE MATERIALIZED VIEW reruzuver.trace_events_factor_rollup_1h
        WITH (timescaledb.continuous) AS
        SELECT %1$I.time_bucket(INTERVAL '1 hour', te.ts) AS bucket_start,
               te.agent_id_hash,
               te.deployment_domain,
               te.cohort_scope,
               te.cohort_target_id,
               COUNT(*) AS trace_count,
               COALESCE(SUM(reruzuver.payload_float8(te.payload, 'csdma_plausibility_score')), 0) AS csdma_sum,
               COUNT(te.payload ->> 'csdma_plausibility_score') AS csdma_n,
               COALESCE(SUM(reruzuver.payload_float8(te.payload, 'idma_k_eff')), 0) AS k_eff_sum,
               COUNT(te.payload ->> 'idma_k_eff') AS k_eff_n,
               COALESCE(SUM(reruzuver.payload_float8(te.payload, 'idma_correlation_risk')), 0) AS correlation_risk_sum,
               COUNT(te.payload ->> 'idma_correlation_risk') AS correlation_risk_n,
               SUM(CASE WHEN te.event_type = 'CONSCIENCE_RESULT'
                         AND te.payload -> 'action_was_overridden' = 'true'::jsonb THEN 1 ELSE 0 END) AS override_trace_count,
               SUM(CASE WHEN te.payload -> 'idma_fragility_flag' = 'true'::jsonb THEN 1 ELSE 0 END) AS fragility_trace_count,
               SUM(CASE WHEN te.event_type = 'CONSCIENCE_RESULT'
                         AND te.payload -> 'conscience_passed' = 'false'::jsonb THEN 1 ELSE 0 END) AS conscience_fail_trace_count,
               SUM(CASE WHEN te.event_type = 'CONSCIENCE_RESULT'
                         AND te.payload -> 'entropy_passed' = 'false'::jsonb THEN 1 ELSE 0 END) AS entropy_fail_trace_count,
               SUM(CASE WHEN te.event_type = 'CONSCIENCE_RESULT'
                         AND te.payload -> 'coherence_passed' = 'false'::jsonb THEN 1 ELSE 0 END) AS coherence_fail_trace_count,
               SUM(CASE WHEN te.event_type = 'CONSCIENCE_RESULT'
                         AND te.payload -> 'optimization_veto_passed' = 'false'::jsonb THEN 1 ELSE 0 END) AS optimization_veto_fail_trace_count,
               SUM(CASE WHEN te.event_type = 'CONSCIENCE_RESULT'
                         AND te.payload -> 'epistemic_humility_passed' = 'false'::jsonb THEN 1 ELSE 0 END) AS epistemic_humility_fail_trace_count,
               SUM(CASE WHEN te.audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS audit_seq_trace_count,
               SUM(CASE WHEN te.audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS audit_sig_trace_count
        FROM reruzuver.trace_events te
        WHERE te.cohort_scope NOT IN ('self', 'family')
        GROUP BY 1, 2, 3, 4, 5
        WITH NO DATA
    $ddl$, ts_schema);

    EXECUTE format('SELECT %I.dblink_exec($1, $2)', dblink_schema) USING conninfo, ddl;

    EXECUTE format('SELECT %I.add_continuous_aggregate_policy($1::regclass, start_offset => $2, '
                   'end_offset => $3, schedule_interval => $4, if_not_exists => TRUE)', ts_schema)
        USING 'reruzuver.trace_events_factor_rollup_1h', INTERVAL '7 days', INTERVAL '1 hour',
              INTERVAL '10 minutes';
END
$outer$;
