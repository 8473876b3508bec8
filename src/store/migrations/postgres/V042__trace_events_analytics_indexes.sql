-- A payload score as a float, or NULL when the member is missing or not a number.
-- A bare ::float8 cast in an index expression would fail the insert of any event whose
-- score is not a number (a string such as "high", a boolean, 1e400); the payload is the
-- agent's, and its content must not decide whether the event can be stored.
CREATE OR REPLACE FUNCTION reruzuver.payload_float8(doc JSONB, field TEXT)
RETURNS DOUBLE PRECISION
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
AS $$
DECLARE
    raw TEXT := doc ->> field;
BEGIN
    IF raw IS NULL THEN
        RETURN NULL;
    END IF;
    -- Short plain decimals cannot fail the cast; skip the exception block's subtransaction.
    IF raw ~ '^-?[0-9]{1,15}(\.[0-9]{1,15})?$' THEN
        RETURN raw::DOUBLE PRECISION;
    END IF;
    BEGIN
        RETURN raw::DOUBLE PRECISION;
    EXCEPTION
        WHEN invalid_text_representation OR numeric_value_out_of_range THEN
            RETURN NULL;
    END;
END
$$;

-- One covering index per score metric of cross-agent divergence; the queries must repeat
-- the event type, the presence test and the value expression exactly as written here.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma
    ON reruzuver.trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                               reruzuver.payload_float8(payload, 'csdma_plausibility_score'))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'csdma_plausibility_score';
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma
    ON reruzuver.trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                               reruzuver.payload_float8(payload, 'dsdma_domain_alignment'))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'dsdma_domain_alignment';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff
    ON reruzuver.trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                               reruzuver.payload_float8(payload, 'idma_k_eff'))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_k_eff';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr
    ON reruzuver.trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                               reruzuver.payload_float8(payload, 'idma_correlation_risk'))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_correlation_risk';
