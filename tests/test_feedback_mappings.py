"""The feedback-mapping store: write-once recording, the listing by thought and the filtered
listing, each on SQLite and PostgreSQL."""

import json

import pytest

import rodad_ovizara as ro
from agent_records import T0, dumps, raises, task, thought


def mapping(feedback_id="f1", **fields):
    record = {"feedback_id": feedback_id, "created_at": T0}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def seed(engine):
    engine.task_upsert(dumps(task()))
    engine.thought_upsert(dumps(thought("h1")))
    engine.thought_upsert(dumps(thought("h2")))
    return engine


@pytest.fixture
def engine(make_engine):
    return seed(make_engine())


@pytest.fixture
def store(db):
    return seed(ro.Engine(db.dsn, "test-key")), db


def record(engine, feedback_id="f1", **fields):
    return json.loads(engine.feedback_record(dumps(mapping(feedback_id, **fields))))


def for_thought(engine, thought_id="h1", limit=100):
    return [m["feedback_id"] for m in json.loads(engine.feedback_list_for_thought(thought_id, limit))]


def listed(engine, filter_value=None, limit=100):
    return [m["feedback_id"] for m in json.loads(engine.feedback_list(dumps(filter_value or {}), limit))]


# ---------------------------------------------------------------------------------------------
# Recording

def test_recording_answers_the_stored_row_with_sorted_keys(store):
    engine, db = store
    text = engine.feedback_record(dumps(mapping(source_message_id="msg", target_thought_id="h1",
                                                feedback_type="correction", created_at="2025-01-02T05:04:05+02:00")))
    assert text == ('{"feedback":{"created_at":"2025-01-02T03:04:05Z","feedback_id":"f1","feedback_type":"correction",'
                    '"source_message_id":"msg","target_thought_id":"h1"},"outcome":"stored"}')
    # The listings write the same row in field order.
    assert engine.feedback_list_for_thought("h1", 10) == (
        '[{"feedback_id":"f1","source_message_id":"msg","target_thought_id":"h1","feedback_type":"correction",'
        '"created_at":"2025-01-02T03:04:05Z"}]')
    if db.kind == "sqlite":
        assert db.execute("SELECT created_at FROM reruzuver_feedback_mappings").fetchone()[0] == \
            "2025-01-02T03:04:05.000000Z"


def test_a_second_recording_changes_nothing_and_answers_the_first(engine):
    first = record(engine, source_message_id="a", created_at="2025-01-02T03:04:05.5Z")
    assert first["feedback"]["created_at"] == "2025-01-02T03:04:05.500Z"
    # Other values, even a thought that does not exist: nothing is inserted, nothing is checked.
    again = record(engine, target_thought_id="nobody", feedback_type="x", created_at="2027-01-01T00:00:00Z")
    assert again == {"feedback": first["feedback"], "outcome": "already_claimed"}
    assert listed(engine) == ["f1"]


def test_absent_optionals_and_precision(engine):
    bare = record(engine, source_message_id=None)
    assert bare["feedback"] == {"created_at": T0, "feedback_id": "f1"}
    engine.feedback_record('{"feedback_id":"f2","target_thought_id":null,"created_at":"%s","other":1}' % T0)
    assert record(engine, "f3", created_at="2025-01-02T03:04:05.123456789Z")["feedback"]["created_at"] == \
        "2025-01-02T03:04:05.123456Z"
    assert record(engine, " ")["outcome"] == "stored"
    assert json.loads(engine.feedback_record(dumps(["f4", None, "h2", None, T0])))["feedback"]["target_thought_id"] \
        == "h2"


MISSING = {
    "sqlite": "conflict: record_feedback insert FK: FOREIGN KEY constraint failed",
    "postgres": 'conflict: record_feedback commit FK: insert or update on table "feedback_mappings" violates '
                'foreign key constraint "feedback_mappings_target_thought_fk"',
}


def test_a_missing_thought_is_a_conflict_and_stores_nothing(engine, backend):
    raises(ro.Conflict, MISSING[backend], engine.feedback_record, dumps(mapping(target_thought_id="nobody")))
    assert listed(engine) == []
    assert record(engine, target_thought_id="h1")["outcome"] == "stored"


def test_recording_refusals(engine):
    raises(ro.Permanent, "invalid argument: feedback_id required", engine.feedback_record, dumps(mapping("")))
    for text, error in [
        (dumps(mapping(created_at=None)), "missing field `created_at`"),
        ('{"feedback_id":"f1","created_at":null}', "invalid type: null"),
        (dumps(mapping(created_at="2025-01-02T03:04:05")), "created_at: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
        (dumps(mapping())[:-1] + ',"feedback_id":"f2"}', "duplicate field `feedback_id`"),
        (dumps(mapping()) + " x", "trailing characters"),
        (dumps(["f1", None, None, None, T0, None]), "trailing characters"),
    ]:
        with pytest.raises(ValueError) as exc:
            engine.feedback_record(text)
        assert type(exc.value) is ValueError
        assert str(exc.value).startswith("FeedbackMapping decode: " + error), str(exc.value)
    with pytest.raises(TypeError):
        engine.feedback_record(None)
    assert listed(engine) == []


# ---------------------------------------------------------------------------------------------
# Listings

@pytest.fixture
def filled(engine):
    record(engine, "a", target_thought_id="h1", source_message_id="m1", feedback_type="x",
           created_at="2025-03-01T09:00:00Z")
    record(engine, "b", target_thought_id="h1", source_message_id="", created_at="2025-03-01T10:00:00Z")
    record(engine, "c", target_thought_id="h1", feedback_type="x", created_at="2025-03-01T10:00:00Z")
    record(engine, "d", target_thought_id="h2", source_message_id="m1", created_at="2025-03-01T11:00:00Z")
    record(engine, "e", created_at="2025-03-01T12:00:00Z")
    return engine


def test_listing_by_thought(filled):
    assert for_thought(filled) == ["c", "b", "a"]
    assert for_thought(filled, limit=2) == ["c", "b"]
    assert for_thought(filled, "h2", 10000) == ["d"]
    assert filled.feedback_list_for_thought("nobody", 1) == "[]"
    raises(ro.Permanent, "invalid argument: thought_id required", filled.feedback_list_for_thought, "", 0)
    for limit in (0, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}",
               filled.feedback_list_for_thought, "h1", limit)
    with pytest.raises(TypeError):
        filled.feedback_list_for_thought("h1", None)


def test_filtered_listing(filled):
    cases = [
        ({}, ["e", "d", "c", "b", "a"]),
        ({"source_message_id": "m1"}, ["d", "a"]),
        ({"source_message_id": ""}, ["b"]),
        ({"source_message_id": None}, ["e", "d", "c", "b", "a"]),
        ({"feedback_type": "x"}, ["c", "a"]),
        ({"feedback_type": "unknown"}, []),
        ({"created_after": "2025-03-01T10:00:00Z"}, ["e", "d", "c", "b"]),
        ({"created_before": "2025-03-01T12:00:00+02:00"}, ["c", "b", "a"]),
        ({"created_before": "2025-03-01 10:00:00Z"}, ["c", "b", "a"]),
        ({"created_after": "2025-03-01T10:00:00utc"}, ["e", "d", "c", "b"]),
        ({"created_after": "2025-03-01T12:00:00Z", "created_before": "2025-03-01T09:00:00Z"}, []),
        ({"source_message_id": "m1", "feedback_type": "x", "created_after": "2025-03-01T09:00:00Z",
          "created_before": "2025-03-01T09:00:00Z"}, ["a"]),
        ({"target_thought_id": "h2"}, ["e", "d", "c", "b", "a"]),
    ]
    for filter_value, expected in cases:
        assert listed(filled, filter_value) == expected, filter_value
    assert listed(filled, ["m1", None, None, "2025-03-01T10:00:00Z"]) == ["a"]
    assert listed(filled, limit=1) == ["e"]
    assert json.loads(filled.feedback_list("{}", 10))[-1] == {
        "feedback_id": "a", "source_message_id": "m1", "target_thought_id": "h1", "feedback_type": "x",
        "created_at": "2025-03-01T09:00:00Z"}


def test_filtered_listing_refusals(engine):
    for limit in (0, -1, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}", engine.feedback_list,
               "{}", limit)
    assert engine.feedback_list("{}", 10000) == "[]"
    with pytest.raises(ValueError, match=r"^FeedbackFilter decode: created_after: premature end of input"):
        engine.feedback_list('{"created_after":"2025-03-01T10:00:00"}', 0)
    for text in ("null", "", "{", '{"feedback_type":"a","feedback_type":"b"}', '[null,null,null,null,null]'):
        with pytest.raises(ValueError, match=r"^FeedbackFilter decode: "):
            engine.feedback_list(text, 0)
    for bad in (None, {}):
        with pytest.raises(TypeError):
            engine.feedback_list(bad, 5)


# ---------------------------------------------------------------------------------------------
# Stored rows

def test_stored_rows_written_by_others(store):
    engine, db = store
    table = db.table("reruzuver", "feedback_mappings")
    db.execute(f"INSERT INTO {table} (feedback_id, target_thought_id) VALUES (?, ?)", ("dflt", "h1"))
    assert json.loads(engine.feedback_list_for_thought("h1", 5))[0]["created_at"].endswith("Z")
    if db.kind == "sqlite":
        db.execute(f"UPDATE {table} SET created_at = '2024-03-01 12:00:00.25'")
        assert json.loads(engine.feedback_list("{}", 5))[0]["created_at"] == "2024-03-01T12:00:00.250Z"
        db.execute(f"UPDATE {table} SET created_at = 'yesterday'")
        raises(ro.Transient, "backend: datetime parse: input contains invalid characters (raw=yesterday)",
               engine.feedback_list, "{}", 5)
    else:
        db.execute(f"ALTER TABLE {table} ALTER COLUMN feedback_type TYPE BYTEA USING 'x'::bytea")
        with pytest.raises(ro.Transient, match=r"^backend: decode feedback_type: "):
            engine.feedback_list_for_thought("h1", 5)


def test_closed_engine(engine):
    engine.close()
    for call in [lambda: engine.feedback_record("{bad"), lambda: engine.feedback_list_for_thought("", 0),
                 lambda: engine.feedback_list("{bad", 0)]:
        with pytest.raises(ro.EngineClosed):
            call()


@pytest.mark.parametrize("method,signature", [
    ("feedback_record", "($self, feedback_json)"),
    ("feedback_list_for_thought", "($self, thought_id, limit)"),
    ("feedback_list", "($self, filter_json, limit)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
