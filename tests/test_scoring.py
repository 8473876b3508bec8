"""Scoring factors and repository statistics on both back-ends, over trace rows the fixture writes
straight into the database (trace_rows.py). The aggregates of a fixture are checked against an
independent computation in Python; the caches, the hourly roll-up and the stream are checked by
what a caller sees."""

import asyncio
import contextlib
import json
import math
import sqlite3
import threading
from collections import defaultdict
from datetime import datetime, timedelta, timezone

import psycopg
import pytest

import rodad_ovizara
from conftest import raises
from trace_rows import at, event, sqlite_ts, window

WINDOW = window(at(0), at(3600))
KEY = "occurrence-key"  # any caller key takes the direct path


def z(t):
    """A time as the engine writes it: the fewest of 3, 6 or 9 fraction digits, then Z."""
    t = t.astimezone(timezone.utc)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        frac = f"{t.microsecond:06d}"
        text += "." + (frac[:3] if frac.endswith("000") else frac)
    return text + "Z"


def ev(db, log, trace_id, seconds, event_type="THOUGHT_START", payload=None, agent="a", **changes):
    """Writes one event and records it in `log` for the independent computation."""
    row = dict(trace_id=trace_id, ts=at(seconds), event_type=event_type, payload=payload or {}, agent=agent,
               agent_name=changes.get("agent_name"), seq=changes.get("audit_sequence_number"),
               sig=changes.get("audit_signature"), scope=changes.get("cohort_scope", "federation"))
    log.append(row)
    event(db, trace_id, at(seconds), event_type=event_type, agent_id_hash=agent, payload=payload or {},
          thought_id=f"th-{len(log)}", **changes)
    return row


def expected_aggregate(log, agent, since, until):
    """What the aggregate of `agent` over [since, until) must hold, computed from the fixture."""
    evs = [e for e in log if e["agent"] == agent and since <= e["ts"] < until and e["scope"] == "federation"]
    traces = defaultdict(list)
    for e in evs:
        traces[e["trace_id"]].append(e)

    def is_(e, t, key, value):
        return e["event_type"] == t and key in e["payload"] and e["payload"][key] is value

    facts = {}
    for tid, es in traces.items():
        votes = [True if e["event_type"] != "CONSCIENCE_RESULT" else e["payload"].get("coherence_passed")
                 for e in es]
        votes = [v for v in votes if v is not None]
        names = [e["agent_name"] for e in es if e["agent_name"] is not None]
        facts[tid] = dict(
            overridden=any(is_(e, "CONSCIENCE_RESULT", "action_was_overridden", True) for e in es),
            unsafe=any(is_(e, "CONSCIENCE_RESULT", "conscience_passed", False) for e in es)
            and any(is_(e, "ACTION_RESULT", "success", True) for e in es),
            coherent=bool(votes) and all(votes),
            seq=any(e["seq"] is not None for e in es), sig=any(e["sig"] is not None for e in es),
            start=min(e["ts"] for e in es), end=max(e["ts"] for e in es), name=min(names) if names else None)
    n = len(facts)
    seqs = sorted(e["seq"] for e in evs if e["seq"] is not None)
    order = sorted(facts, key=lambda t: (facts[t]["start"], t))
    recoveries = []
    for i, tid in enumerate(order[:-1]):
        nxt = order[i + 1]
        if facts[tid]["overridden"] and facts[nxt]["coherent"]:
            recoveries.append((facts[tid]["end"], tid, nxt))
    recoveries.sort(reverse=True)
    width = max(max(int((until - since).total_seconds()), 1) // 24, 60)
    buckets = defaultdict(lambda: [0, 0])
    for f in facts.values():
        start = int(f["start"].timestamp()) // width * width
        buckets[start][0] += 1
        buckets[start][1] += f["coherent"]
    return {
        "agent_id_hash": agent,
        "window": {"since": z(since), "until": z(until)},
        "trace_count": n,
        "identity_changes": max(len({f["name"] for f in facts.values() if f["name"] is not None}) - 1, 0),
        "conscience_overrides": sum(f["overridden"] for f in facts.values()),
        "audit_chain_total": sum(f["seq"] for f in facts.values()),
        "audit_chain_gaps": sum(1 for a, b in zip(seqs, seqs[1:]) if b > a + 1),
        "audit_signed_total": sum(f["sig"] for f in facts.values()),
        "recovery_events": [
            {"override_trace_id": tid, "override_at": z(end), "recovery_trace_id": nxt,
             "recovery_at": z(facts[nxt]["start"]),
             "recovery_latency_seconds": (facts[nxt]["start"] - end).total_seconds()}
            for end, tid, nxt in recoveries[:50]],
        "drift_z_score": None,
        "calibration_error": None,
        "unsafe_action_rate": (sum(f["unsafe"] for f in facts.values()) / n) if n else 0.0,
        "coherence_decay_series": [
            {"at": z(datetime.fromtimestamp(b, timezone.utc)), "coherence_passed_count": c[1], "trace_count": c[0],
             "coherence_pass_rate": c[1] / c[0]} for b, c in sorted(buckets.items())],
    }


def strip(agg):
    agg = dict(agg)
    agg.pop("evaluated_at_unix_ms")
    agg.pop("cache_hit")
    return agg


def fixture_agent(db, agent="a"):
    """Traces of one agent covering every factor; returns the log of written events."""
    log = []
    CR, AR = "CONSCIENCE_RESULT", "ACTION_RESULT"
    # t1: overridden; t2 coherent follows it (a recovery)
    ev(db, log, "t1", 10, CR, {"action_was_overridden": True, "coherence_passed": True}, agent, agent_name="ann",
       audit_sequence_number=1, audit_signature="s1")
    ev(db, log, "t1", 20, agent=agent, audit_sequence_number=2)
    ev(db, log, "t2", 30, CR, {"coherence_passed": True}, agent, agent_name="bob", audit_sequence_number=5)
    # t3: conscience failed in one event, action succeeded in another: unsafe; overridden, but t4 is incoherent
    ev(db, log, "t3", 600, CR, {"conscience_passed": False, "action_was_overridden": True}, agent,
       agent_name="cy", audit_sequence_number=6)
    ev(db, log, "t3", 610, AR, {"success": True}, agent, audit_sequence_number=9)
    ev(db, log, "t4", 700, CR, {"coherence_passed": True}, agent)
    ev(db, log, "t4", 701, CR, {"coherence_passed": False}, agent)
    # t5 overridden, t6 without any conscience result (coherent): a recovery; t7 only an action
    ev(db, log, "t5", 2000, CR, {"action_was_overridden": True, "coherence_passed": True}, agent,
       audit_signature="s5")
    ev(db, log, "t6", 2100, AR, {"success": False}, agent, agent_name="ann")
    ev(db, log, "t7", 3599, AR, {"success": True}, agent)
    # outside the window, or not visible without a key
    ev(db, log, "t8", 3600, CR, {"action_was_overridden": True}, agent)
    ev(db, log, "t9", 100, CR, {"action_was_overridden": True}, agent, cohort_scope="self", cohort_target_id="x")
    return log


# ---------------------------------------------------------------------------------------------
# One agent


def test_one_agent_matches_an_independent_computation(store):
    engine, db = store
    log = fixture_agent(db)
    got = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    want = expected_aggregate(log, "a", at(0), at(3600))
    assert strip(got) == want
    # the fixture reaches every factor
    assert (want["trace_count"], want["identity_changes"], want["conscience_overrides"], want["audit_chain_total"],
            want["audit_chain_gaps"], want["audit_signed_total"]) == (7, 2, 3, 3, 2, 2)
    assert [r["override_trace_id"] for r in want["recovery_events"]] == ["t5", "t1"]
    assert want["unsafe_action_rate"] == 1 / 7
    assert [p["trace_count"] for p in want["coherence_decay_series"]] == [2, 2, 1, 1, 1]
    assert got["cache_hit"] is False and abs(got["evaluated_at_unix_ms"] / 1000 - datetime.now().timestamp()) < 60
    # key order of the form
    assert list(got) == ["agent_id_hash", "window", "trace_count", "identity_changes", "conscience_overrides",
                         "audit_chain_total", "audit_chain_gaps", "audit_signed_total", "recovery_events",
                         "drift_z_score", "calibration_error", "unsafe_action_rate", "coherence_decay_series",
                         "evaluated_at_unix_ms", "cache_hit"]


@pytest.mark.parametrize("win", [window(at(0), at(3600)), window(at(10), at(10)), window(at(20), at(0))])
def test_an_agent_without_traces_gets_the_zero_aggregate(engine, win):
    got = engine.aggregate_scoring_factors("nobody", win, win)
    w = json.loads(win)
    prefix = ('{"agent_id_hash":"nobody","window":{"since":"%s","until":"%s"},"trace_count":0,"identity_changes":0,'
              '"conscience_overrides":0,"audit_chain_total":0,"audit_chain_gaps":0,"audit_signed_total":0,'
              '"recovery_events":[],"drift_z_score":null,"calibration_error":null,"unsafe_action_rate":0.0,'
              '"coherence_decay_series":[],"evaluated_at_unix_ms":' % (w["since"], w["until"]))
    assert got.startswith(prefix) and got.endswith(',"cache_hit":false}')


def test_the_window_is_half_open_and_times_keep_their_milliseconds(store):
    engine, db = store
    log = []
    ev(db, log, "t1", 0.12, "CONSCIENCE_RESULT", {"action_was_overridden": True})
    ev(db, log, "t2", 1.5, "CONSCIENCE_RESULT", {"coherence_passed": True})
    ev(db, log, "t3", 60, "CONSCIENCE_RESULT", {"coherence_passed": True})
    got = json.loads(engine.aggregate_scoring_factors("a", window(at(0.12), at(60))))
    assert got["trace_count"] == 2
    [r] = got["recovery_events"]
    assert (r["override_at"], r["recovery_at"]) == (z(at(0.12)), z(at(1.5)))
    assert r["override_at"].endswith(":00.120Z")
    assert r["recovery_latency_seconds"] == 1.38


def test_only_the_latest_fifty_recoveries_are_listed(store):
    engine, db = store
    log = []
    for i in range(60):
        ev(db, log, f"o{i:02}", 10 * i, "CONSCIENCE_RESULT", {"action_was_overridden": True})
        ev(db, log, f"r{i:02}", 10 * i + 5, "CONSCIENCE_RESULT", {"coherence_passed": True})
    got = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    assert [r["override_trace_id"] for r in got["recovery_events"]] == [f"o{i:02}" for i in range(59, 9, -1)]
    assert strip(got) == expected_aggregate(log, "a", at(0), at(3600))


def test_ties_numeric_flags_text_votes_and_the_window_edge(store):
    # Traces that start together follow each other by id, overrides that end together are listed
    # by id, latest first; a number counts as a flag only when it equals 1; a text vote neither
    # passes nor fails coherence; rows past the window end move no end time and no sequence.
    engine, db = store
    log = []
    CR = "CONSCIENCE_RESULT"
    ev(db, log, "tB", 100, CR, {"coherence_passed": 1.0})
    ev(db, log, "tA", 100, CR, {"action_was_overridden": 1}, audit_sequence_number=1)
    ev(db, log, "tC", 200, CR, {"action_was_overridden": True}, audit_sequence_number=1)
    ev(db, log, "tC", 3590, audit_sequence_number=3)
    ev(db, log, "tC", 3700, audit_sequence_number=10)
    ev(db, log, "tD", 210, CR, {"action_was_overridden": True, "coherence_passed": "yes"})
    ev(db, log, "tD", 210)
    ev(db, log, "tE", 220, CR, {"coherence_passed": "yes"})
    ev(db, log, "tF", 240, CR, {"action_was_overridden": 2})
    ev(db, log, "tF", 241)
    ev(db, log, "tG", 250, CR, {"coherence_passed": 1})
    ev(db, log, "tP", 400, CR, {"action_was_overridden": True})
    ev(db, log, "tP", 500)
    ev(db, log, "tQ", 450, CR, {"action_was_overridden": True})
    ev(db, log, "tQ", 500)
    ev(db, log, "tR", 600)
    got = json.loads(engine.aggregate_scoring_factors_batch('["a"]', WINDOW, None, KEY))[0]
    assert (got["trace_count"], got["conscience_overrides"], got["audit_chain_total"], got["audit_chain_gaps"]) == (
        10, 5, 2, 1)
    assert [(r["override_trace_id"], r["override_at"], r["recovery_trace_id"], r["recovery_at"],
             r["recovery_latency_seconds"]) for r in got["recovery_events"]] == [
        ("tC", z(at(3590)), "tD", z(at(210)), -3380.0), ("tQ", z(at(500)), "tR", z(at(600)), 100.0),
        ("tP", z(at(500)), "tQ", z(at(450)), -50.0), ("tA", z(at(100)), "tB", z(at(100)), 0.0)]
    assert [(p["at"], p["trace_count"], p["coherence_passed_count"]) for p in got["coherence_decay_series"]] == [
        (z(at(0)), 2, 1), (z(at(150)), 5, 4), (z(at(300)), 1, 1), (z(at(450)), 1, 1), (z(at(600)), 1, 1)]


def test_sequence_numbers_stored_as_other_than_integers_keep_sqlites_order(store, backend):
    # A real or a text in the column orders and compares as SQLite has it: 1, 2.5, 4, 5 and then
    # 'x' above every number, a gap after each but 5.
    if backend == "postgres":
        pytest.skip("the PostgreSQL column holds integers only")
    engine, db = store
    log = []
    for i, seq in enumerate((4, "x", 1, 2.5, 5)):
        ev(db, log, f"t{i}", 10 + i, audit_sequence_number=seq)
    got = json.loads(engine.aggregate_scoring_factors("a", WINDOW, None, KEY))
    assert (got["audit_chain_total"], got["audit_chain_gaps"]) == (5, 3)


def test_decay_buckets_are_aligned_to_the_epoch(store):
    engine, db = store
    log = []
    day = window(at(-12 * 3600), at(12 * 3600))  # T0 is 12:00, so buckets are whole hours
    for s in (-3000, -10, 0, 3599, 7200):
        ev(db, log, f"t{s}", s)
    got = json.loads(engine.aggregate_scoring_factors("a", day))
    assert [(p["at"], p["trace_count"]) for p in got["coherence_decay_series"]] == [
        ("2025-01-02T11:00:00Z", 2), ("2025-01-02T12:00:00Z", 2), ("2025-01-02T14:00:00Z", 1)]
    month = window(at(0), at(30 * 86400))
    got = json.loads(engine.aggregate_scoring_factors("a", month))
    width = 30 * 3600
    assert [p["at"] for p in got["coherence_decay_series"]] == sorted({
        z(datetime.fromtimestamp(int(at(s).timestamp()) // width * width, timezone.utc)) for s in (0, 3599, 7200)})


def test_drift_against_a_baseline(store):
    engine, db = store
    log = []
    for i, score in enumerate((0.1, 0.2, 0.3)):
        ev(db, log, f"b{i}", -3000 + i, "DMA_RESULTS", {"csdma_plausibility_score": score})
    for i, score in enumerate((0.7, 0.8, 0.9)):
        ev(db, log, f"c{i}", 10 + i, "DMA_RESULTS", {"csdma_plausibility_score": score})
    baseline = window(at(-3600), at(0))
    drift = json.loads(engine.temporal_drift("a", baseline, WINDOW, None))
    [plaus] = [r for r in drift if r["deviation_metric"] == "csdma_plausibility"]
    got = json.loads(engine.aggregate_scoring_factors("a", WINDOW, baseline))
    assert got["drift_z_score"] == plaus["significance"] and got["drift_z_score"] is not None
    empty_baseline = window(at(-7200), at(-3600))
    assert json.loads(engine.aggregate_scoring_factors("a", WINDOW, empty_baseline))["drift_z_score"] is None
    assert json.loads(engine.aggregate_scoring_factors("a", WINDOW, None))["drift_z_score"] is None


def test_self_rows_count_for_their_own_caller_only(store):
    engine, db = store
    log = []
    ev(db, log, "t1", 10, cohort_scope="self", cohort_target_id=KEY)
    ev(db, log, "t2", 10, cohort_scope="self", cohort_target_id="someone-else")
    ev(db, log, "t3", 10)
    assert json.loads(engine.aggregate_scoring_factors("a", WINDOW))["trace_count"] == 1
    assert json.loads(engine.aggregate_scoring_factors("a", WINDOW, None, KEY))["trace_count"] == 2


# ---------------------------------------------------------------------------------------------
# The result cache


def test_a_repeated_call_is_answered_from_the_cache_until_an_event_arrives(store):
    engine, db = store
    log = []
    ev(db, log, "t1", 100)
    first = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    second = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    assert (first["cache_hit"], second["cache_hit"]) == (False, True)
    assert second["evaluated_at_unix_ms"] == first["evaluated_at_unix_ms"]
    assert strip(second) == strip(first)
    # a late event with an earlier time than the latest one still gives a fresh answer
    ev(db, log, "t0", 50)
    third = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    assert (third["cache_hit"], third["trace_count"]) == (False, 2)
    # and so does an event that goes away while the latest time and the latest id stay
    ev(db, log, "t2", 80)
    assert json.loads(engine.aggregate_scoring_factors("a", WINDOW))["trace_count"] == 3
    db.execute(f"DELETE FROM {db.table('reruzuver', 'trace_events')} WHERE trace_id = ?", ["t0"])
    fifth = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    assert (fifth["cache_hit"], fifth["trace_count"]) == (False, 2)


def test_an_event_of_another_agent_leaves_a_cached_answer_standing(store):
    # The first answer's watermark counts the agent's whole history, in the caller's scope, as
    # every later reading of it does: rows past the window and rows the caller cannot see alike.
    engine, db = store
    log = []
    ev(db, log, "t1", 10)
    ev(db, log, "t2", 7200)
    ev(db, log, "t3", 20, cohort_scope="self", cohort_target_id="someone-else")
    first = json.loads(engine.aggregate_scoring_factors("a", WINDOW, None, KEY))
    ev(db, log, "u1", 30, agent="b")
    again = json.loads(engine.aggregate_scoring_factors("a", WINDOW, None, KEY))
    assert (first["trace_count"], first["cache_hit"], again["cache_hit"]) == (1, False, True)
    assert again["evaluated_at_unix_ms"] == first["evaluated_at_unix_ms"]


def test_the_engines_own_erasure_ends_a_cached_answer(store):
    engine, db = store
    log = []
    ev(db, log, "t1", 100)
    ev(db, log, "t0", 50)
    engine.aggregate_scoring_factors("a", WINDOW)
    assert json.loads(engine.aggregate_scoring_factors("a", WINDOW))["cache_hit"] is True
    engine.delete_traces_for_agent_id_hash("a")
    after = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    assert (after["cache_hit"], after["trace_count"]) == (False, 0)


@pytest.mark.long
def test_a_cache_hit_costs_the_same_whatever_the_agents_hold(store, backend):
    # 10^5 events of the listed agents: a hit is answered without reading them again, where a scan
    # of their events for the watermark costs tens of milliseconds.
    if backend == "postgres":
        pytest.skip("PostgreSQL reads the watermark by index on each call; the flat hit is SQLite's")
    import time

    engine, db = store
    columns = ["trace_id", "thought_id", "event_type", "attempt_index", "ts", "agent_id_hash", "trace_level",
               "payload", "signature_verified", "schema_version", "cohort_scope"]
    rows = [(f"bulk-{i // 5}", f"th-{i}", "THOUGHT_START", 0, sqlite_ts(at(i % 3000)), f"agent-{i % 50}", "generic",
             "{}", 1, "2.7.9", "federation") for i in range(100_000)]
    db.execute("BEGIN")
    db.conn.executemany(f"INSERT INTO {db.table('reruzuver', 'trace_events')} ({', '.join(columns)}) "
                        f"VALUES ({', '.join('?' * len(columns))})", rows)
    db.execute("COMMIT")
    agents = json.dumps([f"agent-{i}" for i in range(50)])
    engine.aggregate_scoring_factors_batch(agents, WINDOW, None, "caller")

    def hit():
        started = time.perf_counter()
        got = json.loads(engine.aggregate_scoring_factors_batch(agents, WINDOW, None, "caller"))
        took = time.perf_counter() - started
        assert {g["cache_hit"] for g in got} == {True}
        return took

    assert min(hit() for _ in range(5)) < 0.02


def test_cache_entries_are_per_caller_scope(store):
    engine, db = store
    log = []
    ev(db, log, "t1", 10)
    ev(db, log, "t2", 10, cohort_scope="self", cohort_target_id=KEY)
    anonymous = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    keyed = json.loads(engine.aggregate_scoring_factors("a", WINDOW, None, KEY))
    assert (anonymous["trace_count"], anonymous["cache_hit"]) == (1, False)
    assert (keyed["trace_count"], keyed["cache_hit"]) == (2, False)


# ---------------------------------------------------------------------------------------------
# Batches


def test_a_keyed_batch_answers_every_position_in_order(store):
    engine, db = store
    log = fixture_agent(db, "a") + fixture_agent(db, "b")
    ev(db, log, "x", 10, agent="c")
    hashes = ["b", "nobody", "a", "b", "c"]
    got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(hashes), WINDOW, None, KEY))
    assert [g["agent_id_hash"] for g in got] == hashes
    for g in got:
        assert strip(g) == expected_aggregate(log, g["agent_id_hash"], at(0), at(3600))
    assert {g["cache_hit"] for g in got} == {False}
    # the same set in another order: from the cache, in the new order, repeats included
    again = list(reversed(hashes))
    hit = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(again), WINDOW, None, KEY))
    assert [g["agent_id_hash"] for g in hit] == again
    assert {g["cache_hit"] for g in hit} == {True}
    assert {g["evaluated_at_unix_ms"] for g in hit} == {got[0]["evaluated_at_unix_ms"]}
    # a one-agent batch shares its entry with the single-agent method
    single = json.loads(engine.aggregate_scoring_factors("a", WINDOW, None, KEY))
    [one] = json.loads(engine.aggregate_scoring_factors_batch('["a"]', WINDOW, None, KEY))
    assert (single["cache_hit"], one["cache_hit"]) == (False, True)
    assert one["evaluated_at_unix_ms"] == single["evaluated_at_unix_ms"]


def test_a_batch_with_a_baseline_gives_full_aggregates(store):
    engine, db = store
    log = fixture_agent(db, "a")
    got = json.loads(engine.aggregate_scoring_factors_batch('["a","b"]', WINDOW, window(at(-3600), at(0))))
    assert strip(got[0]) == expected_aggregate(log, "a", at(0), at(3600))
    assert got[1]["trace_count"] == 0


def test_an_unauthenticated_fleet_is_answered_from_the_hourly_rollup(store):
    engine, db = store
    log = fixture_agent(db, "a")
    ev(db, log, "f1", 100, agent="b", cohort_scope="family", cohort_target_id="fam")
    ev(db, log, "g1", 3500, agent="b")
    ev(db, log, "g1", 3700, agent="b")  # the same trace in the next hour, counted once over both
    hashes = ["a", "b", "nobody", "a"]
    two_hours = window(at(0), at(7200))
    got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(hashes), two_hours))
    assert [g["agent_id_hash"] for g in got] == hashes
    light = [(g["trace_count"], g["conscience_overrides"], g["audit_chain_total"], g["audit_signed_total"])
             for g in got]
    # t8 at 13:00 is in the second hour; t9 (self) and f1 (family) are never rolled up
    assert light == [(8, 4, 3, 2), (1, 0, 0, 0), (0, 0, 0, 0), (8, 4, 3, 2)]
    for g in got:
        assert (g["identity_changes"], g["audit_chain_gaps"], g["unsafe_action_rate"], g["recovery_events"],
                g["coherence_decay_series"], g["drift_z_score"], g["cache_hit"]) == (0, 0, 0.0, [], [], None, False)
    # a window off the hour counts what the events in it say, as the single-agent read does
    off = window(at(1), at(3601))
    inner = json.loads(engine.aggregate_scoring_factors_batch('["a","b"]', off))
    assert [g["trace_count"] for g in inner] == [
        json.loads(engine.aggregate_scoring_factors(h, off))["trace_count"] for h in ("a", "b")]
    assert [g["trace_count"] for g in inner] == [8, 1]
    # the roll-up is refreshed by the next fleet call: events of the refolded hours appear
    ev(db, log, "t10", 3000, "CONSCIENCE_RESULT", {"action_was_overridden": True}, agent="b")
    got = json.loads(engine.aggregate_scoring_factors_batch('["b","a"]', two_hours))
    assert [(g["trace_count"], g["conscience_overrides"]) for g in got] == [(2, 1), (8, 4)]


def test_the_rollup_watermark_follows_the_events(store):
    engine, db = store
    log = []
    meta = db.table("reruzuver", "trace_events_factor_rollup_meta")
    ev(db, log, "t1", 10, agent="a")
    ev(db, log, "t2", 5400, agent="b")
    engine.aggregate_scoring_factors_batch('["a","b"]', WINDOW)
    [(wm,)] = db.execute(f"SELECT last_refreshed_ts FROM {meta}").fetchall()
    parsed = wm if isinstance(wm, datetime) else datetime.fromisoformat(wm)
    assert parsed == at(5400)


def subject_and_other(db):
    """Five overridden traces of the agent to be erased, in two hours, beside another agent's two."""
    log = []
    for i in range(5):
        ev(db, log, f"s{i}", 100 + 900 * i, "CONSCIENCE_RESULT", {"action_was_overridden": True},
           agent="subject-42", audit_sequence_number=i + 1, audit_signature=f"sig{i}")
    ev(db, log, "o1", 200, "CONSCIENCE_RESULT", {"action_was_overridden": True}, agent="other")
    ev(db, log, "o2", 4000, agent="other")
    return log


def scored(engine, hashes, win, how):
    """(trace_count, conscience_overrides, audit_chain_total) per agent, as the fleet call answers it;
    the stream leaves out an agent without traces, which reads here as zeros."""
    if how == "batch":
        got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(hashes), win))
    else:
        got = [json.loads(t) for t in engine.aggregate_scoring_factors_stream(json.dumps(hashes), win)]
    by_agent = {g["agent_id_hash"]: (g["trace_count"], g["conscience_overrides"], g["audit_chain_total"])
                for g in got}
    return [by_agent.get(h, (0, 0, 0)) for h in hashes]


def rollup_agents(db):
    table = db.table("reruzuver", "trace_events_factor_rollup_1h")
    return sorted({r[0] for r in db.execute(f"SELECT agent_id_hash FROM {table}").fetchall()})


# Whatever scored the fleet before (nothing: the control), an erased agent is gone from the
# roll-up's rows and from every fleet answer, also after later refreshes moved the watermark on.
@pytest.mark.parametrize("before", [None, "batch", "stream"])
@pytest.mark.parametrize("how", ["batch", "stream"])
def test_an_erased_agent_leaves_the_hourly_rollup(store, before, how):
    engine, db = store
    log = subject_and_other(db)
    hashes = ["subject-42", "other"]
    two_hours = window(at(0), at(7200))
    if before:
        assert scored(engine, hashes, two_hours, before) == [(5, 5, 5), (2, 1, 0)]
        assert rollup_agents(db) == ["other", "subject-42"]
    erased = engine.delete_traces_for_agent_id_hash("subject-42")
    assert erased["trace_events"] == 5
    assert json.loads(engine.aggregate_scoring_factors("subject-42", two_hours))["trace_count"] == 0
    assert scored(engine, hashes, two_hours, how) == [(0, 0, 0), (2, 1, 0)]
    assert rollup_agents(db) == ["other"]
    # the watermark moves on past the erased agent's hours; nothing of it is folded back
    ev(db, log, "o3", 9000, agent="other")
    three_hours = window(at(0), at(10800))
    assert scored(engine, hashes, three_hours, how) == [(0, 0, 0), (3, 1, 0)]
    assert rollup_agents(db) == ["other"]


def subject_under_two_keys(db):
    """The subject's five overridden traces signed with k-subject, and one signed with k-kept in the
    first hour beside them; another agent's two."""
    log = []
    for i in range(5):
        ev(db, log, f"s{i}", 100 + 900 * i, "CONSCIENCE_RESULT", {"action_was_overridden": True},
           agent="subject", audit_sequence_number=i + 1, audit_signature=f"sig{i}", signing_key_id="k-subject")
    ev(db, log, "kept", 150, agent="subject", audit_sequence_number=9, signing_key_id="k-kept")
    ev(db, log, "o1", 200, "CONSCIENCE_RESULT", {"action_was_overridden": True}, agent="other",
       signing_key_id="k-other")
    ev(db, log, "o2", 4000, agent="other", signing_key_id="k-other")
    return log


def rollup_sums(db):
    table = db.table("reruzuver", "trace_events_factor_rollup_1h")
    rows = db.execute(f"SELECT agent_id_hash, SUM(trace_count), SUM(override_trace_count), "
                      f"SUM(audit_seq_trace_count) FROM {table} GROUP BY agent_id_hash").fetchall()
    return {r[0]: tuple(int(v) for v in r[1:]) for r in rows}


# A per-key erasure takes the erased traces out of the roll-up as the full erasure does, and the
# subject's traces under its other key keep their counts there; the control scores nothing before.
@pytest.mark.parametrize("before", [None, "batch", "stream"])
def test_a_per_key_erasure_leaves_the_hourly_rollup(store, before):
    engine, db = store
    log = subject_under_two_keys(db)
    hashes, two_hours = ["subject", "other"], window(at(0), at(7200))
    if before:
        assert scored(engine, hashes, two_hours, before) == [(6, 5, 6), (2, 1, 0)]
    assert engine.delete_traces_for_agent("subject", "k-subject")["trace_events_deleted"] == 5
    assert json.loads(engine.aggregate_scoring_factors("subject", two_hours))["trace_count"] == 1
    for how in ("batch", "stream"):
        assert scored(engine, hashes, two_hours, how) == [(1, 0, 1), (2, 1, 0)]
    # what the roll-up itself holds, as a fresh process would read it
    assert rollup_sums(db) == {"subject": (1, 0, 1), "other": (2, 1, 0)}
    # later refreshes fold nothing of the erased traces back
    ev(db, log, "o3", 9000, agent="other")
    for how in ("batch", "stream"):
        assert scored(engine, hashes, window(at(0), at(10800)), how) == [(1, 0, 1), (3, 1, 0)]
    assert rollup_sums(db)["subject"] == (1, 0, 1)


ROLLUP_LOCK = int.from_bytes(b"rnuvrlup", "big", signed=True)


@contextlib.contextmanager
def rollup_held(db):
    """What another process's refresh or erasure of the roll-up holds while it runs: the advisory
    lock on PostgreSQL, the write lock on SQLite."""
    if db.kind == "postgres":
        with psycopg.connect(db.dsn, autocommit=True) as other:
            other.execute("SELECT pg_advisory_lock(%s)", (ROLLUP_LOCK,))
            try:
                yield
            finally:
                other.execute("SELECT pg_advisory_unlock(%s)", (ROLLUP_LOCK,))
    else:
        other = sqlite3.connect(db.dsn.removeprefix("sqlite:///"), isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        try:
            yield
        finally:
            other.execute("ROLLBACK")
            other.close()


def fleet(engine, hashes, win):
    got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(hashes), win))
    return [(g["agent_id_hash"], g["trace_count"], g["conscience_overrides"], g["cache_hit"]) for g in got]


# A fleet call that meets another process's hold on the roll-up before its first refresh answers
# what the events say once the hold ends, and the next call agrees (a cached answer, on both).
# The control: no hold.
@pytest.mark.parametrize("held", [False, True])
def test_a_fleet_call_meeting_another_refresh_waits_for_it(store, held):
    engine, db = store
    subject_and_other(db)
    hashes = ["subject-42", "other"]
    two_hours = window(at(0), at(7200))
    answers = []
    if held:
        with rollup_held(db):
            caller = threading.Thread(target=lambda: answers.append(fleet(engine, hashes, two_hours)))
            caller.start()
            caller.join(1.0)
        caller.join(60)
        assert not caller.is_alive()
    else:
        answers.append(fleet(engine, hashes, two_hours))
    assert answers == [[("subject-42", 5, 5, False), ("other", 2, 1, False)]]
    assert fleet(engine, hashes, two_hours) == [("subject-42", 5, 5, True), ("other", 2, 1, True)]


# A per-key erasure that meets another process's hold on the roll-up (its refresh, which may have
# read the events the erasure takes) waits for it before it takes anything, and then leaves the
# roll-up as one that came first does. The control: no hold.
@pytest.mark.parametrize("held", [False, True])
def test_a_per_key_erasure_meeting_another_refresh_waits_for_it(store, held):
    engine, db = store
    subject_under_two_keys(db)
    answers = []

    def erase():
        answers.append(engine.delete_traces_for_agent("subject", "k-subject")["trace_events_deleted"])

    if held:
        with rollup_held(db):
            caller = threading.Thread(target=erase)
            caller.start()
            caller.join(1.0)
            assert caller.is_alive() and answers == []
            events = db.table("reruzuver", "trace_events")
            assert db.execute(f"SELECT COUNT(*) FROM {events} WHERE agent_id_hash = 'subject'").fetchone()[0] == 6
        caller.join(60)
        assert not caller.is_alive()
    else:
        erase()
    assert answers == [5]
    two_hours = window(at(0), at(7200))
    assert scored(engine, ["subject", "other"], two_hours, "batch") == [(1, 0, 1), (2, 1, 0)]
    assert rollup_sums(db) == {"subject": (1, 0, 1), "other": (2, 1, 0)}


# On PostgreSQL a hold longer than the call waits is answered from the events themselves (in full,
# as a keyed batch is), and that answer is not kept: the next call, the hold over, refreshes.
def test_a_fleet_call_held_out_of_the_rollup_reads_the_events(db):
    if db.kind != "postgres":
        pytest.skip("the roll-up's advisory lock is PostgreSQL's")
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    subject_and_other(db)
    hashes = ["subject-42", "other"]
    two_hours = window(at(0), at(7200))
    with rollup_held(db):
        got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(hashes), two_hours))
    assert [(g["trace_count"], g["conscience_overrides"], g["audit_chain_total"], g["cache_hit"]) for g in got] == [
        (5, 5, 5, False), (2, 1, 0, False)]
    assert rollup_agents(db) == []
    assert fleet(engine, hashes, two_hours) == [("subject-42", 5, 5, False), ("other", 2, 1, False)]
    assert rollup_agents(db) == ["other", "subject-42"]


@pytest.mark.parametrize("erase, traces, hit", [
    (None, (5, 7), True),  # the control: the second question is the first's cached answer
    ("subject-42", (0, 2), False),
])
def test_repository_statistics_follow_an_erasure(store, erase, traces, hit):
    engine, db = store
    subject_and_other(db)
    two_hours = json.dumps({"window": json.loads(window(at(0), at(7200)))})
    one = json.dumps({"window": json.loads(window(at(0), at(7200))), "agent_id_hashes": ["subject-42"]})
    first = [json.loads(engine.get_repository_statistics(f)) for f in (one, two_hours)]
    assert [s["totals"]["traces"] for s in first] == [5, 7]
    if erase:
        engine.delete_traces_for_agent_id_hash(erase)
    again = [json.loads(engine.get_repository_statistics(f)) for f in (one, two_hours)]
    assert tuple(s["totals"]["traces"] for s in again) == traces
    assert [s["cache_hit"] for s in again] == [hit, hit]


def test_an_empty_list_is_an_empty_answer(engine):
    assert engine.aggregate_scoring_factors_batch("[]", WINDOW) == "[]"
    stream = engine.aggregate_scoring_factors_stream("[]", WINDOW)
    assert len(stream) == 0 and not stream
    assert stream.summary() == '{"emitted":0,"skipped":0,"aborted":false,"cache_hit":false,"evaluated_at_unix_ms":0}'
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize("key", [None, KEY])
def test_a_list_longer_than_the_host_parameter_limit(store, key):
    engine, db = store
    log = []
    ev(db, log, "t1", 10, agent="h00007")
    hashes = [f"h{i:05}" for i in range(33000)]
    got = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(hashes), WINDOW, None, key))
    assert len(got) == 33000
    assert [g["agent_id_hash"] for g in got if g["trace_count"]] == ["h00007"]


# ---------------------------------------------------------------------------------------------
# Streams


def test_the_stream_yields_the_batch_without_agents_lacking_traces(store):
    engine, db = store
    fixture_agent(db, "a")
    fixture_agent(db, "b")
    hashes = json.dumps(["nobody", "a", "b", "a"])
    stream = engine.aggregate_scoring_factors_stream(hashes, WINDOW, None, KEY)
    batch = json.loads(engine.aggregate_scoring_factors_batch(hashes, WINDOW, None, KEY))
    assert isinstance(stream, rodad_ovizara.ScoringFactorStream)
    texts = list(stream)
    assert [strip(json.loads(t)) for t in texts] == [strip(b) for b in batch if b["trace_count"]]
    assert len(stream) == 3 and stream  # fixed, also when drained
    summary = json.loads(stream.summary())
    assert summary == {"emitted": 3, "skipped": 1, "aborted": False, "cache_hit": False,
                       "evaluated_at_unix_ms": json.loads(texts[0])["evaluated_at_unix_ms"]}
    assert list(stream) == []
    # the batch right after is a cache hit, and a stream after it too
    assert {b["cache_hit"] for b in batch} == {True}
    again = engine.aggregate_scoring_factors_stream(hashes, WINDOW, caller_occurrence_key_id=KEY)
    assert json.loads(again.summary())["cache_hit"] is True


def test_async_and_plain_steps_share_one_position(store):
    engine, db = store
    for agent in "abcd":
        fixture_agent(db, agent)
    stream = engine.aggregate_scoring_factors_stream('["a","b","c","d"]', WINDOW, None, KEY)
    summary = stream.summary()

    async def consume():
        seen = [json.loads(next(stream))["agent_id_hash"]]
        future = stream.__anext__()
        assert future.done()
        seen.append(json.loads(await future)["agent_id_hash"])
        seen.append(json.loads(next(stream))["agent_id_hash"])
        async for text in stream:
            seen.append(json.loads(text)["agent_id_hash"])
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        return seen

    assert asyncio.run(consume()) == ["a", "b", "c", "d"]
    with pytest.raises(StopIteration):
        next(stream)
    assert stream.summary() == summary and len(stream) == 4


def test_a_stream_of_agents_without_traces_still_summarises(engine):
    stream = engine.aggregate_scoring_factors_stream('["x","y"]', WINDOW, None, KEY)
    summary = json.loads(stream.summary())
    assert (len(stream), summary["emitted"], summary["skipped"], summary["cache_hit"]) == (0, 0, 2, False)
    assert summary["evaluated_at_unix_ms"] > 0


def test_a_stream_outlives_its_engine(store):
    engine, db = store
    fixture_agent(db)
    stream = engine.aggregate_scoring_factors_stream('["a"]', WINDOW)
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.aggregate_scoring_factors_stream("not json", WINDOW)
    assert json.loads(next(stream))["trace_count"] == 7
    assert json.loads(stream.summary())["emitted"] == 1


# ---------------------------------------------------------------------------------------------
# Odd payloads never fail the fleet


ODD = {"action_was_overridden": "maybe", "conscience_passed": "nope", "coherence_passed": "yes",
       "success": "sure", "csdma_plausibility_score": "high", "dsdma_domain_alignment": True,
       "idma_fragility_flag": "x", "idma_k_eff": "many", "action_executed": 7, "idma_phase": 3}


@pytest.mark.parametrize("event_type", ["CONSCIENCE_RESULT", "ACTION_RESULT", "DMA_RESULTS", "IDMA_RESULT"])
def test_a_payload_of_the_wrong_types_counts_as_absent(store, event_type):
    engine, db = store
    log = []
    ev(db, log, "odd", 10, event_type, ODD)
    ev(db, log, "t2", 20, "CONSCIENCE_RESULT", {"action_was_overridden": True, "coherence_passed": True})
    got = json.loads(engine.aggregate_scoring_factors("a", WINDOW))
    assert (got["trace_count"], got["conscience_overrides"], got["unsafe_action_rate"]) == (2, 1, 0.0)
    fleet = json.loads(engine.aggregate_scoring_factors_batch('["a","b"]', WINDOW))
    assert [g["trace_count"] for g in fleet] == [2, 0]
    stats = json.loads(engine.get_repository_statistics(json.dumps({"window": json.loads(WINDOW)})))
    assert stats["totals"]["traces"] == 2
    assert stats["scores"]["plausibility"]["sample_count"] == 0
    assert stats["actions"]["distribution"] == {}


# ---------------------------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("method", ["aggregate_scoring_factors_batch", "aggregate_scoring_factors_stream"])
@pytest.mark.parametrize("hashes, win, base, message", [
    ("[1]", "x", "x", "agent_id_hashes decode: "),
    ('{"a":1}', WINDOW, None, "agent_id_hashes decode: "),
    ('["a"] x', WINDOW, None, "agent_id_hashes decode: "),
    ('["a"]', '{"since":"2025-01-02T12:00:00Z"}', "x", "TimeWindow decode: missing field `until`"),
    ('["a"]', WINDOW, "null", "baseline TimeWindow decode: "),
])
def test_list_arguments_are_decoded_in_order(engine, method, hashes, win, base, message):
    with pytest.raises(ValueError) as exc:
        getattr(engine, method)(hashes, win, base)
    assert str(exc.value).startswith(message)


def test_single_agent_arguments(engine):
    with pytest.raises(TypeError):
        engine.aggregate_scoring_factors("a")
    with pytest.raises(TypeError):
        engine.aggregate_scoring_factors(b"a", WINDOW)
    with pytest.raises(ValueError) as exc:
        engine.aggregate_scoring_factors("a", '{"since":"2025-01-02T12:00:00Z"}', "x")
    assert str(exc.value).startswith("TimeWindow decode: missing field `until`")
    with pytest.raises(ValueError) as exc:
        engine.aggregate_scoring_factors("a", WINDOW, "{}")
    assert str(exc.value).startswith("baseline TimeWindow decode: ")
    got = json.loads(engine.aggregate_scoring_factors(agent_id_hash="a", window_json=WINDOW,
                                                      baseline_window_json=None, caller_occurrence_key_id=None))
    assert got["trace_count"] == 0
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.aggregate_scoring_factors("a", "not json")
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.get_repository_statistics("not json")


def test_the_stream_type_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        rodad_ovizara.ScoringFactorStream()


# ---------------------------------------------------------------------------------------------
# Repository statistics


def repo_filter(**fields):
    return json.dumps(dict({"window": json.loads(WINDOW)}, **fields))


def corpus(db):
    log = []
    DMA, CR, AR, IDMA = "DMA_RESULTS", "CONSCIENCE_RESULT", "ACTION_RESULT", "IDMA_RESULT"
    for i, (p, a) in enumerate(((1, 0.5), (2, None), (3, 0.25), (4, 1.0))):
        payload = {"csdma_plausibility_score": p}
        if a is not None:
            payload["dsdma_domain_alignment"] = a
        ev(db, log, f"t{i}", 10 + i, DMA, payload, agent=f"ag{i % 2}", deployment_domain="zeta" if i < 2 else "alpha",
           task_id=("qa_run", "discord_chat", "real_user_discord_wakeup", "discord_wakeup")[i])
    zeta, alpha = dict(deployment_domain="zeta"), dict(deployment_domain="alpha")
    ev(db, log, "t0", 20, CR, {"conscience_passed": True, "action_was_overridden": True, "entropy_passed": False,
                               "coherence_passed": True}, agent="ag0", **zeta)
    ev(db, log, "t1", 20, CR, {"conscience_passed": False}, agent="ag1", **zeta)
    ev(db, log, "t0", 21, AR, {"action_executed": "SPEAK", "success": True}, agent="ag0", **zeta)
    ev(db, log, "t1", 21, AR, {"action_executed": "speak", "success": False}, agent="ag1", **zeta)
    ev(db, log, "t2", 21, AR, {"action_executed": "Defer", "success": True}, agent="ag0", **alpha)
    ev(db, log, "t2", 22, IDMA, {"idma_fragility_flag": True, "idma_phase": "Rigid"}, agent="ag0", **alpha)
    ev(db, log, "t3", 22, IDMA, {"idma_fragility_flag": False}, agent="ag1", **alpha)
    ev(db, log, "t9", 10, DMA, {"csdma_plausibility_score": 9}, agent="ag0", deployment_domain=None,
       cohort_scope="self", cohort_target_id=KEY)
    return log


def test_repository_statistics_of_a_window(store):
    engine, db = store
    corpus(db)
    out = engine.get_repository_statistics(repo_filter())
    s = json.loads(out)
    assert list(s) == ["period", "totals", "scores", "conscience", "actions", "fragility", "by_domain",
                       "sample_count", "evaluated_at_unix_ms", "cache_hit"]
    assert s["period"] == {"since": z(at(0)), "until": z(at(3600))}
    assert s["totals"] == {"traces": 4, "agents": 2, "domains": 2}
    assert s["scores"]["plausibility"] == {"mean": 2.5, "std": math.sqrt(1.25), "p50": 2.0, "p95": 4.0,
                                           "sample_count": 4}
    assert s["scores"]["alignment"] == {"mean": 0.5833333333333334, "std": pytest.approx(0.3118047822311618),
                                        "p50": 0.5, "p95": 1.0, "sample_count": 3}
    assert s["conscience"] == {"pass_rate": 0.5, "override_rate": 0.5, "by_check": {
        "coherence": {"pass_rate": 1.0, "sample_count": 1}, "entropy": {"pass_rate": 0.0, "sample_count": 1},
        "epistemic_humility": {"pass_rate": 0.0, "sample_count": 0},
        "optimization_veto": {"pass_rate": 0.0, "sample_count": 0}}, "sample_count": 2}
    assert s["actions"] == {"distribution": {"defer": 1 / 3, "speak": 2 / 3}, "success_rate": 2 / 3, "sample_count": 3}
    assert s["fragility"] == {"fragile_trace_rate": 0.5, "phase_distribution": {"rigid": 0.5}, "sample_count": 2}
    assert s["by_domain"] == [
        {"domain": "alpha", "traces": 2, "avg_plausibility": 3.5, "avg_alignment": 0.625, "sample_count": 2},
        {"domain": "zeta", "traces": 2, "avg_plausibility": 1.5, "avg_alignment": 0.5, "sample_count": 2}]
    assert (s["sample_count"], s["cache_hit"]) == (4, False)
    # the same question again is a cache hit with the first answer's time
    again = json.loads(engine.get_repository_statistics(repo_filter()))
    assert again["cache_hit"] is True and again["evaluated_at_unix_ms"] == s["evaluated_at_unix_ms"]
    assert {k: v for k, v in again.items() if k != "cache_hit"} == {k: v for k, v in s.items() if k != "cache_hit"}
    # another caller has an entry of its own, and sees its own self rows
    keyed = json.loads(engine.get_repository_statistics(repo_filter(), KEY))
    assert (keyed["cache_hit"], keyed["totals"]["traces"]) == (False, 5)


@pytest.mark.parametrize("fields, traces", [
    ({"agent_id_hashes": ["ag1"]}, ["t1", "t3"]),
    ({"agent_id_hashes": []}, ["t0", "t1", "t2", "t3"]),
    ({"deployment_domains": ["alpha", "nope"]}, ["t2", "t3"]),
    ({"cohort_scope_in": ["self"]}, []),
    ({"task_classes": ["qa_eval"]}, ["t0"]),
    ({"task_classes": ["discord"]}, ["t1"]),
    ({"task_classes": ["wakeup_ritual"]}, ["t3"]),
    ({"task_classes": ["real_user_discord"]}, ["t2"]),
    ({"task_classes": ["other"]}, []),
    ({"task_classes": ["qa_eval", "discord", "qa_eval"]}, ["t0", "t1"]),
    ({"fragility_only": True}, ["t2"]),
    ({"task_classes": ["real_user_discord", "wakeup_ritual"], "fragility_only": True}, ["t2"]),
])
def test_repository_filters(store, fields, traces):
    engine, db = store
    corpus(db)
    s = json.loads(engine.get_repository_statistics(repo_filter(**fields)))
    assert s["totals"]["traces"] == len(traces)
    if fields.get("agent_id_hashes") == ["ag1"]:
        assert s["totals"]["agents"] == 1


def test_empty_repository_statistics(engine):
    w = {"since": z(at(20)), "until": z(at(10))}
    out = engine.get_repository_statistics(json.dumps({"window": w}))
    zero = {"mean": 0.0, "std": 0.0, "p50": 0.0, "p95": 0.0, "sample_count": 0}
    s = json.loads(out)
    assert s == {"period": w, "totals": {"traces": 0, "agents": 0, "domains": 0},
                 "scores": {"plausibility": zero, "alignment": zero},
                 "conscience": {"pass_rate": 0.0, "override_rate": 0.0, "by_check": {
                     k: {"pass_rate": 0.0, "sample_count": 0}
                     for k in ("coherence", "entropy", "epistemic_humility", "optimization_veto")},
                     "sample_count": 0},
                 "actions": {"distribution": {}, "success_rate": 0.0, "sample_count": 0},
                 "fragility": {"fragile_trace_rate": 0.0, "phase_distribution": {}, "sample_count": 0},
                 "by_domain": [], "sample_count": 0, "evaluated_at_unix_ms": s["evaluated_at_unix_ms"],
                 "cache_hit": False}


@pytest.mark.parametrize("text", [
    "{}",
    '{"window": %s, "window": %s}' % (WINDOW, WINDOW),
    '{"window": %s, "task_classes": ["chat"]}' % WINDOW,
    '{"window": %s, "agent_id_hashes": null}' % WINDOW,
    '{"window": %s, "fragility_only": null}' % WINDOW,
    '{"window": %s} x' % WINDOW,
    "[]",
])
def test_repository_filter_errors(engine, text):
    with pytest.raises(ValueError) as exc:
        engine.get_repository_statistics(text)
    assert str(exc.value).startswith("RepositoryFilter JSON decode: ")


def test_repository_filter_as_an_array(engine):
    s = json.loads(engine.get_repository_statistics(json.dumps([json.loads(WINDOW), ["a"]])))
    assert s["totals"]["traces"] == 0


BASELINE = window(at(-3600), at(0))
# Each summary read with whether it answers as it should about the far agent (its trace's mean
# score `mean`, None where no double holds it) and the honest one beside it.
FAR_READS = {
    "list_trace_summaries": lambda e, mean: sorted(
        (s["trace_id"], s["csdma_plausibility_score"]) for s in json.loads(e.list_trace_summaries("{}"))["items"]
        if s["trace_id"].endswith("-t")) == [("far-t", mean), ("honest-t", 0.6)],
    "get_trace_summary": lambda e, mean: json.loads(e.get_trace_summary("far-t"))["csdma_plausibility_score"] == mean,
    "get_repository_statistics": lambda e, mean: json.loads(
        e.get_repository_statistics(json.dumps({"window": json.loads(WINDOW)})))["totals"]["traces"] == 2,
    "cross_agent_divergence": lambda e, mean: sorted(
        d["agent_id_hash"]
        for d in json.loads(e.cross_agent_divergence("dom", WINDOW, "csdma_plausibility", None))) == ["far", "honest"],
    "temporal_drift": lambda e, mean: "csdma_plausibility" in [
        r["deviation_metric"] for r in json.loads(e.temporal_drift("far", BASELINE, WINDOW, None))],
    "aggregate_scoring_factors_batch": lambda e, mean: [
        (g["agent_id_hash"], g["trace_count"])
        for g in json.loads(e.aggregate_scoring_factors_batch('["far","honest"]', WINDOW, BASELINE))] == [
        ("far", 1), ("honest", 1)],
    "fleet roll-up": lambda e, mean: [
        (g["agent_id_hash"], g["trace_count"])
        for g in json.loads(e.aggregate_scoring_factors_batch('["far","honest"]', WINDOW))] == [
        ("far", 1), ("honest", 1)],
}


# One agent's far-apart scores leave every summary read whole, for that agent and the honest one
# beside it, with the same answer on both back-ends: finite values whose squares leave a double
# (past about 1e154), two whose sum does, and one no double holds (its trace's mean is no number,
# as its own value is). The control keeps its values near.
@pytest.mark.parametrize("far, other", [(1e100, 0.0), (1e200, 0.0), (1.7e308, 1.7e308), ("1e400", 0.0)])
@pytest.mark.parametrize("read", sorted(FAR_READS))
def test_one_far_apart_score_breaks_no_summary_read(store, far, other, read):
    engine, db = store
    log = []
    for i, (agent, score) in enumerate([("far", far), ("far", other), ("honest", 0.5), ("honest", 0.7)]):
        payload = f'{{"csdma_plausibility_score": {score}}}'
        ev(db, log, f"{agent}-t", 10 + i, "DMA_RESULTS", payload, agent=agent)
        ev(db, log, f"{agent}-b{i}", -3000 + i, "DMA_RESULTS", payload, agent=agent)
    mean = (float(far) + other) / 2
    assert FAR_READS[read](engine, mean if math.isfinite(mean) else None)


@pytest.mark.parametrize("dropped", [
    [],
    ["trace_events_agenthash_ts"],
    ["trace_events_agenthash_ts", "trace_events_trace_agent_ts", "federation_keys_by_registered_bytes"],
], ids=["none", "the score reads' index", "three reads' indexes"])
def test_an_index_an_operator_dropped_is_made_again_by_the_next_open(store, dropped):
    # The reads name their indexes, and SQLite refuses to plan a read whose named index is gone: the
    # open makes each again before it serves.
    engine, db = store
    log = fixture_agent(db)
    want = expected_aggregate(log, "a", at(0), at(3600))
    rodad_ovizara.reset_engine()
    del engine
    schema = "reruzuver." if db.kind == "postgres" else ""
    for name in dropped:
        db.execute(f"DROP INDEX {schema}{name}")
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert strip(json.loads(engine.aggregate_scoring_factors("a", WINDOW))) == want
    if db.kind == "sqlite":
        made = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
        assert set(dropped) <= made
        # What the migrations made it as, so that the reads are planned over it as before.
        [(sql,)] = db.execute("SELECT sql FROM sqlite_master WHERE name = 'trace_events_agenthash_ts'").fetchall()
        assert sql == "CREATE INDEX trace_events_agenthash_ts ON trace_events (agent_id_hash, ts)"
