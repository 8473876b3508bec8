"""Takedown notices and key grants on both back-ends: the takedown admission (withdrawals of the
holders' claims on exactly the noticed blob, eviction of that blob alone, the counter-notice due
time), the takedown and key-grant lists with their filtered pages, the stream-epoch lookup, and the
retirement of a publisher's grants by engine-signed supersessions.

The engine here has a hybrid local identity whose Ed25519 seed is that of PUBLISHER, so grants
authored by PUBLISHER can be retired by it. Takedown notices are stored through the contribution
write path by HOLDER, the founder of a community, which gives it the takedown duty."""

import base64
import hashlib
import json
import uuid

import pytest

import rodad_ovizara as ro
from conftest import raises
from racing import in_processes, in_threads

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from groups_sql import put_group  # noqa: E402
from test_attestations import Key as HolderKey  # noqa: E402
from test_blob_holders import claim, jcs_withdraws, refusing, store_inline, stored_hashes  # noqa: E402
from test_federation_keys import Key, record, text  # noqa: E402
from test_node_contributions import envelope, reverify, takedown  # noqa: E402
from test_node_contribution_payloads import KEY_GRANT, V2, grant, stream_grant  # noqa: E402

A, B = HolderKey(71, "takedown-holder-a"), HolderKey(72, "takedown-holder-b")
PUBLISHER = Key(70, "publisher")
PUBLISHER.key_id = PUBLISHER.ed_pub
HOLDER = Key(73, "duty-holder")
HOLDER.key_id = HOLDER.ed_pub
OTHER = Key(74, "other-author")
OTHER.key_id = OTHER.ed_pub
TAKEDOWN = {"domain": "media", "language": "en", "subject": "takedown_notice"}
NOW = "2026-03-01T12:00:00Z"
INVALID, NOT_FOUND, NOT_AUTHORIZED = "invalid argument: ", "not found: ", "not authorized: "


@pytest.fixture
def node(db, tmp_path):
    """(engine, db, own key id): the engine's local identity is PUBLISHER's key with an ML-DSA-65 half."""
    seed, pqc_seed = tmp_path / "ed.seed", tmp_path / "pqc.seed"
    seed.write_bytes(bytes([70]) * 32)
    seed.chmod(0o600)
    pqc_seed.write_bytes(b"\x44" * 32)
    pqc_seed.chmod(0o600)
    engine = ro.Engine(db.dsn, "deployment", local_key_id="lk", local_key_path=str(seed), local_pqc_key_id="pk",
                       local_pqc_key_path=str(pqc_seed))
    own = engine.register_self_federation_key("node", "node-1")
    for key in (A, B):
        engine.put_public_key(text(record(key)))
    engine.put_public_key(text(record(HOLDER, identity_type="user")))
    put_group(db, "community", "c-takedown", [(HOLDER.key_id, "founder")])
    return engine, db, own


def notice(content, **changes):
    return takedown(content_sha256=content, community_id="c-takedown", **changes)


def store_notice(engine, payload, at=NOW, cid=None):
    env = envelope(author=HOLDER, subject=TAKEDOWN, payload=payload, at=at, cid=cid)
    engine.nuvranode_put_contribution(json.dumps(env))
    return env


def admit(engine, payload, signer, now=NOW):
    return json.loads(engine.nuvranode_process_takedown_admission_json(json.dumps(payload), signer, now))


def report(seen=0, emitted=0, failed=0, evicted=0, evict_failed=0, due=None, age_gate=False):
    return {"age_gate_applied": age_gate, "holders_evict_failed": evict_failed, "holders_evicted": evicted,
            "holders_seen": seen, "scheduled_eviction_at": due, "withdraws_emitted": emitted,
            "withdraws_failed": failed}


def own_withdrawals(engine, own):
    return [a["attestation_envelope"] for a in json.loads(engine.list_attestations_by(own))
            if a["attestation_type"] == "withdraws"]


# ---------------------------------------------------------------------------------------------
# Takedown admission


def test_takedown_withdraws_and_evicts_only_the_noticed_blob(node):
    engine, db, own = node
    target, kept = store_inline(engine, b"taken down"), store_inline(engine, b"still held")
    a_claim, b_claim = claim(engine, A, target, seconds_ago=120), claim(engine, B, target, seconds_ago=120)
    claim(engine, A, kept)
    # A's newest claim with the target's tag names another blob that shares its first 8 digits.
    lookalike = claim(engine, A, [target[:8] + "0" * 56], seconds_ago=10)
    payload = notice(target, legal_basis="court_order")
    store_notice(engine, payload)
    raw = engine.nuvranode_process_takedown_admission_json(json.dumps(payload), own, NOW)
    assert raw == ('{"age_gate_applied":false,"holders_evict_failed":0,"holders_evicted":2,"holders_seen":2,'
                   '"scheduled_eviction_at":null,"withdraws_emitted":2,"withdraws_failed":0}')
    # Only the noticed blob is gone; the holder's other blob and its claim stay.
    assert stored_hashes(db) == {kept}
    assert json.loads(engine.list_holders_json(kept)) == [A.key_id]
    withdrawn = own_withdrawals(engine, own)
    assert sorted(w["references_attestation_id"] for w in withdrawn) == sorted([a_claim, b_claim])
    assert lookalike not in {w["references_attestation_id"] for w in withdrawn}
    assert all(w["references_attestation_type"] == "holds_bytes:sha256:" + target[:8] for w in withdrawn)


# The holders' claims a takedown withdraws are all it takes back: the engine's score of a holder
# still weighs in the trust topology, and is no adversarial edge either.
def test_a_takedown_leaves_the_engines_score_of_a_holder(node):
    engine, db, own = node
    engine.emit_attestation(json.dumps({"attestation_type": "scores", "attested_key_id": A.key_id,
                                        "attestation_envelope": {"dimension": "care:v1", "score": 1}}))
    target = store_inline(engine, b"taken down, its holder still scored")
    claim(engine, A, target)
    store_notice(engine, notice(target, legal_basis="court_order"))
    assert admit(engine, notice(target, legal_basis="court_order"), own) == report(seen=1, emitted=1, evicted=1)
    for include_revoked in (False, True):
        topology = json.loads(engine.federation_directory_query(
            json.dumps({"granter_key": own, "include_revoked": include_revoked})))
        assert [(e["from_key"], e["purpose"], e["edge_type"]) for e in topology["edges"]] == [
            (A.key_id, "care:v1", "direct")]


# The eviction fails in the store after the holder's withdrawal committed: sent again, the takedown
# finds no holder left (the withdrawal names none) and finishes the eviction all the same; a notice
# of a blob no one's claim was withdrawn from evicts nothing.
@pytest.mark.parametrize("withdrawn_before", [True, False], ids=["eviction-left-undone", "never-claimed"])
def test_a_takedown_sent_again_finishes_an_eviction_left_undone(node, withdrawn_before):
    engine, db, own = node
    target, other = store_inline(engine, b"taken down, then evicted"), store_inline(engine, b"another blob")
    payload = notice(target, legal_basis="court_order")
    store_notice(engine, payload)
    if withdrawn_before:
        claim(engine, A, target)
        with refusing(db, "federation_blobs", "DELETE"):
            assert admit(engine, payload, own) == report(seen=1, emitted=1, evict_failed=1)
        assert stored_hashes(db) == {target, other}
        assert json.loads(engine.list_holders_json(target)) == []
    assert admit(engine, payload, own) == report()
    assert stored_hashes(db) == ({other} if withdrawn_before else {target, other})
    assert len(own_withdrawals(engine, own)) == (1 if withdrawn_before else 0)


def test_upper_case_hash_is_admitted_like_the_lower_case_one(node):
    engine, db, own = node
    target = store_inline(engine, b"upper")
    claim(engine, A, target)
    store_notice(engine, notice(target, legal_basis="ncmec_csam"))
    got = admit(engine, notice(target.upper(), legal_basis="ncmec_csam"), own)
    assert got == report(seen=1, emitted=1, evicted=1)
    assert stored_hashes(db) == set()


def test_withdraws_without_eviction_by_legal_basis(node):
    engine, db, own = node
    target = store_inline(engine, b"age gated")
    claim(engine, A, target)
    store_notice(engine, notice(target, legal_basis="avmsd_age_inappropriate"))
    assert admit(engine, notice(target, legal_basis="avmsd_age_inappropriate"), own) == report(
        seen=1, emitted=1, age_gate=True)
    assert stored_hashes(db) == {target}


def config(days, immediate=(), age_gate=()):
    return json.dumps({"counter_notice_window_days": days, "immediate_legal_bases": list(immediate),
                       "age_gate_legal_bases": list(age_gate)})


# (legal basis, installed configuration, now, evicted, age gate, due time) for one matched holder.
DECISIONS = [
    ("dmca_512", None, NOW, 0, False, "2026-03-11T12:00:00+00:00"),
    ("dsa_article_16", None, "2026-03-01T12:00:00+02:00", 0, False, "2026-03-15T10:00:00+00:00"),
    ("dsa_article_16", None, "2026-03-01T12:00:00.5Z", 0, False, "2026-03-15T12:00:00.500+00:00"),
    ("osa_illegal_content", None, NOW, 0, False, "2026-03-15T12:00:00+00:00"),
    ("community_standards", None, NOW, 0, False, "2026-03-31T12:00:00+00:00"),
    ("tvec_terrorist", None, NOW, 1, False, None),
    ("court_order", config(5), NOW, 0, False, None),
    ("dmca_512", config(0), NOW, 0, False, "2026-03-01T12:00:00+00:00"),
    ("dmca_512", config(2, immediate=["dmca_512"]), NOW, 1, False, "2026-03-03T12:00:00+00:00"),
    ("court_order", config(2, immediate=["court_order"], age_gate=["court_order"]), NOW, 0, True, None),
    ("gifct_cip", config(2, age_gate=["gifct_cip"]), NOW, 0, True, None),
]


@pytest.mark.parametrize("basis, installed, now, evicted, age_gate, due", DECISIONS)
def test_the_decision_follows_basis_and_configuration(node, basis, installed, now, evicted, age_gate, due):
    engine, db, own = node
    target = store_inline(engine, b"decided " + basis.encode())
    claim(engine, A, target)
    if installed:
        engine.set_multimedia_config_json(installed)
    store_notice(engine, notice(target, legal_basis=basis))
    assert admit(engine, notice(target, legal_basis=basis), own, now) == report(
        seen=1, emitted=1, evicted=evicted, age_gate=age_gate, due=due)
    assert stored_hashes(db) == (set() if evicted else {target})


def test_no_holders_still_reports_the_due_time(node):
    engine, db, own = node
    content = hashlib.sha256(b"nobody holds this").hexdigest()
    store_notice(engine, notice(content))
    assert admit(engine, notice(content), own) == report(due="2026-03-11T12:00:00+00:00")


def test_a_notice_in_array_form_matches_the_stored_one(node):
    engine, db, own = node
    content = hashlib.sha256(b"array").hexdigest()
    payload = notice(content)
    store_notice(engine, payload)
    order = ["content_sha256", "perceptual_hash", "content_holder_key_ids", "claimant_key_id", "legal_basis",
             "jurisdiction", "good_faith_statement", "claim_text", "evidence_refs", "counter_notice_channel",
             "asserted_at", "expires_at"]
    as_array = [payload.get(k, [] if k.endswith(("ids", "refs")) else None) for k in order]
    got = engine.nuvranode_process_takedown_admission_json(json.dumps(as_array), own, NOW)
    assert json.loads(got) == report(due="2026-03-11T12:00:00+00:00")


CONTENT = hashlib.sha256(b"refused").hexdigest()


@pytest.mark.parametrize("payload, signer, cls, message", [
    (notice("ab" * 31 + "a"), "own", ro.Permanent,
     INVALID + 'content_sha256 hex decode: Odd number of digits (got "' + "ab" * 31 + 'a")'),
    (notice("ab" * 31), "own", ro.Permanent,
     INVALID + 'content_sha256 hex decode: Invalid string length (got "' + "ab" * 31 + '")'),
    (notice("g" + "a" * 63), "own", ro.Permanent,
     INVALID + "content_sha256 hex decode: Invalid character 'g' at position 0 (got \"g" + "a" * 63 + '")'),
    (notice('"\\' + "a" * 62), "own", ro.Permanent,
     INVALID + "content_sha256 hex decode: Invalid character '\"' at position 0 (got \"\\\"\\\\" + "a" * 62 + '")'),
    # Only this engine's local identity signs the withdrawals.
    (notice(CONTENT), "", ro.Permanent, None),
    (notice(CONTENT), A.key_id, ro.Permanent, None),
    # Only a stored notice with the same payload is acted on.
    (notice(CONTENT, claim_text="another claim"), "own", ro.NotFound, None),
    (notice(hashlib.sha256(b"never stored").hexdigest()), "own", ro.NotFound, None),
])
def test_admission_refusals(node, payload, signer, cls, message):
    engine, db, own = node
    target = store_inline(engine, b"refused")
    claim(engine, A, target)
    store_notice(engine, notice(CONTENT))
    signer = own if signer == "own" else signer
    with pytest.raises(cls) as exc:
        admit(engine, payload, signer)
    if message is not None:
        assert str(exc.value) == message
    elif cls is ro.NotFound:
        assert str(exc.value).startswith(NOT_FOUND + "takedown notice for content "), str(exc.value)
    else:
        assert str(exc.value).startswith(NOT_AUTHORIZED), str(exc.value)
    # Nothing was withdrawn or evicted.
    assert own_withdrawals(engine, own) == [] and stored_hashes(db) == {target}


@pytest.mark.parametrize("payload, now, prefix", [
    ({k: v for k, v in notice(CONTENT).items() if k != "jurisdiction"}, NOW, "TakedownNoticePayload decode: "),
    (notice(CONTENT, legal_basis="DMCA_512"), NOW, "TakedownNoticePayload decode: "),
    (json.dumps(notice(CONTENT)) + "{}", NOW, "TakedownNoticePayload decode: "),
    (notice(CONTENT), "2026-03-01T12:00:00", "process_takedown_admission now_iso parse: "),
    # The payload is reported before the time.
    (notice(CONTENT, legal_basis="x"), "2026-03-01", "TakedownNoticePayload decode: "),
])
def test_admission_argument_refusals(node, payload, now, prefix):
    engine, db, own = node
    text_ = payload if isinstance(payload, str) else json.dumps(payload)
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_process_takedown_admission_json(text_, own, now)
    assert str(exc.value).startswith(prefix), str(exc.value)


def test_admission_needs_a_local_identity(make_engine):
    engine = make_engine()
    raises(ValueError, "process_takedown_admission requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign "
           "federation-tier withdraws (VZ 5.3.2.4.3.1); none is configured on this engine",
           engine.nuvranode_process_takedown_admission_json, json.dumps(notice(CONTENT)), "lk", NOW)


# ---------------------------------------------------------------------------------------------
# Takedown lists


def notices_at(engine, content, times, **changes):
    """Stored notices for `content`, one per (time, id) pair; their ids in the order given."""
    ids = []
    for at, cid in times:
        store_notice(engine, notice(content, **changes), at=at, cid=cid)
        ids.append(cid)
    return ids


def uid(n):
    return str(uuid.UUID(int=n))


def takedown_page(engine, content, filter_=None, cursor=None, limit=100):
    return json.loads(engine.nuvranode_list_takedowns_for_filtered_json(
        content, filter_ if filter_ is None or isinstance(filter_, str) else json.dumps(filter_),
        cursor and json.dumps(cursor), limit))


def test_takedown_list_order_and_pages(node):
    engine, db, own = node
    content = hashlib.sha256(b"listed").hexdigest()
    times = [("2026-03-01T10:00:00Z", uid(1)), ("2026-03-01T12:00:00Z", uid(2)), ("2026-03-01T11:00:00Z", uid(3)),
             ("2026-03-01T11:00:00Z", uid(4)), ("2026-03-01T09:00:00Z", uid(5))]
    notices_at(engine, content, times)
    store_notice(engine, notice(hashlib.sha256(b"other").hexdigest()))
    whole = json.loads(engine.nuvranode_list_takedowns_for_json(content))
    assert [i["contribution_id"] for i in whole] == [uid(2), uid(4), uid(3), uid(1), uid(5)]
    for item in whole:
        reverify(item)
    assert engine.nuvranode_list_takedowns_for_json(content.upper()) == "[]"
    assert engine.nuvranode_list_takedowns_for_json("") == "[]"
    # Pages of two, each continued by the cursor of the one before; items as the plain list writes them.
    seen, cursor = [], None
    for expected in ([uid(2), uid(4)], [uid(3), uid(1)], [uid(5)]):
        got = takedown_page(engine, content, cursor=cursor, limit=2)
        assert [i["contribution_id"] for i in got["items"]] == expected
        seen += got["items"]
        cursor = got["next_cursor"]
        assert (cursor is None) == (len(expected) < 2)
    assert seen == whole
    assert cursor is None
    # Omitted limit pages by 100; an empty object is no filter.
    assert takedown_page(engine, content)["items"] == whole == takedown_page(engine, content, {"x": 1})["items"]
    raw = engine.nuvranode_list_takedowns_for_filtered_json(content, None, None, 2)
    assert raw.startswith('{"items":[') and raw.endswith(
        ',"next_cursor":{"version":"v1","last_ts":"2026-03-01T11:00:00Z","last_id":"%s"}}' % uid(4))


def test_a_full_last_page_carries_a_cursor_to_an_empty_one(node):
    engine, db, own = node
    content = hashlib.sha256(b"four").hexdigest()
    notices_at(engine, content, [(f"2026-03-01T1{i}:00:00Z", uid(10 + i)) for i in range(4)])
    first = takedown_page(engine, content, limit=2)
    second = takedown_page(engine, content, cursor=first["next_cursor"], limit=2)
    assert second["next_cursor"] is not None
    assert takedown_page(engine, content, cursor=second["next_cursor"], limit=2) == {"items": [], "next_cursor": None}
    # A cursor on no stored notice still pages from the first notice below it.
    between = {"version": "v1", "last_ts": "2026-03-01T12:30:00Z", "last_id": uid(99)}
    assert [i["contribution_id"] for i in takedown_page(engine, content, cursor=between)["items"]] == [uid(12), uid(11),
                                                                                                        uid(10)]


@pytest.mark.parametrize("filter_, expected", [
    ({"claimant_key_id": "claimant"}, [2, 1]),
    ({"claimant_key_id": "CLAIMANT"}, []),
    ({"claimant_key_id": None}, [3, 2, 1]),
    ({"since": "2026-03-01T11:00:00Z"}, [3, 2]),
    ({"until": "2026-03-01T11:00:00Z"}, [1]),
    ({"since": "2026-03-01T12:00:00+01:00", "until": "2026-03-01T11:00:00Z"}, []),
    ({"since": "2026-03-01T11:00:00Z", "until": "2026-03-01T11:00:00Z"}, []),
    ({"since": "2026-03-01T13:00:00+02:00"}, [3, 2]),
])
def test_takedown_filter(node, filter_, expected):
    engine, db, own = node
    content = hashlib.sha256(b"filtered").hexdigest()
    notices_at(engine, content, [("2026-03-01T10:00:00Z", uid(1)), ("2026-03-01T11:00:00Z", uid(2))])
    notices_at(engine, content, [("2026-03-01T12:00:00Z", uid(3))], claimant_key_id="someone else")
    got = takedown_page(engine, content, filter_)
    assert [i["contribution_id"] for i in got["items"]] == [uid(n) for n in expected]


def test_claimant_filter_drops_payloads_without_a_text_claimant(node):
    engine, db, own = node
    content = hashlib.sha256(b"claimants").hexdigest()
    notices_at(engine, content, [(NOW, uid(1))])
    t = db.table("nuvranode", "contributions")
    cast = "::json" if db.kind == "postgres" else ""
    db.execute(f"UPDATE {t} SET payload = ?{cast} WHERE contribution_id = ?{'::uuid' if cast else ''}",
               (json.dumps({**notice(content), "claimant_key_id": 7}), uid(1)))
    assert takedown_page(engine, content, {"claimant_key_id": "7"})["items"] == []
    assert len(takedown_page(engine, content)["items"]) == 1


CURSOR = {"version": "v1", "last_ts": NOW, "last_id": uid(1)}


@pytest.mark.parametrize("call, cls, message", [
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", None, None, 0), ro.Permanent,
     INVALID + "limit must be in [1, 10000], got 0"),
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", None, None, -1), ro.Permanent,
     INVALID + "limit must be in [1, 10000], got -1"),
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", None, None, 10001), ro.Permanent,
     INVALID + "limit must be in [1, 10000], got 10001"),
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", None, json.dumps({**CURSOR, "version": "v2"})),
     ro.Permanent, INVALID + "ListCursor version v2 unsupported (expected v1)"),
    (lambda e: e.nuvranode_list_key_grants_for_filtered_json("x", None, json.dumps({**CURSOR, "version": "V1"})),
     ro.Permanent, INVALID + "ListCursor version V1 unsupported (expected v1)"),
    (lambda e: e.nuvranode_list_key_grants_for_filtered_json("x", None, None, 10001), ro.Permanent,
     INVALID + "limit must be in [1, 10000], got 10001"),
    (lambda e: e.nuvranode_list_key_grants_for_stream_epoch_json("s", 2 ** 63), ro.Permanent,
     INVALID + "list_key_grants_for_stream_epoch: epoch exceeds i64"),
    (lambda e: e.nuvranode_list_key_grants_for_stream_epoch_json("s", 2 ** 64 - 1), ro.Permanent,
     INVALID + "list_key_grants_for_stream_epoch: epoch exceeds i64"),
])
def test_page_and_epoch_refusals(engine, call, cls, message):
    raises(cls, message, call, engine)


@pytest.mark.parametrize("call, prefix", [
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", "null"), "TakedownFilter JSON decode: "),
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", ""), "TakedownFilter JSON decode: "),
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", '{"since":"2026-01-01T00:00:00Z","since":"2026-01-02T00:00:00Z"}'),
     "TakedownFilter JSON decode: "),
    # The filter is reported before the cursor, and both before the limit.
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", "[1,2,3,4,5]", "{}", 0), "TakedownFilter JSON decode: "),
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", None, '{"version":"v1"}', 0), "ListCursor JSON decode: "),
    (lambda e: e.nuvranode_list_key_grants_for_filtered_json("x", "null"), "KeyGrantFilter JSON decode: "),
    (lambda e: e.nuvranode_list_key_grants_for_filtered_json("x", '{"content_sha256": 5}', "{}"),
     "KeyGrantFilter JSON decode: "),
    (lambda e: e.nuvranode_list_key_grants_for_filtered_json("x", None, "{}", 0), "ListCursor JSON decode: "),
])
def test_filter_and_cursor_decode_refusals(engine, call, prefix):
    with pytest.raises(ValueError) as exc:
        call(engine)
    assert str(exc.value).startswith(prefix), str(exc.value)


def test_repeated_filter_member_is_named(engine):
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_list_takedowns_for_filtered_json(
            "x", '{"since":"2026-01-01T00:00:00Z","since":"2026-01-02T00:00:00Z"}')
    assert "duplicate field `since`" in str(exc.value)


@pytest.mark.parametrize("call, cls", [
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", None, None, None), TypeError),
    (lambda e: e.nuvranode_list_takedowns_for_filtered_json("x", None, None, 2 ** 63), OverflowError),
    (lambda e: e.nuvranode_list_key_grants_for_stream_epoch_json("s", -1), OverflowError),
    (lambda e: e.nuvranode_list_key_grants_for_stream_epoch_json("s", 2 ** 64), OverflowError),
    (lambda e: e.nuvranode_list_key_grants_for_content_json("x"), TypeError),
    (lambda e: e.nuvranode_list_key_grants_for_json(b"x"), TypeError),
])
def test_argument_extraction(engine, call, cls):
    with pytest.raises(cls):
        call(engine)


# ---------------------------------------------------------------------------------------------
# Key grant lists


def put_grant(engine, payload, author=PUBLISHER, at=NOW, cid=None):
    env = envelope(author=author, subject=KEY_GRANT, payload=payload, at=at, cid=cid)
    engine.nuvranode_put_contribution(json.dumps(env))
    return env["contribution_id"]


def ids(raw):
    return [i["contribution_id"] for i in (json.loads(raw) if isinstance(raw, str) else raw)]


def test_key_grant_lists_by_recipient_content_and_epoch(node):
    engine, db, own = node
    content = "cd" * 32
    by_content = put_grant(engine, grant(), at="2026-03-01T10:00:00Z", cid=uid(1))
    by_stream = put_grant(engine, stream_grant(stream_epoch=4), at="2026-03-01T12:00:00Z", cid=uid(2))
    by_other = put_grant(engine, grant(), author=OTHER, at="2026-03-01T11:00:00Z", cid=uid(3))
    elsewhere = [put_grant(engine, grant(recipient_key_id="someone")),
                 put_grant(engine, stream_grant(recipient_key_id="r2", stream_epoch=4), at="2026-03-01T09:00:00Z",
                           cid=uid(4)),
                 put_grant(engine, stream_grant(recipient_key_id="someone", stream_epoch=5)),
                 put_grant(engine, stream_grant(recipient_key_id="someone", stream_id="stream-2", stream_epoch=4))]
    store_notice(engine, notice(content))
    assert ids(engine.nuvranode_list_key_grants_for_json("recipient")) == [by_stream, by_other, by_content]
    assert ids(engine.nuvranode_list_key_grants_for_content_json(content, "recipient")) == [by_other, by_content]
    for args in ((content.upper(), "recipient"), ("recipient", content), ("", "")):
        assert engine.nuvranode_list_key_grants_for_content_json(*args) == "[]"
    assert engine.nuvranode_list_key_grants_for_json("") == "[]"
    # Every recipient of the epoch, newest first; no other epoch, stream or content grant.
    assert ids(engine.nuvranode_list_key_grants_for_stream_epoch_json("stream-1", 4)) == [by_stream, elsewhere[1]]
    for stream_id, epoch in (("Stream-1", 4), ("stream-1 ", 4), ("", 0), ("stream-1", 2 ** 63 - 1)):
        assert engine.nuvranode_list_key_grants_for_stream_epoch_json(stream_id, epoch) == "[]"
    for item in json.loads(engine.nuvranode_list_key_grants_for_json("recipient")):
        reverify(item)
        assert item["signature"]["ml_dsa_65"] is None and item["signature"]["signed_at"] == item["submitted_at"]


def grant_page(engine, recipient, filter_=None, cursor=None, limit=100):
    return json.loads(engine.nuvranode_list_key_grants_for_filtered_json(
        recipient, filter_ and json.dumps(filter_), cursor and json.dumps(cursor), limit))


@pytest.mark.parametrize("filter_, expected", [
    (None, [4, 3, 2, 1]),
    ({"content_sha256": "cd" * 32}, [3, 2, 1]),
    ({"content_sha256": None}, [4, 3, 2, 1]),
    ({"content_sha256": "CD" * 32}, []),
    ({"publisher_key_id": OTHER.key_id}, [2]),
    ({"publisher_key_id": OTHER.key_id.lower()}, []),
    ({"since": "2026-03-01T11:00:00Z", "until": "2026-03-01T13:00:00Z"}, [3, 2]),
    ({"since": "2026-03-01T12:00:00Z", "until": "2026-03-01T12:00:00Z"}, []),
    ([None, "cd" * 32, "2026-03-01T11:00:00Z"], [3, 2]),
])
def test_key_grant_pages(node, filter_, expected):
    engine, db, own = node
    put_grant(engine, grant(), at="2026-03-01T10:00:00Z", cid=uid(1))
    put_grant(engine, grant(), author=OTHER, at="2026-03-01T11:00:00Z", cid=uid(2))
    put_grant(engine, grant(), at="2026-03-01T12:00:00Z", cid=uid(3))
    put_grant(engine, stream_grant(), at="2026-03-01T13:00:00Z", cid=uid(4))
    put_grant(engine, grant(recipient_key_id="someone"), at="2026-03-01T12:30:00Z")
    got = grant_page(engine, "recipient", filter_)
    assert ids(got["items"]) == [uid(n) for n in expected]
    plain = {i["contribution_id"]: i for i in json.loads(engine.nuvranode_list_key_grants_for_json("recipient"))}
    assert all(item == plain[item["contribution_id"]] for item in got["items"])
    # The same walk two at a time, with equal times broken by the larger id first.
    pages, cursor = [], None
    while True:
        page_ = grant_page(engine, "recipient", filter_, cursor, limit=2)
        pages += ids(page_["items"])
        cursor = page_["next_cursor"]
        if cursor is None:
            break
    assert pages == [uid(n) for n in expected]


# ---------------------------------------------------------------------------------------------
# Key grant retirement


def authored_rows(db, author):
    t = db.table("nuvranode", "contributions")
    return db.execute(f"SELECT COUNT(*) FROM {t} WHERE author_id = ?", (author,)).fetchone()[0]


def retire(engine, now="2026-03-01T12:00:00+02:00", actor=PUBLISHER.key_id):
    return json.loads(engine.nuvranode_retire_key_grants_json(actor, now))


def test_retirement_supersedes_each_grant_once(node):
    engine, db, own = node
    chained = put_grant(engine, grant(rotation_chain=["a", "b"]), at="2026-03-01T09:00:00Z")
    streamed = put_grant(engine, stream_grant(stream_epoch=4), at="2026-03-01T09:00:00Z")
    foreign = put_grant(engine, grant(recipient_key_id=PUBLISHER.key_id), author=OTHER)
    assert engine.nuvranode_retire_key_grants_json(PUBLISHER.key_id, "2026-03-01T12:00:00+02:00") == (
        '{"grants_seen":2,"supersedes_emitted":2,"supersedes_failed":0}')
    items = json.loads(engine.nuvranode_list_key_grants_for_json("recipient"))
    supersessions = {i["payload"]["rotation_chain"][-1]: i for i in items if i["payload"]["wrapped_dek_base64"] == ""}
    assert set(supersessions) == {chained, streamed}
    window = {"not_before": "2026-03-01T10:00:00Z", "not_after": "2026-03-01T10:00:01Z"}
    assert supersessions[chained]["payload"] == grant(rotation_chain=["a", "b", chained], wrapped_dek_base64="",
                                                      key_validity_window=window)
    assert supersessions[streamed]["payload"] == stream_grant(stream_epoch=4, rotation_chain=[streamed],
                                                              wrapped_dek_base64="", key_validity_window=window)
    for s in supersessions.values():
        assert s["author_id"] == PUBLISHER.key_id and s["contribution_type"] == "proposal"
        assert s["submitted_at"] == s["signature"]["signed_at"] == "2026-03-01T10:00:00Z"
        assert s["subject"] == KEY_GRANT
        assert str(uuid.UUID(s["contribution_id"])) == s["contribution_id"]
        reverify(s)  # signed by the engine's key for the publisher
    # The stream supersession is itself stream-addressed and lists first for its epoch.
    assert ids(engine.nuvranode_list_key_grants_for_stream_epoch_json("stream-1", 4)) == [
        supersessions[streamed]["contribution_id"], streamed]
    # A second call finds nothing left to retire and adds no rows.
    rows = authored_rows(db, PUBLISHER.key_id)
    assert retire(engine) == {"grants_seen": 0, "supersedes_emitted": 0, "supersedes_failed": 0}
    assert authored_rows(db, PUBLISHER.key_id) == rows == 4
    # Another author's grant is not touched; a grant added later is retired by the next call.
    assert foreign in ids(engine.nuvranode_list_key_grants_for_json(PUBLISHER.key_id))
    put_grant(engine, grant(), at="2026-03-01T11:00:00Z")
    assert retire(engine, now="2026-12-31T23:59:59.5Z") == {"grants_seen": 1, "supersedes_emitted": 1,
                                                             "supersedes_failed": 0}
    newest = json.loads(engine.nuvranode_list_key_grants_for_json("recipient"))[0]
    assert newest["payload"]["key_validity_window"] == {"not_before": "2026-12-31T23:59:59.500Z",
                                                        "not_after": "2027-01-01T00:00:00.500Z"}


RACING_RETIREMENT = """
import sys
import rodad_ovizara as ro
dsn, seed, pqc_seed, actor = sys.argv[3:7]
engine = ro.Engine(dsn, "deployment", local_key_id="lk", local_key_path=seed, local_pqc_key_id="pk",
                   local_pqc_key_path=pqc_seed)
start_together()
print(engine.nuvranode_retire_key_grants_json(actor, "2026-03-01T12:00:00Z"))
"""


@pytest.mark.parametrize("runner, callers", [("threads", 4), ("processes", 2)])
def test_retirements_at_the_same_time_supersede_each_grant_once(node, tmp_path, runner, callers):
    # However many retirements run at once, each grant gets one supersession, and the reports
    # together count each grant once.
    engine, db, own = node
    grants = 0
    for trial in range(5 if runner == "threads" else 3):
        for _ in range(4):
            put_grant(engine, grant())
        grants += 4
        if runner == "threads":
            reports = [json.loads(r) for r in in_threads(
                [lambda: engine.nuvranode_retire_key_grants_json(PUBLISHER.key_id, NOW)] * callers)]
        else:
            argv = [db.dsn, str(tmp_path / "ed.seed"), str(tmp_path / "pqc.seed"), PUBLISHER.key_id]
            envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"t{trial}" / f"data{i}")} for i in range(callers)]
            runs = in_processes(RACING_RETIREMENT, [argv] * callers, tmp_path / f"t{trial}", envs)
            assert [code for code, _, _ in runs] == [0] * callers, [err for _, _, err in runs]
            reports = [json.loads(out) for _, out, _ in runs]
        assert sum(r["supersedes_emitted"] for r in reports) == 4, (trial, reports)
        assert sum(r["grants_seen"] for r in reports) == 4 and not any(r["supersedes_failed"] for r in reports)
        assert authored_rows(db, PUBLISHER.key_id) == 2 * grants, trial


def test_a_grant_that_no_longer_decodes_counts_as_failed(node):
    engine, db, own = node
    broken = put_grant(engine, grant())
    put_grant(engine, grant())
    t = db.table("nuvranode", "contributions")
    cast = "::json" if db.kind == "postgres" else ""
    db.execute(f"UPDATE {t} SET payload = ?{cast} WHERE contribution_id = ?{'::uuid' if cast else ''}",
               (json.dumps(grant(scope_id=...)), broken))
    assert retire(engine) == {"grants_seen": 2, "supersedes_emitted": 1, "supersedes_failed": 1}


@pytest.mark.parametrize("actor", [OTHER.key_id, "", "lk"])
def test_retirement_needs_the_engine_key_of_the_author(node, actor):
    engine, db, own = node
    put_grant(engine, grant(), author=OTHER)
    with pytest.raises(ro.Permanent) as exc:
        retire(engine, actor=actor)
    assert str(exc.value).startswith(NOT_AUTHORIZED + "no engine key has the public key "), str(exc.value)
    assert authored_rows(db, OTHER.key_id) == 1


@pytest.mark.parametrize("now", ["2026-03-01T12:00:00", "2026-03-01", "soon"])
def test_retirement_time_refusals(node, now):
    engine, db, own = node
    with pytest.raises(ValueError) as exc:
        retire(engine, now=now)
    assert str(exc.value).startswith("retire_key_grants now_iso parse: "), str(exc.value)


def test_retirement_takes_a_space_separated_utc_time(node):
    engine, db, own = node
    put_grant(engine, grant(), at="2026-03-01T09:00:00Z")
    assert retire(engine, now="2026-03-01 10:00:00Z")["supersedes_emitted"] == 1
    newest = json.loads(engine.nuvranode_list_key_grants_for_json("recipient"))[0]
    assert newest["submitted_at"] == "2026-03-01T10:00:00Z"
