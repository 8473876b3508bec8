"""The deferral-report store: write-once recording, lookup, the queue of unresolved reports and
resolution, each on SQLite and PostgreSQL."""

import json

import pytest

import rodad_ovizara as ro
from agent_records import T0, dumps, race, raises, task, thought


def report(message_id="m1", **fields):
    record = {"message_id": message_id, "task_id": "t1", "thought_id": "h1", "created_at": T0}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def seed(engine):
    engine.task_upsert(dumps(task()))
    engine.task_upsert(dumps(task("t2")))
    engine.thought_upsert(dumps(thought("h1")))
    engine.thought_upsert(dumps(thought("h2", "t2")))
    return engine


@pytest.fixture
def engine(make_engine):
    return seed(make_engine())


@pytest.fixture
def store(db):
    return seed(ro.Engine(db.dsn, "test-key")), db


def record(engine, message_id="m1", **fields):
    return json.loads(engine.deferral_record(dumps(report(message_id, **fields))))


def active(engine, filter_value=None, limit=100):
    return [r["message_id"] for r in json.loads(engine.deferral_list_active(dumps(filter_value or {}), limit))]


# ---------------------------------------------------------------------------------------------
# Recording and lookup

def test_recording_answers_the_stored_row_with_sorted_keys(store):
    engine, db = store
    text = engine.deferral_record(dumps(report(package={"z": 1, "a": [1.50]}, created_at="2026-03-01T14:00:00+02:00",
                                               resolution_notes="n")).replace("[1.5]", "[1.50]"))
    assert text == ('{"outcome":"stored","report":{"created_at":"2026-03-01T12:00:00Z","message_id":"m1",'
                    '"package":{"a":[1.50],"z":1},"resolution_notes":"n","task_id":"t1","thought_id":"h1"}}')
    # The lookup writes the same report in field order.
    assert engine.deferral_get("m1") == ('{"message_id":"m1","task_id":"t1","thought_id":"h1",'
                                         '"package":{"a":[1.50],"z":1},"created_at":"2026-03-01T12:00:00Z",'
                                         '"resolution_notes":"n"}')
    if db.kind == "sqlite":
        row = db.execute("SELECT package, created_at FROM reruzuver_deferral_reports").fetchone()
        assert row == ('{"a":[1.50],"z":1}', "2026-03-01T12:00:00.000000Z")


def test_a_second_recording_changes_nothing_and_answers_the_first(engine):
    first = record(engine)
    assert first["outcome"] == "stored"
    # Another task, thought, package and time; even a task that does not exist is not looked at.
    again = record(engine, task_id="nobody", thought_id="h2", package=[1], created_at="2027-01-01T00:00:00Z")
    assert again == {"outcome": "already_claimed", "report": first["report"]}
    assert json.loads(engine.deferral_get("m1")) == first["report"]


def test_absent_and_null_packages_and_nanoseconds(engine):
    assert "package" not in record(engine, package=None)["report"]
    engine.deferral_record(dumps(report("m2"))[:-1] + ',"package":null,"extra":1}')
    assert json.loads(engine.deferral_get("m2")) == {"message_id": "m2", "task_id": "t1", "thought_id": "h1",
                                                     "created_at": T0}
    assert record(engine, "m3", created_at="2026-03-01T12:00:00.123456789Z")["report"]["created_at"] == \
        "2026-03-01T12:00:00.123456Z"
    assert record(engine, "m4", created_at="2026-03-01 12:00:00.5 utc")["report"]["created_at"] == \
        "2026-03-01T12:00:00.500Z"
    assert record(engine, " ", resolved_at=T0)["report"]["resolved_at"] == T0
    assert " " not in active(engine)


@pytest.mark.parametrize("fields,message", [
    ({"message_id": "", "task_id": ""}, "message_id required"),
    ({"task_id": ""}, "task_id required"),
    ({"thought_id": ""}, "thought_id required"),
])
def test_empty_ids_are_refused(engine, fields, message):
    raises(ro.Permanent, "invalid argument: " + message, engine.deferral_record, dumps(report(**fields)))
    assert active(engine) == []


@pytest.mark.parametrize("text,error", [
    (dumps(report(created_at=None)), "missing field `created_at`"),
    (dumps(report())[:-1] + ',"task_id":"t2"}', "duplicate field `task_id`"),
    (dumps(report(created_at="2026-03-01T12:00:00")), "created_at: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
    (dumps(report()) + "x", "trailing characters"),
    (dumps(["m1", "t1", "h1", None, T0, None, None, "extra"]), "trailing characters"),
])
def test_report_json_that_does_not_decode(engine, text, error):
    with pytest.raises(ValueError) as exc:
        engine.deferral_record(text)
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("DeferralReport decode: " + error), str(exc.value)
    assert engine.deferral_get("m1") is None


def test_the_array_form_is_read_in_field_order(engine):
    assert json.loads(engine.deferral_record(dumps(["m1", "t1", "h1", {"p": 1}, T0])))["report"]["package"] == {"p": 1}


MISSING = {
    "sqlite": "conflict: record_deferral insert: FOREIGN KEY constraint failed",
    "postgres": 'conflict: record_deferral commit FK: insert or update on table "deferral_reports" violates '
                'foreign key constraint "deferral_reports_{}_fk"',
}


@pytest.mark.parametrize("field,value", [("task_id", "nobody"), ("thought_id", "nobody")])
def test_a_missing_task_or_thought_is_a_conflict_and_stores_nothing(engine, backend, field, value):
    message = MISSING[backend].format(field.split("_")[0])
    raises(ro.Conflict, message, engine.deferral_record, dumps(report(**{field: value})))
    assert engine.deferral_get("m1") is None
    assert record(engine)["outcome"] == "stored"


def test_one_of_eight_racing_threads_stores(engine):
    results = race(8, lambda i: json.loads(engine.deferral_record(dumps(report("race", resolution_notes=f"w{i}")))))
    assert sorted(r["outcome"] for r in results) == ["already_claimed"] * 7 + ["stored"]
    assert len({dumps(r["report"]) for r in results}) == 1


def test_lookup_answers_none_and_refuses_the_empty_id(engine):
    assert engine.deferral_get("missing") is None
    assert engine.deferral_get(" ") is None
    raises(ro.Permanent, "invalid argument: message_id required", engine.deferral_get, "")
    with pytest.raises(TypeError):
        engine.deferral_get(None)


# ---------------------------------------------------------------------------------------------
# The queue

def test_the_queue_lists_unresolved_reports_newest_first(engine):
    record(engine, "a", created_at="2026-03-01T10:00:00Z")
    record(engine, "c", created_at="2026-03-01T11:00:00Z")
    record(engine, "b", created_at="2026-03-01T11:00:00Z", task_id="t2", thought_id="h2")
    record(engine, "d", created_at="2026-03-01T12:00:00Z", resolved_at="2026-03-01T12:30:00Z")
    assert engine.deferral_list_active("{}", 1) == \
        '[{"message_id":"c","task_id":"t1","thought_id":"h1","created_at":"2026-03-01T11:00:00Z"}]'
    cases = [
        ({}, ["c", "b", "a"]),
        ({"task_id": "t2"}, ["b"]),
        ({"task_id": ""}, []),
        ({"thought_id": "h1"}, ["c", "a"]),
        ({"created_after": "2026-03-01T11:00:00Z"}, ["c", "b"]),
        ({"created_before": "2026-03-01T13:00:00+02:00"}, ["c", "b", "a"]),
        ({"created_before": "2026-03-01 10:00:00Z"}, ["a"]),
        ({"created_after": "2026-03-01T12:00:00Z", "created_before": "2026-03-01T10:00:00Z"}, []),
        ({"thought_id": "h1", "created_before": "2026-03-01T10:30:00Z", "limit": 1}, ["a"]),
        ({"task_id": None}, ["c", "b", "a"]),
    ]
    for filter_value, expected in cases:
        assert active(engine, filter_value) == expected, filter_value
    assert active(engine, ["t1"]) == ["c", "a"]
    assert engine.deferral_list_active('{"task_id":"none"}', 10000) == "[]"


def test_queue_refusals(engine):
    for limit in (0, -1, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}",
               engine.deferral_list_active, "{}", limit)
    with pytest.raises(ValueError, match=r"^DeferralFilter decode: duplicate field `task_id` at line 1 column "):
        engine.deferral_list_active('{"task_id":"a","task_id":"b"}', 0)
    for text in ("null", "", "5", '{"created_after":5}', '{"created_after":"2026-03-01T10:00:00"}'):
        with pytest.raises(ValueError, match=r"^DeferralFilter decode: "):
            engine.deferral_list_active(text, 10)
    with pytest.raises(ValueError, match="struct DeferralFilter"):
        engine.deferral_list_active('"x"', 10)
    with pytest.raises(TypeError):
        engine.deferral_list_active("{}", None)


# ---------------------------------------------------------------------------------------------
# Resolution

def test_resolution_overwrites_and_leaves_the_queue(store):
    engine, db = store
    record(engine)
    assert engine.deferral_resolve("m1", "2026-03-01T14:00:00+02:00", "approved") is True
    resolved = json.loads(engine.deferral_get("m1"))
    assert (resolved["resolved_at"], resolved["resolution_notes"]) == (T0, "approved")
    assert active(engine) == []
    if db.kind == "sqlite":
        assert db.execute("SELECT resolved_at FROM reruzuver_deferral_reports").fetchone()[0] == \
            "2026-03-01T12:00:00.000000Z"
    # Again, without notes: both columns are overwritten.
    assert engine.deferral_resolve("m1", "2026-03-02 00:00:00\u221201:00") is True
    again = json.loads(engine.deferral_get("m1"))
    assert again["resolved_at"] == "2026-03-02T01:00:00Z" and "resolution_notes" not in again
    assert engine.deferral_resolve(message_id="m1", resolved_at=T0, resolution_notes="") is True
    assert json.loads(engine.deferral_get("m1"))["resolution_notes"] == ""
    assert engine.deferral_resolve("missing", T0) is False
    assert engine.deferral_resolve(" ", T0) is False


def test_resolution_refusals(engine):
    record(engine)
    raises(ValueError, "resolved_at parse: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)", engine.deferral_resolve, "", "2026-03-01T12:00:00")
    raises(ValueError, "resolved_at parse: input contains invalid characters", engine.deferral_resolve, "m1",
           "2026-03-01T12:00:00 UTC")
    raises(ro.Permanent, "invalid argument: message_id required", engine.deferral_resolve, "", T0)
    with pytest.raises(TypeError):
        engine.deferral_resolve("m1", None)
    assert active(engine) == ["m1"]


# ---------------------------------------------------------------------------------------------
# Stored rows

def test_stored_rows_written_by_others(store):
    engine, db = store
    table = db.table("reruzuver", "deferral_reports")
    # A row that takes the column's default time reads as that time in UTC.
    db.execute(f"INSERT INTO {table} (message_id, task_id, thought_id) VALUES (?, ?, ?)", ("dflt", "t1", "h1"))
    assert json.loads(engine.deferral_get("dflt"))["created_at"].endswith("Z")
    if db.kind == "sqlite":
        db.execute(f"UPDATE {table} SET created_at = '2024-03-01 12:00:00.5'")
        assert json.loads(engine.deferral_get("dflt"))["created_at"] == "2024-03-01T12:00:00.500Z"
        db.execute(f"UPDATE {table} SET package = '{{oops'")
        with pytest.raises(ro.Transient, match=r"^backend: json decode: .* \(raw=\{oops\)$"):
            engine.deferral_list_active("{}", 5)
    else:
        db.execute(f"ALTER TABLE {table} ALTER COLUMN resolution_notes TYPE BYTEA USING 'x'::bytea")
        with pytest.raises(ro.Transient, match=r"^backend: decode resolution_notes: "):
            engine.deferral_get("dflt")


def test_closed_engine(engine):
    engine.close()
    for call in [lambda: engine.deferral_record("{bad"), lambda: engine.deferral_get(""),
                 lambda: engine.deferral_list_active("{bad", 0), lambda: engine.deferral_resolve("", "bad")]:
        with pytest.raises(ro.EngineClosed):
            call()


@pytest.mark.parametrize("method,signature", [
    ("deferral_record", "($self, report_json)"),
    ("deferral_get", "($self, message_id)"),
    ("deferral_list_active", "($self, filter_json, limit)"),
    ("deferral_resolve", "($self, message_id, resolved_at, resolution_notes=None)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
