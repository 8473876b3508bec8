"""Vote casting on both back-ends: votes signed here with `cryptography` Ed25519 keys (the voter id is
the key's base64, registered through the key directory like any federation key), verified over
their canonical form and stored once. Contribution rows are written directly into the database."""

import base64
import json

import pytest

import rodad_ovizara
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, canonical, record, text  # noqa: E402
from test_node_ledgers import C1, MISSING, add_contribution  # noqa: E402
from key_standing import IN_FORCE, REVOKED, STANDINGS, register_in_standing  # noqa: E402

VOTER = Key(71, "voter-key")
V1 = "5b8f3c1e-4a2d-4f6b-9c0e-7d1a2b3c4d5e"


def envelope(signer=VOTER, sign=True, **changes):
    v = {"vote_id": V1, "voter_id": signer.ed_pub, "contribution_id": C1,
         "cell": {"domain": "med", "language": "en", "subject": "triage"}, "score": 1, "rationale": "sound",
         "cast_at": "2026-03-01T10:00:00Z"}
    v.update(changes)
    signed = {k: val for k, val in v.items() if k != "signature"}
    signed.setdefault("contribution_id", None)
    signed.setdefault("rationale", None)
    signed["cell"] = dict({"subject": None}, **signed["cell"])
    sig = b64(signer.ed.sign(canonical(signed))) if sign else ""
    v.setdefault("signature", {"ed25519": sig, "signed_at": "2026-03-01T10:00:01Z"})
    return v


def sign_over(v, signer=VOTER, **signed_changes):
    """`v` with a signature over `v` changed by `signed_changes` (what the signer believed it sent)."""
    body = {k: val for k, val in v.items() if k != "signature"}
    body.update(signed_changes)
    body["cell"] = dict({"subject": None}, **body["cell"])
    v["signature"] = {"ed25519": b64(signer.ed.sign(canonical(body))), "signed_at": "2026-03-01T10:00:01Z"}
    return v


@pytest.fixture
def votes(db, make_engine):
    engine = make_engine(dsn=db.dsn)
    engine.put_public_key(text(record(VOTER)))
    add_contribution(db, C1)
    return engine, db


def rows(db):
    return db.execute(
        f"SELECT {db.as_text('vote_id')}, {db.as_text('contribution_id')}, voter_id, signing_key_id, signature, "
        f"vazariv_row_hash, {db.as_text('payload')}, {db.as_text('signature_verified')} "
        f"FROM {db.table('nuvranode', 'votes')}").fetchall()


def test_signed_vote_is_stored_once(votes):
    engine, db = votes
    v = envelope(contribution_id=None, rationale=None)
    del v["rationale"]
    v = sign_over(v, contribution_id=None, rationale=None)
    assert engine.nuvranode_cast_vote(json.dumps(v)) is None
    (vote_id, contribution, voter, signing_key, signature, row_hash, payload, verified), = rows(db)
    assert (vote_id, contribution, voter, signing_key) == (V1, None, VOTER.ed_pub, VOTER.ed_pub)
    assert signature == row_hash == v["signature"]["ed25519"]
    assert json.loads(payload) == {"rationale": None, "score": 1}
    assert verified in (1, "1", "true", True)
    with pytest.raises(rodad_ovizara.Conflict) as exc:
        engine.nuvranode_cast_vote(json.dumps(v))
    assert str(exc.value).startswith("conflict: cast_vote: ")
    assert len(rows(db)) == 1


@pytest.mark.parametrize("score", ["high", {"b": 2, "a": [1, None]}, None])
def test_score_is_stored_as_given(votes, score):
    engine, db = votes
    engine.nuvranode_cast_vote(json.dumps(envelope(score=score)))
    assert json.loads(rows(db)[0][6]) == {"rationale": "sound", "score": score}


@pytest.mark.parametrize("change, detail", [
    ({"signature": {"ed25519": "", "signed_at": "2026-03-01T10:00:01Z"}}, "signature: ed25519 signature missing"),
    ({"cell": {"domain": "med", "language": "en", "subject": "other"}}, "signature: crypto: ed25519 signature mismatch"),
    ({"score": 2}, "signature: crypto: ed25519 signature mismatch"),
])
def test_signature_refusals(votes, change, detail):
    engine, db = votes
    v = envelope()
    v.update(change)
    raises(rodad_ovizara.Permanent, detail, engine.nuvranode_cast_vote, json.dumps(v))
    assert rows(db) == []


@pytest.mark.parametrize("standing", STANDINGS + ("never registered",))
def test_a_voter_the_directory_holds_out_of_force_counts_for_nothing(votes, standing):
    engine, db = votes
    voter = Key(72, "standing-voter")
    if standing != "never registered":
        register_in_standing(engine, voter, standing)
    v = envelope(signer=voter)
    if standing in (IN_FORCE, "never registered"):
        # A vote certifies itself: a voter the directory does not hold still votes.
        assert engine.nuvranode_cast_vote(json.dumps(v)) is None
        assert [r[2] for r in rows(db)] == [voter.ed_pub]
        return
    reason = "key is revoked" if standing == REVOKED else "key expired at "
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        engine.nuvranode_cast_vote(json.dumps(v))
    assert type(exc.value) is rodad_ovizara.Permanent
    assert str(exc.value).startswith("signature: voter key is out of force: " + reason)
    assert rows(db) == []


VOTE_STRANGER = Key(73, "vote-stranger")


# Rows holding the voter's key: its own (registered by it, under its id or a second one) and a
# stranger's (vouched for by the stranger), each in its window or expired an hour ago. Where the
# voter stands behind a row, only those rows say whether its key is in force; a stranger's row
# neither keeps an expired key in force nor takes a key out of force. Where it stands behind none,
# the rows others vouched for it are its standing (an operator's agent), and their window holds.
@pytest.mark.parametrize("own, second, strangers, admitted", [
    (None, None, "expired", False),       # the voter is known only through the row vouched for it
    ("expired", None, "in-window", False),
    ("expired", "in-window", None, True),  # the voter's own second row keeps it in force
    ("in-window", None, "expired", True),
], ids=["only-a-stranger-s-expired-row", "own-expired-stranger-s-in-window", "own-second-row",
        "own-in-window-stranger-s-expired"])
def test_only_the_voter_s_own_rows_say_whether_it_is_in_force(votes, own, second, strangers, admitted):
    from key_standing import ago

    engine, db = votes
    engine.put_public_key(text(record(VOTE_STRANGER)))
    window = {"expired": {"valid_until": ago(3600)}, "in-window": {}}
    voter = Key(72, "standing-voter")
    for key, scrubber, state in ((voter, None, own), (Key(72, "standing-voter-2"), None, second),
                                 (Key(72, "standing-voter-by-stranger"), VOTE_STRANGER, strangers)):
        if not state:
            continue
        if scrubber and (own or second):
            # No key takes a further id on another key's word: the stranger's row is refused once the
            # voter's own row holds the key.
            raises(ValueError, "federation_conflict", engine.put_public_key,
                   text(record(key, scrubber=scrubber, **window[state])))
        else:
            assert engine.put_public_key(text(record(key, scrubber=scrubber, **window[state]))) is None
    v = envelope(signer=voter)
    if admitted:
        assert engine.nuvranode_cast_vote(json.dumps(v)) is None
        assert [r[2] for r in rows(db)] == [voter.ed_pub]
        return
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        engine.nuvranode_cast_vote(json.dumps(v))
    assert str(exc.value).startswith("signature: voter key is out of force: key expired at ")
    assert rows(db) == []


def test_pqc_half_without_key_is_refused_and_signed_at_is_not_signed(votes):
    engine, db = votes
    v = envelope()
    v["signature"]["ml_dsa_65"] = ""
    raises(rodad_ovizara.Permanent, "signature: PQC signature without pubkey (or vice versa) — both required",
           engine.nuvranode_cast_vote, json.dumps(v))
    v["signature"]["ml_dsa_65"] = None
    v["signature"]["signed_at"] = "2030-01-01T00:00:00Z"
    assert engine.nuvranode_cast_vote(json.dumps(v)) is None


def test_voter_id_must_be_a_public_key(votes):
    engine, _ = votes
    v = envelope(voter_id=b64(b"x" * 31))
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        engine.nuvranode_cast_vote(json.dumps(v))
    assert "ed25519_pubkey" in str(exc.value)


def test_cast_at_is_signed_in_utc(votes):
    engine, db = votes
    v = sign_over(envelope(cast_at="2026-03-01T14:30:00.25+02:00"), cast_at="2026-03-01T14:30:00.25+02:00")
    raises(rodad_ovizara.Permanent, "signature: crypto: ed25519 signature mismatch", engine.nuvranode_cast_vote,
           json.dumps(v))
    v = sign_over(v, cast_at="2026-03-01T12:30:00.250Z")
    engine.nuvranode_cast_vote(json.dumps(v))
    stored = db.execute(f"SELECT {db.as_text('cast_at')} FROM {db.table('nuvranode', 'votes')}").fetchone()[0]
    if db.kind == "sqlite":
        assert stored == "2026-03-01T12:30:00.250000Z"
    else:
        assert stored.startswith("2026-03-01 12:30:00.25")


@pytest.mark.parametrize("member, value", [
    ("vote_id", V1.upper()), ("vote_id", "{" + V1 + "}"), ("contribution_id", C1.replace("-", "")),
    ("cast_at", "2026-03-01T10:00:00.123456789Z"),
])
def test_forms_the_store_would_not_keep_are_refused_naming_the_member(votes, member, value):
    engine, db = votes
    v = envelope(**{member: value})
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_cast_vote(json.dumps(v))
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith(f"VoteEnvelope decode: {member} is not in the form the store keeps")
    assert rows(db) == []


@pytest.mark.parametrize("member", ["vote_id", "contribution_id"])
def test_malformed_ids(votes, member):
    engine, _ = votes
    v = envelope(**{member: "nope"})
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        engine.nuvranode_cast_vote(json.dumps(v))
    assert str(exc.value).startswith("invalid argument: id parse: ")
    assert str(exc.value).endswith("(id=nope) — expected UUID")


def test_missing_contribution(votes):
    engine, db = votes
    v = envelope(contribution_id=MISSING)
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        engine.nuvranode_cast_vote(json.dumps(v))
    assert str(exc.value) == f"invalid argument: cast_vote: contribution {MISSING} is not stored"
    assert rows(db) == []


@pytest.mark.parametrize("doc, fragment", [
    ({k: v for k, v in envelope().items() if k != "score"}, "missing field `score`"),
    (json.dumps(envelope()) + " {}", ""),
    ("[]", ""),
])
def test_malformed_envelopes(votes, doc, fragment):
    engine, db = votes
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_cast_vote(doc if isinstance(doc, str) else json.dumps(doc))
    assert str(exc.value).startswith("VoteEnvelope decode: ") and fragment in str(exc.value)
    assert rows(db) == []


def test_unknown_members_are_ignored_and_not_signed(votes):
    engine, db = votes
    v = envelope()
    v["extra"] = "not signed"
    assert engine.nuvranode_cast_vote(json.dumps(v)) is None
    assert len(rows(db)) == 1


# ---------------------------------------------------------------------------------------------
# Listing

T = ["2026-03-01T10:00:01Z", "2026-03-01T10:00:02Z", "2026-03-01T10:00:03Z"]
IDS = ["00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b",
       "00000000-0000-4000-8000-00000000000c"]


def cast(engine, vote_id, cast_at, **changes):
    engine.nuvranode_cast_vote(json.dumps(envelope(vote_id=vote_id, cast_at=cast_at, **changes)))


def page(engine, flt="{}", cursor=None, limit=10):
    return json.loads(engine.nuvranode_list_votes(flt, cursor, limit))


def test_pages_newest_first_with_a_cursor(votes):
    engine, _ = votes
    for vote_id, t in zip(IDS, T):
        cast(engine, vote_id, t)
    first = page(engine, limit=2)
    assert [v["cast_at"] for v in first["items"]] == [T[2], T[1]]
    assert first["next_cursor"] == {"version": "v1", "last_ts": T[1], "last_id": IDS[1]}
    second = page(engine, cursor=json.dumps(first["next_cursor"]), limit=2)
    assert [v["vote_id"] for v in second["items"]] == [IDS[0]] and second["next_cursor"] is None
    full = page(engine, limit=3)
    assert page(engine, cursor=json.dumps(full["next_cursor"]), limit=3) == {"items": [], "next_cursor": None}


def test_item_is_the_vote_as_cast_and_verifies_again(votes):
    engine, _ = votes
    v = envelope()
    engine.nuvranode_cast_vote(json.dumps(v))
    raw = engine.nuvranode_list_votes("{}", None, 1)
    item = json.loads(raw)["items"][0]
    assert list(item) == ["vote_id", "voter_id", "contribution_id", "cell", "score", "rationale", "signature",
                          "cast_at"]
    assert item["cell"] == {"domain": "med", "language": "en", "subject": None}
    assert item["signature"] == {"ed25519": v["signature"]["ed25519"], "ml_dsa_65": None, "signed_at": v["cast_at"]}
    assert (item["score"], item["rationale"], item["cast_at"]) == (1, "sound", v["cast_at"])
    # The subject is not stored: re-signed bytes differ only there, so the stored vote verifies
    # again with the subject the signer used.
    body = {k: val for k, val in item.items() if k != "signature"}
    body["cell"]["subject"] = "triage"
    VOTER.ed.public_key().verify(base64.b64decode(item["signature"]["ed25519"]), canonical(body))


def test_same_instant_orders_by_vote_id_without_skipping(votes):
    engine, _ = votes
    cast(engine, IDS[0], T[0])
    cast(engine, IDS[1], T[0])
    one = page(engine, limit=1)
    two = page(engine, cursor=json.dumps(one["next_cursor"]), limit=1)
    assert [one["items"][0]["vote_id"], two["items"][0]["vote_id"]] == [IDS[1], IDS[0]]


@pytest.mark.parametrize("flt, expected", [
    ('{"contribution_id": "%s"}' % C1.upper(), ["c", "a"]),
    ('{"contribution_id": "{%s}"}' % C1, ["c", "a"]),
    ('{"voter_id": "someone"}', []),
    ('{"domain": "med", "language": "fr"}', ["b"]),
    ('{"is_canonical": false}', ["c", "b", "a"]),
    ('{"is_canonical": true}', []),
    ('[null, null, "med", "en", null]', ["c", "a"]),
    ('{"subject": "x"}', ["c", "b", "a"]),
])
def test_filters(votes, flt, expected):
    engine, _ = votes
    cast(engine, IDS[0], T[0])
    cast(engine, IDS[1], T[1], contribution_id=None, cell={"domain": "med", "language": "fr"})
    cast(engine, IDS[2], T[2])
    assert [v["vote_id"][-1] for v in page(engine, flt)["items"]] == expected


@pytest.mark.parametrize("args, message", [
    (("{}", None, 0), "invalid argument: limit must be in [1, 10000], got 0"),
    (("{}", None, 10001), "invalid argument: limit must be in [1, 10000], got 10001"),
    (("{}", '{"version": "v2", "last_ts": "2026-01-01T00:00:00Z", "last_id": "%s"}' % V1, 5),
     "invalid argument: ListCursor version v2 unsupported"),
])
def test_refusals(votes, args, message):
    engine, _ = votes
    raises(rodad_ovizara.Permanent, message, engine.nuvranode_list_votes, *args)


def test_bad_filter_id_and_decoding(votes):
    engine, _ = votes
    with pytest.raises(rodad_ovizara.Permanent, match=r"^invalid argument: id parse: .* \(id=abc\) — expected UUID$"):
        engine.nuvranode_list_votes('{"contribution_id": "abc"}', None, 5)
    for flt in ("null", "[]", "", '{"is_canonical": "true"}'):
        with pytest.raises(ValueError, match="^VotesFilter decode: "):
            engine.nuvranode_list_votes(flt, None, 5)
    for cur in ("null", '{"version": "v1", "last_ts": "2026-01-01T00:00:00Z"}'):
        with pytest.raises(ValueError, match="^ListCursor decode: "):
            engine.nuvranode_list_votes("{}", cur, 5)
    assert engine.nuvranode_list_votes("{}", None, 10000) == '{"items":[],"next_cursor":null}'


def test_payload_shapes_written_by_other_writers(votes):
    engine, db = votes
    cast(engine, IDS[0], T[0])
    table = db.table("nuvranode", "votes")
    for payload, expected in [('{"score": "yes", "rationale": 5}', ("yes", None)), ("[1, 2]", (None, None))]:
        db.execute(f"UPDATE {table} SET payload = ?", (payload,))
        item = page(engine)["items"][0]
        assert (item["score"], item["rationale"]) == expected
