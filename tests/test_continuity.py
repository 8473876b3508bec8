"""The continuity-awareness store on SQLite and PostgreSQL: the write-once recording of a shutdown
tied to its graph node, the latest shutdown and the reactivation counter."""

import json

import pytest

import rodad_ovizara as ro
from agent_records import dumps, race, raises

T0 = "2026-03-01T12:00:00Z"
MAX_I32 = 2**31 - 1
SORTED_KEYS = ["agent_id", "deferred_goals", "expected_reactivation", "final_thoughts", "id", "initiated_by",
               "is_terminal", "preservation_node_id", "preservation_scope", "reactivation_count",
               "reactivation_instructions", "shutdown_reason", "shutdown_timestamp", "unfinished_tasks"]


def shutdown(id_="s1", **fields):
    """A minimal shutdown record's members, with `fields` added or replaced (None removes a member)."""
    record = {"id": id_, "agent_id": "agent", "shutdown_timestamp": T0, "is_terminal": False,
              "shutdown_reason": "maintenance", "initiated_by": "operator", "final_thoughts": "bye",
              "preservation_node_id": "mem", "preservation_scope": "IDENTITY", "reactivation_count": 0}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def add_node(engine, node_id="mem", scope="IDENTITY"):
    engine.nuvragraph_upsert_node(json.dumps({
        "node_id": node_id, "scope": scope, "node_type": "memory", "attributes": {}, "version": 1,
        "updated_by": "t", "updated_at": T0, "created_at": T0}), 0)


@pytest.fixture
def eng(engine):
    add_node(engine)
    return engine


def record(engine, **fields):
    return json.loads(engine.continuity_record(dumps(shutdown(**fields))))


def latest(engine, agent_id="agent"):
    text = engine.continuity_get_latest(agent_id)
    return None if text is None else json.loads(text)


def count_of(db, id_):
    table = db.table("reruzuver", "continuity_awareness")
    return db.execute(f"SELECT reactivation_count FROM {table} WHERE id = ?", (id_,)).fetchone()[0]


# ---------------------------------------------------------------------------------------------
# Recording

def test_the_first_record_stores_and_later_ones_get_the_stored_row(eng):
    first = eng.continuity_record(dumps(shutdown(
        unfinished_tasks=["b", "a"], deferred_goals={"z": 1, "a": 2}, reactivation_count=5,
        expected_reactivation="2026-03-02T02:00:00.123456789+02:00", reactivation_instructions="",
        shutdown_timestamp="2026-03-01T14:00:00+02:00")))
    assert first.startswith('{"outcome":"stored","record":{"agent_id":"agent",')
    got = json.loads(first)["record"]
    assert list(got) == SORTED_KEYS
    assert got["unfinished_tasks"] == ["b", "a"] and '"deferred_goals":{"a":2,"z":1}' in first
    assert got["shutdown_timestamp"] == T0 and got["expected_reactivation"] == "2026-03-02T00:00:00.123456Z"
    assert got["reactivation_count"] == 5 and got["reactivation_instructions"] == ""
    again = record(eng, agent_id="someone-else", final_thoughts="other")
    assert again == {"outcome": "already_claimed", "record": got}
    assert latest(eng, "someone-else") is None


def test_absent_optional_members_are_left_out(eng):
    got = record(eng, unfinished_tasks=None)["record"]
    assert "unfinished_tasks" not in got and "expected_reactivation" not in got and "deferred_goals" not in got
    text = eng.continuity_get_latest("agent")
    assert list(json.loads(text)) == ["id", "agent_id", "shutdown_timestamp", "is_terminal", "shutdown_reason",
                                      "initiated_by", "final_thoughts", "preservation_node_id",
                                      "preservation_scope", "reactivation_count"]
    empty = record(eng, id_="s2", unfinished_tasks=[], deferred_goals=None)["record"]
    assert empty["unfinished_tasks"] == [] and "deferred_goals" not in empty


@pytest.mark.parametrize("node,scope", [("missing", "IDENTITY"), ("mem", "LOCAL")])
def test_a_record_whose_graph_node_is_missing_is_a_conflict_and_stores_nothing(eng, backend, node, scope):
    step = "record_shutdown insert" if backend == "sqlite" else "record_shutdown commit"
    with pytest.raises(ro.Conflict) as exc:
        eng.continuity_record(dumps(shutdown(preservation_node_id=node, preservation_scope=scope)))
    assert type(exc.value) is ro.Conflict and str(exc.value).startswith(f"conflict: {step} FK: ")
    assert latest(eng) is None


def test_a_stored_id_answers_without_testing_the_node_again(eng):
    record(eng)
    again = record(eng, preservation_node_id="missing")
    assert again["outcome"] == "already_claimed" and again["record"]["preservation_node_id"] == "mem"


@pytest.mark.parametrize("fields,detail", [
    ({"id_": ""}, "id required"),
    ({"agent_id": ""}, "agent_id required"),
    ({"shutdown_reason": ""}, "shutdown_reason required"),
    ({"initiated_by": ""}, "initiated_by required"),
    ({"preservation_node_id": ""}, "preservation_node_id required"),
    ({"reactivation_count": -1}, "reactivation_count must be >= 0"),
    ({"initiated_by": "", "reactivation_count": -1, "shutdown_reason": ""}, "shutdown_reason required"),
])
def test_a_record_breaking_a_rule_is_refused(eng, fields, detail):
    raises(ro.Permanent, f"invalid argument: {detail}", lambda: record(eng, **fields))
    assert latest(eng) is None


def test_blank_texts_and_empty_final_thoughts_are_accepted(eng):
    got = record(eng, agent_id=" ", final_thoughts="", shutdown_reason="  ")["record"]
    assert (got["agent_id"], got["final_thoughts"], got["shutdown_reason"]) == (" ", "", "  ")


@pytest.mark.parametrize("payload", [
    dumps(shutdown(reactivation_count=None)),
    dumps(shutdown(preservation_scope=None)),
    dumps(shutdown(preservation_scope="identity")),
    dumps(shutdown(is_terminal=1)),
    dumps(shutdown(reactivation_count=2**31)),
    dumps(shutdown()) + "}",
])
def test_a_record_that_does_not_decode_is_refused_before_the_store(eng, payload):
    with pytest.raises(ValueError) as exc:
        eng.continuity_record(payload)
    assert type(exc.value) is ValueError and str(exc.value).startswith("ContinuityAwareness decode: ")
    assert latest(eng) is None


def test_racing_recorders_get_one_stored_and_the_same_row(eng):
    outcomes = race(8, lambda i: json.loads(eng.continuity_record(dumps(shutdown(final_thoughts=f"t{i}")))))
    assert sorted(o["outcome"] for o in outcomes) == ["already_claimed"] * 7 + ["stored"]
    assert len({dumps(o["record"]) for o in outcomes}) == 1


def test_a_closed_engine_refuses_first(eng):
    eng.close()
    for call in (lambda: eng.continuity_record("{"), lambda: eng.continuity_get_latest(""),
                 lambda: eng.continuity_record_reactivation("")):
        with pytest.raises(ro.EngineClosed):
            call()


# ---------------------------------------------------------------------------------------------
# Latest shutdown and reactivation

def test_an_agent_without_shutdowns(eng):
    record(eng, agent_id="other")
    assert eng.continuity_get_latest("agent") is None
    assert eng.continuity_record_reactivation("agent") is False
    assert eng.continuity_get_latest("AGENT") is None and eng.continuity_get_latest(" ") is None


def test_the_newest_shutdown_wins_even_when_terminal_but_reactivation_skips_it(store):
    engine, db = store
    add_node(engine)
    record(engine, id_="old", shutdown_timestamp="2026-03-01T10:00:00Z")
    record(engine, id_="end", shutdown_timestamp="2026-03-01T11:00:00Z", is_terminal=True)
    record(engine, id_="foreign", agent_id="other", shutdown_timestamp="2026-03-02T00:00:00Z")
    assert latest(engine)["id"] == "end"
    for n in range(1, 4):
        assert engine.continuity_record_reactivation("agent") is True
        assert (count_of(db, "old"), count_of(db, "end")) == (n, 0)
    # A newer non-terminal shutdown takes over the counting.
    record(engine, id_="new", shutdown_timestamp="2026-03-01T12:00:00Z")
    assert engine.continuity_record_reactivation("agent") is True
    assert (count_of(db, "old"), count_of(db, "new")) == (3, 1)
    assert latest(engine)["reactivation_count"] == 1
    # Re-recording shows the raised count.
    assert record(engine, id_="old")["record"]["reactivation_count"] == 3


def test_only_terminal_shutdowns_are_never_counted(store):
    engine, db = store
    add_node(engine)
    record(engine, id_="t1", is_terminal=True)
    assert engine.continuity_record_reactivation("agent") is False
    assert count_of(db, "t1") == 0 and latest(engine)["is_terminal"] is True


def test_concurrent_reactivations_each_count(eng):
    record(eng)
    assert race(8, lambda i: eng.continuity_record_reactivation("agent")) == [True] * 8
    assert latest(eng)["reactivation_count"] == 8


# A count at the top of its 32-bit field cannot be raised: refused as the caller's, in the same
# words on both back-ends and on every try (no retry helps), naming the field; nothing is written,
# and another agent's count still rises.
@pytest.mark.parametrize("start", [MAX_I32 - 1, MAX_I32])
def test_the_count_stops_at_the_32_bit_limit_on_both_back_ends(store, start):
    engine, db = store
    add_node(engine)
    record(engine, reactivation_count=start)
    record(engine, id_="s2", agent_id="other", reactivation_count=start - 1)
    if start < MAX_I32:
        assert engine.continuity_record_reactivation("agent") is True
    for _ in range(2):
        raises(ro.Permanent, "invalid argument: record_reactivation: reactivation_count of the latest shutdown of "
               "agent agent is 2147483647, the largest its 32-bit field holds; it cannot be raised",
               engine.continuity_record_reactivation, "agent")
    # The row keeps its count and still reads.
    assert count_of(db, "s1") == MAX_I32
    assert latest(engine)["reactivation_count"] == MAX_I32
    assert engine.continuity_record_reactivation("other") is True and count_of(db, "s2") == start


def test_an_empty_agent_id_is_refused(eng):
    raises(ro.Permanent, "invalid argument: agent_id required", eng.continuity_get_latest, "")
    raises(ro.Permanent, "invalid argument: agent_id required", eng.continuity_record_reactivation, "")
    with pytest.raises(TypeError):
        eng.continuity_get_latest(None)


def test_rows_written_by_hand_are_read_back_on_sqlite(store, backend):
    if backend != "sqlite":
        pytest.skip("stored texts are SQLite's")
    engine, db = store
    add_node(engine)
    record(engine)
    table = db.table("reruzuver", "continuity_awareness")
    cases = [
        ("shutdown_timestamp = '2026-03-01 12:00:00', is_terminal = 2, unfinished_tasks = ''", None),
        ("shutdown_timestamp = '2026-03-01T14:00:00+02:00'", None),
        ("unfinished_tasks = 'not json'", "backend: decode JSON: "),
        ("shutdown_timestamp = 'garbage'", "backend: datetime parse: "),
        ("reactivation_count = 2147483648",
         "backend: decode reactivation_count: out of range integral type conversion attempted"),
    ]
    for assignment, failure in cases:
        db.execute(f"UPDATE {table} SET {assignment} WHERE id = 's1'")
        if failure is None:
            got = latest(engine)
            assert got["shutdown_timestamp"] == T0 and "unfinished_tasks" not in got
        else:
            with pytest.raises(ro.Transient) as exc:
                engine.continuity_get_latest("agent")
            assert str(exc.value).startswith(failure)
        db.execute(f"UPDATE {table} SET shutdown_timestamp = '{T0}', unfinished_tasks = NULL, "
                   "reactivation_count = 0 WHERE id = 's1'")
    assert latest(engine)["is_terminal"] is True
