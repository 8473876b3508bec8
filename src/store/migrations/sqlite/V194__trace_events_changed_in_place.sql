-- How many times rows of trace_events were changed in place or deleted, by whichever writer (the
-- engine, another process, a writer beside the engine). An insert moves the events' count and
-- highest id, which an update need not move, nor a delete beside an insert: a cached score is
-- keyed by this count as well, so no cached answer outlives a write to what it counts. A count
-- whose row went is started again. The columns the engine fills in later that no score reads
-- (the dedup shard, the pipeline's features and classifications) are left out.
CREATE TABLE IF NOT EXISTS trace_events_changes (
    id INTEGER PRIMARY KEY CONSTRAINT trace_events_changes_singleton CHECK (id = 1),
    changes INTEGER NOT NULL
);
INSERT OR IGNORE INTO trace_events_changes (id, changes) VALUES (1, 0);

CREATE TRIGGER IF NOT EXISTS trace_events_changed_update
AFTER UPDATE OF event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name,
    agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature,
    signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash,
    audit_signature, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id, cohort_scope, cohort_target_id,
    verification_source, pipeline_metadata, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp,
    agent_role, agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode
ON trace_events
BEGIN
    INSERT INTO trace_events_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER IF NOT EXISTS trace_events_changed_delete
AFTER DELETE ON trace_events
BEGIN
    INSERT INTO trace_events_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;
