"""Telemetry: recording raw metric observations, listing them page by page, and consolidating a
tenant's window into summary nodes under the window's lock row, each on SQLite and PostgreSQL."""

import datetime as dt
import json
import math
import pathlib
import threading
import uuid

import pytest

import rodad_ovizara as ro
from caller_keys import KEY_CASES, KEYED_OBJECTS
from conftest import raises

CAP_VAR = "RODAD_OVIZARA_TELEMETRY_MAX_LABELS_BYTES"
T0 = dt.datetime(2026, 1, 1, 6, tzinfo=dt.timezone.utc)


def iso(t):
    return t.isoformat().replace("+00:00", "Z")


def obs(name="cpu", tenant="t1", value=1.0, at="2026-01-01T07:00:00Z", **fields):
    record = {"metric_name": name, "tenant_id": tenant, "value": value, "observed_at": at}
    record.update(fields)
    return record


def record(engine, *observations):
    return engine.telemetry_record_metrics_batch(json.dumps(list(observations)))


def page(engine, cursor=None, limit=100, **flt):
    flt.setdefault("tenant_id", "t1")
    return json.loads(engine.telemetry_list_metrics(json.dumps(flt), cursor and json.dumps(cursor), limit))


def consolidate(engine, start=T0, end=None, tenant="t1", locked_by="w1", level=None):
    req = {"tenant_id": tenant, "period_start": iso(start), "period_end": iso(end or start + dt.timedelta(hours=6)),
           "locked_by": locked_by}
    if level:
        req["level"] = level
    return json.loads(engine.telemetry_consolidate_period(json.dumps(req)))


def summaries(db, level="basic"):
    rows = db.execute(f"SELECT node_id, {db.as_text('attributes')}, version, updated_by, vazariv_row_hash, "
                      f"consolidation_level FROM {db.table('nuvragraph', 'nodes')} WHERE node_type = 'tsdb_summary' "
                      f"AND consolidation_level = ? ORDER BY node_id", (level,)).fetchall()
    return {r[0]: {"attributes": json.loads(r[1]), "version": r[2], "updated_by": r[3], "hash": r[4],
                   "level": r[5]} for r in rows}


def temporal_edges(db):
    return db.execute(f"SELECT source_node_id, target_node_id FROM {db.table('nuvragraph', 'edges')} "
                      f"WHERE relationship = 'TEMPORAL_NEXT' ORDER BY source_node_id").fetchall()


def raw_count(db, tenant="t1"):
    return db.execute(f"SELECT COUNT(*) FROM {db.table('nuvragraph', 'telemetry_metrics')} WHERE tenant_id = ?",
                      (tenant,)).fetchone()[0]


def lock_rows(db):
    return db.execute(f"SELECT tenant_id, locked_by FROM {db.table('nuvragraph', 'consolidation_locks')}").fetchall()


# ---------------------------------------------------------------------------------------------
# Recording


def test_record_metric_stores_the_row_with_its_defaults(store):
    engine, db = store
    text = json.dumps(obs(value=2.5, at="2025-03-01T23:30:00.1234567+02:00", labels="L"))
    assert engine.telemetry_record_metric(text.replace('"L"', '{"b":1,"a":1.50}')) is None
    row = db.execute(f"SELECT metric_id, metric_name, tenant_id, value, {db.as_text('labels')}, "
                     f"{db.as_text('observed_at')}, {db.as_text('expires_at')} "
                     f"FROM {db.table('nuvragraph', 'telemetry_metrics')}").fetchone()
    assert str(uuid.UUID(str(row[0]))) == str(row[0]) and uuid.UUID(str(row[0])).version == 4
    assert row[1:4] == ("cpu", "t1", 2.5)
    if db.kind == "sqlite":
        assert row[4:] == ('{"a":1.50,"b":1}', "2025-03-01T21:30:00.123456Z", "2025-03-02T21:30:00.123456Z")
    else:
        assert json.loads(row[4]) == {"a": 1.5, "b": 1}
    item = page(engine)["items"][0]
    assert (item["observed_at"], item["expires_at"]) == ("2025-03-01T21:30:00.123456Z", "2025-03-02T21:30:00.123456Z")


@pytest.mark.parametrize("labels, sqlite_text", [
    (None, "null"), ({}, "{}"), ("prod", '"prod"'), (7, "7"), ([2, {"y": 1, "x": 0}], '[2,{"x":0,"y":1}]')])
def test_labels_of_any_json_kind_are_stored_as_given(store, labels, sqlite_text):
    engine, db = store
    fields = {} if labels is None else {"labels": labels}
    engine.telemetry_record_metric(json.dumps(obs(**fields)))
    text = db.execute(f"SELECT {db.as_text('labels')} FROM {db.table('nuvragraph', 'telemetry_metrics')}").fetchone()[0]
    if db.kind == "sqlite":
        assert text == sqlite_text
    assert json.loads(text) == labels
    assert page(engine)["items"][0]["labels"] == labels


@pytest.mark.parametrize("fields, message", [
    ({"tenant_id": "", "metric_name": ""}, "invalid argument: tenant_id required"),
    ({"metric_name": ""}, "invalid argument: metric_name required"),
    ({"metric_id": "abc"}, None),
    ({"tenant_id": "a\u0000b"}, "invalid argument: tenant_id holds a NUL byte"),
])
def test_record_refusals(engine, fields, message):
    with pytest.raises(ro.Permanent) as exc:
        engine.telemetry_record_metric(json.dumps(obs(**fields)))
    if message is None:
        assert str(exc.value).startswith("invalid argument: metric_id parse: ")
    else:
        assert str(exc.value) == message
    assert page(engine)["items"] == []


def test_blank_tenant_and_reversed_expiry_are_kept(engine):
    engine.telemetry_record_metric(json.dumps(obs(tenant=" ", expires_at="2020-01-01T00:00:00Z")))
    assert page(engine, tenant_id=" ")["items"][0]["expires_at"] == "2020-01-01T00:00:00Z"


@pytest.mark.parametrize("raw, cap", [
    (None, 4096), ("abc", 4096), ("", 4096), (" 100", 4096), ("-1", 4096), ("1e3", 4096), ("+100", 100),
    ("100", 100), ("0", 0)])
def test_labels_cap_from_the_environment(engine, monkeypatch, raw, cap):
    if raw is None:
        monkeypatch.delenv(CAP_VAR, raising=False)
    else:
        monkeypatch.setenv(CAP_VAR, raw)

    def labels_of(size):  # {"k":"xx..."} is exactly `size` bytes
        return {"k": "x" * (size - 8)}

    if cap >= 8:
        engine.telemetry_record_metric(json.dumps(obs(labels=labels_of(cap))))
    raises(ro.Permanent, f"invalid argument: labels too large: {max(cap + 1, 8)} bytes exceeds cap of {cap}",
           engine.telemetry_record_metric, json.dumps(obs(labels=labels_of(max(cap + 1, 8)))))
    assert len(page(engine)["items"]) == (1 if cap >= 8 else 0)


def test_a_repeated_metric_id_is_refused_for_good_and_keeps_the_first_row(engine):
    mid = str(uuid.uuid4())
    engine.telemetry_record_metric(json.dumps(obs(metric_id=mid, value=1)))
    with pytest.raises(ro.Permanent) as exc:
        engine.telemetry_record_metric(json.dumps(obs(metric_id=mid, value=2)))
    assert exc.value.args == ("invalid argument: record_metric: metric_id already stored",)
    assert [i["value"] for i in page(engine)["items"]] == [1.0]


def test_braced_upper_case_metric_id(store):
    engine, db = store
    mid = uuid.uuid4()
    engine.telemetry_record_metric(json.dumps(obs(metric_id="{" + str(mid).upper() + "}")))
    stored = db.execute(f"SELECT {db.as_text('metric_id')} FROM {db.table('nuvragraph', 'telemetry_metrics')}").fetchone()[0]
    expected = str(mid) if db.kind == "postgres" else "{" + str(mid).upper() + "}"
    assert stored == expected and page(engine)["items"][0]["metric_id"] == expected


SPELLINGS = {
    "upper": lambda u: str(u).upper(),
    "braced": lambda u: "{" + str(u) + "}",
    "bare": lambda u: u.hex.upper(),
    "urn": lambda u: u.urn,
}


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_a_metric_id_in_another_spelling_is_the_stored_id(store, spelling):
    engine, db = store
    mid, other = uuid.uuid4(), uuid.uuid4()
    engine.telemetry_record_metric(json.dumps(obs(metric_id=str(mid), value=1)))
    with pytest.raises(ro.Permanent) as exc:
        engine.telemetry_record_metric(json.dumps(obs(metric_id=SPELLINGS[spelling](mid), value=2)))
    assert exc.value.args == ("invalid argument: record_metric: metric_id already stored",)
    with pytest.raises(ro.Permanent) as exc:
        record(engine, obs(metric_id=SPELLINGS[spelling](mid), value=3))
    assert exc.value.args == ("invalid argument: record_metrics_batch: metric_id already stored",)
    # Two spellings of one new id within a batch are a repeat too, and store nothing.
    with pytest.raises(ro.Permanent) as exc:
        record(engine, obs(metric_id=str(other), value=4), obs(metric_id=SPELLINGS[spelling](other), value=5))
    assert exc.value.args == ("invalid argument: record_metrics_batch: metric_id already stored",)
    assert [i["value"] for i in page(engine)["items"]] == [1.0] and raw_count(db) == 1
    # Control: the spelling of another UUID is stored, once, and consolidates as one row.
    engine.telemetry_record_metric(json.dumps(obs(metric_id=SPELLINGS[spelling](other), value=6)))
    assert sorted(i["value"] for i in page(engine)["items"]) == [1.0, 6.0]
    assert consolidate(engine)["metrics_consolidated"] == 2


METRIC_IDS_MIGRATION = (pathlib.Path(__file__).resolve().parent.parent / "src" / "store" / "migrations" / "sqlite" /
                        "V171__metric_ids_one_uuid.sql")


def test_stored_spellings_of_one_metric_id_merge_only_where_they_are_one_observation(store):
    """SQLite kept each spelling as its own row; the upgrade merges copies of one observation into the
    first written, and leaves every other row, under its stored text, readable."""
    engine, db = store
    if db.kind == "postgres":
        pytest.skip("PostgreSQL holds one value per UUID")
    a, b, new = uuid.uuid4(), uuid.uuid4(), uuid.uuid4()
    rows = [(str(a), 1.0), (str(a).upper(), 1.0),     # one observation twice: the copy goes
            ("{" + str(a) + "}", 2.0),                # another value under the same UUID stays
            (b.hex, 0.0), (b.urn, -0.0),              # zeros whose sign SQL cannot compare stay
            ("not-a-uuid", 1.0)]                      # no UUID at all stays
    db.insert_many(f"INSERT INTO {db.table('nuvragraph', 'telemetry_metrics')} (metric_id, metric_name, tenant_id, "
                   "value, labels, observed_at, expires_at) VALUES (?, 'cpu', 't1', ?, '{}', "
                   "'2026-01-01T07:00:00.000000Z', '2026-01-02T07:00:00.000000Z')", rows)
    db.conn.executescript(f"BEGIN;\n{METRIC_IDS_MIGRATION.read_text()}\nCOMMIT;")
    kept = {i["metric_id"]: i["value"] for i in page(engine)["items"]}
    assert kept == {str(a): 1.0, "{" + str(a) + "}": 2.0, b.hex: 0.0, b.urn: -0.0, "not-a-uuid": 1.0}
    assert math.copysign(1.0, kept[b.urn]) == -1.0
    for mid in (str(a).upper(), str(b)):
        raises(ro.Permanent, "invalid argument: record_metric: metric_id already stored",
               engine.telemetry_record_metric, json.dumps(obs(metric_id=mid)))
    engine.telemetry_record_metric(json.dumps(obs(metric_id=str(new).upper())))
    assert raw_count(db) == 6


def test_batch_inserts_all_rows(engine):
    assert record(engine) == 0
    assert record(engine, obs(value=1), obs(value=1), obs(value=3)) == 3
    ids = {i["metric_id"] for i in page(engine)["items"]}
    assert len(ids) == 3


def test_batch_with_a_repeated_id_inserts_nothing(engine):
    mid = str(uuid.uuid4())
    with pytest.raises(ro.Permanent) as exc:
        record(engine, obs(metric_id=mid), obs(), obs(metric_id=mid))
    assert exc.value.args == ("invalid argument: record_metrics_batch: metric_id already stored",)
    assert page(engine)["items"] == []


def test_batch_check_order_and_all_or_nothing(engine, backend):
    with pytest.raises(ro.Permanent) as exc:
        record(engine, obs(), obs(metric_id="abc"), obs(tenant=""))
    if backend == "sqlite":
        assert str(exc.value).startswith("invalid argument: metric_id parse: ")
    else:
        assert str(exc.value) == "invalid argument: tenant_id required"
    assert page(engine)["items"] == []


@pytest.mark.parametrize("method, text, prefix", [
    ("telemetry_record_metrics_batch", json.dumps(obs()), "Vec<MetricObservation> decode: "),
    ("telemetry_record_metric", json.dumps([obs()]), "MetricObservation decode: "),
    ("telemetry_record_metric", '{"metric_name":"a"} x', "MetricObservation decode: "),
    ("telemetry_record_metric", json.dumps(obs(at="2026-01-01T07:00:00")), "MetricObservation decode: "),
])
def test_undecodable_observations(engine, method, text, prefix):
    with pytest.raises(ValueError) as exc:
        getattr(engine, method)(text)
    assert type(exc.value) is ValueError and str(exc.value).startswith(prefix)


# ---------------------------------------------------------------------------------------------
# Listing


def test_items_are_written_in_their_fixed_form(engine, backend):
    mid = str(uuid.uuid4())
    text = json.dumps(obs(metric_id=mid, value=5, at="2025-03-01T12:00:00.250Z", labels="L"))
    engine.telemetry_record_metric(text.replace('"L"', '{"z":1e3,"a":[1.50]}'))
    listed = engine.telemetry_list_metrics(json.dumps({"tenant_id": "t1"}), None, 10)
    labels = '{"a":[1.50],"z":1e3}' if backend == "sqlite" else '{"a":[1.50],"z":1000}'
    assert listed == ('{"items":[{"metric_id":"%s","metric_name":"cpu","tenant_id":"t1","value":5.0,"labels":%s,'
                      '"observed_at":"2025-03-01T12:00:00.250Z","expires_at":"2025-03-02T12:00:00.250Z"}]}'
                      % (mid, labels))


@pytest.mark.parametrize("value", [-0.0, 0.1, -2.5, 2.0 ** 64, 5e-324])
def test_a_value_reads_back_as_recorded(engine, value):
    engine.telemetry_record_metric(json.dumps(obs(value=value)))
    [item] = page(engine)["items"]
    assert item["value"] == value and math.copysign(1.0, item["value"]) == math.copysign(1.0, value)


def test_keyset_paging_over_equal_times(engine):
    ids = sorted(str(uuid.uuid4()) for _ in range(3))
    record(engine, *[obs(metric_id=i) for i in ids])
    first = page(engine, limit=2)
    assert [i["metric_id"] for i in first["items"]] == ids[::-1][:2]
    assert first["next_cursor"] == {"version": "v1", "last_ts": "2026-01-01T07:00:00Z", "last_id": ids[1]}
    second = page(engine, cursor=first["next_cursor"], limit=2)
    assert second == {"items": [second["items"][0]]} and second["items"][0]["metric_id"] == ids[0]


def test_a_full_last_page_is_followed_by_an_empty_one(engine):
    record(engine, obs(at="2026-01-01T07:00:00Z"), obs(at="2026-01-01T08:00:00Z"))
    first = page(engine, limit=2)
    assert [i["observed_at"] for i in first["items"]] == ["2026-01-01T08:00:00Z", "2026-01-01T07:00:00Z"]
    assert page(engine, cursor=first["next_cursor"], limit=2) == {"items": []}


def test_filters_by_name_and_half_open_window(engine):
    record(engine, obs(at="2026-01-01T07:00:00Z"), obs(at="2026-01-01T08:00:00Z"), obs(name="mem"),
           obs(tenant="t2"), obs(at="2026-01-01T09:00:00Z"))
    times = lambda p: [i["observed_at"] for i in p["items"]]
    assert times(page(engine, metric_name="cpu", observed_after="2026-01-01T07:00:00Z",
                      observed_before="2026-01-01T09:00:00Z")) == ["2026-01-01T08:00:00Z", "2026-01-01T07:00:00Z"]
    assert [i["metric_name"] for i in page(engine, metric_name="mem")["items"]] == ["mem"]
    assert page(engine, observed_after="2026-01-01T09:00:00Z", observed_before="2026-01-01T09:00:00Z")["items"] == []
    assert page(engine, metric_name="")["items"] == []
    assert len(page(engine, tenant_id="t2")["items"]) == 1


def test_label_filters(engine, backend):
    record(engine, obs(labels={"env": "prod", "n": 5}), obs(labels={"env": "dev", "n": 5.0}),
           obs(labels={"env": "prod", "n": "5"}), obs(labels=["env"]))
    count = lambda contains: len(page(engine, labels_contains=contains)["items"])
    assert count({"env": "prod"}) == 2
    assert count({"env": "prod", "n": 5}) == 1
    assert count(None) == 4
    if backend == "sqlite":
        assert count({"n": 5}) == 2 and count({"n": "5"}) == 1 and count({}) == 4
        for bad in (["env"], "env"):
            raises(ro.Permanent, "invalid argument: labels_contains must be a JSON object",
                   page, engine, labels_contains=bad)
    else:
        assert count({}) == 3 and count({"n": 5}) == 2 and count({"n": "5"}) == 1
        assert count(["env"]) == 1


@pytest.mark.parametrize("contains,expected", KEY_CASES)
def test_labels_contains_takes_each_key_as_one_key(engine, contains, expected):
    record(engine, *[obs(name=name, labels=labels) for name, labels in KEYED_OBJECTS.items()])
    assert {i["metric_name"] for i in page(engine, labels_contains=contains)["items"]} == expected


@pytest.mark.parametrize("tenant, limit, message", [
    ("", 0, "invalid argument: tenant_id is required (no cross-tenant reads)"),
    ("t1", 0, "invalid argument: limit must be in [1, 10000], got 0"),
    ("t1", -3, "invalid argument: limit must be in [1, 10000], got -3"),
    ("t1", 10001, "invalid argument: limit must be in [1, 10000], got 10001"),
])
def test_listing_refusals(engine, tenant, limit, message):
    raises(ro.Permanent, message, page, engine, tenant_id=tenant, limit=limit)
    assert page(engine, limit=1) == {"items": []} and page(engine, limit=10000) == {"items": []}


def test_cursor_checks(engine, backend):
    cursor = {"version": "v2", "last_ts": "2026-01-01T00:00:00Z", "last_id": str(uuid.uuid4())}
    raises(ro.Permanent, "invalid argument: MetricCursor version v2 unsupported", page, engine, cursor=cursor)
    with pytest.raises(ValueError) as exc:
        page(engine, cursor=dict(cursor, version=1))
    assert str(exc.value).startswith("MetricCursor decode: ")
    with pytest.raises(ValueError) as exc:
        page(engine, tenant_id=None)
    assert str(exc.value).startswith("MetricFilter decode: ")
    bad_id = dict(cursor, version="v1", last_id="abc")
    if backend == "postgres":
        with pytest.raises(ro.Permanent) as exc:
            page(engine, cursor=bad_id)
        assert str(exc.value).startswith("invalid argument: last_id parse: ")
        assert page(engine, cursor=dict(bad_id, last_id="{" + str(uuid.uuid4()).upper() + "}")) == {"items": []}
    else:
        assert page(engine, cursor=bad_id) == {"items": []}


# ---------------------------------------------------------------------------------------------
# Consolidation


@pytest.mark.parametrize("fields, message", [
    ({"tenant_id": "", "period_end": "2026-01-01T00:00:00Z"}, "invalid argument: tenant_id required"),
    ({"period_end": "2026-01-01T06:00:00Z"}, "invalid argument: period_end must be > period_start"),
    ({"period_end": "2026-01-01T05:00:00Z"}, "invalid argument: period_end must be > period_start"),
    ({"locked_by": ""}, "invalid argument: locked_by required"),
])
def test_consolidation_request_checks(engine, fields, message):
    req = {"tenant_id": "t1", "period_start": "2026-01-01T06:00:00Z", "period_end": "2026-01-01T12:00:00Z",
           "locked_by": "w"}
    req.update(fields)
    raises(ro.Permanent, message, engine.telemetry_consolidate_period, json.dumps(req))


def test_consolidation_request_decoding(engine):
    req = {"tenant_id": "t1", "period_start": "2026-01-01T06:00:00Z", "period_end": "2026-01-01T12:00:00Z",
           "locked_by": "w", "level": "Daily"}
    with pytest.raises(ValueError) as exc:
        engine.telemetry_consolidate_period(json.dumps(req))
    assert str(exc.value).startswith("ConsolidationRequest decode: ")


def test_basic_rollup_summarises_deletes_and_chains(store):
    engine, db = store
    window = [obs(value=v, at=iso(T0 + dt.timedelta(minutes=m)), labels={"h": m % 2})
              for v, m in [(1.5, 0), (4.0, 10), (-2.25, 20), (7.0, 359)]]
    window.append(obs(name="mem", value=10, at=iso(T0 + dt.timedelta(hours=1))))
    outside = [obs(at=iso(T0 + dt.timedelta(hours=6))), obs(at=iso(T0 - dt.timedelta(microseconds=1))),
               obs(tenant="t2", at=iso(T0))]
    record(engine, *window, *outside)
    out = consolidate(engine)
    assert out == {"metrics_consolidated": 5, "summaries_written": 2, "edges_created": 0, "raw_metrics_deleted": 5,
                   "ran": True, "broke_stale_lock": False}
    nodes = summaries(db)
    cpu = nodes["tsdb:basic:t1:cpu:2026-01-01T06:00:00+00:00"]
    values = [1.5, 4.0, -2.25, 7.0]
    assert cpu["attributes"] == {"metric_name": "cpu", "tenant_id": "t1", "period_start": "2026-01-01T06:00:00Z",
                                 "period_end": "2026-01-01T12:00:00Z", "sum": sum(values), "min": min(values),
                                 "max": max(values), "avg": pytest.approx(sum(values) / 4), "count": 4,
                                 "unique_label_combinations": 2, "consolidation_level": "basic"}
    assert (cpu["version"], cpu["updated_by"], cpu["level"]) == (1, "w1", "basic")
    assert cpu["hash"] in ("tsdb_summary_v0.8.2", "tsdb_summary_v0.8.6")
    assert nodes["tsdb:basic:t1:mem:2026-01-01T06:00:00+00:00"]["attributes"]["count"] == 1
    assert raw_count(db) == 2 and raw_count(db, "t2") == 1 and lock_rows(db) == []
    # The next window's summaries chain to these.
    record(engine, obs(value=3, at=iso(T0 + dt.timedelta(hours=7))))
    out = consolidate(engine, start=T0 + dt.timedelta(hours=6))
    assert (out["summaries_written"], out["edges_created"], out["raw_metrics_deleted"]) == (1, 1, 2)
    assert temporal_edges(db) == [("tsdb:basic:t1:cpu:2026-01-01T06:00:00+00:00",
                                   "tsdb:basic:t1:cpu:2026-01-01T12:00:00+00:00")]


def test_an_empty_window_runs_and_writes_nothing(store):
    engine, db = store
    assert consolidate(engine) == {"metrics_consolidated": 0, "summaries_written": 0, "edges_created": 0,
                                   "raw_metrics_deleted": 0, "ran": True, "broke_stale_lock": False}
    assert summaries(db) == {} and lock_rows(db) == []


def test_a_basic_rerun_merges_new_rows_and_adds_no_second_edge(store):
    engine, db = store
    record(engine, obs(value=1, at=iso(T0 - dt.timedelta(hours=1))))
    consolidate(engine, start=T0 - dt.timedelta(hours=6))
    record(engine, obs(value=2, at=iso(T0)), obs(value=4, at=iso(T0 + dt.timedelta(hours=1))))
    assert consolidate(engine)["edges_created"] == 1
    record(engine, obs(value=-6, at=iso(T0 + dt.timedelta(hours=2)), labels={"a": 1}))
    out = consolidate(engine)
    assert (out["metrics_consolidated"], out["summaries_written"], out["edges_created"]) == (1, 1, 0)
    node = summaries(db)["tsdb:basic:t1:cpu:2026-01-01T06:00:00+00:00"]
    attrs = node["attributes"]
    assert (attrs["sum"], attrs["min"], attrs["max"], attrs["count"], attrs["unique_label_combinations"]) == \
        (0.0, -6.0, 4.0, 3, 2)
    assert attrs["avg"] == 0.0 and node["version"] == 2
    assert len(temporal_edges(db)) == 1


def test_daily_rolls_up_the_day_basic_summaries(store):
    engine, db = store
    day = dt.datetime(2026, 1, 2, tzinfo=dt.timezone.utc)
    values = {0: [1.0, 3.0], 6: [5.0], 12: [-1.0], 18: [10.0, 20.0]}
    for hour, vs in values.items():
        record(engine, *[obs(value=v, at=iso(day + dt.timedelta(hours=hour, minutes=i)), labels={"i": i})
                         for i, v in enumerate(vs)])
        consolidate(engine, start=day + dt.timedelta(hours=hour))
    # Summaries outside the day (before it, and one reaching past its end) stay out.
    record(engine, obs(value=100.0, at=iso(day - dt.timedelta(hours=1))),
           obs(value=200.0, at=iso(day + dt.timedelta(hours=23))))
    consolidate(engine, start=day - dt.timedelta(hours=6))
    consolidate(engine, start=day + dt.timedelta(hours=21), end=day + dt.timedelta(hours=27))
    out = consolidate(engine, start=day, end=day + dt.timedelta(days=1), level="daily")
    assert out == {"metrics_consolidated": 6, "summaries_written": 1, "edges_created": 0, "raw_metrics_deleted": 0,
                   "ran": True, "broke_stale_lock": False}
    flat = [v for vs in values.values() for v in vs]
    daily = summaries(db, "daily")["tsdb:daily:t1:cpu:2026-01-02T00:00:00+00:00"]["attributes"]
    assert (daily["sum"], daily["min"], daily["max"], daily["count"]) == (sum(flat), min(flat), max(flat), 6)
    assert daily["avg"] == pytest.approx(sum(flat) / 6) and daily["unique_label_combinations"] == 6
    assert daily["consolidation_level"] == "daily" and len(summaries(db)) == 6
    # The next day links to this one; running it again replaces it and adds no edge.
    record(engine, obs(value=1.0, at=iso(day + dt.timedelta(days=1, hours=1))))
    consolidate(engine, start=day + dt.timedelta(days=1))
    nxt = dict(start=day + dt.timedelta(days=1), end=day + dt.timedelta(days=2), level="daily")
    assert consolidate(engine, **nxt)["edges_created"] == 1
    again = consolidate(engine, **nxt)
    assert (again["summaries_written"], again["edges_created"]) == (1, 0)
    assert summaries(db, "daily")["tsdb:daily:t1:cpu:2026-01-03T00:00:00+00:00"]["version"] == 2


def test_tenants_with_colons_keep_separate_summaries(store):
    engine, db = store
    record(engine, obs(tenant="a:b", name="c", value=1), obs(tenant="a", name="b:c", value=2),
           obs(tenant="50%", name="x", value=3))
    for tenant in ("a:b", "a", "50%"):
        consolidate(engine, start=T0, tenant=tenant)
    nodes = summaries(db)
    assert {k: v["attributes"]["sum"] for k, v in nodes.items()} == {
        "tsdb:basic:a%3Ab:c:2026-01-01T06:00:00+00:00": 1.0,
        "tsdb:basic:a:b%3Ac:2026-01-01T06:00:00+00:00": 2.0,
        "tsdb:basic:50%25:x:2026-01-01T06:00:00+00:00": 3.0}


def test_window_bounds_below_the_microsecond_are_cut(store):
    engine, db = store
    record(engine, obs(at="2026-01-01T06:00:00.000001Z"))
    req = {"tenant_id": "t1", "period_start": "2026-01-01T06:00:00.0000009Z",
           "period_end": "2026-01-01T12:00:00.5000001Z", "locked_by": "w"}
    assert json.loads(engine.telemetry_consolidate_period(json.dumps(req)))["summaries_written"] == 1
    node_id, node = next(iter(summaries(db).items()))
    assert node_id == "tsdb:basic:t1:cpu:2026-01-01T06:00:00+00:00"
    assert (node["attributes"]["period_start"], node["attributes"]["period_end"]) == \
        ("2026-01-01T06:00:00Z", "2026-01-01T12:00:00.500Z")


def lock_table(db):
    return db.table("nuvragraph", "consolidation_locks")


def put_lock(db, locked_by, age_seconds):
    start = "2026-01-01T06:00:00.000000Z" if db.kind == "sqlite" else "2026-01-01T06:00:00Z"
    end = "2026-01-01T12:00:00.000000Z" if db.kind == "sqlite" else "2026-01-01T12:00:00Z"
    if db.kind == "sqlite":
        at = f"strftime('%Y-%m-%d %H:%M:%f', 'now', '-{age_seconds} seconds')"
    else:
        at = f"NOW() - INTERVAL '{age_seconds} seconds'"
    db.execute(f"INSERT INTO {lock_table(db)} (period_start, period_end, tenant_id, locked_by, locked_at) "
               f"VALUES (?, ?, 't1', ?, {at})", (start, end, locked_by))


def test_a_live_lock_leaves_the_window_alone(store):
    engine, db = store
    record(engine, obs(at=iso(T0)))
    put_lock(db, "other", 3500)
    assert consolidate(engine) == {"metrics_consolidated": 0, "summaries_written": 0, "edges_created": 0,
                                   "raw_metrics_deleted": 0, "ran": False, "broke_stale_lock": False}
    assert lock_rows(db) == [("t1", "other")] and raw_count(db) == 1
    # Another level or window end for the same start contends for the same row.
    assert consolidate(engine, end=T0 + dt.timedelta(days=1), level="daily")["ran"] is False


def test_a_worker_takes_back_its_own_live_lock(store):
    # A call cut off (a lost answer, a killed process) leaves its worker's lock: the worker's next
    # call runs under it at once, and releases it; another worker still waits.
    engine, db = store
    record(engine, obs(at=iso(T0)))
    put_lock(db, "w1", 10)
    assert consolidate(engine, locked_by="w2")["ran"] is False
    out = consolidate(engine, locked_by="w1")
    assert (out["ran"], out["broke_stale_lock"], out["raw_metrics_deleted"]) == (True, False, 1)
    assert lock_rows(db) == []


def test_a_stale_lock_is_taken_over_and_released(store):
    engine, db = store
    record(engine, obs(at=iso(T0)))
    put_lock(db, "crashed", 3700)
    out = consolidate(engine)
    assert (out["ran"], out["broke_stale_lock"], out["raw_metrics_deleted"]) == (True, True, 1)
    assert lock_rows(db) == []


def install_takeover_trigger(db):
    """While the run writes its summary, another worker takes the lock over (as after a stall)."""
    if db.kind == "sqlite":
        db.execute(f"CREATE TRIGGER takeover AFTER INSERT ON {db.table('nuvragraph', 'nodes')} BEGIN "
                   f"UPDATE {lock_table(db)} SET locked_by = 'w2', "
                   f"locked_at = strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 seconds'); END")
    else:
        db.execute("CREATE FUNCTION takeover() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "UPDATE nuvragraph.consolidation_locks SET locked_by = 'w2', locked_at = NOW() + INTERVAL '1 second'; "
                   "RETURN NEW; END $$")
        db.execute("CREATE TRIGGER takeover AFTER INSERT ON nuvragraph.nodes FOR EACH ROW EXECUTE FUNCTION takeover()")


def test_a_stale_holder_leaves_the_new_holders_lock(store):
    engine, db = store
    record(engine, obs(at=iso(T0)))
    install_takeover_trigger(db)
    assert consolidate(engine, locked_by="w1")["ran"] is True
    assert lock_rows(db) == [("t1", "w2")]


def install_failing_trigger(db, metric):
    if db.kind == "sqlite":
        db.execute(f"CREATE TRIGGER fail_summary BEFORE INSERT ON {db.table('nuvragraph', 'nodes')} "
                   f"WHEN json_extract(NEW.attributes, '$.metric_name') = '{metric}' "
                   f"BEGIN SELECT RAISE(ABORT, 'summary refused'); END")
    else:
        db.execute("CREATE FUNCTION fail_summary() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   f"IF NEW.attributes->>'metric_name' = '{metric}' THEN RAISE EXCEPTION 'summary refused'; END IF; "
                   "RETURN NEW; END $$")
        db.execute("CREATE TRIGGER fail_summary BEFORE INSERT ON nuvragraph.nodes FOR EACH ROW "
                   "EXECUTE FUNCTION fail_summary()")


def test_a_release_refused_after_the_rollup_says_the_rollup_is_stored(store):
    # The roll-up is committed before the lock's release: a refused release leaves it stored, and
    # says so; the worker's own lock, left behind, does not turn the worker away.
    engine, db = store
    record(engine, obs(at=iso(T0)))
    if db.kind == "sqlite":
        db.execute(f"CREATE TRIGGER keep_lock BEFORE DELETE ON {lock_table(db)} "
                   "BEGIN SELECT RAISE(ABORT, 'release refused'); END")
    else:
        db.execute("CREATE FUNCTION keep_lock() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "RAISE EXCEPTION 'release refused'; END $$")
        db.execute("CREATE TRIGGER keep_lock BEFORE DELETE ON nuvragraph.consolidation_locks FOR EACH ROW "
                   "EXECUTE FUNCTION keep_lock()")
    with pytest.raises(ro.Transient) as exc:
        consolidate(engine)
    (message,) = exc.value.args
    assert message.startswith("backend: commit: rollup: consolidate_period lock release: ") and message.endswith(
        "release refused; the write may be stored"), message
    assert raw_count(db) == 0 and len(summaries(db)) == 1
    assert lock_rows(db) == [("t1", "w1")]
    db.execute("DROP TRIGGER keep_lock" + ("" if db.kind == "sqlite" else " ON nuvragraph.consolidation_locks"))
    out = consolidate(engine, locked_by="w1")
    assert (out["ran"], out["raw_metrics_deleted"]) == (True, 0)
    assert lock_rows(db) == []


def test_a_failed_rollup_loses_no_raw_row(store):
    engine, db = store
    record(engine, obs(name="a", at=iso(T0)), obs(name="b", at=iso(T0)), obs(name="c", at=iso(T0)))
    install_failing_trigger(db, "b")
    with pytest.raises(ro.Transient) as exc:
        consolidate(engine)
    assert str(exc.value).startswith("backend: rollup upsert summary node: ") and "summary refused" in str(exc.value)
    assert raw_count(db) == 3 and summaries(db) == {} and lock_rows(db) == []
    db.execute("DROP TRIGGER fail_summary" + ("" if db.kind == "sqlite" else " ON nuvragraph.nodes"))
    assert consolidate(engine)["metrics_consolidated"] == 3 and raw_count(db) == 0


def test_rows_recorded_during_rollups_are_never_lost(store):
    engine, db = store
    stop = threading.Event()
    recorded = []

    def writer():
        i = 0
        while not stop.is_set():
            v = float(i % 17)
            engine.telemetry_record_metric(json.dumps(obs(value=v, at=iso(T0 + dt.timedelta(seconds=i % 21600)))))
            recorded.append(v)
            i += 1

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(20):
            assert consolidate(engine)["ran"] is True
    finally:
        stop.set()
        thread.join()
    consolidate(engine)
    attrs = summaries(db)["tsdb:basic:t1:cpu:2026-01-01T06:00:00+00:00"]["attributes"]
    assert raw_count(db) == 0
    assert attrs["count"] == len(recorded) and attrs["sum"] == pytest.approx(sum(recorded))


# ---------------------------------------------------------------------------------------------
# Statistics a double cannot hold

def summary_node(node_id, attributes):
    return json.dumps({"node_id": node_id, "scope": "ENVIRONMENT", "node_type": "tsdb_summary",
                       "attributes": attributes, "version": 1, "updated_by": "elsewhere",
                       "updated_at": "2026-01-01T12:00:00Z", "created_at": "2026-01-01T12:00:00Z"})


@pytest.mark.parametrize("big, overflows", [(1.7e308, True), (1e300, False)])
def test_a_window_whose_sum_overflows_keeps_that_metric_raw(store, big, overflows):
    engine, db = store
    record(engine, obs("big", value=big), obs("big", value=big, at="2026-01-01T08:00:00Z"),
           obs("cpu", value=1.0), obs("cpu", value=3.0))
    outcome = consolidate(engine)
    basic = summaries(db)
    cpu = "tsdb:basic:t1:cpu:2026-01-01T06:00:00+00:00"
    big_id = "tsdb:basic:t1:big:2026-01-01T06:00:00+00:00"
    assert basic[cpu]["attributes"]["sum"] == 4.0
    listed = json.loads(engine.tsdb_query_summaries("basic", "t1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"))
    assert json.loads(engine.tsdb_get_summary("basic", "t1", "cpu", "2026-01-01T06:00:00Z"))["avg"] == 2.0
    if overflows:
        assert outcome["metrics_left_raw"] == ["big"]
        assert (outcome["metrics_consolidated"], outcome["summaries_written"], outcome["raw_metrics_deleted"]) == (2, 1, 2)
        assert big_id not in basic
        assert [r["metric_name"] for r in page(engine)["items"]] == ["big", "big"]
        assert [s["metric_name"] for s in listed] == ["cpu"]
    else:
        assert "metrics_left_raw" not in outcome
        assert raw_count(db) == 0
        assert float(basic[big_id]["attributes"]["sum"]) == 2e300
        assert [s["metric_name"] for s in listed] == ["big", "cpu"]
    # The metric left raw is taken again by the next run, and left again while it cannot be held.
    again = consolidate(engine)
    assert again.get("metrics_left_raw") == (["big"] if overflows else None)
    daily = consolidate(engine, start=dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc),
                        end=dt.datetime(2026, 1, 2, tzinfo=dt.timezone.utc), level="daily")
    assert "metrics_left_raw" not in daily
    assert daily["summaries_written"] == (1 if overflows else 2)


# A window whose sum and mean a double holds is consolidated on both back-ends, however far apart
# its values lie (PostgreSQL's float8 AVG overflowed past about 1e154); the control is near.
@pytest.mark.parametrize("far", [1e100, 1e160])
def test_a_window_of_far_apart_values_consolidates(store, far):
    engine, db = store
    record(engine, obs("m", value=far), obs("m", value=0.0, at="2026-01-01T08:00:00Z"), obs("cpu", value=1.0))
    outcome = consolidate(engine)
    assert "metrics_left_raw" not in outcome
    assert raw_count(db) == 0
    got = json.loads(engine.tsdb_get_summary("basic", "t1", "m", "2026-01-01T06:00:00Z"))
    assert (got["sum"], got["avg"], got["count"]) == (far, far / 2, 2)


@pytest.mark.parametrize("big, overflows", [(1.7e308, True), (1e300, False)])
def test_a_higher_level_whose_sum_overflows_writes_no_summary(store, big, overflows):
    engine, db = store
    record(engine, obs("big", value=big), obs("big", value=big, at="2026-01-01T13:00:00Z"), obs("cpu"))
    for start in (T0, T0 + dt.timedelta(hours=6)):
        assert "metrics_left_raw" not in consolidate(engine, start=start)
    day = dict(start=dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc),
               end=dt.datetime(2026, 1, 2, tzinfo=dt.timezone.utc), level="daily")
    outcome = consolidate(engine, **day)
    daily = summaries(db, "daily")
    assert "tsdb:daily:t1:cpu:2026-01-01T00:00:00+00:00" in daily
    assert ("tsdb:daily:t1:big:2026-01-01T00:00:00+00:00" in daily) is not overflows
    assert outcome.get("metrics_left_raw") == (["big"] if overflows else None)
    assert len(summaries(db)) == 3
    listed = json.loads(engine.tsdb_query_summaries("daily", "t1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"))
    assert len(listed) == (1 if overflows else 2)


# The archive takes a row whose own expiry passed, for a tenant that never consolidates too; a row
# not yet expired stays (the control). The consolidation still deletes no raw row it could not
# summarise: a metric it leaves raw stays until its rows expire.
@pytest.mark.parametrize("call", ["default", "window", "maintain"])
def test_the_archive_removes_expired_rows_whether_or_not_a_summary_covers_them(store, call):
    engine, db = store
    past, ahead = "2026-01-01T09:00:00Z", "2999-01-01T00:00:00Z"
    record(engine, obs("cpu", tenant="t2", expires_at=past), obs("mem", tenant="t2", expires_at=past),
           obs("disk", tenant="t2", expires_at=past), obs("cpu", tenant="t2", expires_at=ahead,
                                                          at="2999-01-01T00:00:00Z"))
    record(engine, obs("big", value=1.7e308, expires_at=past), obs("big", value=1.7e308, expires_at=past),
           obs("cpu", value=1.0, expires_at=ahead, at="2999-01-01T00:00:00Z"))
    assert consolidate(engine)["metrics_left_raw"] == ["big"]
    assert raw_count(db) == 3
    archived = {"default": lambda: json.loads(engine.maintenance_archive_expired()),
                "window": lambda: json.loads(engine.maintenance_archive_expired(0)),
                "maintain": lambda: json.loads(engine.maintain())["archive"]}[call]()
    assert archived["per_module"]["telemetry"] == 5
    assert (raw_count(db, "t2"), raw_count(db)) == (1, 1)
    assert [r["metric_name"] for r in page(engine, tenant_id="t2")["items"]] == ["cpu"]


def test_a_summary_that_does_not_read_leaves_the_others_listed(store):
    engine, db = store
    record(engine, obs("cpu", value=2.0))
    consolidate(engine)
    bad = {"metric_name": "disk", "tenant_id": "t1", "period_start": "2026-01-01T06:00:00Z",
           "period_end": "2026-01-01T12:00:00Z", "sum": None, "min": 1.0, "max": 1.0, "avg": None, "count": 2,
           "unique_label_combinations": 1, "consolidation_level": "basic"}
    node_id = "tsdb:basic:t1:disk:2026-01-01T06:00:00+00:00"
    engine.nuvragraph_upsert_node(summary_node(node_id, bad), 0)
    listed = json.loads(engine.tsdb_query_summaries("basic", "t1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"))
    assert [(s["metric_name"], s["sum"]) for s in listed] == [("cpu", 2.0)]
    # The point read of the one that does not read still says so.
    with pytest.raises(ro.Transient, match="MetricSummary decode"):
        engine.tsdb_get_summary("basic", "t1", "disk", "2026-01-01T06:00:00Z")
    assert json.loads(engine.tsdb_get_summary("basic", "t1", "cpu", "2026-01-01T06:00:00Z"))["sum"] == 2.0


@pytest.mark.parametrize("start, refused", [(2147483647, True), (2147483646, False)])
def test_a_summary_node_at_the_top_version_refuses_the_run_and_keeps_the_rows(store, start, refused):
    engine, db = store
    node_id = "tsdb:basic:t1:cpu:2026-01-01T06:00:00+00:00"
    earlier = {"metric_name": "cpu", "tenant_id": "t1", "period_start": "2026-01-01T06:00:00Z",
               "period_end": "2026-01-01T12:00:00Z", "sum": 1.0, "min": 1.0, "max": 1.0, "avg": 1.0, "count": 1,
               "unique_label_combinations": 1, "consolidation_level": "basic"}
    node = json.loads(summary_node(node_id, earlier))
    node["version"] = start
    engine.nuvragraph_upsert_node(json.dumps(node), 0)
    record(engine, obs("cpu", value=2.0))
    if refused:
        raises(ro.Permanent, f"invalid argument: rollup upsert summary node: version of summary node {node_id} is "
               "2147483647, the largest a 32-bit version holds; it cannot be raised", consolidate, engine)
        assert raw_count(db) == 1
    else:
        assert consolidate(engine)["summaries_written"] == 1
        assert raw_count(db) == 0
    assert summaries(db)[node_id]["version"] == 2147483647
    assert json.loads(engine.tsdb_get_summary("basic", "t1", "cpu", "2026-01-01T06:00:00Z"))["count"] == \
        (1 if refused else 2)
