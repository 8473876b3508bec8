-- One covering index per score metric of cross-agent divergence; the queries must repeat
-- the event type, the presence test and the value expression exactly as written here.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                     json_extract(payload, '$.csdma_plausibility_score'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                     json_extract(payload, '$.dsdma_domain_alignment'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                     json_extract(payload, '$.idma_k_eff'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name,
                     json_extract(payload, '$.idma_correlation_risk'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL;
