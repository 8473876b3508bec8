"""The task store: upsert with its correlation rule, get, the write-once shared claim, status
updates, keyset listing and deletion, each on SQLite and PostgreSQL."""

import datetime as dt
import json
import os
import subprocess
import sys
import textwrap

import pytest

import rodad_ovizara as ro
from agent_records import T0, column, dumps, ids, race, raises, task, thought, walk_pages

TASK_KEYS = ["task_id", "channel_id", "description", "status", "priority", "created_at", "updated_at",
             "parent_task_id", "context", "outcome", "retry_count", "signed_by", "signature", "signed_at",
             "updated_info_available", "updated_info_content", "agent_occurrence_id", "images"]

FULL_TASK = {
    "task_id": "full", "channel_id": "ch", "description": "déjà \"vu\"\n", "status": "deferred", "priority": -3,
    "created_at": "2026-01-02T03:04:05.123456789+01:00", "updated_at": "2026-01-02T03:04:05.5Z",
    "context": {"z": [1, {"y": 2, "x": 1}], "a": 1.50}, "outcome": "done", "retry_count": 2,
    "signed_by": "k", "signature": "sig", "signed_at": "2026-01-02T03:04:05z",
    "updated_info_available": True, "updated_info_content": "notice", "agent_occurrence_id": "occ",
    "images": [{"b": 1, "a": 2}],
}


@pytest.fixture
def store(db):
    """An engine and a direct connection on the same database."""
    return ro.Engine(db.dsn, "test-key"), db


def upsert(engine, **fields):
    return json.loads(engine.task_upsert(dumps(task(**fields))))


# ---------------------------------------------------------------------------------------------
# Upsert and get

def test_a_minimal_task_is_stored_in_utc_with_its_defaults(store):
    engine, db = store
    text = engine.task_upsert(dumps(task(created_at="2026-03-01T12:00:00+02:00", updated_at="2026-03-01T12:00:00+02:00")))
    expected_task = ('{"task_id":"t1","channel_id":"ch","description":"d","status":"pending","priority":0,'
                     '"created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:00:00Z","retry_count":0,'
                     '"updated_info_available":false,"agent_occurrence_id":"occ"}')
    assert text == '{"outcome":"stored","task":' + expected_task + "}"
    assert engine.task_get("t1") == expected_task
    created = db.execute(f"SELECT {db.as_text('created_at')} FROM {db.table('reruzuver', 'tasks')}").fetchone()[0]
    if db.kind == "sqlite":
        assert created == "2026-03-01T10:00:00.000000Z"
    else:
        assert dt.datetime.fromisoformat(created) == dt.datetime(2026, 3, 1, 10, tzinfo=dt.timezone.utc)


def test_every_member_round_trips_in_declaration_order(store):
    engine, db = store
    outcome = json.loads(engine.task_upsert(dumps(FULL_TASK).replace('"a":1.5', '"a":1.50')))
    stored = engine.task_get("full")
    assert json.loads(stored) == outcome["task"]
    assert list(json.loads(stored)) == [k for k in TASK_KEYS if k != "parent_task_id"]
    # Times lose what lies below the microsecond; JSON members come back with sorted keys and
    # their number text.
    assert '"created_at":"2026-01-02T02:04:05.123456Z","updated_at":"2026-01-02T03:04:05.500Z"' in stored
    assert '"signed_at":"2026-01-02T03:04:05Z"' in stored
    assert '"context":{"a":1.50,"z":[1,{"x":1,"y":2}]}' in stored and '"images":[{"a":2,"b":1}]' in stored
    if db.kind == "sqlite":
        row = db.execute("SELECT context_json, updated_at, signed_at, updated_info_available "
                         "FROM reruzuver_tasks").fetchone()
        assert row == ('{"a":1.50,"z":[1,{"x":1,"y":2}]}', "2026-01-02T03:04:05.500000Z",
                       "2026-01-02T03:04:05.000000Z", 1)


def test_a_null_context_is_absent_and_an_empty_one_is_kept(engine):
    assert "context" not in upsert(engine, context=None)["task"]
    engine.task_upsert('{"task_id":"t2","channel_id":"c","description":"d","status":"active","context":null,'
                       '"created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:00Z",'
                       '"agent_occurrence_id":"o"}')
    assert "context" not in json.loads(engine.task_get("t2"))
    assert upsert(engine, task_id="t3", context={})["task"]["context"] == {}


def test_upsert_overwrites_every_column_of_the_row(engine):
    upsert(engine, context={"k": 1}, outcome=[1], priority=5)
    again = upsert(engine, created_at="2026-05-05T00:00:00Z", agent_occurrence_id="other", status="failed")
    assert again["outcome"] == "stored"
    assert again["task"] == json.loads(engine.task_get("t1"))
    assert again["task"]["created_at"] == "2026-05-05T00:00:00Z"
    assert again["task"]["agent_occurrence_id"] == "other"
    assert "context" not in again["task"] and "outcome" not in again["task"] and again["task"]["priority"] == 0


def test_get_answers_none_for_unknown_ids_and_refuses_the_empty_one(engine):
    assert engine.task_get("missing") is None
    assert engine.task_get(" ") is None
    raises(ro.Permanent, "invalid argument: task_id required", engine.task_get, "")
    with pytest.raises(TypeError):
        engine.task_get(1)
    with pytest.raises(TypeError):
        engine.task_get()


def decode_cases():
    good = dumps(task())
    too_big = good[:-1] + ',"priority":2147483648}'
    twice = good[:-1] + ',"task_id":"t1"}'
    status_one = good.replace('"pending"', "1")
    positional = [v for k, v in task().items() if k != "agent_occurrence_id"]
    positional = positional[:4] + [0] + positional[4:6] + [None, None, None, 0, None, None, None, False, None, "occ"]
    cases = [
        ("{}", "missing field `task_id` at line 1 column 2"),
        (dumps(task(agent_occurrence_id=None)),
         "missing field `agent_occurrence_id`" + column(dumps(task(agent_occurrence_id=None)), "}")),
        (dumps(task(task_id=None, description=None)), "missing field `task_id`"),
        ('"t1"', 'invalid type: string "t1", expected struct Task at line 1 column 4'),
        ("null", "invalid type: null, expected struct Task at line 1 column 4"),
        (twice, "duplicate field `task_id`" + column(twice, ',"task_id"')),
        (too_big, "invalid value: integer `2147483648`, expected i32" + column(too_big, "2147483648")),
        (good[:-1] + ',"priority":5.0}', "invalid type: floating point `5.0`, expected i32"),
        (good[:-1] + ',"priority":null}', "invalid type: null, expected i32"),
        (good.replace('"pending"', '"Pending"'),
         "unknown variant `Pending`, expected one of `pending`, `active`, `completed`, `failed`, `cancelled`, "
         "`deferred`" + column(good, '"pending"')),
        (good.replace('"pending"', '"running"'), "unknown variant `running`, expected one of `pending`"),
        (status_one, "expected value" + column(status_one, '"status":1')),
        (good.replace('"pending"', '{"active":null}'), None),
        (good.replace(T0, "2026-03-01T12:00:00", 1), "created_at: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
        (dumps(task(updated_at="yesterday")), "updated_at: input contains invalid characters"),
        (good.replace(f'"{T0}"', "5", 1), "invalid type: integer `5`, expected an RFC 3339 formatted date and time"),
        (good.replace(T0, "2026-03-01 12:00:00 utx", 1), "created_at: input contains invalid characters"),
        (good.replace(T0, "2026-03-01 12:00:00 utc", 1), None),
        (good.replace(T0, "2026-03-01 12:00:00uTc", 1), None),
        (good + " x", "trailing characters at line 1 column " + str(len(good) + 2)),
        (good[:-1] + ',"extra":{"deep":[null,{"x":1}]}}', None),
        (dumps(positional), None),
        (dumps(positional + [{"a": 1}]), None),
        (dumps(positional[:16]), f"invalid length 16, expected struct Task with 18 elements at line 1 column "
                                 f"{len(dumps(positional[:16]))}"),
        (dumps(positional[:10]), "invalid length 16, expected struct Task with 18 elements"),
        (dumps(positional + [None, 1]), "trailing characters"),
        (good[:-1] + ',"images":' + "[" * 126 + "]" * 126 + "}", None),
        (good[:-1] + ',"images":' + "[" * 127 + "]" * 127 + "}", "recursion limit exceeded"),
    ]
    return cases


@pytest.mark.parametrize("text,error", decode_cases())
def test_task_json_is_read_by_the_record_rules(engine, text, error):
    for call in (engine.task_upsert, engine.task_try_claim_shared):
        if error is None:
            assert json.loads(call(text))["outcome"] in ("stored", "already_claimed")
            continue
        with pytest.raises(ValueError) as exc:
            call(text)
        assert type(exc.value) is ValueError
        assert str(exc.value).startswith("Task decode: " + error), str(exc.value)
        assert " at line 1 column " in str(exc.value)
    if error is not None:
        assert engine.task_list("{}", None, 10) == '{"items":[]}'


VALIDATION_CASES = [
    (task(task_id="", channel_id=""), "task_id required"),
    (task(channel_id=""), "channel_id required"),
    (task(description=""), "description required"),
    (task(agent_occurrence_id=""), "agent_occurrence_id required"),
    (task(retry_count=-1), "retry_count must be >= 0, got -1"),
    (task(context={"correlation_id": ""}), "context.correlation_id must be a non-empty string"),
    (task(context={"correlation_id": 5}), "context.correlation_id must be a non-empty string"),
    (task(context={"correlation_id": ["c"]}), "context.correlation_id must be a non-empty string"),
]


@pytest.mark.parametrize("record,message", VALIDATION_CASES)
def test_write_rules_refuse_before_the_store(engine, record, message):
    for call in (engine.task_upsert, engine.task_try_claim_shared):
        raises(ro.Permanent, "invalid argument: " + message, call, dumps(record))
    assert engine.task_list("{}", None, 10) == '{"items":[]}'


def test_blank_texts_negative_priorities_and_null_correlation_ids_pass(engine):
    assert upsert(engine, task_id=" ", description=" ", priority=-1)["outcome"] == "stored"
    assert upsert(engine, task_id="n1", context={"correlation_id": None})["outcome"] == "stored"
    assert upsert(engine, task_id="n2", context={"correlation_id": None})["outcome"] == "stored"
    assert upsert(engine, task_id="n3", context=["correlation_id"])["outcome"] == "stored"


MISSING_PARENT = {
    ("sqlite", "task_upsert"): "conflict: upsert_task insert: FOREIGN KEY constraint failed",
    ("sqlite", "task_try_claim_shared"): "conflict: try_claim_shared_task insert: FOREIGN KEY constraint failed",
    ("postgres", "task_upsert"):
        'conflict: upsert_task FK: insert or update on table "tasks" violates foreign key constraint "tasks_parent_fk"',
    ("postgres", "task_try_claim_shared"):
        'conflict: commit FK: insert or update on table "tasks" violates foreign key constraint "tasks_parent_fk"',
}


@pytest.mark.parametrize("method", ["task_upsert", "task_try_claim_shared"])
def test_a_missing_parent_is_a_conflict_and_stores_nothing(engine, backend, method):
    call = getattr(engine, method)
    raises(ro.Conflict, MISSING_PARENT[(backend, method)], call, dumps(task("child", parent_task_id="nobody")))
    assert engine.task_get("child") is None
    call(dumps(task("parent")))
    assert json.loads(call(dumps(task("child", parent_task_id="parent"))))["outcome"] == "stored"


# ---------------------------------------------------------------------------------------------
# The correlation rule

def test_one_correlation_id_names_one_task_per_occurrence(engine):
    a = upsert(engine, task_id="A", context={"correlation_id": "c-1", "n": 1})
    b = upsert(engine, task_id="B", context={"correlation_id": "c-1"}, description="other")
    assert b == {"outcome": "already_exists", "task": a["task"]}
    assert engine.task_get("B") is None
    assert upsert(engine, task_id="B2", context={"correlation_id": "c-1"}, agent_occurrence_id="occ2")["outcome"] == \
        "stored"
    # Re-upserting the holder with its own id keeps the rule; taking another task's id does not.
    assert upsert(engine, task_id="A", context={"correlation_id": "c-1"}, priority=3)["outcome"] == "stored"
    c = upsert(engine, task_id="C", context={"correlation_id": "c-2"})
    before = engine.task_get("A")
    taken = upsert(engine, task_id="A", context={"correlation_id": "c-2"}, description="moved")
    assert taken == {"outcome": "already_exists", "task": c["task"]}
    assert engine.task_get("A") == before
    # A claim of a new id that collides with the rule is refused, not lost: retrying cannot help.
    with pytest.raises(ro.Conflict, match=r"^conflict: try_claim_shared_task insert"):
        engine.task_try_claim_shared(dumps(task("D", context={"correlation_id": "c-2"})))
    assert engine.task_get("D") is None


def test_only_non_empty_texts_are_correlation_ids(store):
    engine, db = store
    # A row another writer stored with a numeric id is not in the index: the text "5" is free.
    db.execute(f"INSERT INTO {db.table('reruzuver', 'tasks')} (task_id, channel_id, description, status, "
               "created_at, updated_at, context_json, agent_occurrence_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               ("numeric", "ch", "d", "pending", T0, T0, '{"correlation_id":5}', "occ"))
    assert upsert(engine, task_id="text", context={"correlation_id": "5"})["outcome"] == "stored"
    assert upsert(engine, task_id="again", context={"correlation_id": "5"})["task"]["task_id"] == "text"


# ---------------------------------------------------------------------------------------------
# The shared claim

def test_a_claim_writes_once_and_answers_the_stored_row(engine):
    first = engine.task_try_claim_shared(dumps(task(description="mine", context={"b": 1, "a": [{"d": 1, "c": 2}]})))
    assert first.startswith('{"outcome":"stored","task":{"agent_occurrence_id":"occ","channel_id":"ch",'
                            '"context":{"a":[{"c":2,"d":1}],"b":1},"created_at":')
    assert first.endswith('"updated_at":"2026-03-01T12:00:00Z","updated_info_available":false}}')
    stored = json.loads(first)["task"]
    second = json.loads(engine.task_try_claim_shared(dumps(task(description="theirs", status="active"))))
    assert second == {"outcome": "already_claimed", "task": stored}
    assert json.loads(engine.task_get("t1")) == stored
    # The same row as task_get, keys sorted instead of declared.
    assert list(stored) == sorted(stored)
    upsert(engine, task_id="up", description="upserted")
    claimed = json.loads(engine.task_try_claim_shared(dumps(task("up", description="late"))))
    assert claimed["outcome"] == "already_claimed" and claimed["task"]["description"] == "upserted"
    assert engine.task_delete("t1") is True
    assert json.loads(engine.task_try_claim_shared(dumps(task(description="again"))))["outcome"] == "stored"


def test_eight_threads_claiming_one_task(engine):
    results = race(8, lambda i: json.loads(engine.task_try_claim_shared(dumps(task("race", description=f"w{i}")))))
    assert sorted(r["outcome"] for r in results) == ["already_claimed"] * 7 + ["stored"]
    assert len({dumps(r["task"]) for r in results}) == 1
    assert json.loads(engine.task_get("race")) == results[0]["task"]


CLAIMER = textwrap.dedent("""
    import json, sys, time
    import rodad_ovizara as ro
    dsn, me, start, count = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    engine = ro.Engine(dsn, "claimer-key")
    time.sleep(max(0.0, start - time.time()))
    out = {}
    for k in range(count):
        task = {"task_id": f"k{k}", "channel_id": "c", "description": me, "status": "pending",
                "created_at": "2026-03-01T12:00:00Z", "updated_at": "2026-03-01T12:00:00Z",
                "agent_occurrence_id": "o"}
        result = json.loads(engine.task_try_claim_shared(json.dumps(task)))
        out[task["task_id"]] = [result["outcome"], result["task"]["description"]]
    print(json.dumps(out))
""")


def test_two_processes_claiming_the_same_tasks(db, tmp_path):
    count = 30
    start = dt.datetime.now().timestamp() + 4
    env = dict(os.environ, NUVRA_DATA_DIR=str(tmp_path / "claimers"))
    procs = [subprocess.Popen([sys.executable, "-c", CLAIMER, db.dsn, me, str(start), str(count)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for me in ("p1", "p2")]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    for k in range(count):
        a, b = results[0][f"k{k}"], results[1][f"k{k}"]
        assert sorted([a[0], b[0]]) == ["already_claimed", "stored"]
        assert a[1] == b[1]  # both carry the winner's row


# ---------------------------------------------------------------------------------------------
# Status updates

def test_status_updates_stamp_the_row_and_replace_the_outcome(engine):
    upsert(engine, context={"keep": True}, outcome={"old": 1})
    before = json.loads(engine.task_get("t1"))
    started = dt.datetime.now(dt.timezone.utc)
    assert engine.task_update_status("t1", "completed", None) is True
    after = json.loads(engine.task_get("t1"))
    assert after["status"] == "completed" and after["outcome"] == {"old": 1}
    stamped = dt.datetime.fromisoformat(after["updated_at"].replace("Z", "+00:00"))
    assert abs((stamped - started).total_seconds()) < 5
    assert {k: v for k, v in after.items() if k not in ("status", "updated_at")} == \
        {k: v for k, v in before.items() if k not in ("status", "updated_at")}
    # No transition rules; the outcome is replaced whole; JSON null is a value.
    assert engine.task_update_status("t1", "pending", ' { "b" : 1 , "a" : [ ] } ') is True
    assert '"outcome":{"a":[],"b":1}' in engine.task_get("t1")
    assert engine.task_update_status("t1", "pending", "null") is True
    assert '"outcome":null' in engine.task_get("t1")
    assert engine.task_update_status(task_id="t1", new_status="active", outcome_json=None) is True
    assert '"outcome":null' in engine.task_get("t1")
    assert engine.task_update_status("missing", "active", "{}") is False
    assert engine.task_get("missing") is None


def test_status_update_argument_refusals(engine):
    upsert(engine)
    for word in ["Completed", "done", " pending", "pending ", ""]:
        raises(ValueError, f"unknown TaskStatus: {word}", engine.task_update_status, "t1", word, None)
    raises(ValueError, "unknown TaskStatus: ACTIVE", engine.task_update_status, "", "ACTIVE", "{bad")
    with pytest.raises(ValueError, match=r"^outcome_json decode: .* at line 1 column \d+$"):
        engine.task_update_status("t1", "active", "{bad")
    with pytest.raises(ValueError, match=r"^outcome_json decode: "):
        engine.task_update_status("t1", "active", "")
    raises(ro.Permanent, "invalid argument: task_id required", engine.task_update_status, "", "active", None)
    with pytest.raises(TypeError):
        engine.task_update_status("t1", "active")
    with pytest.raises(TypeError):
        engine.task_update_status("t1", "active", {})
    assert json.loads(engine.task_get("t1"))["status"] == "pending"


# ---------------------------------------------------------------------------------------------
# Listing

def test_pages_follow_the_cursor_to_an_empty_last_page(engine):
    for i in range(4):
        upsert(engine, task_id=f"t{i}", updated_at=f"2026-03-01T12:00:0{i}Z")
    pages = walk_pages(engine.task_list, "{}", 2)
    assert [[item["task_id"] for item in p["items"]] for p in pages] == [["t3", "t2"], ["t1", "t0"], []]
    assert pages[0]["next_cursor"] == {"version": "v1", "last_ts": "2026-03-01T12:00:02Z", "last_id": "t2"}
    assert engine.task_list("{}", dumps(pages[1]["next_cursor"]), 2) == '{"items":[]}'
    assert ids(engine.task_list("{}", None, 10000)) == ["t3", "t2", "t1", "t0"]
    assert "next_cursor" not in json.loads(engine.task_list("{}", None, 5))


def test_ties_on_updated_at_page_by_task_id_without_repeat_or_skip(engine):
    for name in ["a", "c", "b", "e", "d"]:
        upsert(engine, task_id=name)
    upsert(engine, task_id="older", updated_at="2026-03-01T11:00:00Z")
    for limit in (1, 2, 3, 4):
        seen = [item["task_id"] for p in walk_pages(engine.task_list, "{}", limit) for item in p["items"]]
        assert seen == ["e", "d", "c", "b", "a", "older"], limit


def test_filters_and_their_bounds(engine):
    upsert(engine, task_id="p", created_at="2026-03-01T10:00:00Z", updated_at="2026-03-01T10:00:00Z")
    upsert(engine, task_id="c1", parent_task_id="p", created_at="2026-03-01T11:00:00Z",
           updated_at="2026-03-01T11:00:00Z", status="active", channel_id="x")
    upsert(engine, task_id="c2", parent_task_id="p", created_at="2026-03-01T12:00:00Z",
           updated_at="2026-03-01T12:00:00Z", agent_occurrence_id="other")
    cases = [
        ({"status": "active"}, ["c1"]),
        ({"status": None, "priority": 7}, ["c2", "c1", "p"]),
        ({"agent_occurrence_id": "other"}, ["c2"]),
        ({"agent_occurrence_id": ""}, []),
        ({"channel_id": "x"}, ["c1"]),
        ({"parent_task_id": "p"}, ["c2", "c1"]),
        ({"updated_after": "2026-03-01T11:00:00Z"}, ["c2", "c1"]),
        ({"updated_before": "2026-03-01T11:00:00Z"}, ["c1", "p"]),
        ({"created_before": "2026-03-01T11:00:00Z"}, ["p"]),
        ({"created_after": "2026-03-01T11:00:00Z"}, ["c2", "c1"]),
        ({"updated_before": "2026-03-01T13:00:00+02:00"}, ["c1", "p"]),
        ({"created_after": "2026-03-01T11:00:00Z", "parent_task_id": "p", "status": "pending"}, ["c2"]),
    ]
    for filter_, expected in cases:
        assert ids(engine.task_list(dumps(filter_), None, 10)) == expected, filter_
    assert ids(engine.task_list('[null,"active"]', None, 10)) == ["c1"]
    # A cursor carries no filter: it continues below its point under whatever filter comes with it.
    cursor = json.loads(engine.task_list('{"parent_task_id":"p"}', None, 1))["next_cursor"]
    assert ids(engine.task_list("{}", dumps(cursor), 10)) == ["c1", "p"]


def test_listing_argument_refusals(engine):
    upsert(engine)
    for limit in (0, -1, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}", engine.task_list,
               "{}", None, limit)
    with pytest.raises(OverflowError):
        engine.task_list("{}", None, 2**63)
    with pytest.raises(TypeError):
        engine.task_list(None, None, 10)
    with pytest.raises(TypeError):
        engine.task_list("{}", None, "10")
    good = {"version": "v1", "last_ts": T0, "last_id": "x"}
    cursor_cases = [
        (dumps(dict(good, version="v2")), ro.Permanent, "invalid argument: TaskCursor version v2 unsupported"),
        (dumps(dict(good, version="V1")), ro.Permanent, "invalid argument: TaskCursor version V1 unsupported"),
        ('{"version":1,"last_ts":"2026-03-01T12:00:00Z","last_id":"x"}', ValueError,
         "TaskCursor decode: invalid type: integer `1`, expected a string at line 1 column 12"),
        ('{"version":"v1","last_ts":"2026-03-01T12:00:00Z"}', ValueError,
         "TaskCursor decode: missing field `last_id` at line 1 column 49"),
        ("null", ValueError, "TaskCursor decode: invalid type: null, expected struct TaskCursor at line 1 column 4"),
        ("", ValueError, "TaskCursor decode: EOF while parsing a value at line 1 column 0"),
    ]
    for cursor, cls, message in cursor_cases:
        raises(cls, message, engine.task_list, "{}", cursor, 10)
    filter_cases = [
        ('{"status":"Pending"}', "TaskFilter decode: unknown variant `Pending`, expected one of `pending`, `active`, "
                                 "`completed`, `failed`, `cancelled`, `deferred` at line 1 column 19"),
        ('{"status":"active","status":"active"}', "TaskFilter decode: duplicate field `status` at line 1 column 27"),
        ("null", "TaskFilter decode: invalid type: null, expected struct TaskFilter at line 1 column 4"),
        ('{"updated_after":"yesterday"}',
         "TaskFilter decode: updated_after: input contains invalid characters at line 1 column 28"),
        ("{} {}", "TaskFilter decode: trailing characters at line 1 column 4"),
    ]
    for filter_, message in filter_cases:
        raises(ValueError, message, engine.task_list, filter_, None, 10)
    # Decoding comes before the limit, the limit before the cursor's version.
    with pytest.raises(ValueError):
        engine.task_list("{bad", dumps(dict(good, version="v9")), 0)
    raises(ro.Permanent, "invalid argument: limit must be in [1, 10000], got 0", engine.task_list, "{}",
           dumps(dict(good, version="v9")), 0)


# ---------------------------------------------------------------------------------------------
# Deletion

def test_delete_answers_whether_a_row_went(engine):
    upsert(engine)
    assert engine.task_delete("t1") is True
    assert engine.task_delete("t1") is False
    assert engine.task_delete("never") is False
    raises(ro.Permanent, "invalid argument: task_id required", engine.task_delete, "")
    with pytest.raises(TypeError):
        engine.task_delete(None)


def test_deleting_a_task_removes_its_thoughts(engine):
    upsert(engine)
    engine.thought_upsert(dumps(thought("h1")))
    engine.thought_upsert(dumps(thought("h2", parent_thought_id="h1")))
    engine.thought_upsert(dumps(thought("h3", parent_thought_id="h2")))
    assert engine.task_delete("t1") is True
    assert [engine.thought_get(h) for h in ("h1", "h2", "h3")] == [None, None, None]
    assert engine.thought_delete("h1") is False


DELETE_CONFLICT = {
    "sqlite": "conflict: delete_task exec: FOREIGN KEY constraint failed",
    "postgres": 'conflict: delete_task FK: update or delete on table ',
}


def test_deletes_refused_while_other_records_name_the_task_or_its_thoughts(store):
    engine, db = store
    refused = DELETE_CONFLICT[db.kind]

    def refuse(task_id):
        with pytest.raises(ro.Conflict) as exc:
            engine.task_delete(task_id)
        assert str(exc.value).startswith(refused), str(exc.value)

    upsert(engine, task_id="parent")
    upsert(engine, task_id="child", parent_task_id="parent")
    refuse("parent")
    assert engine.task_get("parent") is not None and engine.task_get("child") is not None
    assert engine.task_delete("child") is True and engine.task_delete("parent") is True

    references = {
        "deferral report on the task": ("INSERT INTO {} (message_id, task_id, thought_id) VALUES (?, ?, ?)",
                                        "deferral_reports", ("m1", "{task}", "{thought}")),
        "scheduled task": ("INSERT INTO {} (id, name, goal_description, status, trigger_prompt, origin_thought_id, "
                           "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)", "scheduled_tasks",
                           ("s1", "n", "g", "PENDING", "p", "{thought}", T0)),
        "feedback mapping": ("INSERT INTO {} (feedback_id, target_thought_id) VALUES (?, ?)", "feedback_mappings",
                             ("f1", "{thought}")),
        "thought of another task": (None, None, None),
    }
    for i, (what, (sql, table, params)) in enumerate(references.items()):
        task_id, thought_id = f"t{i}", f"h{i}"
        upsert(engine, task_id=task_id)
        engine.thought_upsert(dumps(thought(thought_id, task_id)))
        engine.thought_upsert(dumps(thought(f"{thought_id}-inner", task_id, parent_thought_id=thought_id)))
        if sql:
            values = tuple(p.format(task=task_id, thought=thought_id) for p in params)
            db.execute(sql.format(db.table("reruzuver", table)), values)
        else:
            upsert(engine, task_id="elsewhere")
            engine.thought_upsert(dumps(thought("outside", "elsewhere", parent_thought_id=thought_id)))
        refuse(task_id)
        assert engine.thought_get(thought_id) is not None, what
        assert engine.thought_get(f"{thought_id}-inner") is not None, what


# ---------------------------------------------------------------------------------------------
# Stored rows

def test_stored_rows_that_do_not_read_fail_the_call(store):
    engine, db = store
    upsert(engine)
    table = db.table("reruzuver", "tasks")
    if db.kind == "sqlite":
        # SQLite's own "date time" form reads as UTC.
        db.execute(f"UPDATE {table} SET created_at = '2024-03-01 12:00:00'")
        assert json.loads(engine.task_get("t1"))["created_at"] == "2024-03-01T12:00:00Z"
        db.execute(f"UPDATE {table} SET created_at = 'last tuesday'")
        raises(ro.Transient, "backend: datetime parse: input contains invalid characters (raw=last tuesday)",
               engine.task_get, "t1")
        db.execute(f"UPDATE {table} SET created_at = '{T0}', outcome_json = '{{oops'")
        with pytest.raises(ro.Transient, match=r"^backend: json decode: .* \(raw=\{oops\)$"):
            engine.task_list("{}", None, 10)
        db.execute(f"UPDATE {table} SET outcome_json = NULL, priority = 3000000000")
        with pytest.raises(ro.Transient, match=r"^backend: decode priority: "):
            engine.task_get("t1")
    else:
        db.execute(f"ALTER TABLE {table} DROP CONSTRAINT tasks_status_check")
        db.execute(f"UPDATE {table} SET status = 'done'")
        raises(ro.Transient, "backend: unknown status: done", engine.task_get, "t1")
        raises(ro.Transient, "backend: unknown status: done", engine.task_list, "{}", None, 10)


def test_closed_engine(engine):
    engine.close()
    calls = [
        lambda: engine.task_upsert("{bad"),
        lambda: engine.task_get("t1"),
        lambda: engine.task_list("{bad", None, 0),
        lambda: engine.task_update_status("t1", "BAD", None),
        lambda: engine.task_try_claim_shared(dumps(task())),
        lambda: engine.task_delete("t1"),
    ]
    for call in calls:
        with pytest.raises(ro.EngineClosed):
            call()
    with pytest.raises(TypeError):
        engine.task_get(1)


@pytest.mark.parametrize("method,signature", [
    ("task_upsert", "($self, task_json)"),
    ("task_get", "($self, task_id)"),
    ("task_list", "($self, filter_json, cursor_json, limit)"),
    ("task_update_status", "($self, task_id, new_status, outcome_json)"),
    ("task_try_claim_shared", "($self, task_json)"),
    ("task_delete", "($self, task_id)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
