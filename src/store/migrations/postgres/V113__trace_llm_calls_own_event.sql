-- The LLM_CALL step an LLM call was stored with: the row that says whose call it is, and so who
-- may read it, when the call names no parent step. A trace id alone cannot say it: several
-- writers may store rows under one trace id.
ALTER TABLE reruzuver.trace_llm_calls ADD COLUMN IF NOT EXISTS own_event_id BIGINT;

-- Calls stored before: bound to the LLM_CALL step of their trace, thought and attempt, where all
-- such steps are one writer's; where two writers hold such steps the call stays unbound (and so
-- unread) rather than shown to the readers of the wrong one.
UPDATE reruzuver.trace_llm_calls lc SET own_event_id = (
    SELECT MIN(e.event_id) FROM reruzuver.trace_events e
    WHERE e.trace_id = lc.trace_id AND e.thought_id = lc.thought_id
      AND e.event_type = 'LLM_CALL' AND e.attempt_index = lc.attempt_index)
WHERE lc.parent_event_id IS NULL AND NOT EXISTS (
    SELECT 1 FROM reruzuver.trace_events e, reruzuver.trace_events f
    WHERE e.trace_id = lc.trace_id AND e.thought_id = lc.thought_id
      AND e.event_type = 'LLM_CALL' AND e.attempt_index = lc.attempt_index
      AND f.trace_id = e.trace_id AND f.thought_id = e.thought_id AND f.event_type = 'LLM_CALL'
      AND f.attempt_index = e.attempt_index
      AND (f.agent_id_hash IS DISTINCT FROM e.agent_id_hash OR f.signing_key_id IS DISTINCT FROM e.signing_key_id
           OR f.cohort_scope IS DISTINCT FROM e.cohort_scope
           OR f.cohort_target_id IS DISTINCT FROM e.cohort_target_id));
