"""The media takedown policy: installed, cleared and read back as JSON, shared by every handle of
the engine and kept in memory only."""

import json

import pytest

import rodad_ovizara as ro
from conftest import raises


def policy(days=14, immediate=("court_order", "dmca_512"), age_gate=None):
    p = {"counter_notice_window_days": days, "immediate_legal_bases": list(immediate)}
    if age_gate is not None:
        p["age_gate_legal_bases"] = list(age_gate)
    return json.dumps(p)


def test_set_get_and_clear(make_engine):
    engine = make_engine()
    assert engine.get_multimedia_config_json() is None
    assert engine.set_multimedia_config_json(policy()) is None
    assert engine.get_multimedia_config_json() == (
        '{"counter_notice_window_days":14,"immediate_legal_bases":["court_order","dmca_512"],'
        '"age_gate_legal_bases":[]}')
    other = make_engine()  # another handle of the same engine
    assert other.get_multimedia_config_json() == engine.get_multimedia_config_json()
    other.set_multimedia_config_json(config_json=None)
    assert engine.get_multimedia_config_json() is None


def test_names_repeat_once_and_come_back_sorted(engine):
    engine.set_multimedia_config_json(policy(0, ["ncmec_csam", "court_order", "ncmec_csam"],
                                             ["avmsd_age_inappropriate", "dmca_512"]))
    got = json.loads(engine.get_multimedia_config_json())
    assert got == {"counter_notice_window_days": 0, "immediate_legal_bases": ["court_order", "ncmec_csam"],
                   "age_gate_legal_bases": ["avmsd_age_inappropriate", "dmca_512"]}
    engine.set_multimedia_config_json('[7, ["gifct_cip"]]')
    assert json.loads(engine.get_multimedia_config_json())["immediate_legal_bases"] == ["gifct_cip"]


@pytest.mark.parametrize("bad", ["", "  ", "null", "{}", '{"counter_notice_window_days": 1}', policy(-1),
                                 policy(4294967296), policy(1.5), policy(36501), policy() + " x",
                                 '{"counter_notice_window_days": 1, "counter_notice_window_days": 2, '
                                 '"immediate_legal_bases": []}', policy(immediate=[1])])
def test_malformed_policies_are_refused_and_the_earlier_one_stays(engine, bad):
    engine.set_multimedia_config_json(policy(3))
    before = engine.get_multimedia_config_json()
    with pytest.raises(ValueError) as exc:
        engine.set_multimedia_config_json(bad)
    assert str(exc.value).startswith("MultimediaConfig decode: ")
    assert engine.get_multimedia_config_json() == before


@pytest.mark.parametrize("immediate, age_gate, shown, where", [
    (["DMCA_512"], [], '"DMCA_512"', "immediate_legal_bases"),
    (["dmca_512 "], [], '"dmca_512 "', "immediate_legal_bases"),
    ([], ['say "hi"\\'], '"say \\"hi\\"\\\\"', "age_gate_legal_bases"),
])
def test_unknown_legal_bases_are_refused(engine, immediate, age_gate, shown, where):
    engine.set_multimedia_config_json(policy(3))
    raises(ro.Permanent, f"invalid argument: MultimediaConfigWire: unknown LegalBasis variant {shown} in {where}",
           engine.set_multimedia_config_json, policy(1, immediate, age_gate))
    assert json.loads(engine.get_multimedia_config_json())["counter_notice_window_days"] == 3


def test_the_largest_window_is_accepted(engine):
    engine.set_multimedia_config_json(policy(36500))
    assert json.loads(engine.get_multimedia_config_json())["counter_notice_window_days"] == 36500


def test_argument_and_engine_checks(make_engine):
    engine = make_engine()
    with pytest.raises(TypeError):
        engine.set_multimedia_config_json(7)
    with pytest.raises(TypeError):
        engine.set_multimedia_config_json()
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.set_multimedia_config_json("not json")
    with pytest.raises(ro.EngineClosed):
        engine.get_multimedia_config_json()
