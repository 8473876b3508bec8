-- The trace reads find a trace's rows by trace_id (summary, detail, erasures), a task's traces by
-- task_id, and page LLM calls by (ts, trace_id, attempt_index); without these each of them scans
-- the whole table.
CREATE INDEX IF NOT EXISTS trace_events_trace_id ON trace_events (trace_id);
CREATE INDEX IF NOT EXISTS trace_events_task_id ON trace_events (task_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_trace_id ON trace_llm_calls (trace_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_ts_trace_attempt ON trace_llm_calls (ts, trace_id, attempt_index);
