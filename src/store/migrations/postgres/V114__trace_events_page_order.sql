-- A page of trace summaries walks the events newest first and keeps each trace's earliest one:
-- (ts, trace_id) gives the walk its order, (trace_id, ts) finds a trace's earlier events. The
-- second serves every read that looked a trace up by trace_id alone.
CREATE INDEX IF NOT EXISTS trace_events_ts_trace ON reruzuver.trace_events (ts, trace_id);
CREATE INDEX IF NOT EXISTS trace_events_trace_ts ON reruzuver.trace_events (trace_id, ts);
DROP INDEX IF EXISTS reruzuver.trace_events_trace_id;
