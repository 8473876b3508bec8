"""Time-series summaries: metric summary window queries and point look-ups, the edge histogram,
pruning, the typed summaries with their consolidations of tasks, audit events, conversations and
traces, and the typed summary window query, on both back-ends. Summary nodes and source rows are
written straight into the tables, so these tests stand on their own."""

import json
import re
import uuid

import pytest

import rodad_ovizara as ro
from conftest import raises

T0 = "2026-01-01T00:00:00Z"
T1 = "2026-01-02T00:00:00Z"


# ---------------------------------------------------------------------------------------------
# Fixtures written through SQL

def esc(part):
    return part.replace("%", "%25").replace(":", "%3A")


def id_time(attribute_time):
    return attribute_time[:-1] + "+00:00"


def metric_summary(metric, tenant, start, end, level="basic", **over):
    attrs = {"metric_name": metric, "tenant_id": tenant, "period_start": start, "period_end": end,
             "sum": 6.5, "min": 1.0, "max": 3.5, "avg": 2.1666666666666665, "count": 3,
             "unique_label_combinations": 2, "consolidation_level": level}
    attrs.update(over)
    return attrs


def put_node(db, node_id, node_type, attrs, level="basic", scope="ENVIRONMENT"):
    text = attrs if isinstance(attrs, str) else json.dumps(attrs)
    cast = "?::jsonb" if db.kind == "postgres" else "?"
    db.execute(f"INSERT INTO {db.table('nuvragraph', 'nodes')} (node_id, scope, node_type, attributes, version, "
               f"updated_by, consolidation_level) VALUES (?, ?, ?, {cast}, 1, 'fixture', ?)",
               (node_id, scope, node_type, text, level))


def put_summary(db, attrs, level=None, node_type="tsdb_summary", scope="ENVIRONMENT"):
    """Stores a metric summary where the roll-up would: the id from the level, tenant, metric and start."""
    level = level or attrs.get("consolidation_level", "basic")
    node_id = f"tsdb:{level}:{esc(attrs['tenant_id'])}:{esc(attrs['metric_name'])}:{id_time(attrs['period_start'])}"
    put_node(db, node_id, node_type, attrs, level, scope)
    return node_id


def put_edge(db, source, target, relationship, created_at, scope="ENVIRONMENT"):
    db.execute(f"INSERT INTO {db.table('nuvragraph', 'edges')} (edge_id, source_node_id, target_node_id, scope, "
               "relationship, created_at) VALUES (?, ?, ?, ?, ?, ?)",
               (str(uuid.uuid4()), source, target, scope, relationship, created_at))


def node_ids(db):
    return sorted(r[0] for r in db.execute(f"SELECT node_id FROM {db.table('nuvragraph', 'nodes')}").fetchall())


def edge_pairs(db):
    rows = db.execute(f"SELECT source_node_id, target_node_id, scope FROM {db.table('nuvragraph', 'edges')}")
    return sorted(tuple(r) for r in rows.fetchall())


def stored_time(db, t):
    """A source row's time as the engine's writers store it: fixed six digits on SQLite."""
    if db.kind == "sqlite":
        return t[:-1] + ".000000Z" if "." not in t else t[:-1] + "0" * (27 - len(t)) + "Z"
    return t


def put_task(db, tenant, status, created_at, task_id=None):
    task_id = task_id or str(uuid.uuid4())
    at = stored_time(db, created_at)
    db.execute(f"INSERT INTO {db.table('reruzuver', 'tasks')} (task_id, channel_id, description, status, "
               "created_at, updated_at, agent_occurrence_id) VALUES (?, 'ch', 'd', ?, ?, ?, ?)",
               (task_id, status, at, at, tenant))
    return task_id


def put_thought(db, tenant, depth, created_at):
    task_id = put_task(db, "thought-holder", "pending", "2020-01-01T00:00:00Z")
    at = stored_time(db, created_at)
    db.execute(f"INSERT INTO {db.table('reruzuver', 'thoughts')} (thought_id, source_task_id, status, created_at, "
               "updated_at, content, thought_depth, agent_occurrence_id) VALUES (?, ?, 'pending', ?, ?, 'c', ?, ?)",
               (str(uuid.uuid4()), task_id, at, at, depth, tenant))


_sequence = iter(range(1, 1_000_000))


def put_audit(db, tenant, actor, action, recorded_at):
    db.execute(f"INSERT INTO {db.table('reruzuver', 'audit_log')} (entry_id, sequence_number, tenant_id, actor_id, "
               "action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, "
               "signing_key_id, vazariv_row_hash) VALUES (?, ?, ?, ?, ?, 'k', 's', '{}', ?, ?, ?, 'sig', 'key', 'h')",
               (str(uuid.uuid4()), next(_sequence), tenant, actor, action, b"\0" * 32, b"\1" * 32,
                stored_time(db, recorded_at)))


def put_correlation(db, tenant, action, timestamp, correlation_type="service_interaction", request=None):
    cast = "?::jsonb" if db.kind == "postgres" else "?"
    db.execute(f"INSERT INTO {db.table('reruzuver', 'service_correlations')} (correlation_id, service_type, "
               "handler_name, action_type, request_data, correlation_type, timestamp, agent_occurrence_id) "
               f"VALUES (?, 'svc', 'h', ?, {cast}, ?, ?, ?)",
               (str(uuid.uuid4()), action, None if request is None else json.dumps(request), correlation_type,
                None if timestamp is None else stored_time(db, timestamp), tenant))


def ordered(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


SUMMARY_KEYS = ["metric_name", "tenant_id", "period_start", "period_end", "sum", "min", "max", "avg", "count",
                "unique_label_combinations", "consolidation_level"]


# ---------------------------------------------------------------------------------------------
# Argument checks shared by the summary methods

def window_calls(engine):
    return {
        "query_summaries": lambda f, t: engine.tsdb_query_summaries("basic", "t1", f, t),
        "count_edges": lambda f, t: engine.tsdb_count_edges_by_relationship_in_window(f, t),
        "query_summary_nodes": lambda f, t: engine.tsdb_query_summary_nodes("task_summary", "basic", "t1", f, t),
    }


@pytest.mark.parametrize("method", ["query_summaries", "count_edges", "query_summary_nodes"])
@pytest.mark.parametrize("lo,hi,message", [
    ("2026-01-01T12:00:00Z", "2026-01-01T14:00:00+02:00",
     "from (2026-01-01 12:00:00 UTC) must be < to (2026-01-01 12:00:00 UTC)"),
    ("2026-01-01T12:00:00.5Z", "2026-01-01T12:00:00Z",
     "from (2026-01-01 12:00:00.500 UTC) must be < to (2026-01-01 12:00:00 UTC)"),
])
def test_window_must_be_ordered(engine, method, lo, hi, message):
    raises(ro.Permanent, f"invalid argument: {message}", window_calls(engine)[method], lo, hi)


@pytest.mark.parametrize("method", ["query_summaries", "count_edges", "query_summary_nodes"])
def test_window_bounds_must_parse(engine, method):
    call = window_calls(engine)[method]
    with pytest.raises(ValueError) as exc:
        call("yesterday", "also bad")
    assert type(exc.value) is ValueError and str(exc.value).startswith("from parse: ")
    with pytest.raises(ValueError) as exc:
        call(T0, "2026-01-02")
    assert str(exc.value).startswith("to parse: ")


@pytest.mark.parametrize("level", ["Basic", "BASIC", " basic", "basic ", "hourly", ""])
def test_unknown_level_is_refused_before_anything_else(engine, level):
    message = f"unknown level: {level}"
    raises(ValueError, message, engine.tsdb_query_summaries, level, "t1", "bad", "bad")
    raises(ValueError, message, engine.tsdb_get_summary, level, "t1", "cpu", "bad")
    raises(ValueError, message, engine.tsdb_prune_summaries, level, "t1", "bad")
    raises(ValueError, message, engine.tsdb_query_summary_nodes, "not a type", level, "t1", "bad", "bad")


def test_arguments_are_required_strings_by_position_or_keyword(engine):
    assert engine.tsdb_query_summaries(level="basic", tenant_id="t1", from_rfc3339=T0, to_rfc3339=T1) == "[]"
    with pytest.raises(TypeError):
        engine.tsdb_query_summaries("basic", "t1", T0)
    with pytest.raises(TypeError):
        engine.tsdb_prune_summaries("basic", 5, T0)


def test_closed_engine_refuses(engine):
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.tsdb_query_summaries("basic", "t1", T0, T1)
    with pytest.raises(ro.EngineClosed):
        engine.tsdb_consolidate_tasks("{}")


# ---------------------------------------------------------------------------------------------
# Summary window queries and point look-ups

def test_query_summaries_selects_level_tenant_and_window_in_order(store):
    engine, db = store
    inside = [
        metric_summary("b", "t1", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z"),
        metric_summary("a", "t1", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z", sum=1.0, count=1),
        metric_summary("a", "t1", "2026-01-01T07:00:00Z", "2026-01-01T08:00:00Z", min=-2.5),
    ]
    for s in inside:
        put_summary(db, s)
    put_summary(db, metric_summary("a", "t1", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00Z"))  # before from
    put_summary(db, metric_summary("a", "t1", "2026-01-01T08:00:00Z", "2026-01-01T09:00:00Z"))  # at to
    put_summary(db, metric_summary("a", "t2", "2026-01-01T06:30:00Z", "2026-01-01T07:00:00Z"))  # other tenant
    # Selected by the level column, not by what the attributes claim.
    put_summary(db, metric_summary("c", "t1", "2026-01-01T06:30:00Z", "2026-01-01T07:00:00Z"), level="daily")
    put_summary(db, metric_summary("d", "t1", "2026-01-01T06:30:00Z", "2026-01-01T07:00:00Z"),
                node_type="task_summary")
    put_summary(db, metric_summary("e", "t1", "2026-01-01T06:30:00Z", "2026-01-01T07:00:00Z"), scope="LOCAL")

    text = engine.tsdb_query_summaries("basic", "t1", "2026-01-01T06:00:00Z", "2026-01-01T08:00:00Z")
    got = json.loads(text)
    assert got == [inside[1], inside[0], inside[2]]
    assert all([k for k, _ in obj] == SUMMARY_KEYS for obj in ordered(text))
    assert " " not in text
    assert engine.tsdb_query_summaries("basic", "t1", "2026-02-01T00:00:00Z", "2026-02-02T00:00:00Z") == "[]"
    # An offset is the UTC instant it names.
    assert json.loads(engine.tsdb_query_summaries("basic", "t1", "2026-01-01T08:00:00+02:00",
                                                  "2026-01-01T08:00:00+01:00")) == [inside[1], inside[0]]


def test_sub_second_bounds_compare_as_instants(store):
    engine, db = store
    whole = metric_summary("m", "t1", "2026-01-01T06:00:00Z", "2026-01-01T06:00:01Z")
    half = metric_summary("m", "t1", "2026-01-01T06:00:00.500Z", "2026-01-01T06:00:01Z")
    put_summary(db, whole)
    put_summary(db, half)
    got = json.loads(engine.tsdb_query_summaries("basic", "t1", "2026-01-01T05:00:00Z", "2026-01-01T07:00:00Z"))
    assert got == [whole, half]
    got = json.loads(engine.tsdb_query_summaries("basic", "t1", "2026-01-01T06:00:00.25Z", "2026-01-01T07:00:00Z"))
    assert got == [half]
    got = json.loads(engine.tsdb_query_summaries("basic", "t1", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00.5Z"))
    assert got == [whole]


def test_stored_summaries_are_decoded_and_written_again(store):
    engine, db = store
    attrs = metric_summary("cpu", "t1", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z", labels={"x": 1})
    del attrs["consolidation_level"]
    put_summary(db, attrs, level="basic")
    expected = dict(attrs, consolidation_level="basic")
    del expected["labels"]
    got = engine.tsdb_get_summary("basic", "t1", "cpu", "2026-01-01T06:00:00Z")
    assert [k for k, _ in ordered(got)] == SUMMARY_KEYS
    assert json.loads(got) == expected
    assert json.loads(engine.tsdb_query_summaries("basic", "t1", T0, T1)) == [expected]


def test_an_undecodable_summary_fails_only_its_own_read(store, backend):
    engine, db = store
    ok = metric_summary("ok", "t1", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00Z")
    put_summary(db, ok)
    broken = metric_summary("cpu", "t1", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z")
    del broken["count"]
    put_summary(db, broken)
    with pytest.raises(ro.Transient) as exc:
        engine.tsdb_get_summary("basic", "t1", "cpu", "2026-01-01T06:00:00Z")
    text = str(exc.value)
    assert text.startswith("backend: MetricSummary decode: ") and "count" in text
    assert ("(raw=" in text) == (backend == "sqlite")
    # The tenant's listing leaves the one that does not read out and lists the others.
    assert json.loads(engine.tsdb_query_summaries("basic", "t1", T0, T1)) == [ok]


@pytest.mark.parametrize("period_start", ["2026-01-01T06:00:00Z", "2026-01-01T08:00:00+02:00",
                                          "2026-01-01T06:00:00.0000005Z", "2026-01-01 06:00:00z"])
def test_get_summary_forms_the_id_from_the_utc_start(store, period_start):
    engine, db = store
    s = metric_summary("cpu", "t1", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z")
    put_summary(db, s)
    assert json.loads(engine.tsdb_get_summary("basic", "t1", "cpu", period_start)) == s


def test_get_summary_misses(store):
    engine, db = store
    put_summary(db, metric_summary("cpu", "t1", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z"))
    assert engine.tsdb_get_summary("daily", "t1", "cpu", "2026-01-01T06:00:00Z") is None
    assert engine.tsdb_get_summary("basic", "t2", "cpu", "2026-01-01T06:00:00Z") is None
    assert engine.tsdb_get_summary("basic", "t1", "cpu", "2026-01-01T06:00:00.001Z") is None
    with pytest.raises(ValueError) as exc:
        engine.tsdb_get_summary("basic", "t1", "cpu", "06:00")
    assert str(exc.value).startswith("period_start parse: ")


def test_colons_in_names_never_join_two_keys(store):
    engine, db = store
    one = metric_summary("c", "a:b", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z", sum=1.0)
    two = metric_summary("b:c", "a", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z", sum=2.0)
    three = metric_summary("x", "50%:", "2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z", sum=3.0)
    ids = [put_summary(db, s) for s in (one, two, three)]
    assert len(set(ids)) == 3 and ids[0] == "tsdb:basic:a%3Ab:c:2026-01-01T06:00:00+00:00"
    assert json.loads(engine.tsdb_get_summary("basic", "a:b", "c", "2026-01-01T06:00:00Z")) == one
    assert json.loads(engine.tsdb_get_summary("basic", "a", "b:c", "2026-01-01T06:00:00Z")) == two
    assert json.loads(engine.tsdb_get_summary("basic", "50%:", "x", "2026-01-01T06:00:00Z")) == three
    assert engine.tsdb_get_summary("basic", "", "x", "2026-01-01T06:00:00Z") is None


# ---------------------------------------------------------------------------------------------
# Edge histogram

def edge_time(db, text):
    return text if db.kind == "postgres" else text.replace("T", " ").rstrip("Z")


def test_edge_histogram_counts_environment_edges_in_the_window(store, backend):
    engine, db = store
    for i in range(3):
        put_edge(db, f"s{i}", f"t{i}", "TEMPORAL_NEXT", edge_time(db, f"2026-01-01T06:0{i}:00.000Z"))
    put_edge(db, "x", "y", "SUMMARIZES", edge_time(db, "2026-01-01T06:59:59.999Z"))
    put_edge(db, "x", "y", "AT_TO", edge_time(db, "2026-01-01T07:00:00.000Z"))
    put_edge(db, "x", "y", "BEFORE", edge_time(db, "2026-01-01T05:59:59.999Z"))
    for scope in ("LOCAL", "IDENTITY", "COMMUNITY"):
        put_edge(db, "x", "y", "OTHER_SCOPE", edge_time(db, "2026-01-01T06:30:00.000Z"), scope=scope)
    got = engine.tsdb_count_edges_by_relationship_in_window("2026-01-01T06:00:00Z", "2026-01-01T07:00:00Z")
    assert json.loads(got) == {"TEMPORAL_NEXT": 3, "SUMMARIZES": 1}
    assert engine.tsdb_count_edges_by_relationship_in_window("2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z") == "{}"


def test_edge_histogram_reads_any_stored_time_form(store, backend):
    engine, db = store
    if backend == "sqlite":
        put_edge(db, "a", "b", "OFFSET", "2026-01-01T08:00:00+02:00")
        put_edge(db, "a", "b", "DEFAULT_FORM", "2026-01-01 06:00:00.000")
        put_edge(db, "a", "b", "UNREADABLE", "not a time")
    else:
        put_edge(db, "a", "b", "OFFSET", "2026-01-01T08:00:00+02:00")
        put_edge(db, "a", "b", "DEFAULT_FORM", "2026-01-01T06:00:00Z")
    got = json.loads(engine.tsdb_count_edges_by_relationship_in_window("2026-01-01T06:00:00Z",
                                                                       "2026-01-01T06:00:01Z"))
    assert got == {"OFFSET": 1, "DEFAULT_FORM": 1}


def test_edge_histogram_bounds_keep_their_fraction(store):
    engine, db = store
    put_edge(db, "a", "b", "EARLY", edge_time(db, "2026-01-01T06:00:00.200Z"))
    put_edge(db, "a", "b", "LATE", edge_time(db, "2026-01-01T07:00:00.200Z"))
    got = json.loads(engine.tsdb_count_edges_by_relationship_in_window("2026-01-01T06:00:00.7Z",
                                                                       "2026-01-01T07:00:00.5Z"))
    assert got == {"LATE": 1}


# ---------------------------------------------------------------------------------------------
# Pruning

def test_prune_deletes_old_summaries_and_every_environment_edge_touching_them(store):
    engine, db = store
    chain = [put_summary(db, metric_summary("cpu", "t1", f"2026-01-01T0{h}:00:00Z", f"2026-01-01T0{h + 1}:00:00Z"))
             for h in range(5, 8)]
    keep = put_summary(db, metric_summary("cpu", "t1", "2026-01-01T08:00:00Z", "2026-01-01T09:00:00.000001Z"))
    other_tenant = put_summary(db, metric_summary("cpu", "t2", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00Z"))
    other_level = put_summary(db, metric_summary("cpu", "t1", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00Z",
                                                 level="daily"))
    typed = put_summary(db, metric_summary("cpu", "t1", "2026-01-01T04:00:00Z", "2026-01-01T05:00:00Z"),
                        node_type="task_summary")
    local = put_summary(db, metric_summary("mem", "t1", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00Z"),
                        scope="LOCAL")
    at = "2026-01-01T00:00:00Z"
    put_edge(db, chain[0], chain[1], "TEMPORAL_NEXT", edge_time(db, at))
    put_edge(db, chain[1], chain[2], "TEMPORAL_NEXT", edge_time(db, at))
    put_edge(db, chain[2], keep, "TEMPORAL_NEXT", edge_time(db, at))
    put_edge(db, keep, chain[0], "SEES", edge_time(db, at))
    put_edge(db, chain[0], "elsewhere", "SEES", edge_time(db, at), scope="LOCAL")
    put_edge(db, keep, other_tenant, "TEMPORAL_NEXT", edge_time(db, at))

    assert engine.tsdb_prune_summaries("basic", "t1", "2026-01-01T09:00:00Z") == 3
    assert node_ids(db) == sorted([keep, other_tenant, other_level, typed, local])
    assert edge_pairs(db) == sorted([(chain[0], "elsewhere", "LOCAL"), (keep, other_tenant, "ENVIRONMENT")])
    assert engine.tsdb_prune_summaries("basic", "t1", "2026-01-01T09:00:00Z") == 0
    # Ending a microsecond before the bound is enough; a bound given with an offset is UTC.
    assert engine.tsdb_prune_summaries("basic", "t1", "2026-01-01T10:00:00.000002+01:00") == 1
    assert keep not in node_ids(db)


def test_prune_keeps_a_summary_ending_exactly_at_the_bound(store):
    engine, db = store
    put_summary(db, metric_summary("cpu", "", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00Z"))
    put_summary(db, metric_summary("mem", "", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00.5Z"))
    assert engine.tsdb_prune_summaries("basic", "", "2026-01-01T06:00:00Z") == 0
    assert engine.tsdb_prune_summaries("basic", "", "2026-01-01T06:00:00.5Z") == 1
    assert engine.tsdb_prune_summaries("basic", "", "2026-01-01T06:00:00.500001Z") == 1
    with pytest.raises(ValueError) as exc:
        engine.tsdb_prune_summaries("basic", "", "2026-01-01")
    assert str(exc.value).startswith("before parse: ")


def test_prune_is_all_or_nothing(store, backend):
    engine, db = store
    victim = put_summary(db, metric_summary("cpu", "t1", "2026-01-01T05:00:00Z", "2026-01-01T06:00:00Z"))
    put_edge(db, victim, "next", "TEMPORAL_NEXT", edge_time(db, T0))
    if backend == "sqlite":
        db.execute("CREATE TRIGGER refuse BEFORE DELETE ON nuvragraph_nodes BEGIN SELECT RAISE(ABORT, 'refused'); END")
        label = "prune_summaries delete node"
    else:
        db.execute("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RAISE EXCEPTION 'refused'; END $$")
        db.execute("CREATE TRIGGER refuse BEFORE DELETE ON nuvragraph.nodes FOR EACH ROW EXECUTE FUNCTION refuse()")
        label = "prune_summaries delete nodes"
    raises(ro.Transient, f"backend: {label}: refused", engine.tsdb_prune_summaries, "basic", "t1", T1)
    assert node_ids(db) == [victim]
    assert edge_pairs(db) == [(victim, "next", "ENVIRONMENT")]


# ---------------------------------------------------------------------------------------------
# Typed summary window query

def typed_attrs(tenant, start, level="basic", **kind):
    return {"tenant_id": tenant, "period_start": start, "period_end": "2027-01-01T00:00:00Z", **kind,
            "consolidation_level": level}


def test_query_summary_nodes_selects_and_sorts(store):
    engine, db = store
    first = typed_attrs("t1", "2026-01-01T06:00:00Z", total_tasks=1, by_status={"z": 1, "a": 0})
    second = typed_attrs("t1", "2026-01-01T06:00:00.5Z", total_tasks=2)
    put_node(db, "n1", "task_summary", second)
    # Keys stored in any order come back sorted.
    put_node(db, "n2", "task_summary", json.dumps(dict(reversed(list(first.items())))))
    put_node(db, "n3", "task_summary", typed_attrs("t1", "2026-01-01T08:00:00Z"))  # at to
    put_node(db, "n4", "task_summary", typed_attrs("t1", "2026-01-01T05:59:59.999999Z"))  # before from
    put_node(db, "n5", "task_summary", typed_attrs("t1", "2026-01-01T07:00:00Z"), level="daily")
    put_node(db, "n6", "task_summary", typed_attrs("t1", "2026-01-01T07:00:00Z"), scope="LOCAL")
    put_node(db, "n7", "audit_summary", typed_attrs("t1", "2026-01-01T07:00:00Z"))
    put_node(db, "n8", "task_summary", typed_attrs("t2", "2026-01-01T07:00:00Z"))

    text = engine.tsdb_query_summary_nodes("task_summary", "basic", "t1", "2026-01-01T06:00:00Z",
                                           "2026-01-01T08:00:00Z")
    assert json.loads(text) == [first, second]
    assert [k for k, _ in ordered(text)[0]] == sorted(first)
    assert [k for k, _ in dict(ordered(text)[0])["by_status"]] == ["a", "z"]  # nested objects too
    assert " " not in text
    assert engine.tsdb_query_summary_nodes("audit_summary", "basic", "t2", T0, T1) == "[]"


@pytest.mark.parametrize("node_type", ["tsdb_summary", "Task_summary", "task_summary ", "", "graph_node"])
def test_query_summary_nodes_refuses_other_node_types(engine, node_type):
    raises(ro.Permanent, f"invalid argument: unknown summary node_type: {node_type}",
           engine.tsdb_query_summary_nodes, node_type, "basic", "t1", T0, T1)
    # The node type is tested before the window.
    raises(ro.Permanent, f"invalid argument: unknown summary node_type: {node_type}",
           engine.tsdb_query_summary_nodes, node_type, "basic", "t1", T1, T0)


def test_query_summary_nodes_fails_on_attributes_it_cannot_read(store, backend):
    engine, db = store
    # Deeper than the engine's JSON reader goes, though the database took it.
    deep = "[" * 200 + "]" * 200
    put_node(db, "deep", "trace_summary",
             '{"tenant_id": "t1", "period_start": "2026-01-01T06:00:00Z", "deep": %s}' % deep)
    with pytest.raises(ro.Transient) as exc:
        engine.tsdb_query_summary_nodes("trace_summary", "basic", "t1", T0, T1)
    text = str(exc.value)
    if backend == "sqlite":
        assert text.startswith("backend: attributes decode: recursion limit exceeded") and "(raw={" in text
    else:
        assert text.startswith("backend: decode attributes: ")


# ---------------------------------------------------------------------------------------------
# Typed consolidations: the shared frame

CONSOLIDATE = ["tsdb_consolidate_tasks", "tsdb_consolidate_audit", "tsdb_consolidate_conversations",
               "tsdb_consolidate_traces"]
NODE_TYPE = dict(zip(CONSOLIDATE, ["task_summary", "audit_summary", "conversation_summary", "trace_summary"]))


def request(tenant="t1", start=T0, end=T1, locked_by="worker-1", **extra):
    return json.dumps({"tenant_id": tenant, "period_start": start, "period_end": end, "locked_by": locked_by,
                       **extra})


def node_row(db, node_id):
    rows = db.execute(f"SELECT node_type, version, updated_by, vazariv_row_hash, consolidation_level, scope "
                      f"FROM {db.table('nuvragraph', 'nodes')} WHERE node_id = ?", (node_id,)).fetchall()
    return tuple(rows[0]) if rows else None


@pytest.mark.parametrize("method", CONSOLIDATE)
@pytest.mark.parametrize("req,message", [
    (request(tenant="", start=T1, end=T0, locked_by=""), "tenant_id required"),
    (request(start="2026-01-01T12:00:00Z", end="2026-01-01T14:00:00+02:00", locked_by=""),
     "period_end must be > period_start"),
    (request(start=T1, end=T0), "period_end must be > period_start"),
    (request(locked_by=""), "locked_by required"),
])
def test_consolidation_requests_are_checked_in_order(store, method, req, message):
    engine, db = store
    raises(ro.Permanent, f"invalid argument: {message}", getattr(engine, method), req)
    assert node_ids(db) == []


@pytest.mark.parametrize("method", CONSOLIDATE)
@pytest.mark.parametrize("req", ["not json", json.dumps({"tenant_id": "t1"}), request(level="hourly"),
                                 request(level="Daily"), json.dumps([1, 2])])
def test_undecodable_requests_raise_value_error(engine, method, req):
    with pytest.raises(ValueError) as exc:
        getattr(engine, method)(req)
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("ConsolidationRequest decode: ")


@pytest.mark.parametrize("method", CONSOLIDATE)
def test_an_empty_window_still_writes_the_node(store, method):
    engine, db = store
    out = getattr(engine, method)(request(start="2026-01-01T06:00:00+02:00", end="2026-01-01T04:00:00.000001Z"))
    assert out == '{"summary_written":true,"source_rows":0}'
    node_type = NODE_TYPE[method]
    node_id = f"tsdb:{node_type}:basic:t1:2026-01-01T04:00:00+00:00"
    assert node_row(db, node_id) == (node_type, 1, "worker-1", f"{node_type}_v1.6.2", "basic", "ENVIRONMENT")
    [attrs] = json.loads(engine.tsdb_query_summary_nodes(node_type, "basic", "t1", T0, T1))
    assert attrs["period_start"] == "2026-01-01T04:00:00Z"
    assert attrs["period_end"] == "2026-01-01T04:00:00.000001Z"
    assert attrs["consolidation_level"] == "basic"


def test_digits_below_the_microsecond_are_dropped_alike_on_both_back_ends(store):
    engine, db = store
    engine.tsdb_consolidate_audit(request(start="2026-01-01T04:00:00.123456789Z", end="2026-01-01T05:00:00.0000009Z"))
    assert node_ids(db) == ["tsdb:audit_summary:basic:t1:2026-01-01T04:00:00.123456+00:00"]
    attrs = summary_of(engine, "audit_summary")
    assert (attrs["period_start"], attrs["period_end"]) == ("2026-01-01T04:00:00.123456Z", "2026-01-01T05:00:00Z")
    # The same period named to the microsecond is the same node.
    engine.tsdb_consolidate_audit(request(start="2026-01-01T04:00:00.123456Z", end="2026-01-01T05:00:00Z"))
    assert len(node_ids(db)) == 1


@pytest.mark.parametrize("method", CONSOLIDATE)
def test_a_rerun_updates_the_node_in_place(store, method):
    engine, db = store
    call = getattr(engine, method)
    assert json.loads(call(request()))["summary_written"] is True
    assert json.loads(call(request(locked_by="worker-2")))["summary_written"] is True
    node_type = NODE_TYPE[method]
    node_id = f"tsdb:{node_type}:basic:t1:2026-01-01T00:00:00+00:00"
    assert node_row(db, node_id) == (node_type, 2, "worker-2", f"{node_type}_v1.6.2", "basic", "ENVIRONMENT")
    assert len(node_ids(db)) == 1


@pytest.mark.parametrize("method", CONSOLIDATE)
def test_each_level_keeps_its_own_node(store, method):
    engine, db = store
    call = getattr(engine, method)
    call(request())
    call(request(level="daily", locked_by="roller"))
    node_type = NODE_TYPE[method]
    basic = f"tsdb:{node_type}:basic:t1:2026-01-01T00:00:00+00:00"
    daily = f"tsdb:{node_type}:daily:t1:2026-01-01T00:00:00+00:00"
    assert node_row(db, basic)[1:5] == (1, "worker-1", f"{node_type}_v1.6.2", "basic")
    assert node_row(db, daily)[1:5] == (1, "roller", f"{node_type}_v1.6.2", "daily")
    for level in ("basic", "daily"):
        [attrs] = json.loads(engine.tsdb_query_summary_nodes(node_type, level, "t1", T0, T1))
        assert attrs["consolidation_level"] == level


def test_tenants_with_colons_keep_separate_typed_nodes(store):
    engine, db = store
    put_task(db, "a:b", "completed", "2026-01-01T01:00:00Z")
    engine.tsdb_consolidate_tasks(request(tenant="a:b"))
    engine.tsdb_consolidate_tasks(request(tenant="a"))
    assert node_ids(db) == ["tsdb:task_summary:basic:a%3Ab:2026-01-01T00:00:00+00:00",
                            "tsdb:task_summary:basic:a:2026-01-01T00:00:00+00:00"]


def test_the_upsert_follows_a_version_moved_by_another_writer(store):
    engine, db = store
    node_id = "tsdb:trace_summary:basic:t1:2026-01-01T00:00:00+00:00"
    engine.tsdb_consolidate_traces(request())
    db.execute(f"UPDATE {db.table('nuvragraph', 'nodes')} SET version = 7, updated_by = 'other' WHERE node_id = ?",
               (node_id,))
    assert json.loads(engine.tsdb_consolidate_traces(request(locked_by="late")))["summary_written"] is True
    assert node_row(db, node_id)[1:3] == (8, "late")


# ---------------------------------------------------------------------------------------------
# Typed consolidations: what each kind reads

def summary_of(engine, node_type, tenant="t1", level="basic"):
    [attrs] = json.loads(engine.tsdb_query_summary_nodes(node_type, level, tenant, T0, T1))
    return attrs


def test_task_consolidation(store):
    engine, db = store
    put_task(db, "t1", "completed", T0)  # at period_start: counted
    put_task(db, "t1", "completed", "2026-01-01T12:00:00Z")
    put_task(db, "t1", "pending", "2026-01-01T23:59:59.999999Z")
    put_task(db, "t1", "failed", T1)  # at period_end: not counted
    put_task(db, "t2", "failed", "2026-01-01T12:00:00Z")
    put_thought(db, "t1", 1, "2026-01-01T01:00:00Z")
    put_thought(db, "t1", 2, "2026-01-01T02:00:00Z")
    put_thought(db, "t1", 10, T1)
    put_thought(db, "t2", 10, "2026-01-01T02:00:00Z")
    assert engine.tsdb_consolidate_tasks(request()) == '{"summary_written":true,"source_rows":3}'
    assert summary_of(engine, "task_summary") == {
        "tenant_id": "t1", "period_start": T0, "period_end": T1, "total_tasks": 3,
        "by_status": {"completed": 2, "pending": 1}, "mean_thought_depth": 1.5, "consolidation_level": "basic"}


def test_task_consolidation_with_thoughts_only_and_nothing(store):
    engine, db = store
    put_thought(db, "t1", 3, "2026-01-01T01:00:00Z")
    assert json.loads(engine.tsdb_consolidate_tasks(request()))["source_rows"] == 0
    attrs = summary_of(engine, "task_summary")
    assert (attrs["total_tasks"], attrs["by_status"], attrs["mean_thought_depth"]) == (0, {}, 3.0)
    engine.tsdb_consolidate_tasks(request(tenant="idle"))
    attrs = summary_of(engine, "task_summary", tenant="idle")
    assert (attrs["total_tasks"], attrs["by_status"], attrs["mean_thought_depth"]) == (0, {}, 0.0)


def test_audit_consolidation(store):
    engine, db = store
    put_audit(db, "t1", "alice", "system_event", T0)
    put_audit(db, "t1", "alice", "system_event", "2026-01-01T10:00:00Z")
    put_audit(db, "t1", "bob", "system_event", "2026-01-01T11:00:00Z")
    put_audit(db, "t1", "bob", "config_change", "2026-01-01T12:00:00Z")
    put_audit(db, "t1", "carol", "config_change", T1)  # at period_end
    put_audit(db, "t2", "dave", "config_change", "2026-01-01T12:00:00Z")
    assert engine.tsdb_consolidate_audit(request()) == '{"summary_written":true,"source_rows":4}'
    assert summary_of(engine, "audit_summary") == {
        "tenant_id": "t1", "period_start": T0, "period_end": T1, "total_events": 4,
        "by_action_type": {"system_event": 3, "config_change": 1}, "unique_actors": 2,
        "consolidation_level": "basic"}
    engine.tsdb_consolidate_audit(request(tenant="quiet"))
    attrs = summary_of(engine, "audit_summary", tenant="quiet")
    assert (attrs["total_events"], attrs["by_action_type"], attrs["unique_actors"]) == (0, {}, 0)


def test_conversation_consolidation(store, backend):
    engine, db = store
    put_correlation(db, "t1", "speak", T0, request={"actor_id": "u1"})
    put_correlation(db, "t1", "SPEAK", "2026-01-01T01:00:00Z", request={"actor_id": "u1"})
    put_correlation(db, "t1", "speak_action", "2026-01-01T02:00:00Z", "trace", request={"actor_id": "u2"})
    put_correlation(db, "t1", "Observe_Action", "2026-01-01T03:00:00Z", request={"actor_id": "u3"})
    put_correlation(db, "t1", "observe", "2026-01-01T04:00:00Z")  # no request data: a message, no actor
    put_correlation(db, "t1", "observe", "2026-01-01T04:00:00Z", request={"other": 1})
    put_correlation(db, "t1", "observe", "2026-01-01T04:00:00Z", request={"actor_id": None})
    put_correlation(db, "t1", "tool", "2026-01-01T05:00:00Z", request={"actor_id": "u9"})
    put_correlation(db, "t1", "speak", None, request={"actor_id": "u9"})
    put_correlation(db, "t1", "speak", T1, request={"actor_id": "u9"})
    put_correlation(db, "t2", "speak", "2026-01-01T05:00:00Z", request={"actor_id": "u9"})
    assert engine.tsdb_consolidate_conversations(request()) == '{"summary_written":true,"source_rows":7}'
    assert summary_of(engine, "conversation_summary") == {
        "tenant_id": "t1", "period_start": T0, "period_end": T1, "total_messages": 7, "unique_actors": 3,
        "consolidation_level": "basic"}


def test_conversation_actor_identity_follows_the_json_type(store, backend):
    engine, db = store
    put_correlation(db, "t1", "speak", "2026-01-01T01:00:00Z", request={"actor_id": 7})
    put_correlation(db, "t1", "speak", "2026-01-01T02:00:00Z", request={"actor_id": "7"})
    engine.tsdb_consolidate_conversations(request())
    assert summary_of(engine, "conversation_summary")["unique_actors"] == (2 if backend == "sqlite" else 1)


def test_trace_consolidation(store):
    engine, db = store
    for _ in range(3):
        put_correlation(db, "t1", "a", "2026-01-01T01:00:00Z", "trace")
    for i in range(5):
        put_correlation(db, "t1", "b", T0 if i == 0 else "2026-01-01T02:00:00Z", "trace")
    put_correlation(db, "t1", "A", "2026-01-01T03:00:00Z", "trace")
    put_correlation(db, "t1", "a", T1, "trace")
    put_correlation(db, "t1", "a", None, "trace")
    for kind in ("service_interaction", "metric", "log"):
        put_correlation(db, "t1", "a", "2026-01-01T04:00:00Z", kind)
    put_correlation(db, "t2", "a", "2026-01-01T04:00:00Z", "trace")
    assert engine.tsdb_consolidate_traces(request()) == '{"summary_written":true,"source_rows":9}'
    assert summary_of(engine, "trace_summary") == {
        "tenant_id": "t1", "period_start": T0, "period_end": T1, "total_traces": 9,
        "by_action_type": {"a": 3, "b": 5, "A": 1}, "consolidation_level": "basic"}


def test_consolidation_reports_a_failing_source_statement(store):
    engine, db = store
    db.execute(f"ALTER TABLE {db.table('reruzuver', 'service_correlations')} RENAME TO moved_away")
    with pytest.raises(ro.Transient) as exc:
        engine.tsdb_consolidate_traces(request())
    # SQLite may notice the missing table when it prepares or when it steps; both are the histogram's.
    assert re.fullmatch(r'backend: consolidate_traces histogram( prepare| row)?: .*service_correlations.*',
                        str(exc.value))
    assert node_ids(db) == []


@pytest.mark.parametrize("method,doc", [
    ("tsdb_consolidate_audit", "v1.6.2 — Consolidate audit-log events into an `audit_summary`\n"
                               "node. Returns JSON `TypedConsolidationOutcome`."),
    ("tsdb_consolidate_conversations", "v1.6.2 — Consolidate conversation-shaped service correlations\n"
                                       "into a `conversation_summary` node. Returns JSON\n"
                                       "`TypedConsolidationOutcome`."),
    ("tsdb_consolidate_traces", "v1.6.2 — Consolidate trace-shaped service correlations into a\n"
                                "`trace_summary` node. Returns JSON `TypedConsolidationOutcome`."),
    ("tsdb_consolidate_tasks", None),
])
def test_consolidation_methods_describe_themselves(method, doc):
    function = getattr(ro.Engine, method)
    assert function.__text_signature__ == "($self, req_json)"
    if doc is not None:
        assert function.__doc__ == (doc + "\n\nreq_json: a ConsolidationRequest object — required: tenant_id, "
                                    "period_start, period_end, locked_by; optional: level.\n\n"
                                    "Arguments: req_json: str\nReturns: str")
    else:
        assert all(word in function.__doc__ for word in ("task_summary", "ConsolidationRequest", "summary_written",
                                                          "source_rows", "total_tasks", "by_status",
                                                          "mean_thought_depth"))
