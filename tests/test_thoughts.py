"""The thought store: upsert, status updates, get and keyset listing, deletion and the descendants
walk, each on SQLite and PostgreSQL."""

import datetime as dt
import json
import time

import pytest

import rodad_ovizara as ro
from agent_records import T0, column, dumps, ids, raises, task, thought, walk_pages

THOUGHT_KEYS = ["thought_id", "source_task_id", "channel_id", "thought_type", "status", "created_at", "updated_at",
                "round_number", "content", "context", "thought_depth", "ponder_notes", "parent_thought_id",
                "final_action", "agent_occurrence_id"]


@pytest.fixture
def engine(make_engine):
    """An engine whose store holds the tasks t1 and t2, for thoughts to hang on."""
    e = make_engine()
    for task_id in ("t1", "t2"):
        e.task_upsert(dumps(task(task_id)))
    return e


@pytest.fixture
def store(db):
    e = ro.Engine(db.dsn, "test-key")
    e.task_upsert(dumps(task("t1")))
    return e, db


def put(engine, thought_id="h1", **fields):
    assert engine.thought_upsert(dumps(thought(thought_id, **fields))) is None
    return json.loads(engine.thought_get(thought_id))


def descendants(engine, root):
    return [(t["thought_id"], t["thought_depth"]) for t in json.loads(engine.thought_get_descendants(root))]


# ---------------------------------------------------------------------------------------------
# Upsert and get

def test_defaults_are_written_and_absent_members_left_out(engine):
    text = (engine.thought_upsert(dumps(thought())), engine.thought_get("h1"))[1]
    assert text == ('{"thought_id":"h1","source_task_id":"t1","thought_type":"standard","status":"pending",'
                    '"created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:00Z","round_number":0,'
                    '"content":"c","thought_depth":0,"agent_occurrence_id":"occ"}')
    full = put(engine, "h2", channel_id="ch", thought_type="ponder", round_number=3, thought_depth=1,
               context={"b": [1.50], "a": None}, ponder_notes=["x", "y"], parent_thought_id="h1",
               final_action={"do": "speak"}, created_at="2026-03-01T12:00:00.5+01:00")
    assert list(full) == THOUGHT_KEYS
    assert full["created_at"] == "2026-03-01T11:00:00.500Z"
    assert '"context":{"a":null,"b":[1.5]}' in engine.thought_get("h2")
    assert put(engine, "h3", ponder_notes=None, context={})["context"] == {}
    assert "ponder_notes" not in json.loads(engine.thought_get("h3"))


def test_upserting_again_replaces_every_column(store):
    engine, db = store
    put(engine, context={"k": 1}, final_action=[1])
    again = put(engine, created_at="2026-06-01T00:00:00Z", status="completed", content="new")
    assert again["created_at"] == "2026-06-01T00:00:00Z" and again["status"] == "completed"
    assert "context" not in again and "final_action" not in again
    assert engine.thought_upsert(dumps(thought(created_at="2026-06-01T00:00:00Z", status="completed",
                                               content="new"))) is None
    assert json.loads(engine.thought_get("h1")) == again
    stored = db.execute(f"SELECT count(*), count(context_json) FROM {db.table('reruzuver', 'thoughts')}").fetchone()
    assert tuple(stored) == (1, 0)


def test_get_answers_none_for_unknown_ids_and_refuses_the_empty_one(engine):
    assert engine.thought_get("missing") is None
    assert engine.thought_get("  ") is None
    raises(ro.Permanent, "invalid argument: thought_id required", engine.thought_get, "")
    with pytest.raises(TypeError):
        engine.thought_get(b"h1")


def decode_cases():
    good = dumps(thought())
    positional = ["h1", "t1", None, "standard", "pending", T0, T0, 0, "c", None, 0, None, None, None, "occ"]
    null_type = good[:-1] + ',"thought_type":null}'
    active = good.replace('"pending"', '"active"')
    return [
        (active, "unknown variant `active`, expected one of `pending`, `processing`, `completed`, `failed`, "
                 "`deferred`" + column(active, '"active"')),
        (good.replace('"pending"', '"Pending"'), "unknown variant `Pending`"),
        (null_type, "invalid type: null, expected a string" + column(null_type, "null")),
        (dumps(thought(content=None)), "missing field `content`"),
        (dumps(thought(content=None, status=None)), "missing field `status`"),
        (good[:-1] + ',"round_number":1.5}', "invalid type: floating point `1.5`, expected i32"),
        (dumps(positional[:14]), "invalid length 14, expected struct Thought with 15 elements"),
        (dumps(positional), None),
        (good + "{}", "trailing characters"),
        ("", "EOF while parsing a value"),
    ]


@pytest.mark.parametrize("text,error", decode_cases())
def test_thought_json_is_read_by_the_record_rules(engine, text, error):
    if error is None:
        assert engine.thought_upsert(text) is None
        assert engine.thought_get("h1") is not None
        return
    with pytest.raises(ValueError) as exc:
        engine.thought_upsert(text)
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("Thought decode: " + error), str(exc.value)
    assert engine.thought_get("h1") is None


VALIDATION_CASES = [
    (thought("", content=""), "thought_id required"),
    (thought(source_task_id=""), "source_task_id required"),
    (thought(content=""), "content required"),
    (thought(agent_occurrence_id=""), "agent_occurrence_id required"),
    (thought(thought_type=""), "thought_type required"),
    (thought(round_number=-1), "round_number must be >= 0, got -1"),
    (thought(thought_depth=-2), "thought_depth must be >= 0, got -2"),
]


@pytest.mark.parametrize("record,message", VALIDATION_CASES)
def test_write_rules_refuse_before_the_store(engine, record, message):
    raises(ro.Permanent, "invalid argument: " + message, engine.thought_upsert, dumps(record))
    assert engine.thought_list("{}", None, 10) == '{"items":[]}'


def test_the_task_and_the_parent_must_exist(engine):
    # One class and one text on both back-ends, naming the record that is not stored.
    for record, message in ((thought(source_task_id="nobody"), "conflict: upsert_thought: task nobody is not stored"),
                            (thought("child", parent_thought_id="h1"),
                             "conflict: upsert_thought: parent thought h1 is not stored")):
        raises(ro.Conflict, message, engine.thought_upsert, dumps(record))
    assert engine.thought_list("{}", None, 10) == '{"items":[]}'
    put(engine, "h1")
    assert put(engine, "child", parent_thought_id="h1")["parent_thought_id"] == "h1"
    # A thought may name itself: the row it names exists once it is written.
    assert put(engine, "self", parent_thought_id="self")["parent_thought_id"] == "self"


# ---------------------------------------------------------------------------------------------
# Status updates

def test_status_updates_stamp_the_row_and_replace_the_final_action(engine):
    before = put(engine, final_action={"old": 1}, context={"keep": 1})
    started = dt.datetime.now(dt.timezone.utc)
    assert engine.thought_update_status("h1", "processing", None) is True
    after = json.loads(engine.thought_get("h1"))
    assert after["status"] == "processing" and after["final_action"] == {"old": 1}
    stamped = dt.datetime.fromisoformat(after["updated_at"].replace("Z", "+00:00"))
    assert abs((stamped - started).total_seconds()) < 5
    assert {k: v for k, v in after.items() if k not in ("status", "updated_at")} == \
        {k: v for k, v in before.items() if k not in ("status", "updated_at")}
    assert engine.thought_update_status("h1", "processing", '{"y":2,"x":[]}') is True
    assert '"final_action":{"x":[],"y":2}' in engine.thought_get("h1")
    assert engine.thought_update_status("h1", "completed", "null") is True
    assert engine.thought_update_status(thought_id="h1", new_status="pending", final_action_json=None) is True
    assert '"final_action":null' in engine.thought_get("h1")
    assert engine.thought_update_status("missing", "failed", "{}") is False


def test_status_update_argument_refusals(engine):
    put(engine)
    for word in ["Completed", "active", "", " pending"]:
        raises(ValueError, f"unknown ThoughtStatus: {word}", engine.thought_update_status, "h1", word, None)
    raises(ValueError, "unknown ThoughtStatus: x", engine.thought_update_status, "", "x", "{bad")
    with pytest.raises(ValueError, match=r"^final_action_json decode: EOF while parsing a value at line 1 column 0$"):
        engine.thought_update_status("h1", "failed", "")
    raises(ro.Permanent, "invalid argument: thought_id required", engine.thought_update_status, "", "failed", None)
    with pytest.raises(TypeError):
        engine.thought_update_status("h1", "failed")
    assert json.loads(engine.thought_get("h1"))["status"] == "pending"


# ---------------------------------------------------------------------------------------------
# Listing

def test_pages_ties_and_filters(engine):
    for name in ["a", "c", "b", "d"]:
        put(engine, name)
    put(engine, "old", source_task_id="t2", status="failed", created_at="2026-03-01T11:00:00Z",
        updated_at="2026-03-01T11:00:00Z", parent_thought_id="a")
    for limit in (1, 2, 3, 5):
        seen = [item["thought_id"] for p in walk_pages(engine.thought_list, "{}", limit) for item in p["items"]]
        assert seen == ["d", "c", "b", "a", "old"], limit
    pages = walk_pages(engine.thought_list, "{}", 5)
    assert len(pages) == 2 and pages[1] == {"items": []}
    assert pages[0]["next_cursor"] == {"version": "v1", "last_ts": "2026-03-01T11:00:00Z", "last_id": "old"}
    cases = [
        ({"source_task_id": "t2"}, ["old"]),
        ({"status": "failed", "source_task_id": "t2"}, ["old"]),
        ({"status": "failed", "source_task_id": "t1"}, []),
        ({"parent_thought_id": "a"}, ["old"]),
        ({"agent_occurrence_id": "other"}, []),
        ({"updated_before": "2026-03-01T11:00:00Z"}, ["old"]),
        ({"updated_after": T0}, ["d", "c", "b", "a"]),
        ({"created_before": "2026-03-01T11:00:00Z"}, []),
        ({"created_after": "2026-03-01T13:00:01+02:00"}, ["d", "c", "b", "a"]),
        ({"created_before": "2026-03-01T13:00:01+02:00"}, ["old"]),
        ({"status": None, "mystery": [1]}, ["d", "c", "b", "a", "old"]),
    ]
    for filter_, expected in cases:
        assert ids(engine.thought_list(dumps(filter_), None, 10)) == expected, filter_
    # Text order of the stored times agrees with time order down to the microsecond.
    put(engine, "fine", updated_at="2026-03-01T12:00:00.000001Z")
    assert ids(engine.thought_list("{}", None, 1)) == ["fine"]


def test_listing_argument_refusals(engine):
    put(engine)
    for limit in (0, -1, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}", engine.thought_list,
               "{}", None, limit)
    assert ids(engine.thought_list("{}", None, 1)) == ids(engine.thought_list("{}", None, 10000)) == ["h1"]
    good = {"version": "v1", "last_ts": T0, "last_id": "x"}
    raises(ro.Permanent, "invalid argument: ThoughtCursor version V1 unsupported", engine.thought_list, "{}",
           dumps(dict(good, version="V1")), 10)
    for cursor, message in [
        (dumps(dict(good, version=1)), "ThoughtCursor decode: invalid type: integer `1`, expected a string"),
        ('{"version":"v1","last_ts":"2026-03-01T12:00:00Z"}', "ThoughtCursor decode: missing field `last_id`"),
        ("", "ThoughtCursor decode: EOF while parsing a value at line 1 column 0"),
    ]:
        with pytest.raises(ValueError) as exc:
            engine.thought_list("{}", cursor, 10)
        assert str(exc.value).startswith(message), str(exc.value)
    for filter_, message in [
        ("", "ThoughtFilter decode: EOF while parsing a value at line 1 column 0"),
        ("null", "ThoughtFilter decode: invalid type: null, expected struct ThoughtFilter at line 1 column 4"),
        ('{"status":"done"}', "ThoughtFilter decode: unknown variant `done`, expected one of `pending`, "
                              "`processing`, `completed`, `failed`, `deferred` at line 1 column 16"),
        ('{"source_task_id":"a","source_task_id":"a"}',
         "ThoughtFilter decode: duplicate field `source_task_id` at line 1 column 38"),
    ]:
        raises(ValueError, message, engine.thought_list, filter_, None, 10)
    with pytest.raises(ValueError):
        engine.thought_list("{bad", None, 0)


# ---------------------------------------------------------------------------------------------
# Deletion

DELETE_CONFLICT = {
    "sqlite": "conflict: delete_thought exec: FOREIGN KEY constraint failed",
    "postgres": 'conflict: delete_thought FK: update or delete on table "thoughts" violates foreign key constraint ',
}


def test_delete_leaf_first(engine, backend):
    put(engine, "parent")
    put(engine, "child", parent_thought_id="parent")
    with pytest.raises(ro.Conflict) as exc:
        engine.thought_delete("parent")
    assert str(exc.value).startswith(DELETE_CONFLICT[backend]), str(exc.value)
    assert engine.thought_get("parent") is not None and engine.thought_get("child") is not None
    assert engine.thought_delete("child") is True
    assert engine.thought_delete("child") is False
    assert engine.thought_delete("parent") is True
    assert engine.thought_delete("never") is False
    raises(ro.Permanent, "invalid argument: thought_id required", engine.thought_delete, "")


def test_records_that_name_a_thought_refuse_its_delete(store):
    engine, db = store
    references = [
        ("INSERT INTO {} (message_id, task_id, thought_id) VALUES (?, ?, ?)", "deferral_reports", ("m", "t1", "{}")),
        ("INSERT INTO {} (id, name, goal_description, status, trigger_prompt, origin_thought_id, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)", "scheduled_tasks", ("s", "n", "g", "PENDING", "p", "{}", T0)),
        ("INSERT INTO {} (feedback_id, target_thought_id) VALUES (?, ?)", "feedback_mappings", ("f", "{}")),
    ]
    for i, (sql, table, params) in enumerate(references):
        put(engine, f"h{i}")
        db.execute(sql.format(db.table("reruzuver", table)), tuple(p.format(f"h{i}") for p in params))
        with pytest.raises(ro.Conflict, match=r"^conflict: delete_thought"):
            engine.thought_delete(f"h{i}")
        assert engine.thought_get(f"h{i}") is not None, table


# ---------------------------------------------------------------------------------------------
# Descendants

def test_descendants_by_stored_depth_then_id(engine):
    assert engine.thought_get_descendants("nobody") == "[]"
    put(engine, "root")
    assert descendants(engine, "root") == [("root", 0)]
    put(engine, "b", parent_thought_id="root", thought_depth=1)
    put(engine, "a", parent_thought_id="root", thought_depth=1, source_task_id="t2")
    put(engine, "grand", parent_thought_id="a", thought_depth=2)
    put(engine, "sibling")
    assert descendants(engine, "root") == [("root", 0), ("a", 1), ("b", 1), ("grand", 2)]
    assert descendants(engine, "a") == [("a", 1), ("grand", 2)]
    # The stored depth decides the order, not the walk.
    put(engine, "shallow", parent_thought_id="grand", thought_depth=0)
    assert descendants(engine, "a")[0] == ("shallow", 0)
    items = json.loads(engine.thought_get_descendants("grand"))
    assert items == [json.loads(engine.thought_get("shallow")), json.loads(engine.thought_get("grand"))]
    assert engine.thought_delete("shallow") is True
    assert descendants(engine, "a") == [("a", 1), ("grand", 2)]
    raises(ro.Permanent, "invalid argument: thought_id required", engine.thought_get_descendants, "")


def test_parent_loops_end_the_walk(engine):
    put(engine, "self", parent_thought_id="self")
    put(engine, "a")
    put(engine, "b", parent_thought_id="a", thought_depth=1)
    put(engine, "c", parent_thought_id="b", thought_depth=2)
    put(engine, "a", parent_thought_id="c")  # a -> c -> b -> a
    started = time.monotonic()
    assert descendants(engine, "self") == [("self", 0)]
    assert descendants(engine, "a") == [("a", 0), ("b", 1), ("c", 2)]
    assert descendants(engine, "b") == [("a", 0), ("b", 1), ("c", 2)]
    assert time.monotonic() - started < 1


def test_closed_engine(engine):
    engine.close()
    for call in [
        lambda: engine.thought_upsert("{bad"),
        lambda: engine.thought_update_status("h1", "BAD", "{bad"),
        lambda: engine.thought_get("h1"),
        lambda: engine.thought_list("{bad", None, 0),
        lambda: engine.thought_delete("h1"),
        lambda: engine.thought_get_descendants("h1"),
    ]:
        with pytest.raises(ro.EngineClosed):
            call()


@pytest.mark.parametrize("method,signature", [
    ("thought_upsert", "($self, thought_json)"),
    ("thought_update_status", "($self, thought_id, new_status, final_action_json)"),
    ("thought_get", "($self, thought_id)"),
    ("thought_list", "($self, filter_json, cursor_json, limit)"),
    ("thought_delete", "($self, thought_id)"),
    ("thought_get_descendants", "($self, thought_id)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
