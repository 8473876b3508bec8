"""The credits and expertise ledgers on both back-ends: upserts that replace the row's values and keep
its first write time, exact-key lookups, the update's decoding and checks, and how a missing
contribution, a malformed id and unreadable stored rows are reported. Contribution rows are written
directly into the database: the ledgers only need them to exist."""

import datetime
import json
import time

import pytest

import rodad_ovizara
from conftest import raises

C1 = "3f0e9a52-8d1b-4c4e-bb7a-1a2b3c4d5e6f"
C2 = "9a0e9a52-8d1b-4c4e-bb7a-1a2b3c4d5e70"
MISSING = "00000000-0000-4000-8000-0000000000ff"


def add_contribution(db, contribution_id):
    db.execute(
        f"INSERT INTO {db.table('nuvranode', 'contributions')} (contribution_id, contribution_type, domain, language, "
        "subject_kind, author_id, payload, submitted_at, signature, signing_key_id, vazariv_row_hash) VALUES "
        "(?, 'proposal', 'med', 'en', 'proposal', 'author', '{}', '2026-01-01T00:00:00.000000Z', '{}', 'k', 'h')",
        (contribution_id,))


@pytest.fixture
def ledgers(db, make_engine):
    engine = make_engine(dsn=db.dsn)
    add_contribution(db, C1)
    add_contribution(db, C2)
    return engine, db


def credits(contributor="alice", domain="med", language="en", subject="triage", balance=5, source=C1):
    return {"contributor_id": contributor, "domain": domain, "language": language, "subject": subject,
            "new_balance": balance, "source_contribution": source}


def expertise(contributor="alice", domain="med", language="en", value=0.5, active=True, source=C1):
    return {"contributor_id": contributor, "domain": domain, "language": language, "new_expertise": value,
            "new_active_tier": active, "source_contribution": source}


def utc(text):
    assert text.endswith("Z")
    return datetime.datetime.fromisoformat(text[:-1] + "+00:00")


def get_credits(engine, contributor="alice", domain="med", language="en", subject="triage"):
    found = engine.nuvranode_get_credits_ledger(contributor, domain, language, subject)
    return None if found is None else json.loads(found)


def get_expertise(engine, contributor="alice", domain="med", language="en"):
    found = engine.nuvranode_get_expertise_ledger(contributor, domain, language)
    return None if found is None else json.loads(found)


# ---------------------------------------------------------------------------------------------
# Credits


def test_credits_first_write_then_replacement_keeps_created_at(ledgers):
    engine, _ = ledgers
    assert engine.nuvranode_update_credits_ledger(json.dumps(credits())) is None
    raw = engine.nuvranode_get_credits_ledger("alice", "med", "en", "triage")
    first = json.loads(raw)
    assert list(first) == ["contributor_id", "domain", "language", "subject", "balance", "last_update_contribution",
                           "last_updated_at", "created_at"]
    assert '"balance":5.0,' in raw and " " not in raw
    assert first["last_update_contribution"] == C1
    assert first["created_at"] == first["last_updated_at"]
    time.sleep(0.01)
    engine.nuvranode_update_credits_ledger(json.dumps(credits(balance=-3.5, source=C2)))
    second = get_credits(engine)
    assert (second["balance"], second["last_update_contribution"]) == (-3.5, C2)
    assert second["created_at"] == first["created_at"]
    assert utc(second["last_updated_at"]) > utc(first["last_updated_at"])


@pytest.mark.parametrize("key", [
    ("alice", "med", "en", "other"), ("Alice", "med", "en", "triage"), (" alice", "med", "en", "triage"),
    ("alice", "med", "EN", "triage"), ("", "", "", ""),
])
def test_credits_lookup_is_exact(ledgers, key):
    engine, _ = ledgers
    engine.nuvranode_update_credits_ledger(json.dumps(credits()))
    assert engine.nuvranode_get_credits_ledger(*key) is None


@pytest.mark.parametrize("form", [C1.upper(), "{" + C1 + "}", "urn:uuid:" + C1, C1.replace("-", "")])
def test_source_contribution_forms_are_stored_lowercase(ledgers, form):
    engine, _ = ledgers
    engine.nuvranode_update_credits_ledger(json.dumps(credits(source=form)))
    engine.nuvranode_update_expertise_ledger(json.dumps(expertise(source=form)))
    assert get_credits(engine)["last_update_contribution"] == C1
    assert get_expertise(engine)["last_update_contribution"] == C1


def test_credits_array_form_and_unknown_keys(ledgers):
    engine, _ = ledgers
    engine.nuvranode_update_credits_ledger(json.dumps(list(credits(balance=1e300).values())))
    assert get_credits(engine)["balance"] == 1e300
    engine.nuvranode_update_credits_ledger(json.dumps(dict(credits(balance=0.1), extra=[1])))
    assert get_credits(engine)["balance"] == 0.1


@pytest.mark.parametrize("doc, fragment", [
    ({k: v for k, v in credits().items() if k != "new_balance"}, "missing field `new_balance`"),
    ({k: v for k, v in credits().items() if k not in ("domain", "source_contribution")}, "missing field `domain`"),
    (credits(balance="5"), "expected f64"),
    (credits(balance=None), ""),
    (credits(source=None), ""),
    (list(credits().values())[:5], ""),
    (list(credits().values()) + [1], ""),
])
def test_credits_update_decode_failures(ledgers, doc, fragment):
    engine, db = ledgers
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_update_credits_ledger(json.dumps(doc))
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("CreditsUpdate decode: ") and fragment in str(exc.value)
    assert get_credits(engine) is None


def test_repeated_key_is_refused(ledgers):
    engine, _ = ledgers
    body = json.dumps(credits())
    with pytest.raises(ValueError, match="^CreditsUpdate decode: duplicate field `domain`"):
        engine.nuvranode_update_credits_ledger(body[:-1] + ', "domain": "x"}')
    body = json.dumps(expertise())
    with pytest.raises(ValueError, match="^ExpertiseUpdate decode: duplicate field `domain`"):
        engine.nuvranode_update_expertise_ledger(body[:-1] + ', "domain": "x"}')


@pytest.mark.parametrize("update", ["credits", "expertise"])
def test_malformed_contribution_id_is_refused_quoting_it(ledgers, update):
    engine, _ = ledgers
    call = getattr(engine, f"nuvranode_update_{update}_ledger")
    doc = credits(source="not-a-uuid") if update == "credits" else expertise(source="not-a-uuid")
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        call(json.dumps(doc))
    message = str(exc.value)
    assert message.startswith("invalid argument: id parse: ")
    assert message.endswith(" (id=not-a-uuid) — expected UUID")


@pytest.mark.parametrize("update", ["credits", "expertise"])
def test_missing_contribution_is_refused_and_row_kept(ledgers, update):
    engine, db = ledgers
    call = getattr(engine, f"nuvranode_update_{update}_ledger")
    make, read = (credits, get_credits) if update == "credits" else (expertise, get_expertise)
    call(json.dumps(make()))
    before = read(engine)
    label = f"update_{update}_ledger"
    # One class on both back-ends, and a text that names the record the update refers to.
    raises(rodad_ovizara.Permanent, f"invalid argument: {label}: contribution {MISSING} is not stored",
           call, json.dumps(make(source=MISSING)))
    assert read(engine) == before


# ---------------------------------------------------------------------------------------------
# Expertise


def test_expertise_first_write_then_replacement(ledgers):
    engine, _ = ledgers
    engine.nuvranode_update_expertise_ledger(json.dumps(expertise(value=1)))
    raw = engine.nuvranode_get_expertise_ledger("alice", "med", "en")
    first = json.loads(raw)
    assert list(first) == ["contributor_id", "domain", "language", "expertise", "is_active", "last_updated_at",
                           "last_update_contribution", "created_at"]
    assert '"expertise":1.0,"is_active":true,' in raw
    assert first["created_at"] == first["last_updated_at"]
    time.sleep(0.01)
    engine.nuvranode_update_expertise_ledger(json.dumps(expertise(value=0, active=False, source=C2)))
    second = get_expertise(engine)
    assert (second["expertise"], second["is_active"], second["last_update_contribution"]) == (0.0, False, C2)
    assert second["created_at"] == first["created_at"]
    assert utc(second["last_updated_at"]) > utc(first["last_updated_at"])
    assert get_expertise(engine, language="fr") is None


@pytest.mark.parametrize("value, shown", [
    (1.0000000000000002, "1.0000000000000002"), (-0.5, "-0.5"), (2, "2"), (1.5, "1.5"), (-0.25, "-0.25"),
])
def test_expertise_out_of_range_is_refused_before_the_id(ledgers, value, shown):
    engine, _ = ledgers
    raises(rodad_ovizara.Permanent, f"invalid argument: new_expertise must be in [0, 1] (got {shown})",
           engine.nuvranode_update_expertise_ledger, json.dumps(expertise(value=value, source="nope")))
    assert get_expertise(engine) is None


@pytest.mark.parametrize("doc, fragment", [
    ({k: v for k, v in expertise().items() if k != "new_active_tier"}, "missing field `new_active_tier`"),
    ({k: v for k, v in expertise().items() if k != "source_contribution"}, "missing field `source_contribution`"),
    (expertise(value="0.5"), ""),
    (expertise(value=None), ""),
    (expertise(active=1), ""),
    (expertise(active=None), ""),
    (expertise(source=None), ""),
    (list(expertise().values())[:5], ""),
])
def test_expertise_update_decode_failures(ledgers, doc, fragment):
    engine, _ = ledgers
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_update_expertise_ledger(json.dumps(doc))
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("ExpertiseUpdate decode: ") and fragment in str(exc.value)
    assert get_expertise(engine) is None


def test_expertise_array_form(ledgers):
    engine, _ = ledgers
    engine.nuvranode_update_expertise_ledger(json.dumps(list(expertise(value=0).values())))
    assert get_expertise(engine)["expertise"] == 0.0


# ---------------------------------------------------------------------------------------------
# Rows written by other writers (SQLite stores times as text)


def test_sqlite_times_of_other_writers(ledgers):
    engine, db = ledgers
    if db.kind == "postgres":
        pytest.skip("timestamptz columns hold no text forms")
    engine.nuvranode_update_expertise_ledger(json.dumps(expertise()))
    stored = db.execute("SELECT last_updated_at FROM nuvranode_expertise_ledger").fetchone()[0]
    assert len(stored) == len("2025-01-02T03:04:05.678901Z") and stored.endswith("Z")
    db.execute("INSERT INTO nuvranode_expertise_ledger (contributor_id, domain, language, expertise, is_active, "
               "last_updated_at, created_at) VALUES ('bob', 'med', 'en', 0.25, 7, '2025-01-02 03:04:05.678', "
               "'2025-01-02T03:04:05.120000Z')")
    bob = get_expertise(engine, "bob")
    assert bob["last_updated_at"] == "2025-01-02T03:04:05.678Z"
    assert bob["created_at"] == "2025-01-02T03:04:05.120Z"
    assert bob["is_active"] is True and bob["last_update_contribution"] is None
    # A row left to the column defaults still has its times.
    db.execute("INSERT INTO nuvranode_credits_ledger (contributor_id, domain, language, subject) "
               "VALUES ('carol', 'med', 'en', 's')")
    carol = get_credits(engine, "carol", subject="s")
    assert carol["balance"] == 0.0 and utc(carol["created_at"]).year >= 2026
    db.execute("UPDATE nuvranode_expertise_ledger SET created_at = 'garbage' WHERE contributor_id = 'bob'")
    with pytest.raises(rodad_ovizara.Transient) as exc:
        engine.nuvranode_get_expertise_ledger("bob", "med", "en")
    assert str(exc.value).startswith("backend: datetime parse: ") and str(exc.value).endswith("(raw=garbage)")


def test_closed_engine_and_wrong_types(ledgers):
    engine, _ = ledgers
    with pytest.raises(TypeError, match="subject"):
        engine.nuvranode_get_credits_ledger("a", "b", "c", None)
    with pytest.raises(TypeError, match="update_json"):
        engine.nuvranode_update_expertise_ledger(b"{}")
    engine.close()
    for call in (engine.nuvranode_update_credits_ledger, engine.nuvranode_update_expertise_ledger):
        with pytest.raises(rodad_ovizara.EngineClosed):
            call("not json")


# ---------------------------------------------------------------------------------------------
# Vote weight and routing, on ledgers written through the engine


def seed(engine, rows):
    """rows: (contributor, balance or None, expertise or None, active) in the cell med/en, subject s."""
    for who, balance, value, active in rows:
        if balance is not None:
            engine.nuvranode_update_credits_ledger(json.dumps(credits(who, subject="s", balance=balance)))
        if value is not None:
            engine.nuvranode_update_expertise_ledger(json.dumps(expertise(who, value=value, active=active)))


def weight(engine, who, subject="s", domain="med", language="en"):
    found = engine.nuvranode_read_vote_weight(who, domain, language, subject)
    return None if found is None else json.loads(found)


@pytest.mark.parametrize("balance, value, active, expected", [
    (None, None, False, None),
    (0, None, False, None),
    (None, 0.25, False, (0.0, 2.0, 0.5, 0.0)),
    (None, 0, True, (0.0, 1.0, 1.5, 0.0)),
    (10, 0.5, True, (10.0, 3.0, 1.5, 45.0)),
    (10, None, False, (10.0, 1.0, 0.5, 5.0)),
    (-4, 0.25, True, (-4.0, 2.0, 1.5, -12.0)),
    (0.1, 0.7, True, (0.1, 3.8, 1.5, 0.5700000000000001)),
])
def test_vote_weight_rule(ledgers, balance, value, active, expected):
    engine, _ = ledgers
    seed(engine, [("alice", balance, value, active)])
    got = weight(engine, "alice")
    if expected is None:
        assert got is None
        return
    assert list(got) == ["contributor_id", "domain", "language", "subject", "credits", "expertise_multiplier",
                         "active_tier_multiplier", "weight"]
    assert (got["contributor_id"], got["domain"], got["language"], got["subject"]) == ("alice", "med", "en", "s")
    assert (got["credits"], got["expertise_multiplier"], got["active_tier_multiplier"], got["weight"]) == expected


@pytest.mark.parametrize("balance, value, active, expected", [
    (1.7e308, 0.5, True, 1.7976931348623157e308),    # 1.7e308 x 3.0 x 1.5 holds in no double
    (-1.7e308, 0.5, True, -1.7976931348623157e308),  # the sign stays
    (1.7e308, 0.125, False, 1.7e308 * (1.5 * 0.5)),  # only the left-to-right product overflows
    (1e307, 0.5, True, 1e307 * 3.0 * 1.5),           # control: the product holds
])
def test_vote_weight_of_credits_a_product_overflows(ledgers, balance, value, active, expected):
    engine, _ = ledgers
    seed(engine, [("alice", balance, value, active)])
    got = weight(engine, "alice")
    assert got["credits"] == balance
    assert got["weight"] == expected


def test_vote_weight_keys_and_subjects(ledgers):
    engine, _ = ledgers
    seed(engine, [("alice", 10, 0.5, True)])
    engine.nuvranode_update_credits_ledger(json.dumps(credits("alice", subject="t", balance=2)))
    s, t = weight(engine, "alice", "s"), weight(engine, "alice", "t")
    assert (s["weight"], t["weight"]) == (45.0, 9.0)
    assert '"weight":45.0}' in engine.nuvranode_read_vote_weight("alice", "med", "en", "s")
    # An unknown subject still has the cell's expertise, but no credits.
    assert weight(engine, "alice", "")["credits"] == 0.0
    assert weight(engine, "Alice") is None
    assert engine.nuvranode_read_vote_weight("", "", "", "") is None


def test_routable_contributors_order_and_selection(ledgers):
    engine, db = ledgers
    seed(engine, [("low", None, 0.2, True), ("high", None, 0.9, True), ("mid", None, 0.5, True),
                  ("zero", None, 0, True), ("idle", None, 1, False), ("full", None, 1, True)])
    engine.nuvranode_update_expertise_ledger(json.dumps(expertise("mid", language="fr", value=0.99)))
    listed = engine.nuvranode_routable_contributors("med", "en")
    assert listed == ('[{"contributor_id":"full","expertise":1.0},{"contributor_id":"high","expertise":0.9},'
                      '{"contributor_id":"mid","expertise":0.5},{"contributor_id":"low","expertise":0.2}]')
    assert engine.nuvranode_routable_contributors("MED", "en") == "[]"
    assert engine.nuvranode_routable_contributors("", "") == "[]"
    if db.kind == "sqlite":
        # Another writer's flag other than 1 is active for the weight but not routable.
        db.execute("UPDATE nuvranode_expertise_ledger SET is_active = 2 WHERE contributor_id = 'low'")
        assert "low" not in engine.nuvranode_routable_contributors("med", "en")
        assert weight(engine, "low")["active_tier_multiplier"] == 1.5
