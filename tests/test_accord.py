"""The accord's durable store through the Engine, on SQLite and PostgreSQL: issued nonces, proposals
(one per nonce), decisions written once, the active halt, and what the put methods refuse before
anything is stored. Participations signed by real holders need the deployment's accord family and
are tested with a genesis in test_accord_quorum.py."""

import datetime as dt
import hashlib
import json

import pytest

import rodad_ovizara as ro
from conftest import raises

FAMILY = "fam"


def proposal(nonce="n1", family=FAMILY, action="fire", window="2099-01-01T02:00:00+02:00", payload="p" * 64):
    return {"family_key_id": family, "action": action, "nonce": nonce, "window_until": window,
            "prior_family_digest": "anchor", "payload_sha256": payload}


def digest(p):
    text = "\n".join(["nuvra.accord_proposal.v1"] + [f"{k}={p[k]}" for k in (
        "family_key_id", "action", "nonce", "window_until", "prior_family_digest", "payload_sha256")])
    return hashlib.sha256(text.encode()).hexdigest()


def row_hash(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
                          .encode()).hexdigest()


def put(engine, p, **more):
    engine.put_accord_proposal_json(json.dumps({"proposal": p, **more}))


def stored(engine, p):
    text = engine.get_accord_proposal_json(digest(p))
    return None if text is None else json.loads(text)


def utc(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def test_nonces_are_pairs_compared_exactly(engine):
    assert engine.accord_nonce_issued(FAMILY, "n1") is False
    assert engine.issue_accord_nonce(FAMILY, "n1") is None
    assert engine.issue_accord_nonce(FAMILY, "n1") is None
    for family, nonce, issued in [(FAMILY, "n1", True), ("other", "n1", False), (FAMILY, "N1", False),
                                  (FAMILY, "n1 ", False)]:
        assert engine.accord_nonce_issued(family, nonce) is issued, (family, nonce)
    with pytest.raises(TypeError, match="nonce"):
        engine.issue_accord_nonce(FAMILY, 7)
    assert engine.accord_nonce_issued(FAMILY, "7") is False


def test_a_proposal_needs_its_nonce_and_uses_it_up(engine):
    p = proposal()
    raises(ValueError, "federation_invalid_argument", put, engine, p)
    engine.issue_accord_nonce("other", "n1")
    raises(ValueError, "federation_invalid_argument", put, engine, p)
    assert stored(engine, p) is None
    engine.issue_accord_nonce(FAMILY, "n1")
    before = dt.datetime.now(dt.timezone.utc)
    put(engine, p, authority_signature={"z": 1, "a": [1.50, "é"]})
    got = stored(engine, p)
    assert list(got) == ["proposal", "authority_signature", "vazariv_row_hash", "created_at"]
    assert list(got["proposal"]) == list(p) and got["proposal"] == p  # the window text as sent
    assert got["authority_signature"] == {"a": [1.50, "é"], "z": 1}
    assert got["vazariv_row_hash"] == row_hash(p)
    assert got["created_at"].endswith("Z")
    assert before - dt.timedelta(seconds=1) <= utc(got["created_at"]) <= dt.datetime.now(dt.timezone.utc)
    # The same proposal again changes nothing, whatever signature it carries now.
    put(engine, p, authority_signature="another")
    assert stored(engine, p) == got
    # The nonce admitted that proposal: a replay of it with another payload names another digest
    # and is refused, and nothing of it is stored.
    replay = proposal(payload="q" * 64)
    raises(ValueError, "federation_invalid_argument", put, engine, replay)
    assert stored(engine, replay) is None
    assert engine.get_accord_proposal_json(digest(p).upper()) is None


def test_proposals_list_by_anchor_in_order_of_arrival(engine):
    ps = [proposal(nonce=f"n{i}") for i in range(3)]
    for p in ps:
        engine.issue_accord_nonce(FAMILY, p["nonce"])
        put(engine, p, authority_signature=None)
    listed = json.loads(engine.list_accord_proposals_by_anchor_json("fire", "anchor"))
    assert [x["proposal"]["nonce"] for x in listed] == ["n0", "n1", "n2"]
    assert all("authority_signature" not in x for x in listed)
    for action, anchor in [("roster_change", "anchor"), ("fire", "elsewhere"), ("explode", "anchor")]:
        assert engine.list_accord_proposals_by_anchor_json(action, anchor) == "[]"


@pytest.mark.parametrize("payload, message", [
    ("{", "accord proposal decode: "),
    ("[]", "proposal decode: "),
    ("{}", "proposal decode: "),
    ('{"proposal": null}', "proposal decode: "),
    (json.dumps({"proposal": proposal(action="explode")}), "proposal decode: "),
    (json.dumps({"proposal": {k: v for k, v in proposal().items() if k != "nonce"}}), "proposal decode: "),
])
def test_proposal_payloads_that_do_not_decode(engine, payload, message):
    engine.issue_accord_nonce(FAMILY, "n1")
    with pytest.raises(ValueError) as exc:
        engine.put_accord_proposal_json(payload)
    assert str(exc.value).startswith(message), str(exc.value)
    assert engine.list_accord_proposals_by_anchor_json("fire", "anchor") == "[]"


def test_a_window_that_is_not_a_time_is_refused_after_the_nonce(engine):
    p = proposal(window="soon")
    raises(ValueError, "federation_invalid_argument", put, engine, p)
    engine.issue_accord_nonce(FAMILY, "n1")
    raises(ValueError, "federation_invalid_argument", put, engine, p)
    assert stored(engine, p) is None


def decision(p, live_set=(), yes=0, no=0, abstain=0, authorized=False):
    return {"proposal": p, "live_set": list(live_set), "yes": yes, "no": no, "abstain": abstain,
            "authorized": authorized}


def put_decision(engine, d, **more):
    engine.put_accord_decision_json(json.dumps({"decision": d, **more}))


def test_a_decision_is_written_once(engine):
    # A window already closed: its decision is final whatever it says.
    p = proposal(window="2026-01-01T00:00:00Z")
    d = decision(p)
    # Its proposal must be stored first.
    raises(ValueError, "federation_invalid_argument", put_decision, engine, d)
    engine.issue_accord_nonce(FAMILY, "n1")
    put(engine, p)
    assert engine.get_accord_decision_json(digest(p)) is None
    put_decision(engine, d, steward_signatures="stewards")
    got = json.loads(engine.get_accord_decision_json(digest(p)))
    assert list(got) == ["decision", "steward_signatures", "vazariv_row_hash", "decided_at"]
    assert list(got["decision"]) == ["proposal", "live_set", "yes", "no", "abstain", "authorized"]
    assert got["decision"] == d and got["steward_signatures"] == "stewards"
    assert got["vazariv_row_hash"] == row_hash(d)
    # The same decision again: nothing changes, the first steward signatures stay.
    put_decision(engine, d)
    assert json.loads(engine.get_accord_decision_json(digest(p))) == got
    # Other counts or another verdict for a decided proposal are a conflict with the recorded one.
    for changed in [{"yes": 1}, {"live_set": ["A1"]}, {"authorized": True}]:
        raises(ValueError, "federation_conflict", put_decision, engine, dict(d, **changed))
    assert json.loads(engine.get_accord_decision_json(digest(p))) == got


@pytest.mark.parametrize("window, closed", [("2000-01-01T00:00:00Z", True), ("2099-01-01T00:00:00Z", False)])
def test_a_decision_without_authority_waits_for_the_window(engine, window, closed):
    p = proposal(window=window)
    engine.issue_accord_nonce(FAMILY, "n1")
    put(engine, p)
    d = decision(p)
    if closed:
        put_decision(engine, d)
        assert json.loads(engine.get_accord_decision_json(digest(p)))["decision"] == d
    else:
        raises(ValueError, "federation_invalid_argument", put_decision, engine, d)
        assert engine.get_accord_decision_json(digest(p)) is None


@pytest.mark.parametrize("payload, message", [
    ("nope", "accord decision decode: "),
    ("{}", "decision decode: "),
    ('{"decision": null}', "decision decode: "),
    (json.dumps({"decision": decision(proposal(), yes=-1)}), "decision decode: "),
    (json.dumps({"decision": decision(proposal(), yes=1.5)}), "decision decode: "),
])
def test_decision_payloads_that_do_not_decode(engine, payload, message):
    with pytest.raises(ValueError) as exc:
        engine.put_accord_decision_json(payload)
    assert str(exc.value).startswith(message), str(exc.value)


def test_a_decision_window_that_is_not_a_time_is_refused_first(engine):
    raises(ValueError, "federation_invalid_argument", put_decision, engine, decision(proposal(window="soon")))


@pytest.mark.parametrize("payload, message", [
    ("[", "accord participation decode: "),
    ("{}", "participation decode: "),
    (json.dumps({"participation": {"family_key_id": FAMILY, "proposal_digest": "d", "member_id": "m", "vote": "maybe",
                                   "window_until": "w", "signed_at": "s", "signature": {"member_id": "m",
                                                                                        "ed25519_signature_base64": ""}},
                 "standing_roster": []}), "participation decode: "),
])
def test_participation_payloads_that_do_not_decode(engine, payload, message):
    with pytest.raises(ValueError) as exc:
        engine.put_accord_participation_json(payload)
    assert str(exc.value).startswith(message), str(exc.value)


def participation(proposal_digest):
    return {"family_key_id": FAMILY, "proposal_digest": proposal_digest, "member_id": "m1", "vote": "yes",
            "window_until": "2099-01-01T00:00:00Z", "signed_at": "2026-01-01T00:00:00Z",
            "signature": {"member_id": "m1", "ed25519_signature_base64": "AA=="}}


def test_a_participation_needs_a_roster_and_a_stored_proposal(engine):
    with pytest.raises(ValueError) as exc:
        engine.put_accord_participation_json(json.dumps({"participation": participation("d")}))
    assert str(exc.value).startswith("standing_roster decode: ")
    raises(ValueError, "federation_invalid_argument", engine.put_accord_participation_json,
           json.dumps({"participation": participation("feed"), "standing_roster": []}))
    assert engine.list_accord_participations_json("feed") == "[]"
    # Stored proposal, empty roster: the member sits in no roster.
    engine.issue_accord_nonce(FAMILY, "n1")
    put(engine, proposal())
    raises(ValueError, "federation_invalid_argument", engine.put_accord_participation_json,
           json.dumps({"participation": participation(digest(proposal())), "standing_roster": []}))
    assert engine.list_accord_participations_json(digest(proposal())) == "[]"


def halt(engine, family):
    text = engine.get_active_halt_json(family)
    return None if text is None else json.loads(text)


def test_the_active_halt_is_one_per_family(engine):
    assert engine.get_active_halt_json(FAMILY) is None
    before = dt.datetime.now(dt.timezone.utc)
    engine.set_active_halt(FAMILY, "h1")
    first = halt(engine, FAMILY)
    assert list(first) == ["family_key_id", "active_halt_id", "set_at"]
    assert first["family_key_id"] == FAMILY and first["active_halt_id"] == "h1"
    assert before - dt.timedelta(seconds=1) <= utc(first["set_at"]) <= dt.datetime.now(dt.timezone.utc)
    engine.set_active_halt(FAMILY, "h2")
    engine.set_active_halt("other", "h1")
    assert halt(engine, FAMILY)["active_halt_id"] == "h2"
    # A stale id clears nothing; the active one does, and the other family keeps its halt.
    assert engine.clear_active_halt(FAMILY, "h1") is None
    assert halt(engine, FAMILY)["active_halt_id"] == "h2"
    engine.clear_active_halt(FAMILY, "h2")
    assert engine.get_active_halt_json(FAMILY) is None
    engine.clear_active_halt(FAMILY, "h2")
    assert halt(engine, "other")["active_halt_id"] == "h1"


# A nonce or a halt is stored under its family and its own id; an empty one is refused before the
# write, the other id of the pair given or not.
@pytest.mark.parametrize("family, own_id", [("", "x"), (FAMILY, ""), ("", "")])
def test_an_empty_id_of_a_nonce_or_a_halt_is_refused_and_stores_nothing(engine, family, own_id):
    raises(ValueError, "federation_invalid_argument", engine.issue_accord_nonce, family, own_id)
    raises(ValueError, "federation_invalid_argument", engine.set_active_halt, family, own_id)
    assert engine.accord_nonce_issued(family, own_id) is False
    assert engine.get_active_halt_json(family) is None
    with pytest.raises(ValueError) as exc:
        put(engine, proposal(nonce=own_id, family=family))
    assert exc.value.args == ("federation_invalid_argument",)
    assert stored(engine, proposal(nonce=own_id, family=family)) is None
    # The same calls with both ids given store as before.
    engine.issue_accord_nonce(family or FAMILY, own_id or "x")
    engine.set_active_halt(family or FAMILY, own_id or "x")
    assert engine.accord_nonce_issued(family or FAMILY, own_id or "x") is True
    assert halt(engine, family or FAMILY)["active_halt_id"] == (own_id or "x")


def test_storing_a_resume_leaves_the_halt_in_place(engine):
    engine.set_active_halt(FAMILY, "h1")
    p = proposal(action="resume", window="2026-01-01T00:00:00Z", payload=hashlib.sha256(b"h1").hexdigest())
    engine.issue_accord_nonce(FAMILY, "n1")
    put(engine, p)
    put_decision(engine, decision(p))
    assert halt(engine, FAMILY)["active_halt_id"] == "h1"


def test_halt_times_on_sqlite_come_back_in_their_own_form(store):
    engine, db = store
    engine.set_active_halt(FAMILY, "h1")
    table = db.table("reruzuver", "accord_active_halt")
    db.execute(f"UPDATE {table} SET set_at = ?", ("2026-03-01T12:00:00.250+00:00",))
    assert halt(engine, FAMILY)["set_at"] == "2026-03-01T12:00:00.250Z"
    db.execute(f"UPDATE {table} SET set_at = ?", ("2026-03-01T12:00:00+00:00",))
    assert halt(engine, FAMILY)["set_at"] == "2026-03-01T12:00:00Z"


@pytest.mark.parametrize("method, args", [
    ("issue_accord_nonce", ("f", "n")), ("accord_nonce_issued", ("f", "n")),
    ("put_accord_proposal_json", ("not json",)), ("get_accord_proposal_json", ("d",)),
    ("list_accord_proposals_by_anchor_json", ("fire", "a")), ("put_accord_participation_json", ("not json",)),
    ("list_accord_participations_json", ("d",)), ("put_accord_decision_json", ("not json",)),
    ("get_accord_decision_json", ("d",)), ("set_active_halt", ("f", "h")), ("get_active_halt_json", ("f",)),
    ("clear_active_halt", ("f", "h")),
])
def test_arguments_and_a_closed_engine(engine, method, args):
    call = getattr(engine, method)
    assert getattr(ro.Engine, method).__text_signature__.startswith("($self")
    with pytest.raises(TypeError):
        call(*args[:-1], 7)
    with pytest.raises(TypeError):
        call(*args, "surplus")
    engine.close()
    with pytest.raises(ro.EngineClosed):
        call(*args)
