"""Age bands and capacity state of a key, read from the federation-tier attestations stored about
it, on both back-ends. Rows are written straight into the attestation table, newest `asserted_at`
first being the order the directory lists them in."""

import json

import pytest

import rodad_ovizara
from test_federation_key_listing import insert_keys
from test_federation_topology import T0, attest

KEY = "holder"
PAST = "2020-01-01T00:00:00+00:00"
FUTURE = "2200-01-01T00:00:00+00:00"


# Every issuer and subject must be a registered key.
KEYS = (KEY, "witness", "p", "panel", "someone-else", "other")


@pytest.fixture
def store(store):
    engine, db = store
    insert_keys(db, [(k, T0, "agent", "ref-" + k, True) for k in KEYS])
    return engine, db


def at(day):
    return f"2026-01-{day:02d}T00:00:00+00:00"


def bands(engine, key=KEY):
    return json.loads(engine.age_band_json(key)), json.loads(engine.age_band_fine_json(key))


# Each row: (issuer, type, day asserted, expires_at); the holder is the subject of all of them.
@pytest.mark.parametrize("rows, coarse, fine", [
    ([], "unknown", "unknown"),
    ([(KEY, "age_self_declared:adult", 1, None)], "unknown", "unknown"),
    ([(KEY, "age_self_declared:16_17", 2, None), (KEY, "age_self_declared:13_15", 1, None),
      (KEY, "age_self_declared:adult", 3, None)], "minor", "13_15"),
    ([("witness", "age_assurance:high:adult:v1", 1, None), (KEY, "age_self_declared:13_15", 2, None)],
     "adult", "adult"),
    ([("witness", "age_assurance:16_17", 2, None), ("witness", "age_assurance:adult", 1, None)], "minor", "16_17"),
    ([("witness", "age_assurance:16_17", 2, PAST), ("witness", "age_assurance:adult", 1, FUTURE)],
     "adult", "adult"),
    ([(KEY, "age_assurance:adult", 1, None)], "unknown", "unknown"),
    ([(KEY, "age_assurance:adult", 2, None), (KEY, "age_self_declared:16_17", 1, None)], "minor", "16_17"),
    ([("witness", "age_assurance:minor", 1, None)], "minor", "under_13"),
    ([("witness", "age_assurance:minor:adult", 2, None), ("witness", "age_assurance:13_15", 1, None)],
     "minor", "13_15"),
    ([("witness", "age_assurance:under_13:minor", 1, None)], "minor", "under_13"),
    ([("witness", "age_assurance:ADULT", 3, None), ("witness", "age_assurance:adults", 2, None),
      ("witness", "AGE_ASSURANCE:adult", 1, None)], "unknown", "unknown"),
    ([(KEY, "age_self_declared:minor", 1, None)], "minor", "under_13"),
    # Only the key itself declares its age: another key's word makes nobody a minor.
    ([("witness", "age_self_declared:minor", 1, None)], "unknown", "unknown"),
    ([("other", "age_self_declared:under_13", 2, None), (KEY, "age_self_declared:16_17", 1, None)],
     "minor", "16_17"),
    ([("witness", "age_assurance:adult", 1, None), ("witness", "age_assurance:13_15", 2, PAST)], "adult", "adult"),
    # Its own signer's retraction takes an assurance back; another key's does not.
    ([("witness", "age_assurance:adult", 1, None), ("witness", "withdraws", 2, None)], "unknown", "unknown"),
    ([("witness", "age_assurance:adult", 1, None), ("other", "recants", 2, None)], "adult", "adult"),
    # Only the types under the prefix, beside statements of other kinds.
    ([("witness", "age_assurance;adult", 3, None), ("witness", "age_assurance", 3, None),
      ("other", "scores", 3, None), ("witness", "age_assurance:13_15", 1, None)], "minor", "13_15"),
])
def test_age_bands(store, rows, coarse, fine):
    engine, db = store
    for issuer, kind, day, expires in rows:
        attest(db, issuer, KEY, kind, asserted_at=at(day), expires_at=expires)
    assert bands(engine) == (coarse, fine)
    assert engine.age_band_json(KEY) == f'"{coarse}"'


def test_age_reads_only_federation_rows_about_the_key(store):
    engine, db = store
    attest(db, "witness", KEY, "age_assurance:adult", asserted_at=at(1), tier="local")
    attest(db, "witness", "someone-else", "age_assurance:adult", asserted_at=at(1))
    assert bands(engine) == ("unknown", "unknown")
    assert bands(engine, "someone-else") == ("adult", "adult")
    assert bands(engine, "") == ("unknown", "unknown")


# (issuer, type, day, expires_at)
@pytest.mark.parametrize("rows, domain, state", [
    ([], "medical", "unknown"),
    ([("panel", "capacity_assurance:panel:finance:capacitated", 1, None)], "medical", "unknown"),
    ([("panel", "capacity_assurance:panel:medical:incapacitated", 1, None)], "medical", "incapacitated"),
    ([("panel", "capacity_assurance:panel:medical:incapacitated", 1, None)], "finance", "unknown"),
    ([("p", "capacity_assurance:provider:medical:capacitated", 2, None),
      ("p", "capacity_assurance:panel:medical:incapacitated", 1, None)], "medical", "capacitated"),
    ([("p", "capacity_assurance:provider:medical:capacitated", 2, PAST),
      ("p", "capacity_assurance:panel:medical:incapacitated", 1, FUTURE)], "medical", "incapacitated"),
    ([("p", "capacity_assurance:self:medical:capacitated", 2, None),
      ("p", "capacity_assurance:witness:medical:capacitated", 2, None),
      ("p", "capacity_assurance::medical:capacitated", 2, None),
      ("p", "capacity_assurance:reversible_pending:medical:capacitated", 2, None),
      ("p", "capacity_assurance:government:medical:incapacitated", 1, None)], "medical", "incapacitated"),
    ([("p", "capacity_assurance:provider:medical:capacitated:v1", 1, None)], "medical", "capacitated"),
    ([("p", "capacity_assurance:provider::capacitated", 1, None),
      ("p", "capacity_assurance:provider:medical", 1, None)], "medical", "unknown"),
    ([("p", "capacity_assurance:provider:medical:capacitated", 1, None)], "Medical", "unknown"),
    ([("p", "capacity_assurance:provider:medical:Capacitated", 1, None)], "medical", "unknown"),
    ([("p", "capacity_assurance:provider:medical:capacitated", 1, None)], "medical:x", "unknown"),
    ([("p", "capacity_assurance:provider:medical:capacitated", 1, None)], "", "unknown"),
    # A key's own assurance never counts, not even as the newest one.
    ([(KEY, "capacity_assurance:panel:medical:capacitated", 2, None),
      ("p", "capacity_assurance:panel:medical:incapacitated", 1, None)], "medical", "incapacitated"),
    ([(KEY, "capacity_assurance:panel:medical:capacitated", 1, None)], "medical", "unknown"),
])
def test_capacity_state(store, rows, domain, state):
    engine, db = store
    for issuer, kind, day, expires in rows:
        attest(db, issuer, KEY, kind, asserted_at=at(day), expires_at=expires)
    assert engine.capacity_state_json(KEY, domain) == f'"{state}"'


def test_capacity_reads_only_federation_rows_about_the_key(store):
    engine, db = store
    attest(db, "p", KEY, "capacity_assurance:panel:medical:incapacitated", tier="local")
    attest(db, "p", "other", "capacity_assurance:panel:medical:incapacitated")
    assert engine.capacity_state_json(KEY, "medical") == '"unknown"'
    assert engine.capacity_state_json("other", "medical") == '"incapacitated"'


def test_arguments_and_closed_engine(engine):
    with pytest.raises(TypeError):
        engine.capacity_state_json(1, "medical")
    with pytest.raises(TypeError):
        engine.age_band_json()
    engine.close()
    for call, args in ((engine.age_band_json, ("k",)), (engine.age_band_fine_json, ("k",)),
                       (engine.capacity_state_json, ("k", "d"))):
        with pytest.raises(rodad_ovizara.EngineClosed):
            call(*args)
