"""The corpus shape on both back-ends: distinct traces of a window under the caller's read scope,
by task class, QA language and number, agent attributes and primary model. Rows are written
straight into the trace tables beside the engine."""

import json

import pytest

import rodad_ovizara
from test_federation_keys import NODE, record, text
from trace_rows import EVENT_DEFAULTS, at, insert, iso, llm_call


def event(db, trace_id, seconds=0, **changes):
    row = dict(EVENT_DEFAULTS, trace_id=trace_id, ts=at(seconds))
    row.update(changes)
    return insert(db, "trace_events", row)


def shape(engine, since=0, until=3600, caller=None, **filters):
    flt = {"time_window": {"since": iso(at(since)), "until": iso(at(until))}, **filters}
    return json.loads(engine.corpus_shape(json.dumps(flt), caller))


EMPTY = {"by_task_class": {}, "by_qa_language": {}, "by_qa_question_num": {}, "by_agent_name": {},
         "by_agent_version": {}, "by_primary_model": {}, "by_deployment_region": {}}


def test_empty_window_echoes_the_filter(store):
    engine, db = store
    event(db, "t1", 10, task_id="qa_en_1")
    out = shape(engine, 100, 200)
    assert out == {"window": {"since": iso(at(100)), "until": iso(at(200))}, "total_traces": 0, **EMPTY,
                   "stationarity_z_score": None}
    assert list(out) == ["window", "total_traces", *EMPTY, "stationarity_z_score"]
    # A reversed window selects nothing; an offset comes back in UTC.
    assert shape(engine, 200, 0)["total_traces"] == 0
    flt = {"time_window": {"since": "2025-01-02T13:00:00+01:00", "until": "2025-01-02T13:00:01+00:00"}}
    out = json.loads(engine.corpus_shape(json.dumps(flt), None))
    assert out["window"] == {"since": "2025-01-02T12:00:00Z", "until": "2025-01-02T13:00:01Z"}
    assert out["total_traces"] == 1


@pytest.mark.parametrize("task_id, classes", [
    ("qa_wakeup_1", {"qa_eval", "wakeup_ritual"}),
    ("qa-eval-en-3", {"qa_eval"}),
    ("real_user_cli_wakeup", {"real_user_cli"}),
    ("real_user_discord_9", {"real_user_discord"}),
    ("real_user_api_9", {"real_user_api"}),
    ("real_user_zz_1", {"other"}),
    ("real_user_zz_wakeup", set()),
    ("discord_x", {"discord"}),
    ("discordx", {"other"}),
    ("morning_wakeup", {"wakeup_ritual"}),
    (None, set()),
])
def test_task_classes(store, task_id, classes):
    engine, db = store
    event(db, "t1", 1, task_id=task_id)
    out = shape(engine)
    assert out["total_traces"] == 1
    assert out["by_task_class"] == {c: 1 for c in classes}


def test_case_of_qa_follows_the_dialect(store, backend):
    engine, db = store
    event(db, "t1", 1, task_id="QA_en_1")
    out = shape(engine)
    assert out["by_task_class"] == ({"qa_eval": 1} if backend == "sqlite" else {"other": 1})
    assert out["by_qa_language"] == {}


@pytest.mark.parametrize("task_id, pg, sqlite", [
    ("qa_en_3", ("en", 3), ("en", 3)),
    ("qa-eval-en-3", ("en", 3), ("en", 3)),
    ("qa_eval_en_3", ("en", 3), ("eval", None)),
    ("qa_en", (None, None), ("en", None)),
    ("qa_en_12x", ("en", 12), ("en", None)),
    ("qa_en_+5", ("en", None), ("en", 5)),
    ("qa-evalx_en_1", ("evalx", None), (None, None)),
])
def test_qa_task_ids(store, backend, task_id, pg, sqlite):
    engine, db = store
    event(db, "t1", 1, task_id=task_id)
    lang, num = pg if backend == "postgres" else sqlite
    out = shape(engine)
    assert out["by_qa_language"] == ({lang: 1} if lang else {})
    assert out["by_qa_question_num"] == ({str(num): 1} if num is not None else {})


def test_counts_by_trace(store):
    engine, db = store
    # t1: two task ids (the greater decides), an event outside the window that must not count.
    event(db, "t1", 1, task_id="discord_a", agent_name="ann", agent_template="tpl-1", deployment_region="eu")
    event(db, "t1", 2, task_id="qa_fr_2")
    event(db, "t1", 1 + 7200, task_id="zzz", agent_name="zed")
    event(db, "t2", 3, task_id="qa_fr_7", agent_name="ann", deployment_region="us")
    event(db, "t2", 4, task_id=None)
    event(db, "t3", 5, agent_template="tpl-1")  # no task id: counts in the total only
    # Primary models: t1 ties B and A (A wins); t2 has NULL models only besides one C.
    for model in ("B", "B", "A", "A", None, None, None):
        llm_call(db, "t1", at(1), model=model)
    llm_call(db, "t2", at(9000), model="C")  # outside the window, still counts for a selected trace
    llm_call(db, "t9", at(1), model="Z")     # a trace with no selected event
    out = shape(engine)
    assert out["total_traces"] == 3
    assert out["by_task_class"] == {"qa_eval": 2}
    assert out["by_qa_language"] == {"fr": 2}
    assert out["by_qa_question_num"] == {"2": 1, "7": 1}
    assert out["by_agent_name"] == {"ann": 2}
    assert out["by_agent_version"] == {"tpl-1": 2}
    assert out["by_deployment_region"] == {"eu": 1, "us": 1}
    assert out["by_primary_model"] == {"A": 1, "C": 1}


def test_filters(store):
    engine, db = store
    event(db, "t1", 1, agent_id_hash="h1", agent_name="ann", deployment_domain="d1")
    event(db, "t2", 1, agent_id_hash="h2", agent_name="bob", deployment_domain="d1")
    event(db, "t3", 1, agent_id_hash="h2", agent_name="bob", deployment_domain="d2")
    assert shape(engine)["total_traces"] == 3
    assert shape(engine, agent_id_hash="h2")["total_traces"] == 2
    assert shape(engine, agent_name="bob", deployment_domain="d2")["total_traces"] == 1
    assert shape(engine, agent_id_hash=None, agent_name=None)["total_traces"] == 3
    assert shape(engine, agent_name="")["total_traces"] == 0
    assert shape(engine, agent_name="x'; DROP TABLE trace_events; --")["total_traces"] == 0
    assert shape(engine)["total_traces"] == 3


def test_read_scope(store):
    engine, db = store
    engine.put_public_key(text(record(NODE)))
    event(db, "pub", 1)
    event(db, "mine", 1, cohort_scope="self", cohort_target_id=NODE.key_id)
    event(db, "theirs", 1, cohort_scope="self", cohort_target_id="someone")
    event(db, "fam", 1, cohort_scope="family", cohort_target_id="fam-1")
    assert shape(engine)["total_traces"] == 1
    assert shape(engine, caller=NODE.key_id)["total_traces"] == 2


def test_filter_errors(engine):
    good = {"time_window": {"since": "2025-01-01T00:00:00Z", "until": "2025-01-02T00:00:00Z"}}
    assert json.loads(engine.corpus_shape(json.dumps(dict(good, extra=1)), None))["total_traces"] == 0
    for bad, detail in (
        ("{}", "missing field `time_window`"),
        ('{"time_window": {"since": "2025-01-01T00:00:00Z", "until": "2025-01-02T00:00:00Z"}, "time_window": 1}',
         "duplicate field `time_window`"),
        ('{"time_window": {"since": "yesterday", "until": "2025-01-02T00:00:00Z"}}', ""),
        (json.dumps(dict(good, agent_name=5)), ""),
        ("[] x", ""),
    ):
        with pytest.raises(ValueError) as exc:
            engine.corpus_shape(bad, None)
        assert str(exc.value).startswith("CorpusShapeFilter JSON decode: " + detail)
    with pytest.raises(TypeError):
        engine.corpus_shape(json.dumps(good), 5)
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.corpus_shape(json.dumps(good), None)
