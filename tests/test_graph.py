"""Graph memory: versioned nodes, edges, incident edges, counts, node filters and queries, and the
bounded k-hop traversal, each on SQLite and PostgreSQL."""

import datetime as dt
import json
import pathlib
import threading
import uuid

import pytest

import rodad_ovizara as ro
from caller_keys import KEY_CASES, KEYED_OBJECTS
from conftest import pg_admin, raises

NODE_KEYS = ["node_id", "scope", "node_type", "attributes", "version", "updated_by", "updated_at", "created_at",
             "signature", "signing_key_id", "signature_verified"]
DEFAULT_CAP = 1048576
CAP_VAR = "RODAD_OVIZARA_GRAPH_MAX_ATTRIBUTES_BYTES"


def node(node_id="n1", scope="LOCAL", **fields):
    record = {"node_id": node_id, "scope": scope, "node_type": "agent", "attributes": {"b": 1, "a": 2},
              "version": 1, "updated_by": "writer", "updated_at": "2026-03-01T12:00:00.123456Z",
              "created_at": "2026-03-01T11:00:00Z"}
    record.update(fields)
    return json.dumps(record)


def edge(source, target, relationship="OWNS", scope="LOCAL", edge_id=None, **fields):
    record = {"edge_id": edge_id or str(uuid.uuid4()), "source_node_id": source, "target_node_id": target,
              "scope": scope, "relationship": relationship, "created_at": "2026-03-01T12:00:00Z"}
    record.update(fields)
    return json.dumps(record)


def at(second):
    return f"2020-03-01T12:00:{second:02d}Z"


def get(engine, node_id, scope="LOCAL"):
    text = engine.nuvragraph_get_node(node_id, scope)
    return None if text is None else json.loads(text)


def edges_of(engine, node_id, direction="both", relationships=None, scope="LOCAL"):
    return json.loads(engine.nuvragraph_get_edges_for_node(node_id, scope, direction, relationships))


def khop(engine, start, scope="LOCAL", **config):
    config.setdefault("edge_relationships", ["R"])
    config.setdefault("direction", "outgoing")
    return [(e["node"]["node_id"], e["depth"])
            for e in json.loads(engine.nuvragraph_traverse_k_hop(start, scope, json.dumps(config)))]


def node_row(db, node_id, scope="LOCAL"):
    return db.execute(f"SELECT signature, signing_key_id, vazariv_row_hash, {db.as_text('updated_at')}, "
                      f"signature_verified FROM {db.table('nuvragraph', 'nodes')} WHERE node_id = ? AND scope = ?",
                      (node_id, scope)).fetchone()


# ---------------------------------------------------------------------------------------------
# Node upsert and point read

def test_point_read_writes_the_node_in_field_order(engine, backend):
    engine.nuvragraph_upsert_node(node(signature="sig", signing_key_id="key-1"), 0)
    text = engine.nuvragraph_get_node("n1", "LOCAL")
    assert list(json.loads(text)) == NODE_KEYS and " " not in text
    assert '"attributes":{"a":2,"b":1}' in text
    assert '"updated_at":"2026-03-01T12:00:00.123456Z","created_at":"2026-03-01T11:00:00Z"' in text
    # Without a signature both signature keys are left out; the verified flag never is.
    engine.nuvragraph_upsert_node(node("n2", updated_at="2026-03-01T12:00:00.5+02:00"), 0)
    plain = json.loads(engine.nuvragraph_get_node("n2", "LOCAL"))
    assert list(plain) == [k for k in NODE_KEYS if k not in ("signature", "signing_key_id")]
    assert plain["updated_at"] == "2026-03-01T10:00:00.500Z"
    # Number text survives SQLite's text column; PostgreSQL's jsonb writes the number its own way.
    engine.nuvragraph_upsert_node(node("n3").replace('{"b": 1, "a": 2}', '{"z":{"y":1E+2,"x":[]},"m":-0}'), 0)
    expected = '{"m":-0,"z":{"x":[],"y":1E+2}}' if backend == "sqlite" else '{"m":0,"z":{"x":[],"y":100}}'
    assert f'"attributes":{expected}' in engine.nuvragraph_get_node("n3", "LOCAL")
    # Unknown ids, other scopes and the empty id read as None.
    assert engine.nuvragraph_get_node("n1", "IDENTITY") is None
    assert engine.nuvragraph_get_node("", "LOCAL") is None


CONFLICT_TEXT = {
    "sqlite": "conflict: version mismatch: expected_version={} did not match current row for (n1, LOCAL)",
    "postgres": "conflict: version mismatch: expected_version={} did not match current row "
                "(or insert raced with concurrent writer)",
}

# (version already stored or None, the node's own version, expected_version, version afterwards or None for
# a conflict)
VERSION_CASES = [
    (None, 1, 0, 1),
    (None, 5, 0, 5),
    (None, 1, 7, 1),
    (3, 10, 3, 4),
    (3, 1, 2, None),
    (3, 3, 0, None),
]


@pytest.mark.parametrize("stored,own,expected,after", VERSION_CASES)
def test_version_gate(engine, backend, stored, own, expected, after):
    if stored is not None:
        engine.nuvragraph_upsert_node(node(version=stored, node_type="before"), 0)
    call = lambda: engine.nuvragraph_upsert_node(node(version=own, node_type="after"), expected)  # noqa: E731
    if after is None:
        raises(ro.Conflict, CONFLICT_TEXT[backend].format(expected), call)
        assert get(engine, "n1")["version"] == stored and get(engine, "n1")["node_type"] == "before"
    else:
        assert call() is None
        assert get(engine, "n1")["version"] == after and get(engine, "n1")["node_type"] == "after"


def test_update_replaces_content_and_keeps_creation(store):
    engine, db = store
    engine.nuvragraph_upsert_node(node(signature="sig", signing_key_id="k", signature_verified=True,
                                       attributes={"_deleted": True, "keep": 1}), 0)
    # The writer's own claim of a verified signature is not stored.
    assert node_row(db, "n1")[:3] == ("sig", "k", "sig") and not node_row(db, "n1")[4]
    assert get(engine, "n1")["signature_verified"] is False
    engine.nuvragraph_upsert_node(node(version=9, node_type="other", updated_by="second",
                                       updated_at="2020-01-01T00:00:00Z", created_at="2030-01-01T00:00:00Z",
                                       attributes={"fresh": True}), 1)
    after = get(engine, "n1")
    assert after["version"] == 2 and after["node_type"] == "other" and after["updated_by"] == "second"
    assert after["updated_at"] == "2020-01-01T00:00:00Z" and after["created_at"] == "2026-03-01T11:00:00Z"
    # Replaced wholesale: the deletion mark does not survive an update that leaves it out.
    assert after["attributes"] == {"fresh": True}
    assert "signature" not in after and node_row(db, "n1")[:3] == (None, None, None)
    # The same id in another scope is another node with its own version.
    engine.nuvragraph_upsert_node(node(scope="IDENTITY", version=4), 0)
    assert get(engine, "n1", "IDENTITY")["version"] == 4 and get(engine, "n1")["version"] == 2


def test_sqlite_keeps_six_fraction_digits(store, backend):
    engine, db = store
    engine.nuvragraph_upsert_node(node(updated_at="2026-03-01T12:00:00.123456789+01:00"), 0)
    if backend == "sqlite":
        assert node_row(db, "n1")[3] == "2026-03-01T11:00:00.123456Z"
    assert get(engine, "n1")["updated_at"] == "2026-03-01T11:00:00.123456Z"


UPSERT_ARGUMENT_CASES = [
    (lambda e: e.nuvragraph_upsert_node(node(), -1), ro.Permanent,
     "invalid argument: expected_version must be >= 0"),
    (lambda e: e.nuvragraph_upsert_node(node(version=0), 1), ro.Permanent,
     "invalid argument: node.version must be >= 1"),
    (lambda e: e.nuvragraph_upsert_node(node(), 2**31), OverflowError, None),
    (lambda e: e.nuvragraph_upsert_node(node(), 0, None), TypeError, None),
    (lambda e: e.nuvragraph_upsert_node(node(), 0, bulk_import=1), TypeError, None),
    (lambda e: e.nuvragraph_upsert_node(node_json=node()), TypeError, None),
    (lambda e: e.nuvragraph_upsert_node(json.dumps({"node_id": "x"}), 0), ValueError,
     "GraphNode decode: missing field `scope` at line 1 column 16"),
    (lambda e: e.nuvragraph_upsert_node(node(version=2**31), 0), ValueError, None),
    (lambda e: e.nuvragraph_upsert_node(node(signature_verified=None), 0), ValueError, None),
    (lambda e: e.nuvragraph_upsert_node(node(scope="local"), 0), ValueError, None),
    (lambda e: e.nuvragraph_upsert_node(node()[:-1] + ', "version": 2}', 0), ValueError, None),
]


@pytest.mark.parametrize("call,cls,message", UPSERT_ARGUMENT_CASES)
def test_upsert_argument_errors(engine, call, cls, message):
    engine.nuvragraph_upsert_node(node(version=1), 0)  # a row the refused calls would match
    with pytest.raises(cls) as exc:
        call(engine)
    if message is not None:
        assert str(exc.value) == message
    if cls is ValueError:
        assert str(exc.value).startswith("GraphNode decode: ")
    assert get(engine, "n1")["version"] == 1


def test_node_decoding_defaults(engine):
    record = json.loads(node(signature=None))
    del record["attributes"]
    record["attributes"] = None
    engine.nuvragraph_upsert_node(json.dumps(record), 0)
    read = get(engine, "n1")
    assert read["attributes"] is None and read["signature_verified"] is False and "signature" not in read
    with pytest.raises(ValueError, match=r"^GraphNode decode: missing field `version`"):
        engine.nuvragraph_upsert_node(json.dumps({k: v for k, v in record.items() if k != "version"}), 0)


def sized(size):
    """Attributes whose compact text is exactly `size` bytes."""
    return {"k": "x" * (size - len('{"k":""}'))}


def test_attribute_cap_at_its_default(engine, monkeypatch):
    monkeypatch.delenv(CAP_VAR, raising=False)
    engine.nuvragraph_upsert_node(node(attributes=sized(DEFAULT_CAP)), 0)
    message = f"attributes too large: {DEFAULT_CAP + 1} bytes exceeds cap of {DEFAULT_CAP}"
    raises(ro.Permanent, message, engine.nuvragraph_upsert_node, node("big", attributes=sized(DEFAULT_CAP + 1)), 0)
    raises(ro.Permanent, message, engine.nuvragraph_upsert_edge, edge("a", "b", attributes=sized(DEFAULT_CAP + 1)))
    assert engine.nuvragraph_get_node("big", "LOCAL") is None and engine.nuvragraph_count_edges("LOCAL") == 0
    engine.nuvragraph_upsert_node(node("big", attributes=sized(DEFAULT_CAP + 1)), 0, True)
    engine.nuvragraph_upsert_edge(edge("a", "b", attributes=sized(2 * DEFAULT_CAP)), bulk_import=True)
    assert len(get(engine, "big")["attributes"]["k"]) == DEFAULT_CAP + 1 - 8
    assert engine.nuvragraph_count_edges("LOCAL") == 1


# The variable's value and the cap it gives.
CAP_FORMS = [
    ("+5", 5),
    ("0", 0),
    ("18446744073709551615", 18446744073709551615),
    (" 5", DEFAULT_CAP),
    ("5 ", DEFAULT_CAP),
    ("-5", DEFAULT_CAP),
    ("5k", DEFAULT_CAP),
    ("", DEFAULT_CAP),
    ("18446744073709551616", DEFAULT_CAP),
]


@pytest.mark.parametrize("raw,cap", CAP_FORMS)
def test_attribute_cap_variable(engine, monkeypatch, raw, cap):
    monkeypatch.setenv(CAP_VAR, raw)
    over = min(cap, DEFAULT_CAP) + 1
    call = lambda: engine.nuvragraph_upsert_node(node(attributes=sized(max(over, 8))), 0)  # noqa: E731
    if cap >= DEFAULT_CAP * 2:
        assert call() is None
    else:
        size = max(over, 8)
        raises(ro.Permanent, f"attributes too large: {size} bytes exceeds cap of {cap}", call)


def test_attribute_size_is_the_compact_text_and_the_cap_is_read_per_call(engine, monkeypatch):
    spaced = node().replace('{"b": 1, "a": 2}', '{ "b" :  1 ,\n "a" : 2 }')
    monkeypatch.setenv(CAP_VAR, "12")
    raises(ro.Permanent, "attributes too large: 13 bytes exceeds cap of 12", engine.nuvragraph_upsert_node, spaced, 0)
    monkeypatch.setenv(CAP_VAR, "13")
    engine.nuvragraph_upsert_node(spaced, 0)
    assert get(engine, "n1")["attributes"] == {"a": 2, "b": 1}


def test_concurrent_creations_of_one_key(make_engine):
    engine = make_engine()
    outcomes = []
    barrier = threading.Barrier(8)

    def create(i):
        barrier.wait()
        try:
            engine.nuvragraph_upsert_node(node(updated_by=f"w{i}"), 0)
            outcomes.append("stored")
        except ro.Conflict:
            outcomes.append("conflict")

    threads = [threading.Thread(target=create, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["conflict"] * 7 + ["stored"]
    assert get(engine, "n1")["version"] == 1


# ---------------------------------------------------------------------------------------------
# Deletion

def test_soft_delete_marks_and_raises_the_version(engine, backend):
    engine.nuvragraph_upsert_node(node(attributes={"_deleted": False, "keep": "me"}), 0)
    engine.nuvragraph_upsert_edge(edge("n1", "n2"))
    before = dt.datetime.now(dt.timezone.utc)
    assert engine.nuvragraph_delete_node("n1", "LOCAL", False) is True
    assert engine.nuvragraph_delete_node("n1", "LOCAL", hard=False) is True
    read = get(engine, "n1")
    assert read["version"] == 3 and read["attributes"] == {"_deleted": True, "keep": "me"}
    moved = dt.datetime.fromisoformat(read["updated_at"].replace("Z", "+00:00"))
    assert abs((moved - before).total_seconds()) < 5
    assert read["created_at"] == "2026-03-01T11:00:00Z" and read["updated_by"] == "writer"
    assert len(edges_of(engine, "n1")) == 1
    assert engine.nuvragraph_delete_node("missing", "LOCAL", False) is False
    # A writer holding the version from before the deletion is refused by the version gate.
    with pytest.raises(ro.Conflict):
        engine.nuvragraph_upsert_node(node(), 1)


@pytest.mark.parametrize("attributes", [[1, 2], "text", 5, True, None])
def test_soft_delete_refuses_attributes_that_are_not_an_object(engine, attributes):
    engine.nuvragraph_upsert_node(node(attributes=attributes), 0)
    raises(ro.Permanent, "invalid argument: soft delete_node: attributes of (n1, LOCAL) are not a JSON object",
           engine.nuvragraph_delete_node, "n1", "LOCAL", False)
    read = get(engine, "n1")
    assert read["version"] == 1 and read["attributes"] == attributes
    assert engine.nuvragraph_delete_node("n1", "LOCAL", True) is True


def test_hard_delete_removes_the_node_and_its_edges_in_its_scope(engine):
    engine.nuvragraph_upsert_node(node(), 0)
    engine.nuvragraph_delete_node("n1", "LOCAL", False)
    for source, target, scope in [("n1", "a", "LOCAL"), ("b", "n1", "LOCAL"), ("n1", "n1", "LOCAL"),
                                  ("n1", "a", "IDENTITY"), ("a", "b", "LOCAL")]:
        engine.nuvragraph_upsert_edge(edge(source, target, scope=scope))
    assert engine.nuvragraph_delete_node("n1", "LOCAL", True) is True
    assert engine.nuvragraph_get_node("n1", "LOCAL") is None
    assert edges_of(engine, "n1") == [] and len(edges_of(engine, "n1", scope="IDENTITY")) == 1
    assert engine.nuvragraph_count_edges("LOCAL") == 1
    # Without a node row the edges that name it still go, and the answer says the node was not there.
    engine.nuvragraph_upsert_edge(edge("ghost", "a"))
    assert engine.nuvragraph_delete_node("ghost", "LOCAL", True) is False
    assert edges_of(engine, "ghost") == []


def test_hard_delete_of_a_referenced_node_leaves_node_and_edges(store, backend):
    engine, db = store
    engine.nuvragraph_upsert_node(node(), 0)
    engine.nuvragraph_upsert_edge(edge("n1", "a"))
    engine.nuvragraph_upsert_edge(edge("b", "n1"))
    db.execute(f"INSERT INTO {db.table('reruzuver', 'continuity_awareness')} (id, agent_id, shutdown_timestamp, "
               "is_terminal, shutdown_reason, initiated_by, final_thoughts, preservation_node_id, preservation_scope) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               ("c1", "agent", "2026-03-01T00:00:00Z", False, "shutdown", "op", "bye", "n1", "LOCAL"))
    if backend == "sqlite":
        raises(ro.Conflict, "conflict: delete_node: FOREIGN KEY constraint failed",
               engine.nuvragraph_delete_node, "n1", "LOCAL", True)
    else:
        with pytest.raises(ro.Permanent) as exc:
            engine.nuvragraph_delete_node("n1", "LOCAL", True)
        assert type(exc.value) is ro.Permanent
        assert str(exc.value).startswith('invalid argument: delete_node FK: update or delete on table "nodes" '
                                         'violates foreign key constraint')
    assert get(engine, "n1") is not None and len(edges_of(engine, "n1")) == 2
    assert engine.nuvragraph_delete_node("n1", "LOCAL", False) is True


# ---------------------------------------------------------------------------------------------
# Edges

def test_edge_upsert_is_idempotent_on_its_id(engine):
    edge_id = str(uuid.uuid4())
    engine.nuvragraph_upsert_edge(edge("a", "b", edge_id=edge_id, weight=0.5, attributes={"y": 1, "x": [2]}))
    assert engine.nuvragraph_upsert_edge(edge("z", "b", "OTHER", edge_id=edge_id, weight=9, attributes=3)) is None
    assert edges_of(engine, "a") == [{"edge_id": edge_id, "source_node_id": "a", "target_node_id": "b",
                                      "scope": "LOCAL", "relationship": "OWNS", "weight": 0.5,
                                      "attributes": {"x": [2], "y": 1}, "created_at": "2026-03-01T12:00:00Z"}]
    assert edges_of(engine, "z") == []


def test_edge_fields_as_written_and_read(engine):
    engine.nuvragraph_upsert_edge(edge("a", "b", created_at="2026-03-01T14:00:00.25+02:00"))
    engine.nuvragraph_upsert_edge(edge("a", "c", weight=None, attributes=[1, "two"], created_at=at(1)))
    engine.nuvragraph_upsert_edge(edge("a", "d", weight=3, attributes=7, created_at=at(2)))
    got = {e["target_node_id"]: e for e in edges_of(engine, "a")}
    assert "weight" not in got["b"] and got["b"]["attributes"] is None
    assert got["b"]["created_at"] == "2026-03-01T12:00:00.250Z"
    assert "weight" not in got["c"] and got["c"]["attributes"] == [1, "two"]
    assert got["d"]["weight"] == 3.0 and got["d"]["attributes"] == 7
    assert list(got["d"]) == ["edge_id", "source_node_id", "target_node_id", "scope", "relationship", "weight",
                              "attributes", "created_at"]


def test_edge_id_forms(engine):
    # Every spelling PostgreSQL reads as one UUID is that one edge on both back-ends, given out in
    # the lower-case hyphenated form; a text that is no UUID is refused on both.
    hyphenated = "0f8fad5b-d9cb-469f-a165-70867728950e"
    forms = [hyphenated.upper(), "{" + hyphenated + "}", hyphenated.replace("-", ""), "urn:uuid:" + hyphenated]
    for i, form in enumerate(forms):
        engine.nuvragraph_upsert_edge(edge("a", f"t{i}", edge_id=form))
    got = edges_of(engine, "a")
    assert [(e["edge_id"], e["target_node_id"]) for e in got] == [(hyphenated, "t0")]
    raises(ro.Permanent, "invalid argument: edge_id parse: invalid length: expected 32, 36, 38 or 45 "
           "characters, found 2", engine.nuvragraph_upsert_edge, edge("a", "b", edge_id="ab"))
    for bad in ["g" * 32, "", "2026-03-01T12:00:00Z"]:
        with pytest.raises(ro.Permanent, match=r"^invalid argument: edge_id parse: "):
            engine.nuvragraph_upsert_edge(json.dumps({**json.loads(edge("a", "b")), "edge_id": bad}))
    assert engine.nuvragraph_count_edges("LOCAL") == 1


EDGE_DECODE_CASES = [
    (lambda e: e.nuvragraph_upsert_edge(json.dumps({**json.loads(edge("a", "b")), "created_at": None})),
     "GraphEdge decode: invalid type: null, expected an RFC 3339 formatted date and time string"),
    (lambda e: e.nuvragraph_upsert_edge(json.dumps({k: v for k, v in json.loads(edge("a", "b")).items()
                                                    if k != "created_at"})),
     "GraphEdge decode: missing field `created_at`"),
    (lambda e: e.nuvragraph_upsert_edge(edge("a", "b", scope="local")), "GraphEdge decode: unknown variant `local`"),
    (lambda e: e.nuvragraph_upsert_edge(json.dumps(["id", "a", "b", "LOCAL", "R", None, None])),
     "GraphEdge decode: invalid length 7"),
    (lambda e: e.nuvragraph_upsert_edge(edge("a", "b") + " x"), "GraphEdge decode: trailing characters"),
    (lambda e: e.nuvragraph_upsert_edge(""), "GraphEdge decode: EOF while parsing a value"),
]


@pytest.mark.parametrize("call,prefix", EDGE_DECODE_CASES)
def test_edge_decode_errors(engine, call, prefix):
    with pytest.raises(ValueError) as exc:
        call(engine)
    assert str(exc.value).startswith(prefix) and " at line " in str(exc.value)
    assert engine.nuvragraph_count_edges("LOCAL") == 0


def test_edge_positional_form_and_flags(engine):
    engine.nuvragraph_upsert_edge(json.dumps([str(uuid.uuid4()), "a", "b", "LOCAL", "R", 2, {"k": 1},
                                              "2026-03-01T12:00:00Z"]))
    assert edges_of(engine, "a")[0]["weight"] == 2.0
    with pytest.raises(TypeError):
        engine.nuvragraph_upsert_edge(edge("a", "c"), 1)
    with pytest.raises(TypeError):
        engine.nuvragraph_upsert_edge(edge("a", "c"), None)
    np = pytest.importorskip("numpy")
    engine.nuvragraph_upsert_edge(edge("a", "c", attributes=sized(DEFAULT_CAP + 1)), np.bool_(True))
    assert engine.nuvragraph_delete_node("nobody", "LOCAL", np.bool_(False)) is False
    assert engine.nuvragraph_count_edges("LOCAL") == 2


# ---------------------------------------------------------------------------------------------
# Incident edges

def test_directions_and_self_loops(engine):
    ab = edge("A", "B", created_at=at(1))
    ba = edge("B", "A", created_at=at(2))
    loop = edge("A", "A", "SELF", created_at=at(3))
    other_scope = edge("A", "B", scope="IDENTITY", created_at=at(4))
    for e in (ab, ba, loop, other_scope):
        engine.nuvragraph_upsert_edge(e)
    ids = lambda direction, rel=None: [e["edge_id"] for e in edges_of(engine, "A", direction, rel)]  # noqa: E731
    id_of = lambda text: json.loads(text)["edge_id"]  # noqa: E731
    assert ids("outgoing") == [id_of(loop), id_of(ab)]
    assert ids("incoming") == [id_of(loop), id_of(ba)]
    assert ids("both") == [id_of(loop), id_of(ba), id_of(ab)]
    assert ids("both", "[]") == ids("both") == ids("both", '["OWNS","SELF","OWNS"]')
    assert ids("both", '["SELF"]') == [id_of(loop)]
    assert ids("both", '["self"]') == [] and ids("both", '["NONE"]') == []
    assert ids("\\u0062oth") == ids("both")  # the word is read as JSON string content
    assert edges_of(engine, "nobody") == [] and edges_of(engine, "") == []


INCIDENT_ARGUMENT_CASES = [
    (("A", "local", "both", None), "unknown GraphScope: local"),
    (("A", " LOCAL", "both", None), "unknown GraphScope:  LOCAL"),
    (("A", "LOCAL", "Both", None), "EdgeDirection decode: unknown variant `Both`, expected one of `outgoing`, "
                                   "`incoming`, `both` at line 1 column 6"),
    (("A", "LOCAL", "all", None), "EdgeDirection decode: unknown variant `all`"),
    (("A", "LOCAL", 'both"', None), "EdgeDirection decode: "),
    (("A", "LOCAL", "both", "null"), "relationship_filter decode: invalid type: null, expected a sequence"),
    (("A", "LOCAL", "both", ""), "relationship_filter decode: EOF while parsing a value"),
    (("A", "LOCAL", "both", '{"a":1}'), "relationship_filter decode: invalid type: map, expected a sequence"),
    (("A", "LOCAL", "both", "[1]"), "relationship_filter decode: invalid type: integer `1`, expected a string"),
]


@pytest.mark.parametrize("args,prefix", INCIDENT_ARGUMENT_CASES)
def test_incident_edge_argument_errors(engine, args, prefix):
    with pytest.raises(ValueError) as exc:
        engine.nuvragraph_get_edges_for_node(*args)
    assert str(exc.value).startswith(prefix)


def test_incident_edges_order_by_time_whatever_the_stored_form(store, backend):
    engine, db = store
    engine.nuvragraph_upsert_edge(edge("A", "early", created_at="2026-03-01T08:00:00Z"))
    # A row that took the table's default time form, later in the same day.
    late = "2026-03-01 20:00:00.000" if backend == "sqlite" else "2026-03-01T20:00:00Z"
    db.execute(f"INSERT INTO {db.table('nuvragraph', 'edges')} (edge_id, source_node_id, target_node_id, scope, "
               "relationship, created_at) VALUES (?, 'A', 'late', 'LOCAL', 'TEMPORAL_NEXT', ?)",
               (str(uuid.uuid4()), late))
    got = edges_of(engine, "A")
    assert [e["target_node_id"] for e in got] == ["late", "early"]
    assert got[0]["created_at"] == "2026-03-01T20:00:00Z" and got[0]["attributes"] == {}


EDGE_SPELLINGS_MIGRATION = (pathlib.Path(__file__).resolve().parent.parent / "src" / "store" / "migrations" /
                            "sqlite" / "V146__graph_edge_ids_one_spelling.sql")


def stored_edges(db):
    """(edge_id, source, relationship, attributes) of every stored edge, by id."""
    table = db.table("nuvragraph", "edges")
    return sorted((str(r[0]), r[1], r[2], json.loads(r[3]) if isinstance(r[3], str) else r[3]) for r in db.execute(
        f"SELECT edge_id, source_node_id, relationship, attributes FROM {table}").fetchall())


def test_stored_spellings_of_one_uuid_merge_only_where_they_are_one_edge(store, backend):
    """A store written while SQLite kept edge ids as given: rows of one UUID merge into the first
    written only where they are the same edge (endpoints, scope and relationship); a UUID left with
    one edge takes the lower-case spelling, and different edges keep the spellings they were stored
    under. Nothing else is lost, and upserting any spelling again through the engine adds no row."""
    engine, db = store
    mixed, merged, single, relation = (uuid.UUID(int=n * 0xabcdef0123456789abcdef0123456789 // 7) for n in (1, 2, 3, 4))
    up = lambda u: str(u).upper()  # noqa: E731
    # (edge_id, source, relationship, attributes), in the order written.
    rows = [(up(mixed), "a", "R", {"n": "first"}),
            (f"{{{up(mixed)}}}", "a", "R", {"n": "same edge later"}),
            (f"urn:uuid:{mixed}", "c", "R", {"n": "another edge"}),
            (merged.hex, "b", "R", {"n": "first of two"}),
            (merged.hex.upper(), "b", "R", {"n": "second of two"}),
            (up(single), "d", "R", {"n": "alone"}),
            (up(relation), "e", "R", {"n": "one relationship"}),
            (relation.hex, "e", "S", {"n": "another relationship"})]
    if backend == "sqlite":
        rows.append(("legacy-edge-7", "f", "R", {"n": "no uuid"}))
    else:  # a UUID column holds one spelling: the first write of each UUID is the stored edge
        seen = set()
        rows = [r for r in rows if uuid.UUID(r[0].removeprefix("urn:uuid:")) not in seen
                and not seen.add(uuid.UUID(r[0].removeprefix("urn:uuid:")))]
    table = db.table("nuvragraph", "edges")
    cast = "?::jsonb" if backend == "postgres" else "?"
    for edge_id, source, relationship, attributes in rows:
        db.execute(f"INSERT INTO {table} (edge_id, source_node_id, target_node_id, scope, relationship, attributes, "
                   f"created_at) VALUES (?, ?, 't', 'LOCAL', ?, {cast}, '2026-03-01 08:00:00.000')",
                   (edge_id, source, relationship, json.dumps(attributes)))
    if backend == "sqlite":
        db.conn.executescript(f"BEGIN;\n{EDGE_SPELLINGS_MIGRATION.read_text()}\nCOMMIT;")
        assert stored_edges(db) == sorted([
            (up(mixed), "a", "R", {"n": "first"}),
            (f"urn:uuid:{mixed}", "c", "R", {"n": "another edge"}),
            (str(merged), "b", "R", {"n": "first of two"}),
            (str(single), "d", "R", {"n": "alone"}),
            (up(relation), "e", "R", {"n": "one relationship"}),
            (relation.hex, "e", "S", {"n": "another relationship"}),
            ("legacy-edge-7", "f", "R", {"n": "no uuid"})])
    before = stored_edges(db)
    # Where different edges stay under spellings of one UUID, each is reached by the id it is
    # stored under, and any other spelling names none of them: refused, naming them.
    several = {mixed: [up(mixed), f"urn:uuid:{mixed}"], relation: [up(relation), relation.hex]}
    for u in (mixed, merged, single, relation):
        stored = several.get(u, []) if backend == "sqlite" else []
        for form in {str(u), up(u), u.hex, f"{{{u}}}", *stored}:
            if len(stored) > 1 and form not in stored:
                canonical = str(u)
                raises(ro.Permanent, f"invalid argument: edge_id {canonical} is a spelling of the UUID of several "
                       f"edges, stored as {', '.join(sorted(stored))}", engine.nuvragraph_upsert_edge,
                       edge("z", "t", "AGAIN", edge_id=form))
            else:
                engine.nuvragraph_upsert_edge(edge("z", "t", "AGAIN", edge_id=form))
    assert stored_edges(db) == before
    got = edges_of(engine, "a", "outgoing")
    assert [(e["edge_id"], e["attributes"]) for e in got] == [(up(mixed) if backend == "sqlite" else str(mixed),
                                                               {"n": "first"})]
    # An id that is no UUID and names no stored edge stays refused on both.
    raises(ro.Permanent, "invalid argument: edge_id parse: invalid length: expected 32, 36, 38 or 45 characters, "
           "found 13", engine.nuvragraph_upsert_edge, edge("c", "t", edge_id="legacy-edge-8"))
    if backend == "sqlite":
        engine.nuvragraph_upsert_edge(edge("z", "t", "AGAIN", edge_id="legacy-edge-7"))
        assert stored_edges(db) == before


def test_an_edge_written_beside_the_engine_under_another_spelling_is_found(store, backend):
    engine, db = store
    one = uuid.uuid4()
    table = db.table("nuvragraph", "edges")
    db.execute(f"INSERT INTO {table} (edge_id, source_node_id, target_node_id, scope, relationship, created_at) "
               "VALUES (?, 'a', 't', 'LOCAL', 'BESIDE', '2026-03-01 08:00:00.000')", (str(one).upper(),))
    engine.nuvragraph_upsert_edge(edge("a", "t", "ENGINE", edge_id=str(one)))
    engine.nuvragraph_upsert_edge(edge("a", "t", "ENGINE", edge_id=one.hex))
    assert [e["relationship"] for e in edges_of(engine, "a")] == ["BESIDE"]
    assert engine.nuvragraph_count_edges("LOCAL") == 1
    # A new edge is written in the lower-case spelling.
    other = uuid.uuid4()
    engine.nuvragraph_upsert_edge(edge("b", "t", edge_id=str(other).upper()))
    assert [e["edge_id"] for e in edges_of(engine, "b")] == [str(other)]
    if backend == "sqlite":  # the lookup is served by the index over the id's digits
        plan = " ".join(r[3] for r in db.execute(
            f"EXPLAIN QUERY PLAN SELECT edge_id FROM {table} WHERE lower(replace(replace(replace(replace(edge_id, "
            "'urn:uuid:', ''), '{', ''), '}', ''), '-', '')) = ?", (one.hex,)))
        assert "nuvragraph_edges_uuid_digits" in plan, plan


# ---------------------------------------------------------------------------------------------
# Counts

def test_counts_per_scope(engine):
    assert engine.nuvragraph_count_edges("LOCAL") == 0
    assert engine.nuvragraph_count_nodes_by_type("LOCAL") == "{}"
    for i, (node_type, scope) in enumerate([("agent", "LOCAL"), ("agent", "LOCAL"), ("Agent", "LOCAL"),
                                            ("channel", "LOCAL"), ("agent", "IDENTITY")]):
        engine.nuvragraph_upsert_node(node(f"n{i}", scope, node_type=node_type), 0)
    engine.nuvragraph_upsert_edge(edge("n0", "n1"))
    engine.nuvragraph_upsert_edge(edge("nowhere", "nothing"))
    engine.nuvragraph_upsert_edge(edge("n0", "n1", scope="IDENTITY"))
    engine.nuvragraph_delete_node("n3", "LOCAL", False)
    assert engine.nuvragraph_count_edges("LOCAL") == 2 and engine.nuvragraph_count_edges("IDENTITY") == 1
    counts = engine.nuvragraph_count_nodes_by_type("LOCAL")
    assert " " not in counts and json.loads(counts) == {"agent": 2, "Agent": 1, "channel": 1}
    engine.nuvragraph_delete_node("n0", "LOCAL", True)
    assert engine.nuvragraph_count_edges("LOCAL") == 1
    assert json.loads(engine.nuvragraph_count_nodes_by_type("LOCAL")) == {"agent": 1, "Agent": 1, "channel": 1}
    assert engine.nuvragraph_count_edges("COMMUNITY") == 0


@pytest.mark.parametrize("scope", ["local", " LOCAL", "LOCAL ", "Local", ""])
def test_count_scope_names(engine, scope):
    raises(ValueError, f"unknown scope: {scope}", engine.nuvragraph_count_edges, scope)
    raises(ValueError, f"unknown scope: {scope}", engine.nuvragraph_count_nodes_by_type, scope)
    raises(ValueError, f"unknown GraphScope: {scope}", engine.nuvragraph_get_node, "n1", scope)
    raises(ValueError, f"unknown GraphScope: {scope}", engine.nuvragraph_delete_node, "n1", scope, True)


# ---------------------------------------------------------------------------------------------
# Node filters and queries

def query(engine, node_filter, cursor=None, limit=100):
    return json.loads(engine.nuvragraph_query_nodes(json.dumps(node_filter), cursor, limit))


FILTER_NODES = [
    ("agent:1", "agent", {"channel": "a", "tags": ["x", "y"], "n": 5}),
    ("agent:2", "agent", {"channel": "b", "tags": ["z"], "n": 5.0}),
    ("channel:general", "channel", {"channel": "x", "n": "5"}),
    ("channel:random", "channel", {"tags": {"x": 1}, "flag": True}),
    ("CHANNEL:upper", "channel", {"nested": {"k": "v"}, "list": ["a", "b"]}),
    ("other:1", "note", {"list": ["a"], "nums": [1, 2], "x') OR 1=1 --": "hit"}),
    ("other:2", "note", {"x": "y"}),
]
ALL = {n for n, _, _ in FILTER_NODES}
SQLITE_PATH = 'invalid argument: AttributeMatch.path must be alphanumeric/underscore (got "{}")'

# filter (the scope is added) → the matching ids, the same on both back-ends or per back-end; or the
# Permanent message.
FILTER_CASES = [
    ({}, ALL),
    ({"node_type": "agent"}, {"agent:1", "agent:2"}),
    ({"attributes_contains": {"channel": "a"}}, {"agent:1"}),
    ({"attributes_contains": {"n": 5}}, {"agent:1", "agent:2"}),
    ({"attributes_contains": {"list": ["a"]}}, {"sqlite": {"other:1"}, "postgres": {"other:1", "CHANNEL:upper"}}),
    ({"attributes_contains": {"nested": {"k": "v"}}}, {"CHANNEL:upper"}),
    ({"attributes_contains": {}}, ALL),
    ({"attributes_contains": None}, ALL),
    ({"attributes_contains": [1]}, {"sqlite": "invalid argument: attributes_contains must be a JSON object",
                                    "postgres": set()}),
    ({"attributes_contains": "x"}, {"sqlite": "invalid argument: attributes_contains must be a JSON object",
                                    "postgres": set()}),
    ({"attributes_contains": {"x": None}}, set()),
    ({"updated_after": at(2), "updated_before": at(4)}, {"agent:2", "channel:general", "channel:random"}),
    ({"updated_after": "2020-03-01T14:00:04+02:00"}, ALL - {"agent:1", "agent:2", "channel:general"}),
    ({"updated_after": at(4), "updated_before": at(2)}, set()),
    ({"exclude": {"node_type": "channel", "node_id_pattern": "channel:%"}},
     {"sqlite": ALL - {"channel:general", "channel:random", "CHANNEL:upper"},
      "postgres": ALL - {"channel:general", "channel:random"}}),
    ({"exclude": {"node_type": "agent", "node_id_pattern": "agent:_"}}, ALL - {"agent:1", "agent:2"}),
    ({"attribute_match": {"path": "channel", "equals_any": ["a", "b"]}}, {"agent:1", "agent:2"}),
    ({"attribute_match": {"path": "n", "equals_any": ["5"]}},
     {"sqlite": {"channel:general"}, "postgres": {"agent:1", "channel:general"}}),
    ({"attribute_match": {"path": "tags", "array_contains_any": ["x"]}},
     {"sqlite": {"agent:1"}, "postgres": {"agent:1", "channel:random"}}),
    ({"attribute_match": {"path": "nums", "array_contains_any": ["1"]}}, set()),
    ({"attribute_match": {"path": "channel", "equals_any": ["x"], "array_contains_any": ["y"]}},
     {"channel:general"}),
    ({"attribute_match": {"path": "tags", "equals_any": ["nothing"], "array_contains_any": ["z"]}}, {"agent:2"}),
    ({"node_type": "agent", "attribute_match": {"path": "channel", "equals_any": ["a", "x"]}}, {"agent:1"}),
    ({"attribute_match": {"path": "channel", "equals_any": [], "array_contains_any": None}}, ALL),
    ({"attribute_match": {"path": ""}}, "invalid argument: AttributeMatch.path must be non-empty"),
    ({"attribute_match": {"path": "a.b", "equals_any": ["1"]}}, {"sqlite": SQLITE_PATH.format("a.b"),
                                                                 "postgres": set()}),
    ({"attribute_match": {"path": "x') OR 1=1 --", "equals_any": ["hit"]}},
     {"sqlite": SQLITE_PATH.format("x') OR 1=1 --"), "postgres": {"other:1"}}),
    ({"attribute_match": {"path": "é"}}, {"sqlite": SQLITE_PATH.format("é"), "postgres": ALL}),
    ({"attribute_match": {"path": "a-b"}}, {"sqlite": SQLITE_PATH.format("a-b"), "postgres": ALL}),
]


@pytest.fixture
def filter_engine(engine):
    for second, (node_id, node_type, attributes) in enumerate(FILTER_NODES, start=1):
        engine.nuvragraph_upsert_node(node(node_id, node_type=node_type, attributes=attributes,
                                           updated_at=at(second)), 0)
    engine.nuvragraph_upsert_node(node("agent:1", "IDENTITY", node_type="agent", attributes={"channel": "a"}), 0)
    engine.nuvragraph_delete_node("other:2", "LOCAL", False)  # soft-deleted nodes are ordinary rows
    return engine


@pytest.mark.parametrize("extra,expected", FILTER_CASES)
def test_filters(filter_engine, backend, extra, expected):
    if isinstance(expected, dict):
        expected = expected[backend]
    node_filter = {"scope": "LOCAL", **extra}
    if isinstance(expected, str):
        raises(ro.Permanent, expected, query, filter_engine, node_filter)
        raises(ro.Permanent, expected, filter_engine.nuvragraph_count_nodes, json.dumps(node_filter))
        return
    page = query(filter_engine, node_filter)
    ids = [n["node_id"] for n in page["items"]]
    assert set(ids) == expected and len(ids) == len(expected)
    assert all(n["scope"] == "LOCAL" for n in page["items"]) and "next_cursor" not in page
    assert filter_engine.nuvragraph_count_nodes(json.dumps(node_filter)) == len(expected)


def test_paging_splits_equal_instants_without_loss(engine):
    # Positions 8 to 12 of the order share one instant and straddle the first page boundary.
    for i in range(25):
        second = 50 if 8 <= i <= 12 else 59 - i if i < 8 else 45 - i
        engine.nuvragraph_upsert_node(node(f"p{i:02d}", updated_at=at(second)), 0)
    expected = [f"p{i:02d}" for i in range(8)] + ["p12", "p11", "p10", "p09", "p08"] + \
               [f"p{i:02d}" for i in range(13, 25)]
    seen, cursor, pages = [], None, []
    while True:
        page = query(engine, {"scope": "LOCAL"}, cursor, 10)
        pages.append(len(page["items"]))
        seen += [n["node_id"] for n in page["items"]]
        if "next_cursor" not in page:
            assert list(page) == ["items"]
            break
        assert list(page["next_cursor"]) == ["version", "last_ts", "last_id"]
        assert page["next_cursor"]["version"] == "v1"
        assert page["next_cursor"]["last_id"] == page["items"][-1]["node_id"]
        assert page["next_cursor"]["last_ts"] == page["items"][-1]["updated_at"]
        cursor = json.dumps(page["next_cursor"])
    assert pages == [10, 10, 5] and seen == expected
    assert engine.nuvragraph_count_nodes(json.dumps({"scope": "LOCAL"})) == 25
    # A full last page still names its last row; the page after it is empty and has no cursor.
    full = query(engine, {"scope": "LOCAL"}, None, 25)
    assert len(full["items"]) == 25 and "next_cursor" in full
    assert engine.nuvragraph_query_nodes('{"scope":"LOCAL"}', json.dumps(full["next_cursor"]), 25) == '{"items":[]}'
    # The cursor is only a bound: a narrower filter or another limit applies on the next call.
    rest = query(engine, {"scope": "LOCAL", "node_type": "none"}, json.dumps(full["next_cursor"]), 1)
    assert rest == {"items": []}
    assert [n["node_id"] for n in query(engine, {"scope": "LOCAL"},
                                        json.dumps(["v1", at(50), "p10"]), 3)["items"]] == ["p09", "p08", "p13"]


QUERY_ERROR_CASES = [
    ({}, None, 10, ro.Permanent, "invalid argument: NodeFilter.scope is required (AV-47)"),
    ({"scope": None}, None, 10, ro.Permanent, "invalid argument: NodeFilter.scope is required (AV-47)"),
    ({}, None, 0, ro.Permanent, "invalid argument: NodeFilter.scope is required (AV-47)"),
    ({"scope": "LOCAL"}, None, 0, ro.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ({"scope": "LOCAL"}, None, 10001, ro.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ({"scope": "LOCAL"}, None, -5, ro.Permanent, "invalid argument: limit must be in [1, 10000], got -5"),
    ({"scope": "LOCAL", "attribute_match": {"path": ""}}, None, 0, ro.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    ({"scope": "LOCAL", "attribute_match": {"path": ""}}, '["V1", "2026-03-01T12:00:00Z", "x"]', 5, ro.Permanent,
     "invalid argument: AttributeMatch.path must be non-empty"),
    ({"scope": "LOCAL"}, '{"version":"V1","last_ts":"2026-03-01T12:00:00Z","last_id":"x"}', 5, ro.Permanent,
     "invalid argument: ListCursor version V1 unsupported (expected v1)"),
    ({"scope": "LOCAL"}, '{"version":"v2","last_ts":"2026-03-01T12:00:00Z","last_id":"x"}', 5, ro.Permanent,
     "invalid argument: ListCursor version v2 unsupported (expected v1)"),
    ({"scope": "LOCAL"}, '{"version":" v1","last_ts":"2026-03-01T12:00:00Z","last_id":"x"}', 5, ro.Permanent,
     "invalid argument: ListCursor version  v1 unsupported (expected v1)"),
    ({"scope": "local"}, None, 5, ValueError, "NodeFilter decode: unknown variant `local`, expected one of `LOCAL`, "
                                              "`IDENTITY`, `ENVIRONMENT`, `COMMUNITY` at line 1 column 17"),
    ({"scope": "local"}, "", 5, ValueError, "NodeFilter decode: "),
    ({"scope": "LOCAL"}, '{"version":1,"last_ts":"2026-03-01T12:00:00Z","last_id":"x"}', 5, ValueError,
     "ListCursor decode: invalid type: integer `1`, expected a string"),
    ({"scope": "LOCAL"}, '{"version":"v1","last_ts":"2026-03-01T12:00:00Z"}', 5, ValueError,
     "ListCursor decode: missing field `last_id`"),
    ({"scope": "LOCAL"}, "", 5, ValueError, "ListCursor decode: EOF while parsing a value"),
    ({"scope": "LOCAL"}, "null", 5, ValueError, "ListCursor decode: invalid type: null"),
    ({"scope": "LOCAL", "updated_after": "yesterday"}, None, 5, ValueError, "NodeFilter decode: "),
    ({"scope": "LOCAL", "exclude": {"node_type": "a"}}, None, 5, ValueError,
     "NodeFilter decode: missing field `node_id_pattern`"),
    ({"scope": "LOCAL", "node_type": "a\0b"}, None, 5, ro.Permanent, "invalid argument: node_type holds a NUL byte"),
    ({"scope": "LOCAL"}, '["v1", "2026-03-01T12:00:00Z", "a\\u0000"]', 5, ro.Permanent,
     "invalid argument: cursor holds a NUL byte"),
]


@pytest.mark.parametrize("node_filter,cursor,limit,cls,message", QUERY_ERROR_CASES)
def test_query_errors(engine, node_filter, cursor, limit, cls, message):
    with pytest.raises(cls) as exc:
        engine.nuvragraph_query_nodes(json.dumps(node_filter), cursor, limit)
    assert type(exc.value) is cls and str(exc.value).startswith(message)


COUNT_ERROR_CASES = [
    ({}, ro.Permanent, "invalid argument: NodeFilter.scope is required (AV-47)"),
    ({"scope": None, "attribute_match": {"path": ""}}, ro.Permanent,
     "invalid argument: NodeFilter.scope is required (AV-47)"),
    ({"scope": "LOCAL", "attribute_match": {"path": ""}}, ro.Permanent,
     "invalid argument: AttributeMatch.path must be non-empty"),
    ({"scope": "LOCAL", "exclude": {"node_type": "a", "node_id_pattern": "\0"}}, ro.Permanent,
     "invalid argument: exclude.node_id_pattern holds a NUL byte"),
    ({"scope": "Local"}, ValueError, "NodeFilter decode: unknown variant `Local`"),
]


@pytest.mark.parametrize("node_filter,cls,message", COUNT_ERROR_CASES)
def test_count_nodes_errors(engine, node_filter, cls, message):
    with pytest.raises(cls) as exc:
        engine.nuvragraph_count_nodes(json.dumps(node_filter))
    assert type(exc.value) is cls and str(exc.value).startswith(message)


def test_query_limit_range(engine):
    engine.nuvragraph_upsert_node(node(), 0)
    for limit in (1, 10000):
        assert len(query(engine, {"scope": "LOCAL"}, None, limit)["items"]) == 1
    with pytest.raises(OverflowError):
        engine.nuvragraph_query_nodes('{"scope":"LOCAL"}', None, 2**63)
    with pytest.raises(TypeError):
        engine.nuvragraph_query_nodes('{"scope":"LOCAL"}', limit=5)


def test_a_key_that_reads_as_no_json_path_is_still_a_key(filter_engine):
    # "" and "tags[" make no SQLite JSON path; as keys they are simply absent from every node.
    for contains in ({"": 1}, {"tags[": 1}):
        node_filter = json.dumps({"scope": "LOCAL", "attributes_contains": contains})
        assert json.loads(filter_engine.nuvragraph_query_nodes(node_filter, None, 10)) == {"items": []}
        assert filter_engine.nuvragraph_count_nodes(node_filter) == 0


@pytest.fixture
def keyed_engine(engine):
    for name, attributes in KEYED_OBJECTS.items():
        engine.nuvragraph_upsert_node(node(name, attributes=attributes), 0)
    return engine


@pytest.mark.parametrize("contains,expected", KEY_CASES)
def test_attributes_contains_takes_each_key_as_one_key(keyed_engine, contains, expected):
    node_filter = {"scope": "LOCAL", "attributes_contains": contains}
    assert {n["node_id"] for n in query(keyed_engine, node_filter)["items"]} == expected
    assert keyed_engine.nuvragraph_count_nodes(json.dumps(node_filter)) == len(expected)


# ---------------------------------------------------------------------------------------------
# k-hop traversal

def chain(engine, links, scope="LOCAL", relationship="R"):
    for source, target in links:
        for node_id in (source, target):
            if engine.nuvragraph_get_node(node_id, scope) is None:
                engine.nuvragraph_upsert_node(node(node_id, scope), 0)
        engine.nuvragraph_upsert_edge(edge(source, target, relationship, scope))


def test_khop_cycle_returns_each_node_once_at_its_least_depth(engine):
    chain(engine, [("A", "B"), ("B", "C"), ("C", "A")])
    assert khop(engine, "A", max_depth=16) == [("A", 0), ("B", 1), ("C", 2)]
    assert khop(engine, "A", max_depth=1) == [("A", 0), ("B", 1)]
    assert khop(engine, "A", max_depth=16, direction="incoming") == [("A", 0), ("C", 1), ("B", 2)]
    assert khop(engine, "B", max_depth=1, direction="both") == [("B", 0), ("A", 1), ("C", 1)]


def test_khop_follows_only_matching_edges(engine):
    chain(engine, [("S", "A"), ("A", "B"), ("B", "C"), ("S", "C")])
    chain(engine, [("S", "X")], relationship="r")
    chain(engine, [("S", "Y")], relationship="OTHER")
    chain(engine, [("S", "Z")], scope="IDENTITY")
    engine.nuvragraph_upsert_node(node("Z"), 0)
    engine.nuvragraph_upsert_edge(edge("S", "Z", "R", "IDENTITY"))
    # A path through an id without a node row goes on past it.
    engine.nuvragraph_upsert_edge(edge("C", "ghost", "R"))
    engine.nuvragraph_upsert_edge(edge("ghost", "G", "R"))
    engine.nuvragraph_upsert_node(node("G"), 0)
    engine.nuvragraph_upsert_edge(edge("T", "S", "R"))
    engine.nuvragraph_upsert_node(node("T"), 0)
    engine.nuvragraph_upsert_edge(edge("B", "B", "R"))  # a self-loop changes nothing
    assert khop(engine, "S", max_depth=16) == [("S", 0), ("A", 1), ("C", 1), ("B", 2), ("G", 3)]
    assert khop(engine, "S", max_depth=16, edge_relationships=["R", "OTHER"])[:4] == \
        [("S", 0), ("A", 1), ("C", 1), ("Y", 1)]
    assert khop(engine, "S", max_depth=1, direction="incoming") == [("S", 0), ("T", 1)]
    assert ("T", 1) in khop(engine, "S", max_depth=1, direction="both")
    assert khop(engine, "nobody", max_depth=3) == [] and khop(engine, "", max_depth=3) == []
    engine.nuvragraph_upsert_edge(edge("lonely", "A", "R"))
    assert khop(engine, "lonely", max_depth=3) == []  # no node row to start from
    engine.nuvragraph_delete_node("A", "LOCAL", False)
    assert ("A", 1) in khop(engine, "S", max_depth=2)


def test_khop_breadth_bound(engine, backend):
    chain(engine, [("S", "A"), ("S", "B"), ("S", "C"), ("A", "D"), ("B", "E")])
    one = khop(engine, "S", max_depth=1, per_level_limit=1)
    assert one[0] == ("S", 0) and len(one) == 2 and one[1][0] in {"A", "B", "C"}
    two = khop(engine, "S", max_depth=2, per_level_limit=2)
    assert two[0] == ("S", 0) and len(two) <= 5
    assert len(khop(engine, "S", max_depth=2)) == 6  # per_level_limit defaults to 1024


def depths(walk):
    out = {}
    for node_id, depth in walk:
        out.setdefault(depth, []).append(node_id)
    return out


# Each level keeps at most per_level_limit of its edge matches and the walk goes on from those
# alone; the answer is not cut afterwards, so a chain walked with limit 1 is walked to its end.
@pytest.mark.parametrize("links, start, config, expected", [
    ([("A", "B"), ("B", "C"), ("C", "D")], "A", dict(max_depth=3, per_level_limit=1),
     {0: ["A"], 1: ["B"], 2: ["C"], 3: ["D"]}),
    ([("A", "B"), ("B", "C"), ("C", "D")], "D", dict(max_depth=16, per_level_limit=1, direction="incoming"),
     {0: ["D"], 1: ["C"], 2: ["B"], 3: ["A"]}),
    ([("A", "B"), ("B", "A")], "A", dict(max_depth=16, per_level_limit=1), {0: ["A"], 1: ["B"]}),
    # a level's matches are counted before their repeats are removed: both edges lead to B
    ([("A", "B"), ("A", "B"), ("B", "C")], "A", dict(max_depth=2, per_level_limit=2), {0: ["A"], 1: ["B"], 2: ["C"]}),
])
def test_khop_levels_are_bounded_inside_the_walk(engine, links, start, config, expected):
    chain(engine, links)
    assert depths(khop(engine, start, **config)) == expected


def test_khop_a_wide_level_keeps_its_limit_and_the_walk_goes_on_from_it(engine):
    chain(engine, [("S", f"c{i:02d}") for i in range(30)] + [(f"c{i:02d}", f"g{i:02d}") for i in range(30)])
    by_depth = depths(khop(engine, "S", max_depth=2, per_level_limit=5))
    assert sorted(map(len, by_depth.values())) == [1, 5, 5]
    assert sorted(by_depth[2]) == sorted(c.replace("c", "g") for c in by_depth[1])
    # the limit bounds the breadth, not the whole answer: without it every node is reached
    assert [len(v) for v in depths(khop(engine, "S", max_depth=2)).values()] == [1, 30, 30]


def dense_graph(db, nodes=1000, out_degree=30):
    """`nodes` nodes each with `out_degree` edges to others, so every level of a deep walk reaches
    every node again; written in one batch each, straight into the tables."""
    mark = "?" if db.kind == "sqlite" else "%s"
    when = "2026-03-01T12:00:00Z"
    node_rows = [(f"n{i:04d}", "LOCAL", "agent", "{}", 1, "writer", when, when) for i in range(nodes)]
    edge_rows = [(str(uuid.UUID(int=i * out_degree + j + 1)), f"n{i:04d}", f"n{(i * 7 + j * 131 + 1) % nodes:04d}",
                  "LOCAL", "R", "{}", when) for i in range(nodes) for j in range(out_degree)]
    cur = db.conn.cursor()
    if db.kind == "sqlite":
        db.execute("BEGIN")
    cur.executemany(f"INSERT INTO {db.table('nuvragraph', 'nodes')} (node_id, scope, node_type, attributes, version, "
                    f"updated_by, updated_at, created_at) VALUES ({', '.join([mark] * 8)})", node_rows)
    cur.executemany(f"INSERT INTO {db.table('nuvragraph', 'edges')} (edge_id, source_node_id, target_node_id, scope, "
                    f"relationship, attributes, created_at) VALUES ({', '.join([mark] * 7)})", edge_rows)
    if db.kind == "sqlite":
        db.execute("COMMIT")


# 30,000 edges walked 16 deep: the cost follows the limit, not the graph (a walk that followed
# every edge and cut the answer afterwards took over a second here on SQLite, holding its one
# connection).
@pytest.mark.parametrize("limit", [1, 16])
def test_khop_cost_follows_the_limit_not_the_graph(store, limit):
    import time

    engine, db = store
    dense_graph(db)
    config = json.dumps({"max_depth": 16, "edge_relationships": ["R"], "direction": "outgoing",
                         "per_level_limit": limit})
    took = []
    for _ in range(3):
        started = time.perf_counter()
        walk = json.loads(engine.nuvragraph_traverse_k_hop("n0000", "LOCAL", config))
        took.append(time.perf_counter() - started)
    by_depth = depths((e["node"]["node_id"], e["depth"]) for e in walk)
    assert by_depth[0] == ["n0000"] and len(walk) > 1
    assert all(len(v) <= limit for d, v in by_depth.items() if d)
    assert min(took) < 0.2, took


KHOP_ERROR_CASES = [
    ({"max_depth": 0}, ro.Permanent, "invalid argument: max_depth must be >= 1"),
    ({"max_depth": 17}, ro.Permanent, "invalid argument: max_depth 17 exceeds bound MAX_KHOP_DEPTH=16"),
    ({"edge_relationships": []}, ro.Permanent,
     "invalid argument: edge_relationships must be non-empty (no wildcard traversal)"),
    ({"per_level_limit": 0}, ro.Permanent, "invalid argument: per_level_limit must be >= 1"),
    ({"per_level_limit": 2**63}, ro.Permanent, "invalid argument: per_level_limit 9223372036854775808 exceeds "
                                               "the largest signed 64-bit value 9223372036854775807"),
    ({"max_depth": 0, "edge_relationships": []}, ro.Permanent, "invalid argument: max_depth must be >= 1"),
    ({"per_level_limit": 2**64}, ValueError, "TraversalConfig decode: invalid type: floating point "
                                             "`18446744073709551616`, expected u64"),
    ({"per_level_limit": None}, ValueError, "TraversalConfig decode: invalid type: null, expected u64"),
    ({"direction": "sideways"}, ValueError, "TraversalConfig decode: unknown variant `sideways`"),
    ({"max_depth": -1}, ValueError, "TraversalConfig decode: invalid value: integer `-1`, expected u64"),
]


@pytest.mark.parametrize("change,cls,message", KHOP_ERROR_CASES)
def test_khop_validation(engine, change, cls, message):
    chain(engine, [("A", "B")])
    config = {"max_depth": 2, "edge_relationships": ["R"], "direction": "outgoing", **change}
    with pytest.raises(cls) as exc:
        engine.nuvragraph_traverse_k_hop("A", "LOCAL", json.dumps(config))
    assert type(exc.value) is cls and str(exc.value).startswith(message)


def test_khop_config_and_scope_checks(engine):
    assert khop(engine, "A", max_depth=16) == []
    with pytest.raises(ValueError, match=r"^TraversalConfig decode: missing field `direction` at line 1 column \d+$"):
        engine.nuvragraph_traverse_k_hop("A", "LOCAL", '{"max_depth": 1, "edge_relationships": ["R"]}')
    with pytest.raises(ValueError, match=r"^TraversalConfig decode: missing field `max_depth` at line 1 column \d+$"):
        engine.nuvragraph_traverse_k_hop("A", "LOCAL", "{}")
    # The scope is looked at before the config.
    raises(ValueError, "unknown GraphScope: local", engine.nuvragraph_traverse_k_hop, "A", "local", "not json")


# ---------------------------------------------------------------------------------------------
# SQLite storage forms

@pytest.mark.parametrize("backend", ["sqlite"])
def test_sqlite_stored_forms(store):
    engine, db = store
    table = db.table("nuvragraph", "nodes")
    insert = (f"INSERT INTO {table} (node_id, scope, node_type, attributes, version, updated_by, updated_at) "
              "VALUES (?, 'LOCAL', 't', ?, 1, 'w', ?)")
    db.execute(insert, ("default-time", "{}", "2026-03-01 12:00:00.123"))
    read = get(engine, "default-time")
    assert read["updated_at"] == "2026-03-01T12:00:00.123Z" and read["created_at"].endswith("Z")
    db.execute(insert, ("blob", b'{"k": "v"}', "2026-03-01T12:00:00Z"))
    assert get(engine, "blob")["attributes"] == {"k": "v"}
    bad = b'{"k":"' + b"a" * 34 + b"\xff" + b"a" * 57 + b'"}'
    assert len(bad) == 100 and bad.index(b"\xff") == 40
    db.execute(insert, ("bad-blob", bad, "2026-03-01T12:00:00Z"))
    hex_window = "".join(("[" if i == 40 else "") + f"{bad[i]:02x}" + ("]" if i == 40 else " ")
                         for i in range(8, 73))
    ascii_window = "".join(chr(b) if 32 <= b <= 126 else "\u2022" for b in bad[8:73])
    with pytest.raises(ro.Transient) as exc:
        engine.nuvragraph_get_node("bad-blob", "LOCAL")
    assert str(exc.value).startswith(
        "backend: decode attributes: node_id=bad-blob: invalid UTF-8 at byte 40 (sequence length 1); attributes "
        f"column is 100 bytes total. hex (±32 around failure, [] = invalid bytes): {hex_window}. ascii context "
        f"(• = non-printable): {ascii_window}. original error: ")
    db.execute(f"INSERT INTO {table} (node_id, scope, node_type, attributes, version, updated_by) "
               "VALUES ('bad-text', 'LOCAL', 't', CAST(? AS TEXT), 1, 'w')", (bad,))
    raises(ro.Transient, "backend: decode attributes: node_id=bad-text: raw read failed: Invalid column type Text "
           "at index: 3, name: attributes", engine.nuvragraph_get_node, "bad-text", "LOCAL")
    db.execute(insert, ("bad-time", "{}", "yesterday"))
    with pytest.raises(ro.Transient, match=r"^backend: datetime parse: .* \(raw=yesterday\)$"):
        engine.nuvragraph_get_node("bad-time", "LOCAL")


# ---------------------------------------------------------------------------------------------
# Texts PostgreSQL cannot hold, closed engines, pool failures, signatures

NUL_CASES = [
    (lambda e: e.nuvragraph_upsert_node(node("a\0b"), 0), "node_id"),
    (lambda e: e.nuvragraph_upsert_node(node(updated_by="w\0"), 0), "updated_by"),
    (lambda e: e.nuvragraph_get_node("a\0b", "LOCAL"), "node_id"),
    (lambda e: e.nuvragraph_delete_node("a\0b", "LOCAL", True), "node_id"),
    (lambda e: e.nuvragraph_upsert_edge(edge("a", "b", "R\0")), "relationship"),
    (lambda e: e.nuvragraph_get_edges_for_node("a", "LOCAL", "both", '["a\\u0000"]'), "relationship_filter"),
    (lambda e: e.nuvragraph_traverse_k_hop("a\0", "LOCAL", '{"max_depth":1,"edge_relationships":["R"],'
                                                          '"direction":"both"}'), "start_node_id"),
    (lambda e: e.nuvragraph_count_nodes('{"scope":"LOCAL","attribute_match":{"path":"p","equals_any":["\\u0000"]}}'),
     "attribute_match.equals_any"),
]


@pytest.mark.parametrize("call,field", NUL_CASES)
def test_nul_bytes_are_refused_alike(engine, call, field):
    raises(ro.Permanent, f"invalid argument: {field} holds a NUL byte", call, engine)
    assert engine.nuvragraph_count_edges("LOCAL") == 0 and engine.nuvragraph_count_nodes_by_type("LOCAL") == "{}"


@pytest.mark.parametrize("attributes, field", [
    ({"k": "a\u0000b"}, "attributes.k"),
    # A key's NUL is shown escaped, so the message stays text a log or terminal shows as it is.
    ({"outer": [{"a\u0000": 1}]}, '"attributes.outer.a\\0"'),
])
def test_attribute_text_holding_u0000_is_refused_alike(engine, attributes, field):
    # jsonb cannot hold it, so SQLite does not keep it either.
    raises(ro.Permanent, f"invalid argument: {field} holds a NUL byte",
           engine.nuvragraph_upsert_node, node(attributes=attributes), 0)
    assert engine.nuvragraph_count_nodes_by_type("LOCAL") == "{}"


@pytest.mark.parametrize("length", [5, 40])
def test_signature_texts_of_any_length_are_stored(store, length):
    # Short texts live inside the string, longer ones on the heap: both must reach the row whole.
    engine, db = store
    signature, key_id = ("sig " * length)[:length], ("key- " * length)[:length]
    engine.nuvragraph_upsert_node(node(signature=signature, signing_key_id=key_id), 0)
    assert node_row(db, "n1")[:2] == (signature, key_id)
    stored = get(engine, "n1")
    assert (stored["signature"], stored["signing_key_id"]) == (signature, key_id)


CLOSED_CALLS = [
    lambda e: e.nuvragraph_upsert_node("{bad", 0),
    lambda e: e.nuvragraph_get_node("n1", "local"),
    lambda e: e.nuvragraph_delete_node("n1", "LOCAL", True),
    lambda e: e.nuvragraph_upsert_edge("{bad"),
    lambda e: e.nuvragraph_get_edges_for_node("n1", "LOCAL", "sideways", None),
    lambda e: e.nuvragraph_count_edges("local"),
    lambda e: e.nuvragraph_count_nodes_by_type("LOCAL"),
    lambda e: e.nuvragraph_traverse_k_hop("n1", "LOCAL", "{}"),
    lambda e: e.nuvragraph_query_nodes("{}", None, 0),
    lambda e: e.nuvragraph_count_nodes("{}"),
]


def test_closed_engine(engine):
    engine.close()
    for call in CLOSED_CALLS:
        with pytest.raises(ro.EngineClosed):
            call(engine)
    # Argument types are checked before the engine.
    with pytest.raises(TypeError):
        engine.nuvragraph_get_node("n1", 5)
    with pytest.raises(TypeError):
        engine.nuvragraph_get_edges_for_node("n1", "LOCAL", "both")
    with pytest.raises(OverflowError):
        engine.nuvragraph_upsert_node("{}", 2**31)


def test_postgres_pool_failures(pg_database):
    engine = ro.Engine(pg_database, "k")
    with pg_admin() as admin:
        admin.execute(f'DROP DATABASE "{pg_database.rsplit("/", 1)[1]}" WITH (FORCE)')
    calls = [
        lambda: engine.nuvragraph_upsert_node(node(), 0),
        lambda: engine.nuvragraph_get_node("n1", "LOCAL"),
        lambda: engine.nuvragraph_delete_node("n1", "LOCAL", False),
        lambda: engine.nuvragraph_upsert_edge(edge("a", "b")),
        lambda: engine.nuvragraph_get_edges_for_node("a", "LOCAL", "both", None),
        lambda: engine.nuvragraph_count_edges("LOCAL"),
        lambda: engine.nuvragraph_count_nodes_by_type("LOCAL"),
        lambda: engine.nuvragraph_traverse_k_hop("a", "LOCAL", '{"max_depth":1,"edge_relationships":["R"],'
                                                               '"direction":"both"}'),
        lambda: engine.nuvragraph_query_nodes('{"scope":"LOCAL"}', None, 5),
        lambda: engine.nuvragraph_count_nodes('{"scope":"LOCAL"}'),
    ]
    for call in calls:
        with pytest.raises(ro.Transient) as exc:
            call()
        assert str(exc.value).startswith("backend: pool: ") and "does not exist" in str(exc.value)


@pytest.mark.parametrize("method,signature", [
    ("nuvragraph_upsert_node", "($self, node_json, expected_version, bulk_import=False)"),
    ("nuvragraph_get_node", "($self, node_id, scope)"),
    ("nuvragraph_delete_node", "($self, node_id, scope, hard)"),
    ("nuvragraph_upsert_edge", "($self, edge_json, bulk_import=False)"),
    ("nuvragraph_get_edges_for_node", "($self, node_id, scope, direction, relationship_filter_json)"),
    ("nuvragraph_count_edges", "($self, scope)"),
    ("nuvragraph_count_nodes_by_type", "($self, scope)"),
    ("nuvragraph_traverse_k_hop", "($self, start_node_id, scope, config_json)"),
    ("nuvragraph_query_nodes", "($self, filter_json, cursor_json, limit)"),
    ("nuvragraph_count_nodes", "($self, filter_json)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature


# ---------------------------------------------------------------------------------------------
# Versions at the top of their 32-bit range

TOP = 2147483647
UPDATES = {
    "update": lambda e, v: e.nuvragraph_upsert_node(node(attributes={"c": 3}), v),
    "soft delete": lambda e, v: e.nuvragraph_delete_node("n1", "LOCAL", False),
}


@pytest.mark.parametrize("start, refused", [(TOP, True), (TOP - 1, False)])
@pytest.mark.parametrize("how", UPDATES)
def test_a_write_that_would_raise_a_version_past_its_range_is_refused(store, how, start, refused):
    engine, db = store
    engine.nuvragraph_upsert_node(node(version=start), 0)
    label = "upsert_node" if how == "update" else "soft delete_node"
    if refused:
        raises(ro.Permanent, f"invalid argument: {label}: version of (n1, LOCAL) is {TOP}, the largest a 32-bit "
               "version holds; it cannot be raised", UPDATES[how], engine, start)
    else:
        UPDATES[how](engine, start)
    stored = json.loads(engine.nuvragraph_get_node("n1", "LOCAL"))
    assert stored["version"] == TOP
    assert ("_deleted" in stored["attributes"] or stored["attributes"] == {"c": 3}) is not refused
    assert [n["version"] for n in json.loads(engine.nuvragraph_query_nodes('{"scope":"LOCAL"}', None, 10))["items"]] \
        == [TOP]


def test_a_version_stored_past_the_range_still_reads(store, backend):
    # A SQLite file written before versions were held to their range may hold one above it.
    engine, db = store
    if backend != "sqlite":
        pytest.skip("the PostgreSQL column cannot hold it")
    engine.nuvragraph_upsert_node(node(), 0)
    engine.nuvragraph_upsert_node(node("n2"), 0)
    db.execute("UPDATE nuvragraph_nodes SET version = ? WHERE node_id = 'n1'", (TOP + 1,))
    assert json.loads(engine.nuvragraph_get_node("n1", "LOCAL"))["version"] == TOP + 1
    listed = json.loads(engine.nuvragraph_query_nodes('{"scope":"LOCAL"}', None, 10))["items"]
    assert sorted((n["node_id"], n["version"]) for n in listed) == [("n1", TOP + 1), ("n2", 1)]
    with pytest.raises(OverflowError):
        engine.nuvragraph_upsert_node(node(), TOP + 1)
    assert engine.nuvragraph_delete_node("n1", "LOCAL", True) is True
