"""Fixture rows of the trace tables, written straight into the database beside an engine (the
`store` fixture), in the forms trace ingest stores: `ts` as RFC 3339 text with "+00:00" on SQLite and
TIMESTAMPTZ on PostgreSQL, the payload as JSON text or JSONB, flags as 0/1 or booleans."""

import json
from datetime import datetime, timedelta, timezone

T0 = datetime(2025, 1, 2, 12, 0, 0, tzinfo=timezone.utc)


def at(seconds=0.0):
    return T0 + timedelta(seconds=seconds)


def iso(t):
    """The caller's RFC 3339 form, with Z."""
    text = t.astimezone(timezone.utc).isoformat()
    return text.replace("+00:00", "Z")


def window(since, until):
    return json.dumps({"since": iso(since), "until": iso(until)})


def sqlite_ts(t):
    t = t.astimezone(timezone.utc)
    base = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        frac = f"{t.microsecond:06d}"
        base += "." + (frac[:3] if frac.endswith("000") else frac)
    return base + "+00:00"


EVENT_DEFAULTS = dict(thought_id="th-1", task_id=None, event_type="THOUGHT_START", attempt_index=0, agent_id_hash="agent-a",
                      agent_name=None, deployment_domain="dom", deployment_type=None, trace_level="generic",
                      payload={}, signature_verified=True, schema_version="2.7.9", cognitive_state=None,
                      pii_scrubbed=False, audit_sequence_number=None, audit_signature=None, audit_entry_hash=None,
                      cohort_scope="federation", cohort_target_id=None, signing_key_id=None)


def _value(db, column, v):
    if column == "payload" and not isinstance(v, str):
        v = json.dumps(v)
    if db.kind == "sqlite":
        if isinstance(v, bool):
            return int(v)
        if isinstance(v, datetime):
            return sqlite_ts(v)
    return v


def insert(db, table, row, verb="INSERT"):
    """One row, written by `verb` (SQLite's `INSERT OR ABORT`, say); returns its generated id."""
    columns = list(row)
    marks = ["?::jsonb" if c == "payload" and db.kind == "postgres" else "?" for c in columns]
    id_column = "event_id" if table == "trace_events" else "call_id"
    sql = (f"{verb} INTO {db.table('reruzuver', table)} ({', '.join(columns)}) VALUES ({', '.join(marks)}) "
           f"RETURNING {id_column}")
    return db.execute(sql, [_value(db, c, row[c]) for c in columns]).fetchone()[0]


def event(db, trace_id, ts, **changes):
    """A trace event; `ts` a datetime. Returns its event_id."""
    unknown = set(changes) - set(EVENT_DEFAULTS)
    assert not unknown, unknown
    row = dict(EVENT_DEFAULTS, trace_id=trace_id, ts=ts)
    row.update(changes)
    return insert(db, "trace_events", row)


LLM_DEFAULTS = dict(thought_id="th-1", task_id=None, parent_event_id=None, parent_event_type="DMA_RESULTS",
                    parent_attempt_index=0, attempt_index=0, duration_ms=10.0, handler_name="h",
                    service_name="svc", model="m-1", base_url=None, response_model=None, prompt_tokens=None,
                    completion_tokens=None, prompt_bytes=None, completion_bytes=None, cost_usd=None, status="ok",
                    error_class=None, attempt_count=None, retry_count=None, prompt_hash=None, prompt=None,
                    response_text=None)


def llm_call(db, trace_id, ts, **changes):
    """An LLM call; returns its call_id."""
    unknown = set(changes) - set(LLM_DEFAULTS)
    assert not unknown, unknown
    row = dict(LLM_DEFAULTS, trace_id=trace_id, ts=ts)
    row.update(changes)
    return insert(db, "trace_llm_calls", row)
