"""Trace analytics on both back-ends: the statistics read what the fixture writes into the trace
tables directly (trace_rows.py), only through the caller's read scope, and come back as exact JSON
text. Where the two dialects are meant to differ, the test says which gives what."""

import json

import pytest

import rodad_ovizara
from conftest import raises
from trace_rows import at, event, iso, window

WINDOW = window(at(0), at(3600))
OVERRIDE = {"action_was_overridden": True}
NOT_OVERRIDDEN = {"action_was_overridden": False}


@pytest.fixture
def seeded(store):
    return store


def conscience(db, trace_id, agent, payload, seconds=10, **changes):
    return event(db, trace_id, at(seconds), event_type="CONSCIENCE_RESULT", agent_id_hash=agent, payload=payload,
                 **changes)


def plain(db, trace_id, agent, seconds=10, **changes):
    return event(db, trace_id, at(seconds), agent_id_hash=agent, **changes)


# ---------------------------------------------------------------------------------------------
# conscience_override_rates


def test_override_rates_pool_the_domain_and_sort_by_rate(seeded):
    engine, db = seeded
    conscience(db, "b-1", "b2", OVERRIDE, agent_name="bee")
    conscience(db, "b-1", "b2", OVERRIDE, seconds=11)  # a second override in the same trace counts once
    conscience(db, "a-1", "a1", OVERRIDE, agent_name="zed")
    conscience(db, "a-1", "a1", NOT_OVERRIDDEN, seconds=11, agent_name="ann")
    plain(db, "a-2", "a1")
    conscience(db, "a-3", "a1", {})
    for i in range(4):
        conscience(db, f"c-{i}", "c3", NOT_OVERRIDDEN)
    plain(db, "x-1", "x9", deployment_domain="other")
    plain(db, "c-0", "c3", seconds=3600)  # at `until`: outside
    out = engine.conscience_override_rates("dom", WINDOW, None)
    assert out == (
        '[{"agent_id_hash":"b2","agent_name":"bee","deployment_domain":"dom","override_count":1,"trace_count":1,'
        '"override_rate":1.0,"domain_avg_rate":0.25,"multiple_of_domain_avg":4.0},'
        '{"agent_id_hash":"a1","agent_name":"ann","deployment_domain":"dom","override_count":1,"trace_count":3,'
        '"override_rate":0.3333333333333333,"domain_avg_rate":0.25,"multiple_of_domain_avg":1.3333333333333333},'
        '{"agent_id_hash":"c3","agent_name":null,"deployment_domain":"dom","override_count":0,"trace_count":4,'
        '"override_rate":0.0,"domain_avg_rate":0.25,"multiple_of_domain_avg":0.0}]')


def test_override_rates_without_overrides_or_rows(seeded):
    engine, db = seeded
    assert engine.conscience_override_rates("dom", WINDOW, None) == "[]"
    conscience(db, "t-1", "b", NOT_OVERRIDDEN, seconds=0)  # at `since`: inside
    conscience(db, "t-2", "a", NOT_OVERRIDDEN)
    rows = json.loads(engine.conscience_override_rates("dom", WINDOW, None))
    assert [(r["agent_id_hash"], r["override_rate"], r["domain_avg_rate"], r["multiple_of_domain_avg"]) for r in rows] \
        == [("a", 0.0, 0.0, 0.0), ("b", 0.0, 0.0, 0.0)]
    assert engine.conscience_override_rates("dom", window(at(10), at(10)), None) == "[]"
    assert engine.conscience_override_rates("dom", window(at(20), at(0)), None) == "[]"


def test_override_flag_truth_differs_by_dialect(seeded, backend):
    engine, db = seeded
    conscience(db, "t-1", "a", {"action_was_overridden": "true"})
    conscience(db, "t-2", "b", {"action_was_overridden": 1})
    rows = {r["agent_id_hash"]: r["override_count"] for r in json.loads(engine.conscience_override_rates("dom", WINDOW, None))}
    # PostgreSQL casts the member's text to boolean; SQLite compares the extracted value with 1.
    assert rows == {"a": 1 if backend == "postgres" else 0, "b": 1}
    conscience(db, "t-3", "c", {"action_was_overridden": "maybe"})
    if backend == "postgres":  # a flag the cast refuses fails the statement
        raises(RuntimeError, "read_backend", engine.conscience_override_rates, "dom", WINDOW, None)
        raises(RuntimeError, "read_backend", engine.count_overrides, "{}")
    else:
        assert engine.count_overrides("{}") == 1


def test_self_scoped_events_are_not_seen_unauthenticated(seeded):
    engine, db = seeded
    conscience(db, "t-1", "a", OVERRIDE, cohort_scope="self", cohort_target_id="someone")
    conscience(db, "t-2", "a", NOT_OVERRIDDEN, cohort_scope="species")
    [row] = json.loads(engine.conscience_override_rates("dom", WINDOW, None))
    assert (row["override_count"], row["trace_count"]) == (0, 1)


def test_an_agent_without_hash_fails_the_read(seeded, capfd):
    engine, db = seeded
    conscience(db, "t-1", None, OVERRIDE)
    raises(RuntimeError, "read_backend", engine.conscience_override_rates, "dom", WINDOW, None)
    assert "read error" in capfd.readouterr().err


def test_override_rates_arguments(engine):
    with pytest.raises(TypeError):
        engine.conscience_override_rates("dom", WINDOW)
    with pytest.raises(TypeError):
        engine.conscience_override_rates("dom", WINDOW.encode(), None)
    assert engine.conscience_override_rates(deployment_domain="dom", window_json=WINDOW,
                                            caller_occurrence_key_id=None) == "[]"
    with pytest.raises(ValueError) as exc:
        engine.conscience_override_rates("dom", WINDOW + "x", None)
    assert str(exc.value).startswith("TimeWindow decode: ")


# ---------------------------------------------------------------------------------------------
# cross_agent_divergence


def test_divergence_on_the_override_metric(seeded):
    engine, db = seeded
    for agent, overridden in (("c", 2), ("b", 0), ("a", 1)):
        for i in range(4):
            conscience(db, f"{agent}-{i}", agent, OVERRIDE if i < overridden else NOT_OVERRIDDEN)
    out = engine.cross_agent_divergence("dom", WINDOW, "conscience_override_rate", None)
    assert out == (
        '[{"agent_id_hash":"b","agent_name":null,"z_score":-1.0,"deviation_metric":"conscience_override_rate",'
        '"sample_count":4},'
        '{"agent_id_hash":"c","agent_name":null,"z_score":1.0,"deviation_metric":"conscience_override_rate",'
        '"sample_count":4},'
        '{"agent_id_hash":"a","agent_name":null,"z_score":0.0,"deviation_metric":"conscience_override_rate",'
        '"sample_count":4}]')


def dma(db, trace_id, agent, payload, seconds=10, **changes):
    return event(db, trace_id, at(seconds), event_type="DMA_RESULTS", agent_id_hash=agent, payload=payload, **changes)


def test_divergence_on_a_score_metric(seeded):
    engine, db = seeded
    dma(db, "t-1", "y", {"csdma_plausibility_score": 3.0}, agent_name="why")
    dma(db, "t-2", "x", {"csdma_plausibility_score": 0.5})
    dma(db, "t-3", "x", {"csdma_plausibility_score": 1.5})
    dma(db, "t-4", "z", {"dsdma_domain_alignment": 9})  # no value of this metric: no row
    event(db, "t-5", at(10), event_type="IDMA_RESULT", agent_id_hash="w", payload={"csdma_plausibility_score": 7})
    out = engine.cross_agent_divergence("dom", WINDOW, "csdma_plausibility", None)
    assert out == (
        '[{"agent_id_hash":"x","agent_name":null,"z_score":-0.7071067811865475,'
        '"deviation_metric":"csdma_plausibility","sample_count":2},'
        '{"agent_id_hash":"y","agent_name":"why","z_score":0.7071067811865475,'
        '"deviation_metric":"csdma_plausibility","sample_count":1}]')
    assert json.loads(engine.cross_agent_divergence("dom", WINDOW, "dsdma_domain_alignment", None)) == [
        {"agent_id_hash": "z", "agent_name": None, "z_score": 0.0, "deviation_metric": "dsdma_domain_alignment",
         "sample_count": 1}]
    assert engine.cross_agent_divergence("dom", window(at(20), at(0)), "csdma_plausibility", None) == "[]"
    assert engine.cross_agent_divergence("nowhere", WINDOW, "idma_k_eff", None) == "[]"


@pytest.mark.parametrize("score", ['"high"', "true", '{"v": 1}', "1e400"])
def test_a_score_that_is_no_number_never_fails_the_divergence(seeded, score):
    engine, db = seeded
    dma(db, "t-1", "y", {"csdma_plausibility_score": 3.0})
    dma(db, "t-2", "x", {"csdma_plausibility_score": 0.5})
    dma(db, "t-3", "x", {"csdma_plausibility_score": 1.5})
    dma(db, "t-4", "w", '{"csdma_plausibility_score": %s}' % score)
    out = json.loads(engine.cross_agent_divergence("dom", WINDOW, "csdma_plausibility", None))
    assert {r["agent_id_hash"] for r in out} >= {"x", "y"}


NAMES = "one of `csdma_plausibility`, `dsdma_domain_alignment`, `idma_k_eff`, `idma_correlation_risk`, " \
        "`conscience_override_rate`"


@pytest.mark.parametrize("metric, message", [
    ("foo", f"DeviationMetric decode: unknown variant `foo`, expected {NAMES} at line 1 column 5"),
    ("", f"DeviationMetric decode: unknown variant ``, expected {NAMES} at line 1 column 2"),
    ("IDMA_K_EFF", f"DeviationMetric decode: unknown variant `IDMA_K_EFF`, expected {NAMES} at line 1 column 12"),
    (" idma_k_eff", f"DeviationMetric decode: unknown variant ` idma_k_eff`, expected {NAMES} at line 1 column 13"),
])
def test_metric_names_are_exact(engine, metric, message):
    raises(ValueError, message, engine.cross_agent_divergence, "dom", WINDOW, metric, None)


def test_metric_decoding_order_and_escapes(engine):
    assert engine.cross_agent_divergence("dom", WINDOW, "idma\\u005fk_eff", None) == "[]"
    with pytest.raises(ValueError) as exc:
        engine.cross_agent_divergence("dom", WINDOW, 'a"b', None)
    assert str(exc.value).startswith("DeviationMetric decode: ")
    with pytest.raises(ValueError) as exc:  # the window is decoded first
        engine.cross_agent_divergence("dom", "{}", "foo", None)
    assert str(exc.value).startswith("TimeWindow JSON decode: missing field `since`")
    with pytest.raises(TypeError):
        engine.cross_agent_divergence("dom", WINDOW, None, None)


# ---------------------------------------------------------------------------------------------
# temporal_drift

BASE = window(at(0), at(100))
COMP = window(at(100), at(200))


def idma(db, trace_id, seconds, payload, agent="a", **changes):
    return event(db, trace_id, at(seconds), event_type="IDMA_RESULT", agent_id_hash=agent, payload=payload, **changes)


def test_drift_rows_per_metric_in_both_windows(seeded):
    engine, db = seeded
    for s, v in ((10, 1), (20, 3), (110, 5), (120, 7)):
        idma(db, f"t-{s}", s, {"idma_k_eff": v, "idma_correlation_risk": 0.5})
    idma(db, "t-x", 130, {"idma_k_eff": 100}, agent="b")  # another agent
    dma(db, "t-d", "a", {"csdma_plausibility_score": 0.9}, seconds=10)  # baseline only: no row
    out = engine.temporal_drift("a", BASE, COMP, None)
    assert out == (
        '[{"deviation_metric":"idma_k_eff","baseline_window":{"since":"2025-01-02T12:00:00Z",'
        '"until":"2025-01-02T12:01:40Z"},"comparison_window":{"since":"2025-01-02T12:01:40Z",'
        '"until":"2025-01-02T12:03:20Z"},"mean_shift":4.0,"variance_ratio":1.0,"significance":2.82842712474619},'
        '{"deviation_metric":"idma_correlation_risk","baseline_window":{"since":"2025-01-02T12:00:00Z",'
        '"until":"2025-01-02T12:01:40Z"},"comparison_window":{"since":"2025-01-02T12:01:40Z",'
        '"until":"2025-01-02T12:03:20Z"},"mean_shift":0.0,"variance_ratio":0.0,"significance":0.0}]')


def test_drift_single_values_and_a_zero_baseline_variance(seeded):
    engine, db = seeded
    idma(db, "t-1", 10, {"idma_k_eff": 2})
    idma(db, "t-2", 110, {"idma_k_eff": 3})
    idma(db, "t-3", 120, {"idma_k_eff": 5})
    [row] = json.loads(engine.temporal_drift("a", BASE, COMP, None))
    # baseline: one value, variance 0.0; comparison mean 4.0, variance 2.0: se² = 2/2
    assert (row["mean_shift"], row["variance_ratio"], row["significance"]) == (2.0, 0.0, 2.0)


def test_drift_takes_only_non_null_values_on_both_back_ends(seeded):
    engine, db = seeded
    idma(db, "t-1", 10, {"idma_k_eff": None})
    idma(db, "t-2", 20, {"idma_k_eff": None})
    idma(db, "t-3", 110, {"idma_k_eff": 4})
    assert engine.temporal_drift("a", BASE, COMP, None) == "[]"
    idma(db, "t-4", 30, {"idma_k_eff": 1})
    [row] = json.loads(engine.temporal_drift("a", BASE, COMP, None))
    assert (row["mean_shift"], row["variance_ratio"], row["significance"]) == (3.0, 0.0, 0.0)


def test_drift_equal_windows_differ_by_dialect(seeded, backend):
    engine, db = seeded
    idma(db, "t-1", 10, {"idma_k_eff": 1})
    idma(db, "t-2", 20, {"idma_k_eff": 3})
    out = json.loads(engine.temporal_drift("a", BASE, BASE, None))
    if backend == "postgres":  # each event counts in both windows
        assert [(r["mean_shift"], r["variance_ratio"], r["significance"]) for r in out] == [(0.0, 1.0, 0.0)]
    else:  # an event in both windows is the baseline's only
        assert out == []


def test_drift_value_types_differ_by_dialect(seeded, backend, capfd):
    engine, db = seeded
    idma(db, "t-1", 10, {"idma_k_eff": "2.5"})
    idma(db, "t-2", 110, {"idma_k_eff": 3})
    if backend == "postgres":
        [row] = json.loads(engine.temporal_drift("a", BASE, COMP, None))
        assert row["mean_shift"] == 0.5
    else:
        raises(RuntimeError, "read_backend", engine.temporal_drift, "a", BASE, COMP, None)
        assert "temporal_drift v: " in capfd.readouterr().err


def test_drift_scope_and_arguments(seeded):
    engine, db = seeded
    idma(db, "t-1", 10, {"idma_k_eff": 1})
    idma(db, "t-2", 110, {"idma_k_eff": 3}, cohort_scope="family", cohort_target_id="fam")
    assert engine.temporal_drift("a", BASE, COMP, None) == "[]"
    assert engine.temporal_drift("a", window(at(100), at(0)), COMP, None) == "[]"
    with pytest.raises(ValueError) as exc:
        engine.temporal_drift("a", "[", COMP, None)
    assert str(exc.value).startswith("baseline TimeWindow decode: ")
    with pytest.raises(ValueError) as exc:
        engine.temporal_drift("a", BASE, COMP + " x", None)
    assert str(exc.value).startswith("comparison TimeWindow decode: ")
    with pytest.raises(TypeError):
        engine.temporal_drift("a", BASE, COMP)


# ---------------------------------------------------------------------------------------------
# hash_chain_gaps


def numbered(db, seq, seconds, agent="a", **changes):
    return event(db, f"t-{seq}-{seconds}", at(seconds), agent_id_hash=agent, audit_sequence_number=seq, **changes)


def test_gaps_are_listed_in_sequence_order(seeded):
    engine, db = seeded
    for i, seq in enumerate((1, 2, 3, 7, 8, 8, 12)):
        numbered(db, seq, 10 + i)
    numbered(db, 30, 20.12, agent="b")  # another agent
    event(db, "t-n", at(21), agent_id_hash="a")  # no number
    out = engine.hash_chain_gaps("a", WINDOW, None)
    start, end = json.loads(out)[1]["gap_start_ts"], json.loads(out)[1]["gap_end_ts"]
    assert out == (
        '[{"agent_id_hash":"a","gap_start_seq":3,"gap_end_seq":7,"gap_start_ts":"2025-01-02T12:00:12Z",'
        '"gap_end_ts":"2025-01-02T12:00:13Z"},'
        f'{{"agent_id_hash":"a","gap_start_seq":8,"gap_end_seq":12,"gap_start_ts":"{start}",'
        '"gap_end_ts":"2025-01-02T12:00:16Z"}]')
    assert start in ("2025-01-02T12:00:14Z", "2025-01-02T12:00:15Z")


def test_gap_times_follow_the_numbers_and_keep_their_fraction(seeded):
    engine, db = seeded
    numbered(db, 3, 50.12)
    numbered(db, 7, 10)
    assert engine.hash_chain_gaps("a", WINDOW, None) == (
        '[{"agent_id_hash":"a","gap_start_seq":3,"gap_end_seq":7,"gap_start_ts":"2025-01-02T12:00:50.120Z",'
        '"gap_end_ts":"2025-01-02T12:00:10Z"}]')


@pytest.mark.parametrize("numbers", [(5, 6, 7), (5, 5, 6), (9,), ()])
def test_no_gap(seeded, numbers):
    engine, db = seeded
    for i, seq in enumerate(numbers):
        numbered(db, seq, 10 + i)
    assert engine.hash_chain_gaps("a", WINDOW, None) == "[]"


def test_gap_window_bounds_and_scope(seeded):
    engine, db = seeded
    numbered(db, 1, 0)  # at `since`: inside
    numbered(db, 2, 10, cohort_scope="self", cohort_target_id="k")  # hidden: its number counts as missing
    numbered(db, 3, 20)
    numbered(db, 9, 3600)  # at `until`: outside
    [gap] = json.loads(engine.hash_chain_gaps("a", WINDOW, None))
    assert (gap["gap_start_seq"], gap["gap_end_seq"]) == (1, 3)
    assert engine.hash_chain_gaps("", WINDOW, None) == "[]"
    assert engine.hash_chain_gaps("a", window(at(10), at(10)), None) == "[]"
    with pytest.raises(ValueError) as exc:
        engine.hash_chain_gaps("a", WINDOW + "}", None)
    assert str(exc.value).startswith("TimeWindow decode: ")


def test_a_stored_time_that_does_not_parse_fails_the_read(store, capfd):
    engine, db = store
    if db.kind != "sqlite":
        pytest.skip("PostgreSQL stores TIMESTAMPTZ")
    numbered(db, 1, 10)
    db.execute("INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload, "
               "audit_sequence_number) VALUES ('t-x', 'th', 'X', '2025-01-02T12:00:20+00:00junk', 'a', 'generic', "
               "'{}', 5)")
    raises(RuntimeError, "read_backend", engine.hash_chain_gaps, "a", WINDOW, None)
    assert "hash_chain_gaps row: " in capfd.readouterr().err


# ---------------------------------------------------------------------------------------------
# aggregate_scrub_stats


def scrub_event(db, trace_id, seconds, level, scrubbed, **changes):
    return event(db, trace_id, at(seconds), trace_level=level, pii_scrubbed=scrubbed, **changes)


def test_scrub_stats_count_traces_at_their_greatest_level(seeded):
    engine, db = seeded
    scrub_event(db, "t-1", 10, "generic", True)
    scrub_event(db, "t-1", 11, "detailed", False)  # counts once, as generic
    scrub_event(db, "t-2", 10, "detailed", True)
    scrub_event(db, "t-2", 11, "full_traces", False)  # full_traces only
    scrub_event(db, "t-3", 10, "detailed", False)  # not scrubbed: nowhere
    scrub_event(db, "t-4", 10, "full_traces", True)
    scrub_event(db, "t-5", 10, "generic", True, cohort_scope="self", cohort_target_id="k")  # not visible
    scrub_event(db, "t-6", 3599, "detailed", False)
    scrub_event(db, "t-6", 3600, "detailed", True)  # after the window: t-6 is not scrubbed
    out = json.loads(engine.aggregate_scrub_stats(iso(at(0)), iso(at(3600)), None))
    assert out["envelopes_scrubbed"] == 3
    assert out["by_trace_level"] == {"generic": 1, "full_traces": 2}
    assert list(out) == ["window", "envelopes_scrubbed", "fields_scrubbed_total", "by_entity_type", "by_trace_level"]


def test_scrub_stats_echo_the_window_in_utc(seeded):
    engine, db = seeded
    scrub_event(db, "t-1", 10, "detailed", True)
    assert engine.aggregate_scrub_stats("2025-01-02T14:00:00+02:00", "2025-01-02 13:00:00.5Z", None) == (
        '{"window":{"since":"2025-01-02T12:00:00Z","until":"2025-01-02T13:00:00.500Z"},"envelopes_scrubbed":1,'
        '"fields_scrubbed_total":0,"by_entity_type":{},"by_trace_level":{"detailed":1}}')
    assert engine.aggregate_scrub_stats(iso(at(20)), iso(at(30)), None) == (
        '{"window":{"since":"2025-01-02T12:00:20Z","until":"2025-01-02T12:00:30Z"},"envelopes_scrubbed":0,'
        '"fields_scrubbed_total":0,"by_entity_type":{},"by_trace_level":{}}')


@pytest.mark.parametrize("since, until, message", [
    ("2025-01-01", "2025-01-02T00:00:00Z", "since RFC3339: premature end of input"),
    ("2025-01-01T00:00:00Zx", "2025-01-02T00:00:00Z", "since RFC3339: trailing input"),
    ("2025-01-01X00:00:00Z", "junk", "since RFC3339: input contains invalid characters"),
    ("2025-02-30T00:00:00Z", "2025-01-02T00:00:00Z", "since RFC3339: input is out of range"),
    ("2025-01-01T00:00:00Z", "2025-01-02", "until RFC3339: premature end of input"),
    ("2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", "read_invalid_argument"),
    ("2025-01-02T00:00:00Z", "2025-01-01T00:00:00Z", "read_invalid_argument"),
])
def test_scrub_stats_argument_errors(engine, since, until, message):
    raises(ValueError, message, engine.aggregate_scrub_stats, since, until, None)


def test_scrub_stats_binding(engine):
    with pytest.raises(TypeError):
        engine.aggregate_scrub_stats("2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z")
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.aggregate_scrub_stats("bad", "bad", None)


# ---------------------------------------------------------------------------------------------
# count_overrides, count_identity_changes, aggregate_audit_chain


def test_counts_over_a_trace_filter(seeded, backend):
    engine, db = seeded
    conscience(db, "t-1", "a", OVERRIDE, agent_name="alpha")
    conscience(db, "t-1", "a", OVERRIDE, seconds=11, agent_name="alpha")  # one trace, counted once
    conscience(db, "t-2", "a", NOT_OVERRIDDEN, agent_name="beta")
    conscience(db, "t-2", "a", OVERRIDE, seconds=12)  # one true among false: counted
    conscience(db, "t-3", "a", OVERRIDE, seconds=4000)  # outside the window below
    conscience(db, "t-4", "b", {"action_was_overridden": "true"})  # PostgreSQL only
    conscience(db, "t-5", "a", OVERRIDE, cohort_scope="self", cohort_target_id="k", agent_name="gamma")
    assert engine.count_overrides("{}") == (4 if backend == "postgres" else 3)
    only_a = json.dumps({"agent_id_hash": "a", "time_window": json.loads(WINDOW)})
    assert engine.count_overrides(only_a, None) == 2
    assert engine.count_overrides(filter_json=only_a, caller_occurrence_key_id=None) == 2
    assert engine.count_identity_changes(only_a) == 1  # alpha, alpha, beta and an unnamed event
    assert engine.count_identity_changes(json.dumps({"agent_id_hash": "b"})) == 0
    assert engine.count_identity_changes(json.dumps({"agent_id_hash": "nobody"})) == 0
    assert engine.count_overrides(json.dumps({"time_window": json.loads(window(at(10), at(10)))})) == 0


def test_count_argument_errors(engine):
    with pytest.raises(ValueError) as exc:
        engine.count_overrides("{}x")
    assert str(exc.value).startswith("TraceFilter decode: ")
    with pytest.raises(TypeError):
        engine.count_identity_changes({})
    with pytest.raises(TypeError):
        engine.count_overrides()
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.count_overrides("not json")


def test_audit_chain_aggregate(seeded):
    engine, db = seeded
    for i, seq in enumerate((1, 2, 3, 7, 8, 8, 12)):
        numbered(db, seq, 10 + i, audit_signature="sig", audit_entry_hash="h" if seq < 8 else None)
    event(db, "t-s", at(30), agent_id_hash="a", audit_signature="sig")  # signed, no number
    numbered(db, 4, 31, agent="b")
    numbered(db, 5, 32, cohort_scope="self", cohort_target_id="k")  # hidden
    assert engine.aggregate_audit_chain("{}") == \
        '{"audit_total":8,"audit_signed":8,"audit_hashed":4,"gap_count":0}'
    assert engine.aggregate_audit_chain(json.dumps({"agent_id_hash": "a", "time_window": json.loads(WINDOW)})) == \
        '{"audit_total":7,"audit_signed":8,"audit_hashed":4,"gap_count":2}'
    assert engine.aggregate_audit_chain(json.dumps({"agent_id_hash": None})) == \
        '{"audit_total":8,"audit_signed":8,"audit_hashed":4,"gap_count":0}'
    assert engine.aggregate_audit_chain(json.dumps({"agent_id_hash": "a", "trace_level": "full_traces"})) == \
        '{"audit_total":0,"audit_signed":0,"audit_hashed":0,"gap_count":0}'


# ---------------------------------------------------------------------------------------------
# list_llm_calls, aggregate_llm_costs

from trace_rows import llm_call  # noqa: E402


@pytest.fixture
def calls(seeded):
    """Two visible traces with their calls and one self-scoped trace of another writer."""
    engine, db = seeded
    e1 = event(db, "t-1", at(1), event_type="DMA_RESULTS", agent_id_hash="a1", agent_name="ann", deployment_domain="d1")
    e2 = event(db, "t-2", at(2), event_type="DMA_RESULTS", agent_id_hash="a2", deployment_domain=None)
    hidden = event(db, "t-1", at(3), event_type="DMA_RESULTS", agent_id_hash="zz", cohort_scope="self",
                   cohort_target_id="k")
    ids = {
        "c1": llm_call(db, "t-1", at(10), parent_event_id=e1, prompt_tokens=10, completion_tokens=5, cost_usd=0.25),
        "c2": llm_call(db, "t-1", at(20), parent_event_id=e1, attempt_index=1, model=None, status="timeout",
                       cost_usd=0.5, prompt_tokens=1),
        "c3": llm_call(db, "t-2", at(20), parent_event_id=e2, model="<unknown>"),
        "c4": llm_call(db, "t-1", at(30), parent_event_id=hidden, cost_usd=100.0),  # its owner is hidden
    }
    return engine, db, ids


def page(engine, flt="{}", cursor=None, limit=100):
    return json.loads(engine.list_llm_calls(flt, cursor, limit, None))


def test_listing_is_newest_first_and_scoped_per_row(calls):
    engine, db, ids = calls
    out = page(engine)
    assert [(c["trace_id"], c["attempt_index"], c["ts"]) for c in out["items"]] == [
        ("t-2", 0, "2025-01-02T12:00:20Z"), ("t-1", 1, "2025-01-02T12:00:20Z"), ("t-1", 0, "2025-01-02T12:00:10Z")]
    assert out["next_cursor"] is None
    first = out["items"][2]
    assert list(first)[0] == "trace_id" and list(first)[-1] == "response_text" and len(first) == 26
    assert (first["model"], first["status"], first["cost_usd"], first["parent_event_type"]) == \
        ("m-1", "ok", 0.25, "DMA_RESULTS")
    assert [c["trace_id"] for c in page(engine, json.dumps({"status": "timeout"}))["items"]] == ["t-1"]
    assert [c["attempt_index"] for c in page(engine, json.dumps({"agent_name": "ann"}))["items"]] == [1, 0]
    assert page(engine, json.dumps({"deployment_domain": "nowhere"}))["items"] == []


def test_pages_lose_and_repeat_no_call(seeded):
    engine, db = seeded
    owners = {trace: event(db, trace, at(1)) for trace in ("t-1", "t-2")}
    for trace in ("t-1", "t-2"):
        for attempt in (0, 1):
            for _ in range(2):  # two calls sharing ts, trace and attempt
                llm_call(db, trace, at(5), parent_event_id=owners[trace], attempt_index=attempt)
    seen, cursor = [], None
    while True:
        out = page(engine, cursor=cursor, limit=3)
        seen += [(c["trace_id"], c["attempt_index"]) for c in out["items"]]
        if out["next_cursor"] is None:
            break
        assert list(out["next_cursor"]) == ["version", "last_ts", "last_trace_id", "last_attempt_index", "last_call_id"]
        cursor = json.dumps(out["next_cursor"])
    assert seen == [("t-2", 1)] * 2 + [("t-2", 0)] * 2 + [("t-1", 1)] * 2 + [("t-1", 0)] * 2


def test_a_cursor_without_call_id_continues_below_its_tie(calls):
    engine, db, ids = calls
    old = json.dumps({"version": "v1", "last_ts": iso(at(20)), "last_trace_id": "t-2", "last_attempt_index": 0})
    assert [c["attempt_index"] for c in page(engine, cursor=old)["items"]] == [1, 0]
    full = page(engine, limit=3)
    assert full["next_cursor"]["last_ts"] == "2025-01-02T12:00:10Z"
    assert page(engine, cursor=json.dumps(full["next_cursor"])) == {"items": [], "next_cursor": None}


@pytest.mark.parametrize("limit", [0, -1, 10001])
def test_listing_limit_range(engine, limit):
    raises(ValueError, "read_invalid_argument", engine.list_llm_calls, "{}", None, limit, None)


def test_listing_cursor_errors(engine, backend):
    def cursor(**changes):
        c = {"version": "v1", "last_ts": iso(at(0)), "last_trace_id": "t", "last_attempt_index": 0}
        c.update(changes)
        return json.dumps(c)
    raises(ValueError, "read_invalid_cursor", engine.list_llm_calls, "{}", cursor(version="v2"), 10, None)
    big = cursor(last_attempt_index=3000000000)
    if backend == "postgres":
        raises(ValueError, "read_invalid_cursor", engine.list_llm_calls, "{}", big, 10, None)
    else:
        assert engine.list_llm_calls("{}", big, 10, None) == '{"items":[],"next_cursor":null}'
    for bad in ('{"version":"v1"}', cursor(last_attempt_index=-1), cursor(last_attempt_index=4294967296), "[1"):
        with pytest.raises(ValueError) as exc:
            engine.list_llm_calls("{}", bad, 10, None)
        assert str(exc.value).startswith("LlmCallCursor JSON decode: ")
    with pytest.raises(ValueError) as exc:
        engine.list_llm_calls('{"status":"fine"}', None, 10, None)
    assert str(exc.value).startswith("LlmCallFilter JSON decode: ")
    with pytest.raises(TypeError):
        engine.list_llm_calls("{}", None, 10)


def test_cost_roll_up(calls):
    engine, db, ids = calls
    out = json.loads(engine.aggregate_llm_costs("{}"))
    assert list(out) == ["time_window", "by_model", "by_agent", "by_domain", "totals"]
    assert out["time_window"] is None
    assert out["by_model"] == {
        "m-1": {"model": "m-1", "call_count": 1, "prompt_tokens": 10, "completion_tokens": 5, "cost_usd": 0.25,
                "error_count": 0},
        "<unknown>": {"model": "<unknown>", "call_count": 2, "prompt_tokens": 1, "completion_tokens": 0,
                      "cost_usd": 0.5, "error_count": 1}}
    assert out["by_agent"] == {
        "a1": {"agent_id_hash": "a1", "agent_name": "ann", "call_count": 2, "prompt_tokens": 11,
               "completion_tokens": 5, "cost_usd": 0.75},
        "a2": {"agent_id_hash": "a2", "agent_name": None, "call_count": 1, "prompt_tokens": 0, "completion_tokens": 0,
               "cost_usd": 0.0}}
    assert out["by_domain"] == {"d1": {"deployment_domain": "d1", "call_count": 2, "cost_usd": 0.75},
                                "<unknown>": {"deployment_domain": "<unknown>", "call_count": 1, "cost_usd": 0.0}}
    assert engine.aggregate_llm_costs("{}").endswith(
        '"totals":{"call_count":3,"prompt_tokens":11,"completion_tokens":5,"cost_usd":0.75,"error_count":1}}')


def test_calls_without_status_or_owner_in_the_roll_up(seeded):
    engine, db = seeded
    e1 = event(db, "t-1", at(1), event_type="DMA_RESULTS", agent_id_hash=None, deployment_domain="d")
    llm_call(db, "t-1", at(10), parent_event_id=e1, status=None, cost_usd=1.5)
    llm_call(db, "t-1", at(11), parent_event_id=e1, status="other_error")
    out = json.loads(engine.aggregate_llm_costs("{}"))
    assert out["by_agent"] == {}  # the events carry no agent id
    assert out["by_domain"] == {"d": {"deployment_domain": "d", "call_count": 2, "cost_usd": 1.5}}
    assert out["totals"] == {"call_count": 2, "prompt_tokens": 0, "completion_tokens": 0, "cost_usd": 1.5,
                             "error_count": 1}


# Two calls whose costs sum past a double's range leave their own buckets without a number, on both
# back-ends, and every other bucket its sum; the control sums within range.
@pytest.mark.parametrize("cost, summed", [(1e300, 2e300), (1e308, None)])
def test_costs_past_a_doubles_range_leave_the_other_buckets_whole(seeded, cost, summed):
    engine, db = seeded
    spent = event(db, "t-1", at(1), event_type="DMA_RESULTS", agent_id_hash="spender", deployment_domain="d1")
    honest = event(db, "t-2", at(2), event_type="DMA_RESULTS", agent_id_hash="honest", deployment_domain="d2")
    llm_call(db, "t-1", at(10), parent_event_id=spent, model="big", cost_usd=cost)
    llm_call(db, "t-1", at(11), parent_event_id=spent, model="big", cost_usd=cost)
    llm_call(db, "t-2", at(12), parent_event_id=honest, model="small", cost_usd=0.25)
    out = json.loads(engine.aggregate_llm_costs("{}"))
    assert {k: v["cost_usd"] for k, v in out["by_model"].items()} == {"big": summed, "small": 0.25}
    assert {k: v["cost_usd"] for k, v in out["by_agent"].items()} == {"spender": summed, "honest": 0.25}
    assert {k: v["cost_usd"] for k, v in out["by_domain"].items()} == {"d1": summed, "d2": 0.25}
    assert out["totals"]["cost_usd"] == (None if summed is None else summed + 0.25)
    assert out["totals"]["call_count"] == 3


def test_cost_roll_up_of_nothing(calls):
    engine, db, ids = calls
    flt = json.dumps({"time_window": json.loads(window(at(100), at(200)))})
    assert engine.aggregate_llm_costs(flt, None) == (
        '{"time_window":{"since":"2025-01-02T12:01:40Z","until":"2025-01-02T12:03:20Z"},"by_model":{},"by_agent":{},'
        '"by_domain":{},"totals":{"call_count":0,"prompt_tokens":0,"completion_tokens":0,"cost_usd":0.0,'
        '"error_count":0}}')
    with pytest.raises(ValueError) as exc:
        engine.aggregate_llm_costs('{"status":"fine"}')
    assert str(exc.value).startswith("LlmCallFilter JSON decode: ")


# ---------------------------------------------------------------------------------------------
# The caller's key: this build's directory cannot resolve one yet (its live group reads are not
# there), and every analytics method reports that alike, before it reads anything.

KEYED_CALLS = {
    "count_overrides": ("{}",),
    "count_identity_changes": ("{}",),
    "aggregate_audit_chain": ("{}",),
    "aggregate_llm_costs": ("{}",),
    "list_llm_calls": ("{}", None, 10),
    "temporal_drift": ("a", WINDOW, WINDOW),
    "hash_chain_gaps": ("a", WINDOW),
    "aggregate_scrub_stats": (iso(at(0)), iso(at(1))),
    "cross_agent_divergence": ("dom", WINDOW, "idma_k_eff"),
    "conscience_override_rates": ("dom", WINDOW),
}


@pytest.mark.parametrize("method", sorted(KEYED_CALLS))
def test_a_caller_key_does_not_see_another_callers_self_rows(seeded, method):
    engine, db = seeded
    conscience(db, "t-1", "a", OVERRIDE, cohort_scope="self", cohort_target_id="someone-else")
    conscience(db, "t-2", "a", NOT_OVERRIDDEN, cohort_scope="species")
    anonymous = getattr(engine, method)(*KEYED_CALLS[method], None)
    assert getattr(engine, method)(*KEYED_CALLS[method], "occurrence-key") == anonymous


def test_a_caller_key_sees_its_own_self_rows(seeded):
    engine, db = seeded
    conscience(db, "t-1", "a", OVERRIDE, cohort_scope="self", cohort_target_id="occurrence-key")
    conscience(db, "t-3", "a", OVERRIDE, cohort_scope="self", cohort_target_id="someone-else")
    conscience(db, "t-2", "a", NOT_OVERRIDDEN, cohort_scope="species")
    [row] = json.loads(engine.conscience_override_rates("dom", WINDOW, "occurrence-key"))
    assert (row["override_count"], row["trace_count"]) == (1, 2)
    [row] = json.loads(engine.conscience_override_rates("dom", WINDOW, None))
    assert (row["override_count"], row["trace_count"]) == (0, 1)


def test_a_reversed_scrub_window_is_refused_before_the_key_is_resolved(engine):
    raises(ValueError, "read_invalid_argument", engine.aggregate_scrub_stats, iso(at(1)), iso(at(0)), "occurrence-key")
