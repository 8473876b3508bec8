-- How many statements changed rows of trace_events in place or deleted them, by whichever writer
-- (the engine, another process, a writer beside the engine). An insert moves the events' count
-- and highest id, which an update need not move, nor a delete beside an insert: a cached score is
-- keyed by this count as well, so no cached answer outlives a write to what it counts. A count
-- whose row went is started again. The count is read in the reader's snapshot, so a write it
-- counts has committed. The columns the engine fills in later that no score reads (the dedup
-- shard, the pipeline's features and classifications) are left out.
CREATE TABLE IF NOT EXISTS reruzuver.trace_events_changes (
    id BOOLEAN PRIMARY KEY DEFAULT TRUE,
    changes BIGINT NOT NULL,
    CONSTRAINT trace_events_changes_singleton CHECK (id)
);
INSERT INTO reruzuver.trace_events_changes (id, changes) VALUES (TRUE, 0) ON CONFLICT (id) DO NOTHING;

CREATE OR REPLACE FUNCTION reruzuver.trace_events_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO reruzuver.trace_events_changes (id, changes) VALUES (TRUE, 1)
        ON CONFLICT (id) DO UPDATE SET changes = reruzuver.trace_events_changes.changes + 1;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS trace_events_changed_update ON reruzuver.trace_events;
CREATE TRIGGER trace_events_changed_update
    AFTER UPDATE OF event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name,
        agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature,
        signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash,
        audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role,
        agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode,
        pipeline_metadata, verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65,
        pubkey_ml_dsa_65, pqc_key_id
    ON reruzuver.trace_events FOR EACH STATEMENT EXECUTE FUNCTION reruzuver.trace_events_changed();
DROP TRIGGER IF EXISTS trace_events_changed_delete ON reruzuver.trace_events;
CREATE TRIGGER trace_events_changed_delete
    AFTER DELETE OR TRUNCATE ON reruzuver.trace_events
    FOR EACH STATEMENT EXECUTE FUNCTION reruzuver.trace_events_changed();
