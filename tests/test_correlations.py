"""The service correlation store: write-once recording, lookup by id, the status update and the
keyset query, each on SQLite and PostgreSQL."""

import datetime as dt
import json
import threading

import pytest

import rodad_ovizara as ro
from agent_records import dumps, raises
from timetext import instant

T0 = "2026-03-01T12:00:00Z"
MINIMAL_KEYS = ["correlation_id", "service_type", "handler_name", "action_type", "status", "created_at",
                "updated_at", "correlation_type", "retention_policy", "agent_occurrence_id"]


def correlation(correlation_id="c1", **fields):
    """A minimal correlation's members, with `fields` added or replaced (None removes a member)."""
    record = {"correlation_id": correlation_id, "service_type": "llm", "handler_name": "h", "action_type": "call",
              "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def put(engine, correlation_id="c1", **fields):
    assert engine.correlation_record(dumps(correlation(correlation_id, **fields))) is None


def get(engine, correlation_id="c1"):
    text = engine.correlation_get(correlation_id)
    return None if text is None else json.loads(text)


def query(engine, filter_=None, cursor=None, limit=10):
    return json.loads(engine.correlation_query(dumps(filter_ or {}), cursor, limit))


def ids(page):
    return [c["correlation_id"] for c in page["items"]]


# ---------------------------------------------------------------------------------------------
# Recording and lookup

def test_a_minimal_record_takes_the_defaults_and_reads_back_with_ten_keys(store):
    engine, db = store
    put(engine, created_at="2026-01-02T03:04:05+02:00")
    text = engine.correlation_get("c1")
    assert text == ('{"correlation_id":"c1","service_type":"llm","handler_name":"h","action_type":"call",'
                    '"status":"pending","created_at":"2026-01-02T01:04:05Z","updated_at":"2026-03-01T12:00:00Z",'
                    '"correlation_type":"service_interaction","retention_policy":"raw","agent_occurrence_id":"occ"}')
    assert list(json.loads(text)) == MINIMAL_KEYS
    if db.kind == "sqlite":
        assert db.execute("SELECT created_at, request_data FROM reruzuver_service_correlations").fetchone() == \
            ("2026-01-02T01:04:05.000000Z", None)


def test_every_member_round_trips(engine):
    full = correlation(request_data={"z": 1, "a": [True, None]}, response_data="ok", status="failed",
                       correlation_type="metric", timestamp="2026-03-01T12:00:00.123456789Z", metric_name="m",
                       metric_value=0.1, log_level="warn", trace_id="tr", span_id="sp", parent_span_id="pa",
                       tags=[1, "x"], retention_policy="retained_indefinitely")
    engine.correlation_record(dumps(full))
    back = get(engine)
    expected = dict(full, timestamp="2026-03-01T12:00:00.123456Z")
    assert back == expected
    assert list(back) == [k for k in ["correlation_id", "service_type", "handler_name", "action_type", "request_data",
                                      "response_data", "status", "created_at", "updated_at", "correlation_type",
                                      "timestamp", "metric_name", "metric_value", "log_level", "trace_id", "span_id",
                                      "parent_span_id", "tags", "retention_policy", "agent_occurrence_id"]]
    # Object keys come back sorted; a metric keeps its double precision on both back-ends.
    assert '"request_data":{"a":[true,null],"z":1}' in engine.correlation_get("c1")
    assert '"metric_value":0.1,' in engine.correlation_get("c1")


@pytest.mark.parametrize("value", [0.1, 1e-300, 123456789.123456789, -2.5, 3])
def test_metric_values_keep_double_precision(engine, value):
    put(engine, metric_value=value)
    assert get(engine)["metric_value"] == float(value)


def test_the_first_writer_of_an_id_wins(engine):
    put(engine, status="active", tags={"a": 1})
    put(engine, status="failed", service_type="other")
    back = get(engine)
    assert (back["status"], back["service_type"], back["tags"]) == ("active", "llm", {"a": 1})


def test_racing_writers_of_one_id_leave_one_row_and_all_succeed(engine):
    errors = []

    def write(i):
        try:
            put(engine, "race", handler_name=f"h{i}")
        except Exception as exc:  # noqa: BLE001 - collected and asserted below
            errors.append(exc)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert ids(query(engine)) == ["race"]
    assert get(engine, "race")["handler_name"] in {f"h{i}" for i in range(8)}


@pytest.mark.parametrize("fields,detail", [
    ({"correlation_id": ""}, "correlation_id required"),
    ({"service_type": "", "handler_name": ""}, "service_type required"),
    ({"handler_name": ""}, "handler_name required"),
    ({"action_type": ""}, "action_type required"),
    ({"agent_occurrence_id": ""}, "agent_occurrence_id required"),
])
def test_empty_required_texts_are_refused(engine, fields, detail):
    raises(ro.Permanent, f"invalid argument: {detail}", engine.correlation_record, dumps(correlation(**fields)))
    assert query(engine)["items"] == []


def test_a_blank_id_is_an_id(engine):
    put(engine, " ")
    assert get(engine, " ")["correlation_id"] == " "
    assert engine.correlation_get("C1") is None


@pytest.mark.parametrize("text,error", [
    (dumps(correlation(agent_occurrence_id=None)), "missing field `agent_occurrence_id`"),
    (dumps(correlation(created_at=None)), "missing field `created_at`"),
    (dumps(correlation(status="Pending")), "unknown variant `Pending`, expected one of `pending`, `active`, "
                                           "`completed`, `failed`, `cancelled`"),
    (dumps(correlation(status="processing")), "unknown variant `processing`"),
    (dumps(correlation()) + "{}", "trailing characters"),
    (dumps(correlation())[:-1] + ',"service_type":"x"}', "duplicate field `service_type`"),
    (dumps(correlation(metric_value="1")), "invalid type: string"),
])
def test_correlation_json_that_does_not_decode_is_a_value_error(engine, text, error):
    with pytest.raises(ValueError) as exc:
        engine.correlation_record(text)
    assert str(exc.value).startswith("Correlation decode: " + error), str(exc.value)
    assert query(engine)["items"] == []


def test_nulls_and_free_values(engine):
    engine.correlation_record(dumps(correlation(request_data=None)).replace("}", ',"request_data":null}') + "\n ")
    assert "request_data" not in get(engine)
    for i, tags in enumerate([[1], "s", 5, {"b": {"d": 1, "c": 2}}]):
        put(engine, f"t{i}", tags=tags)
        assert get(engine, f"t{i}")["tags"] == tags


def test_get_refuses_the_empty_id(engine):
    raises(ro.Permanent, "invalid argument: correlation_id required", engine.correlation_get, "")
    with pytest.raises(TypeError):
        engine.correlation_get(None)


# ---------------------------------------------------------------------------------------------
# Status updates

def test_update_sets_status_and_time_and_replaces_the_response(store):
    engine, db = store
    put(engine, response_data={"old": 1}, request_data=[1])
    before = dt.datetime.now(dt.timezone.utc)
    assert engine.correlation_update_status("c1", "active", None) is True
    back = get(engine)
    assert back["status"] == "active" and back["response_data"] == {"old": 1} and back["request_data"] == [1]
    assert before - dt.timedelta(seconds=1) <= instant(back["updated_at"]) <= dt.datetime.now(dt.timezone.utc)
    assert back["created_at"] == T0
    assert engine.correlation_update_status("c1", "active", '{"new": [2]}') is True
    assert get(engine)["response_data"] == {"new": [2]}
    # A JSON null is a value: stored, shown, and never absent again.
    assert engine.correlation_update_status("c1", "completed", " null ") is True
    assert '"response_data":null' in engine.correlation_get("c1")
    assert engine.correlation_update_status("c1", "pending", None) is True
    assert get(engine)["response_data"] is None and "response_data" in get(engine)
    if db.kind == "sqlite":
        (stored,) = db.execute("SELECT updated_at FROM reruzuver_service_correlations").fetchone()
        assert len(stored) == 27 and stored.endswith("Z")


def test_update_of_an_unknown_id_is_false_and_writes_nothing(engine):
    assert engine.correlation_update_status("missing", "failed", "{}") is False
    assert query(engine)["items"] == []


def test_update_refusals_come_in_order(engine):
    put(engine)
    for status in ("Completed", "", "processing", " active"):
        raises(ValueError, f"unknown CorrelationStatus: {status}", engine.correlation_update_status, "c1", status,
               "{")
    with pytest.raises(ValueError) as exc:
        engine.correlation_update_status("missing", "active", "{")
    assert str(exc.value).startswith("response_data_json decode: ")
    raises(ro.Permanent, "invalid argument: correlation_id required", engine.correlation_update_status, "",
           "active", None)
    assert get(engine)["status"] == "pending"
    with pytest.raises(TypeError):
        engine.correlation_update_status("c1", "active")


# ---------------------------------------------------------------------------------------------
# Query

def test_an_empty_table_answers_an_empty_page(engine):
    assert engine.correlation_query("{}", None, 10) == '{"items":[]}'


def test_pages_split_ties_on_updated_at(engine):
    for cid in ("a", "b", "c", "d"):
        put(engine, cid, updated_at="2026-03-01T12:00:00.000001Z")
    put(engine, "z", updated_at="2026-03-01T11:00:00Z")
    put(engine, "new", updated_at="2026-03-01T13:00:00Z")
    pages, cursor = [], None
    while True:
        p = query(engine, cursor=cursor, limit=2)
        pages.append(ids(p))
        if "next_cursor" not in p:
            break
        assert list(p["next_cursor"]) == ["version", "last_ts", "last_id"]
        cursor = dumps(p["next_cursor"])
    assert pages == [["new", "d"], ["c", "b"], ["a", "z"], []]
    first = query(engine, limit=1)
    assert first["next_cursor"] == {"version": "v1", "last_ts": "2026-03-01T13:00:00Z", "last_id": "new"}


def test_query_filters(engine):
    put(engine, "m1", correlation_type="metric", metric_name="cpu", timestamp="2026-03-01T10:00:00Z",
        updated_at="2026-03-01T10:00:00Z")
    put(engine, "m2", correlation_type="metric", metric_name="mem", timestamp="2026-03-01T11:00:00Z",
        updated_at="2026-03-01T11:00:00Z", agent_occurrence_id="other")
    put(engine, "t1", correlation_type="trace", trace_id="tr", retention_policy="summary",
        updated_at="2026-03-01T12:00:00Z", service_type="db")
    cases = [
        ({}, ["t1", "m2", "m1"]),
        ({"correlation_type": "metric"}, ["m2", "m1"]),
        ({"correlation_type": None, "unknown": [1]}, ["t1", "m2", "m1"]),
        ({"service_type": "db"}, ["t1"]),
        ({"trace_id": "tr"}, ["t1"]),
        ({"metric_name": "cpu"}, ["m1"]),
        ({"agent_occurrence_id": "other"}, ["m2"]),
        ({"retention_policy": "summary"}, ["t1"]),
        ({"timestamp_after": "2026-03-01T11:00:00Z"}, ["m2"]),
        ({"timestamp_before": "2026-03-01T12:00:00+01:00"}, ["m2", "m1"]),
        ({"updated_after": "2026-03-01T11:00:00Z", "updated_before": "2026-03-01T12:00:00.000000Z"}, ["t1", "m2"]),
        ({"updated_after": "2026-03-01T12:00:00Z", "updated_before": "2026-03-01T10:00:00Z"}, []),
    ]
    for filter_, expected in cases:
        assert ids(query(engine, filter_)) == expected, filter_


def test_query_refusals(engine):
    put(engine)
    for limit in (0, -1, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}", engine.correlation_query,
               "{}", None, limit)
    for limit in (1, 10000):
        assert ids(query(engine, limit=limit)) == ["c1"]
    good = {"version": "v1", "last_ts": T0, "last_id": "x"}
    raises(ro.Permanent, "invalid argument: CorrelationCursor version v2 unsupported", engine.correlation_query,
           "{}", dumps(dict(good, version="v2")), 5)
    raises(ro.Permanent, "invalid argument: limit must be in [1, 10000], got 0", engine.correlation_query, "{}",
           dumps(dict(good, version="v2")), 0)
    with pytest.raises(OverflowError):
        engine.correlation_query("{}", None, -2**63 - 1)
    decode_cases = [
        ("CorrelationFilter", "", None, "EOF while parsing"),
        ("CorrelationFilter", '{"correlation_type":"metrics"}', None,
         "unknown variant `metrics`, expected one of `service_interaction`, `metric`, `trace`, `log`"),
        ("CorrelationFilter", '{"correlation_type":"Metric"}', None, "unknown variant `Metric`"),
        ("CorrelationFilter", '{"trace_id":"a","trace_id":"b"}', None, "duplicate field `trace_id`"),
        ("CorrelationFilter", '{"updated_after":"yesterday"}', None, ""),
        ("CorrelationCursor", "{}", dumps(dict(good, version=1)), "invalid type: integer `1`"),
        ("CorrelationCursor", "{}", dumps({"version": "v1", "last_ts": T0}), "missing field `last_id`"),
        ("CorrelationCursor", "{}", "", "EOF while parsing"),
    ]
    for name, filter_json, cursor_json, error in decode_cases:
        with pytest.raises(ValueError) as exc:
            engine.correlation_query(filter_json, cursor_json, 5)
        assert str(exc.value).startswith(f"{name} decode: {error}"), str(exc.value)


def test_a_damaged_row_is_a_transient_error(store):
    engine, db = store
    put(engine)
    table = db.table("reruzuver", "service_correlations")
    if db.kind == "postgres":
        db.execute(f"ALTER TABLE {table} DROP CONSTRAINT service_correlations_status_check")
    else:
        db.execute("PRAGMA ignore_check_constraints = ON")
    db.execute(f"UPDATE {table} SET status = 'Done'")
    raises(ro.Transient, "backend: unknown status: Done", engine.correlation_get, "c1")
    raises(ro.Transient, "backend: unknown status: Done", engine.correlation_query, "{}", None, 5)


def test_closed_engine(engine):
    engine.close()
    calls = [
        lambda: engine.correlation_record("{bad"),
        lambda: engine.correlation_get(""),
        lambda: engine.correlation_update_status("c1", "BAD", "{"),
        lambda: engine.correlation_query("{bad", None, 0),
    ]
    for call in calls:
        with pytest.raises(ro.EngineClosed):
            call()
    with pytest.raises(TypeError):
        engine.correlation_get(None)


@pytest.mark.parametrize("method,signature", [
    ("correlation_record", "($self, correlation_json)"),
    ("correlation_get", "($self, correlation_id)"),
    ("correlation_update_status", "($self, correlation_id, new_status, response_data_json)"),
    ("correlation_query", "($self, filter_json, cursor_json, limit)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature


def test_arguments_by_name_and_their_refusals(engine):
    engine.correlation_record(correlation_json=dumps(correlation()))
    assert engine.correlation_update_status(correlation_id="c1", new_status="active", response_data_json=None)
    assert json.loads(engine.correlation_get(correlation_id="c1"))["status"] == "active"
    assert ids(json.loads(engine.correlation_query(filter_json="{}", cursor_json=None, limit=1))) == ["c1"]
    cases = [
        (lambda: engine.correlation_update_status("c1", "active"),
         "Engine.correlation_update_status() missing 1 required positional argument: 'response_data_json'"),
        (lambda: engine.correlation_query("{}", None, 5, 6),
         "Engine.correlation_query() takes 3 positional arguments but 4 were given"),
        (lambda: engine.correlation_get("c1", correlation_id="c1"),
         "Engine.correlation_get() got multiple values for argument 'correlation_id'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == message
