"""The scheduled-task store: whole-task upsert, the due listing and the post-trigger update, each
on SQLite and PostgreSQL."""

import json

import pytest

import rodad_ovizara as ro
from agent_records import T0, dumps, raises, task, thought

KEYS = ["id", "name", "goal_description", "status", "defer_until", "schedule_cron", "trigger_prompt",
        "origin_thought_id", "created_at", "last_triggered_at", "next_trigger_at", "deferral_count",
        "deferral_history", "created_by_agent", "agent_occurrence_id"]


def scheduled(task_id="s1", **fields):
    record = {"id": task_id, "name": "n", "goal_description": "g", "trigger_prompt": "p",
              "origin_thought_id": "h1", "created_at": T0, "next_trigger_at": T0}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


@pytest.fixture
def engine(make_engine):
    engine = make_engine()
    engine.task_upsert(dumps(task()))
    engine.thought_upsert(dumps(thought("h1")))
    engine.thought_upsert(dumps(thought("h2")))
    return engine


@pytest.fixture
def store(db):
    engine = ro.Engine(db.dsn, "test-key")
    engine.task_upsert(dumps(task()))
    engine.thought_upsert(dumps(thought("h1")))
    return engine, db


def put(engine, task_id="s1", **fields):
    assert engine.scheduled_task_upsert(dumps(scheduled(task_id, **fields))) is None


def due(engine, now=T0, occurrence="default", limit=100):
    return json.loads(engine.scheduled_task_list_due(occurrence, now, limit))


def one(engine, task_id="s1", occurrence="default"):
    """The task as the due listing shows it (it must be due at the far future)."""
    found = [t for t in due(engine, "2200-01-01T00:00:00Z", occurrence) if t["id"] == task_id]
    return found[0] if found else None


def stored(db, column, task_id="s1"):
    return db.execute(f"SELECT {db.as_text(column)} FROM {db.table('reruzuver', 'scheduled_tasks')} WHERE id = ?",
                      (task_id,)).fetchone()[0]


# ---------------------------------------------------------------------------------------------
# Upsert

def test_a_minimal_task_takes_the_defaults(store):
    engine, db = store
    put(engine)
    assert engine.scheduled_task_list_due("default", T0, 10) == (
        '[{"id":"s1","name":"n","goal_description":"g","status":"pending","trigger_prompt":"p",'
        '"origin_thought_id":"h1","created_at":"2026-03-01T12:00:00Z","next_trigger_at":"2026-03-01T12:00:00Z",'
        '"deferral_count":0,"agent_occurrence_id":"default"}]')
    assert stored(db, "status") == "PENDING"
    if db.kind == "sqlite":
        assert stored(db, "created_at") == "2026-03-01T12:00:00.000000Z"


def test_every_member_round_trips_and_a_second_upsert_keeps_created_at(store):
    engine, db = store
    full = dict(status="active", defer_until="2026-03-02T00:00:00.25Z", schedule_cron="*/5 * * * *",
                created_at="2026-03-01T12:00:00.1234567Z", last_triggered_at="2026-03-01T13:00:00+01:00",
                deferral_count=3, deferral_history=[{"b": 1, "a": 2}], created_by_agent="agent")
    engine.scheduled_task_upsert(dumps(scheduled(**full)).replace('"b":1', '"b":1.50'))
    first = one(engine)
    assert list(first) == KEYS
    assert first["created_at"] == "2026-03-01T12:00:00.123456Z"
    assert first["last_triggered_at"] == "2026-03-01T12:00:00Z" and first["defer_until"] == "2026-03-02T00:00:00.250Z"
    text = engine.scheduled_task_list_due("default", "2200-01-01T00:00:00Z", 1)
    assert '"deferral_history":[{"a":2,"b":1.50}]' in text
    if db.kind == "sqlite":
        assert stored(db, "created_at") == "2026-03-01T12:00:00.123456Z"
        assert stored(db, "deferral_history") == '[{"a":2,"b":1.50}]'
    # A second upsert replaces every column but created_at, clearing what it leaves out.
    put(engine, name="renamed", created_at="2027-01-01T00:00:00Z", origin_thought_id="h1")
    second = one(engine)
    assert second == {"id": "s1", "name": "renamed", "goal_description": "g", "status": "pending",
                      "trigger_prompt": "p", "origin_thought_id": "h1", "created_at": "2026-03-01T12:00:00.123456Z",
                      "next_trigger_at": T0, "deferral_count": 0, "agent_occurrence_id": "default"}
    put(engine, next_trigger_at=None)
    assert one(engine) is None


def test_a_null_history_in_the_task_is_absent(store):
    engine, db = store
    put(engine, deferral_history=None)
    engine.scheduled_task_upsert(dumps(scheduled())[:-1] + ',"deferral_history":null}')
    assert "deferral_history" not in one(engine)
    assert db.execute(f"SELECT deferral_history FROM {db.table('reruzuver', 'scheduled_tasks')}").fetchone()[0] is None


VALIDATION_CASES = [
    (scheduled("", name=""), "id required"),
    (scheduled(name=""), "name required"),
    (scheduled(goal_description=""), "goal_description required"),
    (scheduled(trigger_prompt=""), "trigger_prompt required"),
    (scheduled(origin_thought_id=""), "origin_thought_id required"),
    (scheduled(agent_occurrence_id=""), "agent_occurrence_id required"),
    (scheduled(deferral_count=-1), "deferral_count must be >= 0"),
]


@pytest.mark.parametrize("record,message", VALIDATION_CASES)
def test_write_rules_refuse_before_the_store(engine, record, message):
    raises(ro.Permanent, "invalid argument: " + message, engine.scheduled_task_upsert, dumps(record))
    assert one(engine) is None


@pytest.mark.parametrize("text,error", [
    (dumps(scheduled(status="COMPLETE")),
     "unknown variant `COMPLETE`, expected one of `pending`, `active`, `complete`, `failed`"),
    (dumps(scheduled(status="Pending")), "unknown variant `Pending`"),
    (dumps(scheduled(deferral_count=2147483648)), "invalid value: integer `2147483648`, expected i32"),
    (dumps(scheduled(created_at=None)), "missing field `created_at`"),
    (dumps(scheduled()) + " x", "trailing characters"),
])
def test_task_json_that_does_not_decode(engine, text, error):
    with pytest.raises(ValueError) as exc:
        engine.scheduled_task_upsert(text)
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("ScheduledTask decode: " + error), str(exc.value)


MISSING_THOUGHT = {
    "sqlite": "conflict: upsert_scheduled_task insert: FOREIGN KEY constraint failed",
    "postgres": 'conflict: upsert_scheduled_task FK: insert or update on table "scheduled_tasks" violates foreign '
                'key constraint "scheduled_tasks_origin_thought_fk"',
}


def test_the_origin_thought_must_exist_on_insert_and_on_update(engine, backend):
    raises(ro.Conflict, MISSING_THOUGHT[backend], engine.scheduled_task_upsert, dumps(scheduled(origin_thought_id="x")))
    assert one(engine) is None
    put(engine)
    raises(ro.Conflict, MISSING_THOUGHT[backend], engine.scheduled_task_upsert, dumps(scheduled(origin_thought_id="x")))
    assert one(engine)["origin_thought_id"] == "h1"
    put(engine, origin_thought_id="h2", agent_occurrence_id="occ")
    assert one(engine, occurrence="occ")["origin_thought_id"] == "h2"


# ---------------------------------------------------------------------------------------------
# Due listing

def test_due_tasks_of_one_occurrence_earliest_first(engine):
    put(engine, "late", next_trigger_at="2026-03-01T12:00:00.000001Z")
    put(engine, "now", next_trigger_at=T0)
    put(engine, "early", next_trigger_at="2026-03-01T11:00:00Z", status="active")
    put(engine, "done", next_trigger_at="2020-01-01T00:00:00Z", status="complete")
    put(engine, "failed", next_trigger_at="2020-01-01T00:00:00Z", status="failed")
    put(engine, "never", next_trigger_at=None)
    put(engine, "other", next_trigger_at="2020-01-01T00:00:00Z", agent_occurrence_id="occ")
    assert [t["id"] for t in due(engine)] == ["early", "now"]
    assert [t["id"] for t in due(engine, "2026-03-01T17:30:00.000001+05:30")] == ["early", "now", "late"]
    assert [t["id"] for t in due(engine, "2026-03-01 12:00:00z", limit=1)] == ["early"]
    assert [t["id"] for t in due(engine, occurrence="occ")] == ["other"]
    assert due(engine, occurrence="nobody") == []
    assert engine.scheduled_task_list_due("default", "2000-01-01T00:00:00Z", 10000) == "[]"


def test_due_listing_refusals(engine):
    raises(ValueError, "now_iso parse: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)", engine.scheduled_task_list_due, "", "2026-03-01T12:00:00", 0)
    with pytest.raises(ValueError, match=r"^now_iso parse: "):
        engine.scheduled_task_list_due("default", "", 5)
    raises(ro.Permanent, "invalid argument: agent_occurrence_id required", engine.scheduled_task_list_due, "", T0, 0)
    for limit in (0, -1, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}",
               engine.scheduled_task_list_due, "default", T0, limit)
    with pytest.raises(TypeError):
        engine.scheduled_task_list_due("default", None, 5)


# ---------------------------------------------------------------------------------------------
# Post-trigger update

def test_update_after_trigger_writes_the_fixed_columns_and_what_it_is_given(store):
    engine, db = store
    put(engine, deferral_history={"keep": 1}, deferral_count=5, status="active")
    assert engine.scheduled_task_update_after_trigger("s1", "2026-03-01 14:00:00+02:00", "2026-03-02T00:00:00Z", 1) is True
    after = one(engine)
    assert (after["last_triggered_at"], after["next_trigger_at"], after["deferral_count"]) == \
        (T0, "2026-03-02T00:00:00Z", 1)
    assert (after["deferral_history"], after["status"]) == ({"keep": 1}, "active")
    if db.kind == "sqlite":
        assert stored(db, "last_triggered_at") == "2026-03-01T12:00:00.000000Z"
    assert engine.scheduled_task_update_after_trigger("s1", T0, "2026-03-02T00:00:00Z", 2, "null", "COMPLETE") is True
    assert stored(db, "status") == "COMPLETE"
    assert stored(db, "deferral_history") == "null"
    for word, sql in [("pending", "PENDING"), ("Active", "ACTIVE"), ("fAiLeD", "FAILED"), ("act\u0131ve", "ACTIVE")]:
        assert engine.scheduled_task_update_after_trigger("s1", T0, None, 0, None, word) is True
        assert stored(db, "status") == sql
    # The same values again still answer True; a cleared next trigger leaves the due listing.
    assert engine.scheduled_task_update_after_trigger("s1", T0, None, 0, None, "active") is True
    assert one(engine) is None
    assert engine.scheduled_task_update_after_trigger(task_id="s1", last_triggered_at_iso=T0,
                                                      next_trigger_at_iso=T0, deferral_count=0,
                                                      deferral_history_json=' [ {"b":1,"a":2} ] ') is True
    assert one(engine)["deferral_history"] == [{"a": 2, "b": 1}]
    assert engine.scheduled_task_update_after_trigger("missing", T0, None, 0) is False


def test_update_after_trigger_refusals(engine):
    put(engine)
    with pytest.raises(ValueError, match=r"^last_triggered_at_iso parse: "):
        engine.scheduled_task_update_after_trigger("", "2026-03-01T12:00:00", "bad", -1, "{", "bad")
    with pytest.raises(ValueError, match=r"^next_trigger_at_iso parse: "):
        engine.scheduled_task_update_after_trigger("s1", T0, "bad", 0)
    with pytest.raises(ValueError, match=r"^deferral_history_json decode: "):
        engine.scheduled_task_update_after_trigger("s1", T0, None, 0, "{", "bad")
    raises(ValueError, "unknown ScheduledTaskStatus: completed", engine.scheduled_task_update_after_trigger,
           "s1", T0, None, 0, None, "completed")
    raises(ro.Permanent, "invalid argument: task_id required", engine.scheduled_task_update_after_trigger,
           "", T0, None, -1)
    raises(ro.Permanent, "invalid argument: deferral_count must be >= 0", engine.scheduled_task_update_after_trigger,
           "s1", T0, None, -1)
    raises(OverflowError, "argument 'deferral_count': out of range integral type conversion attempted",
           engine.scheduled_task_update_after_trigger, "s1", T0, None, 2**31)
    with pytest.raises(TypeError):
        engine.scheduled_task_update_after_trigger(None, T0, None, 0)
    assert one(engine)["deferral_count"] == 0


# ---------------------------------------------------------------------------------------------
# Stored rows

def test_stored_rows_that_do_not_read_fail_the_listing(store):
    engine, db = store
    put(engine)
    table = db.table("reruzuver", "scheduled_tasks")
    if db.kind == "sqlite":
        db.execute(f"UPDATE {table} SET created_at = '2024-03-01 12:00:00'")
        assert one(engine)["created_at"] == "2024-03-01T12:00:00Z"
        db.execute(f"UPDATE {table} SET deferral_history = '{{oops'")
        with pytest.raises(ro.Transient, match=r"^backend: json decode: .* \(raw=\{oops\)$"):
            due(engine)
    else:
        # A column of another type than the reader takes fails the whole call.
        db.execute(f"ALTER TABLE {table} ALTER COLUMN deferral_count TYPE BIGINT")
        with pytest.raises(ro.Transient, match=r"^backend: decode deferral_count: "):
            due(engine)


def test_closed_engine(engine):
    engine.close()
    for call in [lambda: engine.scheduled_task_upsert("{bad"),
                 lambda: engine.scheduled_task_list_due("", "bad", 0),
                 lambda: engine.scheduled_task_update_after_trigger("", "bad", None, -1)]:
        with pytest.raises(ro.EngineClosed):
            call()


@pytest.mark.parametrize("method,signature", [
    ("scheduled_task_upsert", "($self, task_json)"),
    ("scheduled_task_list_due", "($self, agent_occurrence_id, now_iso, limit)"),
    ("scheduled_task_update_after_trigger", "($self, task_id, last_triggered_at_iso, next_trigger_at_iso, "
                                            "deferral_count, deferral_history_json=None, new_status=None)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
