-- JSON that a signature covers is kept as the text that was signed: a trace step's data, a
-- detection event's cells, a calibration bundle's metadata, an edge event's evidence and a
-- certificate's JSON members. JSONB re-renders numbers (-0 comes back as 0, 1E+2 as 100) and
-- drops repeated keys, so a row read back no longer verified against its signature; JSON keeps
-- the text and still refuses what is not JSON. Rows written before keep the JSONB rendering they
-- already have.

-- The payload scores read through the same function: the json form hands the one member to the
-- jsonb form, so a score is read by one rule whatever the column's type. The analytics indexes
-- keep their expressions; only the presence test changes form (json has no `?`).
CREATE OR REPLACE FUNCTION reruzuver.payload_float8(doc JSON, field TEXT)
RETURNS DOUBLE PRECISION
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT reruzuver.payload_float8(jsonb_build_object(field, doc -> field), field) $$;

DROP INDEX IF EXISTS reruzuver.trace_events_an_csdma;
DROP INDEX IF EXISTS reruzuver.trace_events_an_dsdma;
DROP INDEX IF EXISTS reruzuver.trace_events_an_idma_keff;
DROP INDEX IF EXISTS reruzuver.trace_events_an_idma_corr;

ALTER TABLE reruzuver.trace_events ALTER COLUMN payload TYPE JSON USING payload::json;

-- The queries repeat the event type, the presence test and the value expression exactly as
-- written here.
DO $$
DECLARE
    ix RECORD;
BEGIN
    FOR ix IN SELECT * FROM (VALUES
        ('trace_events_an_csdma', 'DMA_RESULTS', 'csdma_plausibility_score'),
        ('trace_events_an_dsdma', 'DMA_RESULTS', 'dsdma_domain_alignment'),
        ('trace_events_an_idma_keff', 'IDMA_RESULT', 'idma_k_eff'),
        ('trace_events_an_idma_corr', 'IDMA_RESULT', 'idma_correlation_risk')) AS t(name, event_type, field)
    LOOP
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON reruzuver.trace_events (deployment_domain, ts, '
                       'agent_id_hash, agent_name, reruzuver.payload_float8(payload, %L)) '
                       'WHERE event_type = %L AND (payload -> %L) IS NOT NULL',
                       ix.name, ix.field, ix.event_type, ix.field);
    END LOOP;
END
$$;

ALTER TABLE dudaravid_aradevu.detection_events
    ALTER COLUMN cohort_cell TYPE JSON USING cohort_cell::json,
    ALTER COLUMN conformity_payload TYPE JSON USING conformity_payload::json;
ALTER TABLE dudaravid_aradevu.calibration_bundles
    ALTER COLUMN projection_metadata TYPE JSON USING projection_metadata::json,
    ALTER COLUMN cohort_centroids TYPE JSON USING cohort_centroids::json;
ALTER TABLE reruzuver.edge_detection_events ALTER COLUMN evidence TYPE JSON USING evidence::json;
ALTER TABLE reruzuver.wa_cert
    ALTER COLUMN oauth_links TYPE JSON USING oauth_links::json,
    ALTER COLUMN scopes TYPE JSON USING scopes::json,
    ALTER COLUMN custom_permissions TYPE JSON USING custom_permissions::json,
    ALTER COLUMN adapter_metadata TYPE JSON USING adapter_metadata::json;
