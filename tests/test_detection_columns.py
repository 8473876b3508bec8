"""The pipeline's per-thought columns of the trace-event rows, features and content
classifications, read and rewritten for one (trace_id, thought_id) pair on both back-ends."""

import json

import pytest

import rodad_ovizara as ro
from conftest import raises
from trace_rows import at, event

FEATURES = {
    "declared": {"agent_role": "assistant", "unknown_axis": [1]},
    "step_timestamps": {"thought_start": "2026-03-01T12:00:00+02:00", "idma": "2026-03-01T10:00:00.5Z", "x": 1},
    "observation_weights": {"memory_count": 3},
    "models_used": ["m-1", "m-2"],
    "component_blobs": {"b": {"x": 1.50}},
    "cost_estimate": 0.25,
    "total_tokens": 1200,
    "model_class": {"kind": "Named", "value": "big"},
    "extra": {"ignored": True},
}

WRITTEN = (
    '{"declared":{"agent_role":"assistant","agent_template":null,"deployment_domain":null,"deployment_type":null,'
    '"deployment_region":null,"deployment_trust_mode":null},"step_timestamps":{"thought_start":"2026-03-01T10:00:00Z",'
    '"snapshot":null,"dma_results":null,"aspdma":null,"idma":"2026-03-01T10:00:00.500Z","tsaspdma":null,'
    '"conscience":null,"action_result":null},"observation_weights":{"memory_count":3,"context_tokens":null,'
    '"conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null},'
    '"models_used":["m-1","m-2"],"component_blobs":{"b":{"x":1.5}},"cost_estimate":0.25,"total_tokens":1200,'
    '"model_class":{"kind":"Named","value":"big"}}'
)

MATCH = {"class": {"kind": "ApiKey"}, "method": "regex", "sensitivity": "high", "action": "scrub_replace",
         "matcher_id": "m1", "address": {"kind": "batch_component", "index": 2}, "confidence": 1, "unknown": [1]}
MATCH_WRITTEN = ('{"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"high","action":"scrub_replace",'
                 '"matcher_id":"m1","address":{"kind":"batch_component","index":2},"span":null,"confidence":1.0,'
                 '"learning":null,"secret_uuid":null}')
CUSTOM = {"class": {"kind": "Custom", "value": "x"}, "method": "custom", "sensitivity": "low", "action": "hash",
          "matcher_id": "m2", "address": {"kind": "inline_text"}, "span": [3, 9], "confidence": 0.123456789,
          "secret_uuid": "s-1",
          "learning": {"effectiveness": 0.5, "false_positive_rate": 0.1, "true_positive_count": 4,
                       "false_positive_count": 1, "created_at": "2026-03-01T12:00:00.5+01:00", "created_by": "op",
                       "enabled": True}}


@pytest.fixture
def rows(store):
    """An engine and three rows of one thought, one of another thought and one of another trace."""
    engine, db = store
    for i in range(3):
        event(db, "t-1", at(i), thought_id="th-1")
    event(db, "t-1", at(5), thought_id="th-2")
    event(db, "t-2", at(6), thought_id="th-1")
    return engine, db


def stored(db, column, trace_id="t-1", thought_id="th-1"):
    t = db.table("reruzuver", "trace_events")
    return [r[0] for r in db.execute(f"SELECT {db.as_text(column)} FROM {t} WHERE trace_id = ? AND thought_id = ? "
                                     f"ORDER BY event_id", (trace_id, thought_id))]


def test_features_are_written_into_every_row_of_the_pair(rows):
    engine, db = rows
    assert engine.get_features("t-1", "th-1") is None
    assert engine.set_features("t-1", "th-1", json.dumps(FEATURES)) is None
    assert engine.get_features("t-1", "th-1") == WRITTEN
    assert len(set(stored(db, "extracted_features"))) == 1 and None not in stored(db, "extracted_features")
    assert stored(db, "extracted_features", thought_id="th-2") == [None]
    assert engine.get_features("t-2", "th-1") is None
    # What is read back is accepted as it is and stores the same record.
    assert engine.set_features(trace_id="t-1", thought_id="th-1", features_json=WRITTEN) is None
    assert engine.get_features(thought_id="th-1", trace_id="t-1") == WRITTEN
    event(db, "t-1", at(9), thought_id="th-1")  # a later row starts empty
    assert stored(db, "extracted_features")[-1] is None
    assert engine.get_features("t-1", "th-1") == WRITTEN


def test_features_for_a_pair_without_rows_write_nothing(rows):
    engine, db = rows
    assert engine.set_features("t-9", "th-1", json.dumps(FEATURES)) is None
    assert engine.get_features("t-9", "th-1") is None
    assert engine.get_features("", "") is None


@pytest.mark.parametrize("change", [
    lambda f: f.pop("total_tokens"),
    lambda f: f.update(cost_estimate="cheap"),
    lambda f: f.update(step_timestamps={"snapshot": "yesterday"}),
    lambda f: f.update(observation_weights={"memory_count": -1}),
    lambda f: f.update(cost_estimate=1e400),
])
def test_refused_features_leave_the_rows_as_they_were(rows, change):
    engine, db = rows
    engine.set_features("t-1", "th-1", json.dumps(FEATURES))
    bad = json.loads(json.dumps(FEATURES))
    change(bad)
    with pytest.raises(ValueError) as exc:
        engine.set_features("t-1", "th-1", json.dumps(bad).replace("Infinity", "1e400"))
    assert str(exc.value).startswith("Features JSON decode: ")
    assert engine.get_features("t-1", "th-1") == WRITTEN
    with pytest.raises(ValueError):
        engine.set_features("t-1", "th-1", '{"total_tokens": 1, "total_tokens": 2}')


def test_a_stored_value_that_is_no_record_fails_the_read(rows):
    engine, db = rows
    t = db.table("reruzuver", "trace_events")
    value = "'null'" if db.kind == "sqlite" else "'null'::jsonb"
    db.execute(f"UPDATE {t} SET extracted_features = {value}, classifications = {value} WHERE thought_id = 'th-2'")
    form = "TEXT" if db.kind == "sqlite" else "JSONB"
    with pytest.raises(RuntimeError) as exc:
        engine.get_features("t-1", "th-2")
    assert str(exc.value).startswith(f"read_features: backend: extracted_features {form} decode: ")
    with pytest.raises(RuntimeError) as exc:
        engine.get_classifications("t-1", "th-2")
    assert str(exc.value).startswith(f"read_classifications: backend: classifications {form} decode: ")


def test_classifications_round_trip(rows):
    engine, db = rows
    assert engine.get_classifications("t-1", "th-1") == "[]"
    assert engine.set_classifications("t-1", "th-1", json.dumps([[MATCH], [], [CUSTOM]], indent=2)) is None
    got = engine.get_classifications("t-1", "th-1")
    assert got.startswith("[[" + MATCH_WRITTEN + "],[],[")
    custom = json.loads(got)[2][0]
    assert list(custom["class"]) == ["kind", "value"] and custom["address"] == {"kind": "inline_text"}
    assert '"confidence":0.12345679,' in got and '"created_at":"2026-03-01T11:00:00.500Z"' in got
    assert engine.set_classifications("t-1", "th-1", got) is None
    assert engine.get_classifications("t-1", "th-1") == got
    assert engine.get_classifications("t-1", "th-2") == "[]"
    engine.set_classifications("t-1", "th-1", "[]")
    assert engine.get_classifications("t-1", "th-1") == "[]"
    assert set(stored(db, "classifications")) == {"[]"}  # empty, not unclassified


@pytest.mark.parametrize("bad", [
    "{}", "null", "[{}]", json.dumps(MATCH), json.dumps([[dict(MATCH, method="Regex")]]),
    json.dumps([[dict(MATCH, **{"class": {"kind": "apikey"}})]]),
    json.dumps([[dict(MATCH, method="Custom")]]), json.dumps([[dict(MATCH, confidence=1e39)]]),
])
def test_refused_classifications_write_nothing(rows, bad):
    engine, db = rows
    engine.set_classifications("t-1", "th-1", json.dumps([[MATCH]]))
    before = engine.get_classifications("t-1", "th-1")
    with pytest.raises(ValueError) as exc:
        engine.set_classifications("t-1", "th-1", bad)
    assert str(exc.value).startswith("classifications JSON decode: ")
    assert engine.get_classifications("t-1", "th-1") == before


def test_unknown_vocabulary_names_the_list(engine):
    with pytest.raises(ValueError) as exc:
        engine.set_classifications("t", "th", json.dumps([[dict(MATCH, method="Regex")]]))
    assert "unknown variant `Regex`, expected one of `regex`, `walker`, `length`, `count`, `frequency`, `custom`, " \
           "`semantic`, `ner`" in str(exc.value)


def test_argument_and_engine_checks(make_engine):
    engine = make_engine()
    with pytest.raises(TypeError):
        engine.get_features(1, "th")
    with pytest.raises(TypeError):
        engine.set_classifications("t", "th", None)
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.set_features("t", "th", "not json")
    with pytest.raises(ro.EngineClosed):
        engine.set_classifications("t", "th", "not json")
