"""Node-governance contributions on both back-ends: admission of signed envelopes (signature by the
author's own key over the canonical form, id and subject checks, the stored form that must verify
again), the rows it writes, and the keyset listing with its filters and cursor.

Authors are `cryptography` Ed25519 keys registered through the key directory; a contribution's
author_id is the base64 of the author's public key.
"""

import base64
import itertools
import json
import uuid

import pytest

import rodad_ovizara
from conftest import raises
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, canonical, record, text  # noqa: E402
from key_standing import EXPIRED, IN_FORCE, REVOKED, STANDINGS, ago, register_in_standing  # noqa: E402

ALICE, BOB = Key(61, "contrib-alice"), Key(62, "contrib-bob")
T0 = "2026-03-01T12:00:00Z"


@pytest.fixture
def engine(make_engine):
    e = make_engine()
    for key in (ALICE, BOB):
        e.put_public_key(text(record(key)))
    return e


def envelope(author=ALICE, signer=None, cid=None, type_="proposal", subject=None, payload=None, at=T0,
             witness_set=None, drop=(), **sig_changes):
    """A contribution signed by `signer` (the author by default) over its canonical form."""
    env = {
        "contribution_id": cid or str(uuid.uuid4()),
        "contribution_type": type_,
        "author_id": author.ed_pub,
        "subject": subject if subject is not None else {"domain": "health", "language": "en", "subject": "triage"},
        "payload": payload if payload is not None else {"text": "proposal body", "n": 3},
        "witness_set": witness_set,
        "submitted_at": at,
    }
    for key in drop:
        env.pop(key)
    # The canonical form always holds `witness_set` and `subject.subject`, null when absent.
    body = canonical({**env, "witness_set": env.get("witness_set"),
                      "subject": {**env["subject"], "subject": env["subject"].get("subject")}})
    sig = {"ed25519": base64.b64encode((signer or author).ed.sign(body)).decode(), "ml_dsa_65": None, "signed_at": at}
    sig.update(sig_changes)
    env["signature"] = sig
    return env


def put(engine, env):
    return engine.nuvranode_put_contribution(json.dumps(env))


def page(engine, filter_=None, cursor=None, limit=100):
    return json.loads(engine.nuvranode_list_contributions(json.dumps(filter_ or {}), cursor and json.dumps(cursor), limit))


def reverify(item):
    """Checks the listed item's signature from the listed text alone, as a peer would."""
    body = {k: v for k, v in item.items() if k != "signature"}
    pub = Ed25519PublicKey.from_public_bytes(base64.b64decode(item["author_id"]))
    pub.verify(base64.b64decode(item["signature"]["ed25519"]), canonical(body))


def test_admitted_contribution_lists_back_and_verifies_again(engine):
    env = envelope(payload={"b": [1, 2, {"z": True, "a": None}], "a": "x"})
    assert put(engine, env) is None
    got = page(engine)
    assert got["next_cursor"] is None
    [item] = got["items"]
    assert list(item) == ["contribution_id", "contribution_type", "author_id", "subject", "payload", "witness_set",
                          "signature", "submitted_at"]
    assert item["contribution_id"] == env["contribution_id"]
    assert item["subject"] == env["subject"] and item["payload"] == env["payload"]
    assert item["witness_set"] is None
    assert item["signature"] == {"ed25519": env["signature"]["ed25519"], "ml_dsa_65": None, "signed_at": T0}
    reverify(item)


@pytest.mark.parametrize("standing", STANDINGS + ("never registered",))
def test_an_author_the_directory_holds_out_of_force_contributes_nothing(engine, standing):
    author = Key(63, "contrib-standing")
    if standing != "never registered":
        register_in_standing(engine, author, standing)
    contributes_as_it_stands(engine, author, standing)


def contributes_as_it_stands(engine, author, standing):
    """A contribution of `author` admitted where it is in force, else refused for the reason its
    standing gives, nothing listed."""
    env = envelope(author=author)
    if standing in (IN_FORCE, "never registered"):
        # A contribution certifies itself: an author the directory does not hold still contributes.
        assert put(engine, env) is None
        assert [item["contribution_id"] for item in page(engine)["items"]] == [env["contribution_id"]]
        return
    reason = "key is revoked" if standing == REVOKED else "key expired at "
    with pytest.raises(rodad_ovizara.Permanent) as refused:
        put(engine, env)
    assert str(refused.value).startswith("signature: author key is out of force: " + reason)
    assert page(engine)["items"] == []


OPERATOR, STRANGER = Key(64, "contrib-operator"), Key(65, "contrib-stranger")


# An author whose only row another key vouched for (an operator's agent), and for the control a
# self-signed one, in each standing: the row's window and a revocation the author signed decide
# alike, whoever vouched for the row. A further row a stranger vouched for in its window gives the
# vouched author what its own registration would (the engine cannot tell it from its operator's
# row): an expired one is in force again beside it, a revoked one stays out.
@pytest.mark.parametrize("registered_by", ["itself", "its operator", "its operator, a stranger's row beside"])
@pytest.mark.parametrize("standing", STANDINGS)
def test_an_author_is_held_to_its_rows_standing_whoever_vouched_for_it(engine, registered_by, standing):
    author = Key(63, "contrib-standing")
    vouched = registered_by.startswith("its operator")
    for key in (OPERATOR, STRANGER):
        assert engine.put_public_key(text(record(key))) is None
    register_in_standing(engine, author, standing, **({"scrubber": OPERATOR} if vouched else {}))
    beside = registered_by.endswith("row beside")
    if beside:
        assert engine.put_public_key(text(record(Key(63, "contrib-standing-beside"), scrubber=STRANGER))) is None
    contributes_as_it_stands(engine, author, IN_FORCE if beside and standing == EXPIRED else standing)


# An author whose only row its operator vouched for, in its window: a row a stranger files later
# holding the author's keys, whose window has ended or not begun, takes the author out of force
# no more than one in its window keeps it in force (above), on both back-ends.
@pytest.mark.parametrize("strangers_window", [{"valid_until": ago(3600)}, {"valid_from": "2099-01-01T00:00:00Z"}],
                         ids=["ended", "not begun"])
def test_a_row_a_stranger_files_later_takes_no_vouched_author_out_of_force(engine, strangers_window):
    author = Key(63, "contrib-standing")
    for key in (OPERATOR, STRANGER):
        assert engine.put_public_key(text(record(key))) is None
    assert engine.put_public_key(text(record(author, scrubber=OPERATOR))) is None
    beside = record(Key(63, "contrib-standing-beside"), scrubber=STRANGER, **strangers_window)
    assert engine.put_public_key(text(beside)) is None
    contributes_as_it_stands(engine, author, IN_FORCE)


# One contribution costs the same beside 1,000 and 3,000 rows a stranger filed holding its author's
# keys, whether the author stands behind a row of its own or its only row was vouched for: its
# standing is read through index seeks, none stepping over the rows holding the key. Each count is
# timed by the fastest of several windows of a batch, which a loaded machine only lengthens.
@pytest.mark.parametrize("registered_by", ["itself", "its operator"])
def test_an_authors_standing_costs_the_same_beside_a_strangers_rows_holding_its_keys(store, registered_by):
    from test_blob_holders import fastest
    from test_signer_key_ids import fastest_under, file_key_ids

    engine, db = store
    if db.kind == "postgres":
        # The server's own analysis of the growing table would change the plans between the counts.
        db.execute("ALTER TABLE reruzuver.federation_keys SET (autovacuum_enabled = false)")
    author = Key(63, "contrib-flooded")
    for key in (OPERATOR, STRANGER):
        assert engine.put_public_key(text(record(key))) is None
    scrubber = OPERATOR if registered_by == "its operator" else None
    assert engine.put_public_key(text(record(author, scrubber=scrubber))) is None
    envelopes = (json.dumps(envelope(author=author)) for _ in itertools.count())
    window = lambda: fastest(lambda: engine.nuvranode_put_contribution(next(envelopes)), times=5, batch=10)
    file_key_ids(db, author, 1000, voucher=STRANGER)
    few = window()
    file_key_ids(db, author, 2000, first=1000, voucher=STRANGER)
    many = fastest_under(1.5 * few, window)
    assert many < 1.5 * few, (few, many)
    assert len(page(engine)["items"]) == 100


def test_offset_time_is_signed_and_listed_in_utc(engine):
    # The author signs the UTC rendering of the instant it sent with an offset.
    env = envelope(at="2026-03-01T12:00:00.500Z")
    env["submitted_at"] = "2026-03-01T14:00:00.5+02:00"
    put(engine, env)
    [item] = page(engine)["items"]
    assert item["submitted_at"] == "2026-03-01T12:00:00.500Z"
    reverify(item)


def test_stored_row(store):
    engine, db = store
    for key in (ALICE, BOB):
        engine.put_public_key(text(record(key)))
    env = envelope(at="2024-05-01T08:00:00.500Z")
    env["submitted_at"] = "2024-05-01T10:00:00.5+02:00"
    put(engine, env)
    t = db.table("nuvranode", "contributions")
    row = db.execute(f"SELECT signing_key_id, author_id, vazariv_row_hash, signature, signature_verified, "
                     f"{db.as_text('submitted_at')}, {db.as_text('witness_set')}, is_canonical FROM {t}").fetchone()
    assert row[0] == row[1] == ALICE.ed_pub
    assert row[2] == row[3] == env["signature"]["ed25519"]
    assert bool(row[4]) is True and bool(row[7]) is False
    if db.kind == "sqlite":
        assert row[5] == "2024-05-01T08:00:00.500000Z"
        assert row[6] is None
    else:
        assert row[5] == "2024-05-01 08:00:00.5+00"
        assert row[6] == "null"


def test_repeated_id_is_a_conflict_and_keeps_the_first_row(engine):
    env = envelope()
    put(engine, env)
    again = envelope(cid=env["contribution_id"], payload={"text": "second"})
    with pytest.raises(rodad_ovizara.Conflict) as exc:
        put(engine, again)
    assert str(exc.value).startswith("conflict: put_contribution: ")
    [item] = page(engine)["items"]
    assert item["payload"] == env["payload"]


@pytest.mark.parametrize("make, message", [
    (lambda: envelope(signer=BOB), "signature: crypto: ed25519 signature mismatch"),
    (lambda: envelope(ed25519=""), "signature: ed25519 signature missing"),
    (lambda: envelope(ml_dsa_65=base64.b64encode(b"\0" * 3309).decode()),
     "signature: PQC signature without pubkey (or vice versa) \u2014 both required"),
    # The signature is checked before the id.
    (lambda: envelope(signer=BOB, cid="not-a-uuid"), "signature: crypto: ed25519 signature mismatch"),
    (lambda: envelope(cid="not-a-uuid"), None),
    (lambda: envelope(subject={"domain": "health", "language": "en"}),
     "invalid argument: subject.subject (subject_kind) required for contributions"),
])
def test_refused_contributions_store_nothing(engine, make, message):
    env = make()
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, env)
    if message is None:
        assert str(exc.value).startswith("invalid argument: id parse: ")
        assert str(exc.value).endswith("(id=not-a-uuid) \u2014 expected UUID")
    else:
        assert str(exc.value) == message
    assert page(engine)["items"] == []


def test_tampered_payload_fails_the_signature(engine):
    env = envelope()
    env["payload"]["n"] = 4
    raises(rodad_ovizara.Permanent, "signature: crypto: ed25519 signature mismatch", put, engine, env)


@pytest.mark.parametrize("make, field", [
    # Forms the store would give back otherwise, so that the signature would no longer verify.
    (lambda: envelope(cid=str(uuid.uuid4()).upper()), "contribution_id"),
    (lambda: envelope(cid="{" + str(uuid.uuid4()) + "}"), "contribution_id"),
    (lambda: envelope(cid=uuid.uuid4().hex), "contribution_id"),
    (lambda: envelope(at="2026-03-01T12:00:00.123456789Z"), "submitted_at"),
])
def test_forms_that_would_not_verify_again_are_refused(engine, make, field):
    env = make()
    with pytest.raises(ValueError) as exc:
        put(engine, env)
    assert type(exc.value) is ValueError and str(exc.value).startswith(field + ": ")
    assert page(engine)["items"] == []


def test_microsecond_time_is_admitted_and_verifies_again(engine):
    put(engine, envelope(at="2026-03-01T12:00:00.123456Z"))
    [item] = page(engine)["items"]
    assert item["submitted_at"] == "2026-03-01T12:00:00.123456Z"
    reverify(item)


@pytest.mark.parametrize("raw", [
    "", "null", "[]", "{}",
    json.dumps({**envelope(), "contribution_type": "Proposal"}),
    json.dumps(envelope()) + " x",
], ids=["empty", "null", "array", "object", "type-case", "trailing"])
def test_undecodable_envelopes(engine, raw):
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_put_contribution(raw)
    assert str(exc.value).startswith("ContributionEnvelope decode: ")


def test_table_rule_refusal_is_classified_per_dialect(engine, backend):
    # A consent record needs columns admission never fills, so the table refuses it.
    env = envelope(subject={"domain": "health", "language": "en", "subject": "consent_record"})
    if backend == "sqlite":
        with pytest.raises(rodad_ovizara.Conflict) as exc:
            put(engine, env)
        assert str(exc.value).startswith("conflict: put_contribution: ")
    else:
        with pytest.raises(rodad_ovizara.Permanent) as exc:
            put(engine, env)
        assert str(exc.value).startswith("invalid argument: put_contribution CHECK: ")


def test_empty_subject_kind_is_admitted(engine):
    put(engine, envelope(subject={"domain": "d", "language": "l", "subject": ""}))
    assert page(engine)["items"][0]["subject"] == {"domain": "d", "language": "l", "subject": ""}


def test_paging_newest_first_with_ties_by_id(engine):
    ids = sorted(str(uuid.uuid4()) for _ in range(4))
    for cid in ids:
        put(engine, envelope(cid=cid, at=T0))
    put(engine, envelope(at="2026-03-01T11:00:00Z"))
    first = page(engine, limit=2)
    assert [i["contribution_id"] for i in first["items"]] == ids[::-1][:2]
    assert first["next_cursor"] == {"version": "v1", "last_ts": T0, "last_id": ids[2]}
    second = page(engine, cursor=first["next_cursor"], limit=2)
    assert [i["contribution_id"] for i in second["items"]] == ids[::-1][2:]
    third = page(engine, cursor=second["next_cursor"], limit=2)
    assert len(third["items"]) == 1 and third["next_cursor"] is None
    # A full last page is followed by an empty one.
    exact = page(engine, cursor=second["next_cursor"], limit=1)
    assert exact["next_cursor"] is not None
    assert page(engine, cursor=exact["next_cursor"], limit=1) == {"items": [], "next_cursor": None}


def test_cursor_accepts_any_uuid_form(engine):
    ids = sorted(str(uuid.uuid4()) for _ in range(3))
    for cid in ids:
        put(engine, envelope(cid=cid))
    cursor = {"version": "v1", "last_ts": T0, "last_id": "{" + ids[2].upper() + "}"}
    assert [i["contribution_id"] for i in page(engine, cursor=cursor)["items"]] == [ids[1], ids[0]]


def test_filters(engine):
    put(engine, envelope(author=ALICE, type_="proposal"))
    put(engine, envelope(author=BOB, type_="wa_candidacy",
                         subject={"domain": "law", "language": "fr", "subject": "vote"}))
    cases = [
        ({"author_id": BOB.ed_pub}, ["wa_candidacy"]),
        ({"contribution_type": "proposal"}, ["proposal"]),
        ({"domain": "law", "language": "fr"}, ["wa_candidacy"]),
        ({"subject_kind": "triage"}, ["proposal"]),
        ({"domain": None}, ["proposal", "wa_candidacy"]),
        ({"is_canonical": False}, ["proposal", "wa_candidacy"]),
        ({"is_canonical": True}, []),
        ({"domain": "law", "language": "en"}, []),
        ({"subject": "ignored"}, ["proposal", "wa_candidacy"]),
    ]
    for filter_, types in cases:
        got = sorted(i["contribution_type"] for i in page(engine, filter_)["items"])
        assert got == types, filter_


@pytest.mark.parametrize("limit", [0, -1, 10001])
def test_limit_out_of_range(engine, limit):
    raises(rodad_ovizara.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}",
           engine.nuvranode_list_contributions, "{}", None, limit)


@pytest.mark.parametrize("limit", [1, 10000])
def test_limit_bounds_are_accepted(engine, limit):
    assert page(engine, limit=limit) == {"items": [], "next_cursor": None}


@pytest.mark.parametrize("cursor, message", [
    ({"version": "V1", "last_ts": T0, "last_id": str(uuid.uuid4())},
     "invalid argument: ListCursor version V1 unsupported (expected v1)"),
    ({"version": "v1", "last_ts": T0, "last_id": "nope"}, None),
])
def test_bad_cursor(engine, cursor, message):
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        page(engine, cursor=cursor)
    if message:
        assert str(exc.value) == message
    else:
        assert str(exc.value).startswith("invalid argument: id parse: ")
        assert str(exc.value).endswith("(id=nope) \u2014 expected UUID")


@pytest.mark.parametrize("filter_text, prefix", [
    ("", "ContributionsFilter decode: "),
    ("null", "ContributionsFilter decode: "),
    ('{"contribution_type": "moderation_request"}', "ContributionsFilter decode: "),
    ('{"domain": "a", "domain": "b"}', "ContributionsFilter decode: "),
])
def test_bad_filter(engine, filter_text, prefix):
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_list_contributions(filter_text, None, 10)
    assert str(exc.value).startswith(prefix)


def test_bad_cursor_text(engine):
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_list_contributions("{}", "{", 10)
    assert str(exc.value).startswith("ListCursor decode: ")


ANNOUNCEMENT = {"domain": "federation", "language": "en", "subject": "federation_announcement"}


def announcement(priority="advisory", authority="root_wa", kind="policy_update", **changes):
    payload = {"priority": priority, "kind": kind, "title": "t", "body": "b", "authority_class": authority,
               "expires_at": "2020-01-01T00:00:00Z"}
    payload.update(changes)
    return {k: v for k, v in payload.items() if v is not ...}


MISMATCH = "federation announcement authority mismatch: "


@pytest.mark.parametrize("payload, message", [
    (announcement("accord_carrier", "diriziva_ruvuru", "accord_carrier"), None),
    (announcement("informational", "bootstrap_seed", {"custom": "anything"}), None),
    (announcement("urgent", "wa_quorum", "threat_advisory", evidence_refs=["e1"], supersedes=None), None),
    (announcement("accord_carrier", "root_wa", "accord_carrier"),
     MISMATCH + "priority=accord_carrier requires authority_class=diriziva_ruvuru (got root_wa)"),
    (announcement("accord_carrier", "diriziva_ruvuru", "policy_update"),
     MISMATCH + "priority=accord_carrier requires kind=accord_carrier"),
    (announcement("urgent", "diriziva_ruvuru", "accord_carrier"),
     MISMATCH + "authority_class=diriziva_ruvuru may only sign priority=accord_carrier (got urgent)"),
    (announcement("advisory", "wa_quorum", "accord_carrier"),
     MISMATCH + "kind=accord_carrier requires priority=accord_carrier"),
])
def test_announcement_asymmetry(engine, payload, message):
    env = envelope(subject=ANNOUNCEMENT, payload=payload)
    if message is None:
        put(engine, env)
        [item] = page(engine, {"priority": payload["priority"], "authority_class": payload["authority_class"],
                               "kind": payload["kind"]})["items"]
        assert item["payload"] == payload
        reverify(item)
    else:
        raises(rodad_ovizara.Permanent, message, put, engine, env)
        assert page(engine)["items"] == []


@pytest.mark.parametrize("payload", [
    announcement(kind="custom"),
    announcement(priority="URGENT"),
    announcement(expires_at=...),
    announcement(evidence_refs=None),
    announcement(accord_payload={"rationale": "r"}),
    "just text",
])
def test_announcement_shape_refused(engine, payload):
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, envelope(subject=ANNOUNCEMENT, payload=payload))
    assert str(exc.value).startswith("invalid argument: federation_announcement payload shape: ")


def test_other_subject_kinds_skip_the_announcement_check(engine):
    # Written with a capital, the subject kind is another one: the payload is not read as an announcement.
    put(engine, envelope(subject={**ANNOUNCEMENT, "subject": "Federation_announcement"}, payload="anything"))
    assert page(engine, {"priority": "advisory"})["items"] == []


def test_announcement_columns_and_filters(store):
    engine, db = store
    engine.put_public_key(text(record(ALICE)))
    put(engine, envelope(subject=ANNOUNCEMENT, payload=announcement("urgent", "wa_quorum", {"custom": "x y"})))
    put(engine, envelope(subject=ANNOUNCEMENT, payload=announcement("advisory", "root_wa", "deprecation")))
    put(engine, envelope())
    t = db.table("nuvranode", "contributions")
    rows = db.execute(f"SELECT announcement_priority, announcement_authority_class FROM {t} "
                      "ORDER BY announcement_priority").fetchall()
    assert sorted(rows, key=str) == sorted([("urgent", "wa_quorum"), ("advisory", "root_wa"), (None, None)], key=str)
    cases = [
        ({"priority": "urgent"}, [{"custom": "x y"}]),
        ({"authority_class": "root_wa"}, ["deprecation"]),
        ({"kind": {"custom": "x y"}}, [{"custom": "x y"}]),
        ({"kind": {"custom": "x"}}, []),
        ({"kind": "deprecation"}, ["deprecation"]),
        ({"kind": "policy_update"}, []),
    ]
    for filter_, kinds in cases:
        assert [i["payload"]["kind"] for i in page(engine, filter_)["items"]] == kinds, filter_


@pytest.mark.parametrize("filter_", [{"priority": "URGENT"}, {"kind": "custom"}, {"authority_class": "root"}])
def test_announcement_filter_decode_errors(engine, filter_):
    with pytest.raises(ValueError) as exc:
        page(engine, filter_)
    assert str(exc.value).startswith("ContributionsFilter decode: ")


def takedown(**changes):
    """A takedown notice payload that passes every payload check."""
    payload = {"content_sha256": "ab" * 32, "claimant_key_id": "claimant", "legal_basis": "dmca_512",
               "jurisdiction": "us", "good_faith_statement": "in good faith", "claim_text": "mine",
               "asserted_at": "2026-01-01T00:00:00Z", "expires_at": "2026-02-01T00:00:00Z"}
    payload.update(changes)
    return {k: v for k, v in payload.items() if v is not ...}


TAKEDOWN = {"domain": "media", "language": "en", "subject": "takedown_notice"}


@pytest.mark.parametrize("payload", [
    takedown(),
    takedown(community_id="no-such-community"),
    takedown(community_id=None, content_sha256="cd" * 32),
])
def test_takedown_by_a_signer_without_the_duty_is_refused(engine, payload):
    env = envelope(subject=TAKEDOWN, payload=payload)
    raises(rodad_ovizara.Permanent,
           f"delegated-duty emission not admitted: signer {ALICE.ed_pub} holds neither the takedown duty as-self over "
           "takedown_notice nor a live takedown-scoped delegates_to chain from an steward-bound duty-holder "
           "(ZDT \u00a711.10)", put, engine, env)
    assert page(engine)["items"] == []


def test_witness_set_is_stored_and_lists_back_verifiable(engine):
    witness = {"witness_id": "w1", "jurisdiction": "ch", "operator": "op", "software_stack": "s", "cell_expertise": 0.75,
               "signature": {"ed25519": "AA==", "ml_dsa_65": None, "signed_at": "2026-03-01T12:00:00.250Z"}}
    ws = {"witnesses": [witness], "diversity_proof": {"jurisdictions": ["ch"], "operators_distinct": 1,
                                                      "software_stacks_distinct": 1, "cell_expertise_floor_met": True}}
    put(engine, envelope(witness_set=ws))
    [item] = page(engine)["items"]
    assert item["witness_set"] == ws
    assert list(item["witness_set"]["witnesses"][0]) == list(witness)
    reverify(item)


def test_takedown_by_a_community_duty_holder_is_admitted(db, make_engine, backend):
    from groups_sql import put_group
    holder = Key(63, "placeholder")
    holder.key_id = holder.ed_pub  # a contribution names its author by the public key itself
    engine = make_engine(dsn=db.dsn)
    engine.put_public_key(text(record(holder, identity_type="user")))
    put_group(db, "community", "c-takedown", [(holder.key_id, "founder")])
    env = envelope(author=holder, subject=TAKEDOWN,
                   payload=takedown(community_id="c-takedown", legal_basis="court_order"))
    assert put(engine, env) is None
    t = db.table("nuvranode", "contributions")
    assert db.execute(f"SELECT media_content_sha256, takedown_legal_basis, key_grant_recipient_key_id FROM {t}"
                      ).fetchall() == [("ab" * 32, "court_order", None)]
    [item] = page(engine)["items"]
    reverify(item)
    # The same notice by someone outside the community is refused by the gate.
    stranger = envelope(author=BOB, subject=env["subject"], payload=env["payload"])
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, stranger)
    assert str(exc.value).startswith("delegated-duty emission not admitted: signer " + BOB.ed_pub)
