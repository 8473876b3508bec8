-- The LLM_CALL step an LLM call was stored with: the row that says whose call it is, and so who
-- may read it, when the call names no parent step. A trace id alone cannot say it: several
-- writers may store rows under one trace id.
ALTER TABLE trace_llm_calls ADD COLUMN own_event_id INTEGER;

-- Calls stored before: bound to the LLM_CALL step of their trace, thought and attempt, where all
-- such steps are one writer's; where two writers hold such steps the call stays unbound (and so
-- unread) rather than shown to the readers of the wrong one.
UPDATE trace_llm_calls SET own_event_id = (
    SELECT MIN(e.event_id) FROM trace_events e
    WHERE e.trace_id = trace_llm_calls.trace_id AND e.thought_id = trace_llm_calls.thought_id
      AND e.event_type = 'LLM_CALL' AND e.attempt_index = trace_llm_calls.attempt_index)
WHERE parent_event_id IS NULL AND NOT EXISTS (
    SELECT 1 FROM trace_events e, trace_events f
    WHERE e.trace_id = trace_llm_calls.trace_id AND e.thought_id = trace_llm_calls.thought_id
      AND e.event_type = 'LLM_CALL' AND e.attempt_index = trace_llm_calls.attempt_index
      AND f.trace_id = e.trace_id AND f.thought_id = e.thought_id AND f.event_type = 'LLM_CALL'
      AND f.attempt_index = e.attempt_index
      AND (f.agent_id_hash IS NOT e.agent_id_hash OR f.signing_key_id IS NOT e.signing_key_id
           OR f.cohort_scope IS NOT e.cohort_scope OR f.cohort_target_id IS NOT e.cohort_target_id));
