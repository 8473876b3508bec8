"""Key revocations on both back-ends: the write and its deregistration alias with their admission
(content hash, hybrid signature of the scrub key, the revoker's authority, region, clock and
anti-rollback), the engine's own rows completed in the background, the two listings, and the late
ML-DSA-65 halves of revocation and attestation rows.

Records are built and signed here with `cryptography` keys whose key records are registered through
the key directory first. Every signature covers the RFC 8785 form of the envelope (for these
envelopes Python's sorted compact dump without ASCII escaping), the ML-DSA-65 half that form
followed by the Ed25519 signature.
"""

import base64
import datetime
import hashlib
import json
import time

import pytest

import rodad_ovizara
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_attestations import attestation, put as put_attestation, second_dsn  # noqa: E402,F401
from test_attestations import ATTESTER, OTHER as ATT_OTHER, SUBJECT as ATT_SUBJECT  # noqa: E402
from test_federation_keys import KEY_RECORD_WRITES, Key, Own, b64, record, stored, text, wait_for  # noqa: E402

SUBJECT = Key(21, "revoked-key")
HOLDER = Key(22, "holder-key")
STRANGER = Key(23, "stranger-key")

IDS = ["00000000-0000-4000-8000-%012d" % n for n in range(1, 40)]
BASE = datetime.datetime(2026, 1, 2, tzinfo=datetime.timezone.utc)
ED_SEED = bytes(range(32))
PQC_SEED = b"\x11" * 32


def jcs(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def escaped(value) -> bytes:
    """The same value with non-ASCII text escaped: other bytes than its RFC 8785 form."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def at(seconds=0.0, micros=0):
    t = BASE + datetime.timedelta(seconds=seconds, microseconds=micros)
    return t.isoformat().replace("+00:00", "Z")


def revocation(n, signer=SUBJECT, revoked=None, ts=None, pqc=True, form=jcs, envelope=None, **changes):
    """A revocation of `revoked` (the signer's own key by default) signed by `signer`."""
    revoked = revoked or signer
    ts = ts or at(n)
    envelope = {"revoked_key_id": revoked.key_id, "n": n, "note": "clé"} if envelope is None else envelope
    body = form(envelope)
    ed = signer.ed.sign(body)
    rec = {
        "revocation_id": IDS[n], "revoked_key_id": revoked.key_id, "revoking_key_id": signer.key_id,
        "reason": "compromised", "revoked_at": ts, "effective_at": ts, "revocation_envelope": envelope,
        "original_content_hash": hashlib.sha256(jcs(envelope)).hexdigest(), "scrub_signature_classical": b64(ed),
        "scrub_key_id": signer.key_id, "scrub_timestamp": ts, "vazariv_row_hash": "",
    }
    if pqc:
        rec["scrub_signature_pqc"] = b64(signer.ml.sign(body + ed))
    rec.update(changes)
    return rec


def put(engine, rec, method="put_revocation"):
    return getattr(engine, method)(json.dumps({"revocation": rec}))


def revocations(engine, key=SUBJECT):
    return json.loads(engine.revocations_for(key.key_id))


def row_hash(row):
    body = {k: v for k, v in row.items() if k != "vazariv_row_hash"}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def pqc_half(signer, rec, form=jcs):
    return b64(signer.ml.sign(form(rec["revocation_envelope"]) + base64.b64decode(rec["scrub_signature_classical"])))


@pytest.fixture
def directory(engine):
    for key in (SUBJECT, HOLDER, STRANGER):
        engine.put_public_key(text(record(key)))
    return engine


def claim_accord(db, key):
    """`key`'s row says it holds the accord, on its own word: that gives it no authority."""
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET identity_type = 'accord_holder', "
               "attestation_evidence = '{}' WHERE key_id = ?", (key.key_id,))


def hold_authority(engine, db, key=HOLDER, over=SUBJECT):
    """`key` becomes the single live owner of the node `over` (a user's ownership grant), which
    gives it the authority to anchor that node's row and no power to revoke its key. The accord's
    own holders, who revoke any key, come only from a deployment genesis (test_accord_authority.py)."""
    from test_delegations import own

    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET identity_type = 'user' WHERE key_id = ?",
               (key.key_id,))
    own(engine, key, over)


# --- The write ------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["put_revocation", "deregister_federation_key"])
def test_both_methods_store_the_record_as_sent(directory, method):
    rec = revocation(0, observed_region="eu")
    assert put(directory, rec, method) is None
    [row] = revocations(directory)
    assert {k: v for k, v in row.items() if k != "vazariv_row_hash"} == {
        k: v for k, v in rec.items() if k != "vazariv_row_hash"}
    assert row["vazariv_row_hash"] == row_hash(row)


def test_anti_rollback_per_revoked_key(directory):
    first = revocation(0, ts=at(10))
    put(directory, first)
    for n, ts in ((1, at(10)), (2, at(9.5))):  # the same signing time, then an earlier one
        raises(ValueError, "federation_revocation_rollback", put, directory, revocation(n, ts=ts))
    raises(ValueError, "federation_revocation_rollback", put, directory, first)
    assert [r["revocation_id"] for r in revocations(directory)] == [IDS[0]]
    put(directory, revocation(3, ts=at(10, micros=1)))  # one microsecond later is strictly later
    # Another key's revocations are not held back by this key's times.
    put(directory, revocation(4, signer=HOLDER, ts=at(1)))
    assert [r["revocation_id"] for r in revocations(directory)] == [IDS[3], IDS[0]]
    assert [r["revocation_id"] for r in revocations(directory, HOLDER)] == [IDS[4]]


def forged(rec):
    rec["scrub_signature_classical"], rec["scrub_signature_pqc"] = (
        revocation(0, signer=STRANGER, revoked=SUBJECT)["scrub_signature_classical"],
        revocation(0, signer=STRANGER, revoked=SUBJECT)["scrub_signature_pqc"])


def edited(rec):
    rec["revocation_envelope"] = dict(rec["revocation_envelope"], n=99)


def future(minutes):
    ts = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=minutes)).replace(microsecond=0)
    return ts.isoformat().replace("+00:00", "Z")


REFUSALS = [
    ("forged signature", forged, ValueError, "federation_signature_invalid"),
    ("envelope edited after hashing", edited, ValueError, "federation_signature_invalid"),
    ("uppercase hash", lambda r: r.update(original_content_hash=r["original_content_hash"].upper()), ValueError,
     "federation_signature_invalid"),
    ("no PQC half", lambda r: r.pop("scrub_signature_pqc"), ValueError, "federation_signature_invalid"),
    ("signed over the escaped form", lambda r: r.update(revocation(0, form=escaped)), ValueError,
     "federation_signature_invalid"),
    ("revoker without authority", lambda r: r.update(revocation(0, signer=STRANGER, revoked=SUBJECT)), ValueError,
     "federation_invalid_argument"),
    ("signed 10 minutes ahead", lambda r: r.update(revocation(0, ts=future(10))), ValueError,
     "federation_clock_skew_violation"),
    ("region EU", lambda r: r.update(observed_region="EU"), ValueError, "federation_region_rejected"),
    ("empty region", lambda r: r.update(observed_region=""), ValueError, "federation_region_rejected"),
    ("hash not hex", lambda r: r.update(original_content_hash="zz"), ValueError, "federation_invalid_argument"),
    ("id not a UUID", lambda r: r.update(revocation_id="rev-1"), ValueError, "federation_invalid_argument"),
    ("time below the microsecond", lambda r: r.update(effective_at="2026-01-02T00:00:00.000000001Z"), ValueError,
     "federation_invalid_argument"),
]


@pytest.mark.parametrize("change, cls, kind", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refused_revocations_store_nothing(directory, change, cls, kind):
    rec = revocation(0)
    change(rec)
    raises(cls, kind, put, directory, rec)
    raises(cls, kind, put, directory, rec, "deregister_federation_key")
    assert revocations(directory) == [] and revocations(directory, STRANGER) == []


def test_five_minutes_ahead_is_within_the_bound(directory):
    assert put(directory, revocation(0, ts=future(4))) is None


def test_neither_an_owner_nor_a_self_made_accord_holder_may_revoke_another_key(store):
    engine, db = store
    engine.put_public_key(text(record(SUBJECT, identity_type="node")))
    for key in (HOLDER, STRANGER):
        engine.put_public_key(text(record(key)))
    raises(ValueError, "federation_invalid_argument", put, engine, revocation(0, signer=HOLDER, revoked=SUBJECT))
    claim_accord(db, HOLDER)
    raises(ValueError, "federation_invalid_argument", put, engine, revocation(0, signer=HOLDER, revoked=SUBJECT))
    assert revocations(engine) == []
    hold_authority(engine, db)
    assert engine.owner_of_json(SUBJECT.key_id) == json.dumps(HOLDER.key_id)
    raises(ValueError, "federation_invalid_argument", put, engine, revocation(0, signer=HOLDER, revoked=SUBJECT))
    assert revocations(engine) == []
    assert put(engine, revocation(1, signer=SUBJECT)) is None
    # An unregistered revoked key breaks the key reference.
    ghost = Key(29, "ghost-key")
    raises(ValueError, "federation_invalid_argument", put, engine, revocation(2, signer=HOLDER, revoked=ghost))
    assert revocations(engine, ghost) == []
    # An unregistered revoked key breaks the key reference.
    ghost = Key(29, "ghost-key")
    raises(ValueError, "federation_invalid_argument", put, engine, revocation(1, signer=HOLDER, revoked=ghost))
    assert revocations(engine, ghost) == []


def hours_ago(hours):
    ts = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=hours)).replace(microsecond=0)
    return ts.isoformat().replace("+00:00", "Z")


def founder_revocation(target, signer, n, ts, signs_time):
    """`signer`'s revocation of `target` at `ts`, its envelope signing that time with `signs_time`."""
    from deployment_genesis import jcs as genesis_jcs

    envelope = {"revoked_key_id": target.key_id, "n": n}
    if signs_time:
        envelope["scrub_timestamp"] = ts
    body = genesis_jcs(envelope)
    return json.dumps({"revocation": {
        "revocation_id": IDS[n], "revoked_key_id": target.key_id, "revoking_key_id": signer.key_id,
        "reason": "compromised", "revoked_at": ts, "effective_at": ts, "revocation_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), **signer.scrub(body), "scrub_timestamp": ts,
        "vazariv_row_hash": ""}})


def scenario_a_revoker_of_another_key_must_be_in_force(dsn, holder, signed_time, admitted):
    """The pinned founder A1, in force, expired or revoked, revokes another key."""
    from deployment_genesis import A1, Key as GenesisKey, execute, key_record
    from test_accord_quorum import open_engine

    victim = GenesisKey("victim", 42)
    engine = open_engine(dsn)
    assert engine.put_public_key(json.dumps({"record": key_record(victim, "agent", victim)})) is None
    if holder == "expired":
        execute(dsn, "UPDATE {s}federation_keys SET valid_until = ? WHERE key_id = 'A1'", (hours_ago(1),))
    elif holder == "revoked":
        minute_ago = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)).replace(
            microsecond=0).isoformat().replace("+00:00", "Z")
        assert engine.put_revocation(founder_revocation(A1, A1, 20, minute_ago, False)) is None
    ts = {"": at(1), "now": future(0)}.get(signed_time, signed_time)
    rec = founder_revocation(victim, A1, 1, ts, signed_time != "")
    if admitted == "yes":
        assert engine.put_revocation(rec) is None
        assert [r["revoking_key_id"] for r in json.loads(engine.revocations_for("victim"))] == ["A1"]
    else:
        try:
            engine.put_revocation(rec)
            raise AssertionError("a revocation by a founder out of force was stored")
        except ValueError as exc:
            assert str(exc) == "federation_signature_invalid", exc
        assert json.loads(engine.revocations_for("victim")) == []
        # The victim still vouches: its own statements verify.
        body = b"victim's statement"
        sig = victim.sign(body)
        assert engine.verify_hybrid_via_directory(body, "victim", sig["ed25519_signature_base64"],
                                                  sig["mldsa65_signature_base64"], "strict")["outcome"] == \
            "hybrid_verified"
    # A key out of force may still revoke itself.
    assert engine.put_revocation(founder_revocation(A1, A1, 2, future(0), False)) is None


# How the accord holder (the pinned founder A1) stands when it revokes another key (a revocation
# whose envelope states no time speaks for its arrival), and the time its envelope signs; whether
# the revocation is stored.
@pytest.mark.parametrize("holder, signed_time, admitted", [
    ("in-force", "", "yes"),
    ("expired", "", "no"),                                       # expired an hour ago
    ("revoked", "", "no"),                                       # revoked itself a minute ago
    # Signed while the holder was in force, and relayed later: its time is the signed one.
    ("expired", hours_ago(2), "yes"),
    ("revoked", hours_ago(1), "yes"),
    ("revoked", "now", "no"),
], ids=["in-force", "expired", "revoked", "signed-before-expiry", "signed-before-revocation",
        "signed-after-revocation"])
def test_a_revoker_of_another_key_must_be_in_force(holder, signed_time, admitted, file_dsn, deployment_genesis,
                                                   data_dir):
    from deployment_genesis import run_scenario

    run_scenario("test_revocations", "scenario_a_revoker_of_another_key_must_be_in_force", file_dsn,
                 deployment_genesis, data_dir, holder, signed_time, admitted)


def resent(rec, **typed):
    """The same signed envelope and signatures under other typed fields."""
    return dict(rec, **typed)


def stating(**members):
    """SUBJECT's revocation of itself whose signed envelope states `members` only."""
    return revocation(9, signer=SUBJECT, revoked=SUBJECT, envelope={"n": 9, **members})


# A revocation of SUBJECT signed by its holder, then what is sent with it; whether it is stored.
@pytest.mark.parametrize("build, stored", [
    (lambda r: r, True),
    # The signed statement sent again, under a new id and a later time, against another key.
    (lambda r: resent(r, revocation_id=IDS[5], revoked_key_id=STRANGER.key_id, scrub_timestamp=at(50)), False),
    (lambda r: resent(r, revoked_key_id=STRANGER.key_id), False),
    # Ids, times, reason and revoker, where the envelope states them.
    (lambda r: resent(stating(revoked_key_id=SUBJECT.key_id, revocation_id=IDS[9]), revocation_id=IDS[6]), False),
    (lambda r: resent(stating(revoked_key_id=SUBJECT.key_id, revoked_at=at(9)), revoked_at=at(10)), False),
    (lambda r: resent(stating(revoked_key_id=SUBJECT.key_id, effective_at="2026-01-02T00:00:09.000Z")), True),
    (lambda r: resent(stating(revoked_key_id=SUBJECT.key_id, effective_at=at(9)), effective_at=at(99)), False),
    (lambda r: resent(stating(revoked_key_id=SUBJECT.key_id, reason="compromised"), reason="superseded"), False),
    (lambda r: resent(stating(revoked_key_id=SUBJECT.key_id, reason="compromised"), reason=None), False),
    (lambda r: resent(stating(revoked_key_id=SUBJECT.key_id, revoking_key_id=SUBJECT.key_id),
                      revoking_key_id=STRANGER.key_id), False),
    # An envelope that names no revoker is revoked by its signer.
    (lambda r: resent(r, revoking_key_id=STRANGER.key_id), False),
    # An envelope that names no revoked key is no revocation, not even of its own signer.
    (lambda r: stating(), False),
    (lambda r: revocation(9, envelope={"n": 9}), False),
], ids=["as-signed", "resent-against-another-key", "other-revoked-key", "other-id", "other-revoked-at",
        "same-instant-other-text", "other-effective-at", "other-reason", "reason-dropped", "other-revoker",
        "unstated-revoker-not-the-signer", "silent-envelope-of-another-key", "silent-envelope-of-its-signer"])
def test_a_revocation_row_is_what_its_envelope_states(store, build, stored):
    engine, db = store
    for key in (SUBJECT, HOLDER, STRANGER):
        engine.put_public_key(text(record(key)))
    rec = build(revocation(0, signer=SUBJECT, revoked=SUBJECT))
    rec = {k: v for k, v in rec.items() if v is not None}
    if stored:
        assert put(engine, rec) is None
        listed = json.loads(engine.revocations_for(rec["revoked_key_id"]))
        assert [r["revocation_id"] for r in listed] == [rec["revocation_id"]]
        return
    raises(ValueError, "federation_invalid_argument", put, engine, rec)
    raises(ValueError, "federation_invalid_argument", put, engine, rec, "deregister_federation_key")
    assert revocations(engine) == [] and revocations(engine, STRANGER) == []


# A self-revocation names its key as `revoked_key_id`, or as `revoked` in the form the engine's own
# tools signed first; where it names the key under both, both must be the row's.
@pytest.mark.parametrize("names, admitted", [
    ({"revoked_key_id": SUBJECT.key_id}, True),
    ({"revoked": SUBJECT.key_id}, True),
    ({"revoked": SUBJECT.key_id, "revoked_key_id": SUBJECT.key_id}, True),
    ({"revoked": STRANGER.key_id}, False),
    ({"revoked": SUBJECT.key_id, "revoked_key_id": STRANGER.key_id}, False),
    ({"revoked_key_id": SUBJECT.key_id, "revoked": STRANGER.key_id}, False),
    ({"revoked": None}, False),
], ids=["revoked_key_id", "revoked", "both", "revoked-another-key", "both-other-revoked_key_id", "both-other-revoked",
        "revoked-null"])
@pytest.mark.parametrize("method", ["put_revocation", "deregister_federation_key"])
def test_a_revocation_names_its_key_under_either_name(directory, names, admitted, method):
    rec = revocation(1, envelope=dict(names, n=1), effective_at=at(-3600), revoked_at=at(-3600))
    body = b"the key's statement"
    ed = SUBJECT.ed.sign(body)
    verify = (body, SUBJECT.key_id, b64(ed), b64(SUBJECT.ml.sign(body + ed)), "strict")
    if not admitted:
        raises(ValueError, "federation_invalid_argument", put, directory, rec, method)
        assert revocations(directory) == [] and revocations(directory, STRANGER) == []
        assert directory.verify_hybrid_via_directory(*verify)["outcome"] == "hybrid_verified"
        return
    assert put(directory, rec, method) is None
    assert [r["revocation_id"] for r in revocations(directory)] == [IDS[1]]
    raises(ValueError, "verify_hybrid_crypto", directory.verify_hybrid_via_directory, *verify)


def test_decode_and_argument_errors(directory):
    for bad in ("", "{", "{}", json.dumps({"revocation": {"revocation_id": IDS[0]}})):
        err = raises_prefix(ValueError, "SignedRevocation JSON decode: ", directory.put_revocation, bad)
        assert err
    for method in (directory.put_revocation, directory.deregister_federation_key):
        with pytest.raises(TypeError):
            method(b"{}")
        with pytest.raises(TypeError):
            method()


def raises_prefix(cls, prefix, call, *args):
    with pytest.raises(cls) as exc:
        call(*args)
    assert type(exc.value) is cls and str(exc.value).startswith(prefix), str(exc.value)
    return exc.value


# --- The engine's own rows --------------------------------------------------------------------------


def open_engine(dsn, tmp_path, pqc):
    rodad_ovizara.reset_engine()
    (tmp_path / "ed.seed").write_bytes(ED_SEED)
    (tmp_path / "ed.seed").chmod(0o600)
    (tmp_path / "pqc.seed").write_bytes(PQC_SEED)
    (tmp_path / "pqc.seed").chmod(0o600)
    local = dict(local_key_id="lk", local_key_path=str(tmp_path / "ed.seed"))
    if pqc:
        local.update(local_pqc_key_id="pk", local_pqc_key_path=str(tmp_path / "pqc.seed"))
    return rodad_ovizara.Engine(dsn, "test-key", pqc_sweep_on_init=False, **local)


@pytest.fixture
def own_engine(dsn, tmp_path):
    """An engine with both halves of a local identity, its own key registered with both."""
    engine = open_engine(dsn, tmp_path, pqc=True)
    own = Own(engine.local_derived_key_id())
    engine.put_public_key(text(record(own)))
    engine.put_public_key(text(record(STRANGER)))
    return engine, own


def test_the_engines_own_pending_revocation_is_completed_in_the_background(own_engine, capfd):
    engine, own = own_engine
    rec = revocation(0, signer=own, pqc=False)
    assert put(engine, rec) is None
    assert wait_for(lambda: "pqc_completed_at" in revocations(engine, own)[0])
    [row] = revocations(engine, own)
    signature = base64.b64decode(row["scrub_signature_pqc"])
    assert len(signature) == 3309
    # The engine's ML-DSA-65 key over the RFC 8785 envelope followed by the Ed25519 signature.
    own.ml.public_key().verify(signature, jcs(rec["revocation_envelope"]) + base64.b64decode(
        rec["scrub_signature_classical"]))
    assert row["vazariv_row_hash"] == row_hash(row)
    assert "cold-path PQC" not in capfd.readouterr().err


def test_no_job_for_a_row_that_brought_its_own_half(own_engine, capfd):
    engine, own = own_engine
    rec = revocation(0, signer=own)  # both halves, no completion time
    assert put(engine, rec) is None
    time.sleep(0.5)
    [row] = revocations(engine, own)
    assert row["scrub_signature_pqc"] == rec["scrub_signature_pqc"] and "pqc_completed_at" not in row
    assert "cold-path PQC" not in capfd.readouterr().err


def test_only_the_engines_own_revocations_may_lack_their_pqc_half(own_engine):
    engine, own = own_engine
    raises(ValueError, "federation_signature_invalid", put, engine, revocation(0, signer=STRANGER, pqc=False))
    # A bad Ed25519 half is refused even from the engine's own key.
    bad = revocation(1, signer=own, pqc=False)
    bad["scrub_signature_classical"] = revocation(1, signer=STRANGER, pqc=False)["scrub_signature_classical"]
    raises(ValueError, "federation_signature_invalid", put, engine, bad)
    assert revocations(engine, STRANGER) == [] and revocations(engine, own) == []


def test_without_an_ml_dsa_key_the_own_row_stays_pending(dsn, tmp_path):
    engine = open_engine(dsn, tmp_path, pqc=False)
    own = Own(engine.local_derived_key_id())
    engine.put_public_key(text(record(own)))
    put(engine, revocation(0, signer=own, pqc=False))
    time.sleep(0.3)
    [row] = revocations(engine, own)
    assert "scrub_signature_pqc" not in row and "pqc_completed_at" not in row


# --- Late attachment ----------------------------------------------------------------------------------


@pytest.fixture
def pending_own(dsn, tmp_path):
    """An engine without an ML-DSA-65 key, and one pending revocation of its own key."""
    engine = open_engine(dsn, tmp_path, pqc=False)
    own = Own(engine.local_derived_key_id())
    engine.put_public_key(text(record(own)))
    rec = revocation(0, signer=own, pqc=False)
    put(engine, rec)
    return engine, own, rec


def test_attaching_completes_a_pending_revocation_once(pending_own):
    engine, own, rec = pending_own
    before = time.time()
    half = pqc_half(own, rec)
    assert engine.attach_revocation_pqc_signature(IDS[0], half) is None
    [row] = revocations(engine, own)
    assert row["scrub_signature_pqc"] == half
    completed = datetime.datetime.fromisoformat(row["pqc_completed_at"].replace("Z", "+00:00")).timestamp()
    assert before - 1 <= completed <= time.time() + 1
    assert row["vazariv_row_hash"] == row_hash(row)
    raises(ValueError, "federation_conflict", engine.attach_revocation_pqc_signature, IDS[0], half)
    assert revocations(engine, own) == [row]


BAD_HALVES = [
    ("empty", lambda own, rec: ""),
    ("not base64", lambda own, rec: "%%%"),
    ("one byte short", lambda own, rec: b64(bytes(3308))),
    ("over the escaped form", lambda own, rec: pqc_half(own, rec, escaped)),
    ("by another key", lambda own, rec: pqc_half(STRANGER, rec)),
]


@pytest.mark.parametrize("half", [c[1] for c in BAD_HALVES], ids=[c[0] for c in BAD_HALVES])
def test_a_half_that_does_not_verify_is_refused(pending_own, half):
    engine, own, rec = pending_own
    raises(ValueError, "federation_signature_invalid", engine.attach_revocation_pqc_signature, IDS[0], half(own, rec))
    [row] = revocations(engine, own)
    assert "scrub_signature_pqc" not in row and "pqc_completed_at" not in row


def test_attach_to_a_missing_row(pending_own):
    engine, own, rec = pending_own
    half = pqc_half(own, rec)
    for call in (engine.attach_revocation_pqc_signature, engine.attach_attestation_pqc_signature):
        raises(ValueError, "federation_invalid_argument", call, IDS[1], half)
        raises(ValueError, "federation_invalid_argument", call, "not-a-uuid", half)
    # A revocation's id names no attestation.
    raises(ValueError, "federation_invalid_argument", engine.attach_attestation_pqc_signature, IDS[0], half)
    with pytest.raises(TypeError):
        engine.attach_revocation_pqc_signature(IDS[0], None)


def test_attestation_halves(store):
    engine, db = store
    for key in (ATTESTER, ATT_SUBJECT, ATT_OTHER):
        engine.put_public_key(text(record(key)))
    rec = attestation(0)
    rec.pop("pqc_completed_at")
    put_attestation(engine, rec)
    # A row that holds a half already is not given another, completed or not.
    raises(ValueError, "federation_conflict", engine.attach_attestation_pqc_signature, IDS[0],
           rec["scrub_signature_pqc"])
    table = db.table("reruzuver", "federation_attestations")
    db.execute(f"UPDATE {table} SET scrub_signature_pqc = NULL WHERE attestation_id = ?", (IDS[0],))
    envelope = jcs(rec["attestation_envelope"]) + base64.b64decode(rec["scrub_signature_classical"])
    raises(ValueError, "federation_signature_invalid", engine.attach_attestation_pqc_signature, IDS[0],
           b64(ATT_OTHER.ml.sign(envelope)))
    half = b64(ATTESTER.ml.sign(envelope))
    assert engine.attach_attestation_pqc_signature(IDS[0], half) is None
    [row] = json.loads(engine.list_attestations_by(ATTESTER.key_id))
    assert row["scrub_signature_pqc"] == half and "pqc_completed_at" in row
    raises(ValueError, "federation_conflict", engine.attach_attestation_pqc_signature, IDS[0], half)


# --- Listings -------------------------------------------------------------------------------------------


def test_revocations_for_lists_newest_effective_first(directory):
    for n, effective in ((0, at(5)), (1, at(7)), (2, at(6))):
        put(directory, revocation(n, ts=at(n), effective_at=effective))
    put(directory, revocation(3, signer=HOLDER))
    assert [r["revocation_id"] for r in revocations(directory)] == [IDS[1], IDS[2], IDS[0]]
    for key_id in ("nobody", ""):
        assert directory.revocations_for(key_id) == "[]"
    assert directory.revocations_for(SUBJECT.key_id) == directory.revocations_for(revoked_key_id=SUBJECT.key_id)
    for bad in (None, 1, b"x"):
        with pytest.raises(TypeError):
            directory.revocations_for(bad)


def page(engine, filter_=None, cursor=None, limit=100, caller=None):
    text_filter = filter_ if isinstance(filter_, str) else json.dumps(filter_ or {})
    cursor = cursor if cursor is None or isinstance(cursor, str) else json.dumps(cursor)
    return json.loads(engine.list_revocations(text_filter, cursor, limit, caller))


@pytest.fixture
def listed(directory):
    """Five revocations: three of SUBJECT with one revoked_at (ties), one of HOLDER completed and in
    the "eu" region, one of STRANGER without a reason."""
    tie = at(100)
    for n in (0, 1, 2):
        put(directory, revocation(n, ts=at(n), revoked_at=tie))
    put(directory, revocation(3, signer=HOLDER, pqc_completed_at=at(3, micros=120000), observed_region="eu"))
    stranger = revocation(4, signer=STRANGER, revoked_at=at(200, micros=1))
    stranger.pop("reason")
    put(directory, stranger)
    return directory


def test_list_revocations_pages_under_ties(listed):
    first = page(listed)
    assert [r["revocation_id"] for r in first["items"]] == [IDS[4], IDS[2], IDS[1], IDS[0], IDS[3]]
    assert first["next_cursor"] is None
    seen, cursor = [], None
    for _ in range(5):
        got = page(listed, cursor=cursor, limit=1)
        seen += [r["revocation_id"] for r in got["items"]]
        cursor = got["next_cursor"]
        assert cursor["version"] == "v1" and cursor["last_revocation_id"] == seen[-1]
    assert seen == [IDS[4], IDS[2], IDS[1], IDS[0], IDS[3]]
    assert page(listed, cursor=cursor, limit=1) == {"items": [], "next_cursor": None}
    # The same instant given with another offset continues at the same place.
    shifted = dict(page(listed, limit=2)["next_cursor"], last_revoked_at="2026-01-02T02:01:40+02:00")
    assert [r["revocation_id"] for r in page(listed, cursor=shifted)["items"]] == [IDS[1], IDS[0], IDS[3]]


@pytest.mark.parametrize("filter_, ids", [
    ({}, [4, 2, 1, 0, 3]),
    ({"revoked_key_id": SUBJECT.key_id}, [2, 1, 0]),
    ({"revoked_key_id": None}, [4, 2, 1, 0, 3]),
    ({"revoking_key_id": HOLDER.key_id}, [3]),
    ({"pqc_completed": True}, [3]),
    ({"pqc_completed": False}, [4, 2, 1, 0]),
    ({"revoked_key_id": SUBJECT.key_id, "pqc_completed": True}, []),
    ([None, None, True], [3]),
    ({"other": {"nested": [1, {"x": None}]}}, [4, 2, 1, 0, 3]),
])
def test_list_revocations_filters(listed, filter_, ids):
    assert [r["revocation_id"] for r in page(listed, filter_)["items"]] == [IDS[n] for n in ids]


def test_list_revocations_item_form(listed):
    items = {r["revocation_id"]: r for r in page(listed)["items"]}
    assert "observed_region" not in items[IDS[0]] and items[IDS[3]]["observed_region"] == "eu"
    assert items[IDS[3]]["pqc_completed_at"] == "2026-01-02T00:00:03.120Z"
    assert items[IDS[4]]["revoked_at"] == "2026-01-02T00:03:20.000001Z" and "reason" not in items[IDS[4]]
    assert items[IDS[0]]["revoked_at"] == "2026-01-02T00:01:40Z"
    assert "pqc_completed_at" not in items[IDS[0]]
    assert list(items[IDS[3]]) == [
        "revocation_id", "revoked_key_id", "revoking_key_id", "reason", "revoked_at", "effective_at",
        "revocation_envelope", "original_content_hash", "scrub_signature_classical", "scrub_signature_pqc",
        "scrub_key_id", "scrub_timestamp", "pqc_completed_at", "observed_region", "vazariv_row_hash"]
    assert list(items[IDS[3]]["revocation_envelope"]) == ["n", "note", "revoked_key_id"]
    assert page(listed, {"revoked_key_id": SUBJECT.key_id})["items"][0] == revocations(listed)[0]


def test_list_revocations_refusals(listed):
    for filter_text in ("", "null", '{"pqc_completed":"true"}', "[null,null]",
                        '{"revoked_key_id":"a","revoked_key_id":null}'):
        raises_prefix(ValueError, "RevocationFilter JSON decode: ", page, listed, filter_text)
    good = {"version": "v1", "last_revoked_at": at(), "last_revocation_id": IDS[0]}
    for cursor_text in ("", "null", json.dumps(dict(good, version=1)), json.dumps({"last_revoked_at": at()}),
                        json.dumps(dict(good, last_revoked_at="yesterday"))):
        raises_prefix(ValueError, "RevocationCursor JSON decode: ", page, listed, None, cursor_text)
    # The filter is read first.
    raises_prefix(ValueError, "RevocationFilter JSON decode: ", page, listed, "", "")
    raises(ValueError, "read_invalid_cursor", page, listed, None, dict(good, version="v2"))
    for limit in (0, 10001):
        raises(ValueError, "read_invalid_argument", page, listed, None, None, limit)
    with pytest.raises(OverflowError):
        page(listed, limit=2**63)
    with pytest.raises(TypeError):
        listed.list_revocations(None, None, 1, None)
    with pytest.raises(TypeError):
        listed.list_revocations("{}", None, 1)
    assert len(page(listed, limit=10000)["items"]) == 5


def test_methods_of_a_closed_engine(directory):
    directory.close()
    for call, args in ((directory.put_revocation, ("{",)), (directory.list_revocations, ("{", None, 1, None)),
                       (directory.revocations_for, ("k",)), (directory.attach_revocation_pqc_signature, (IDS[0], "x"))):
        with pytest.raises(rodad_ovizara.EngineClosed):
            call(*args)


# --- A key out of force vouches for and verifies nothing ---------------------------------------

STANDINGS = {
    "in-force": {},
    "revoked": {},
    "not-yet-valid": {"valid_from": "2030-01-01T00:00:00Z"},
    "expired": {"valid_until": "2026-01-02T00:00:00Z"},
}


@pytest.mark.parametrize("standing", list(STANDINGS))
def test_a_key_out_of_force_vouches_for_and_verifies_nothing(engine, standing):
    engine.register_federation_key(text(record(SUBJECT, **STANDINGS[standing])))
    if standing == "revoked":
        put(engine, revocation(1))
    anchored = record(HOLDER, scrubber=SUBJECT)
    body = b"the authority's statement"
    ed = SUBJECT.ed.sign(body)
    verify = (body, SUBJECT.key_id, b64(ed), b64(SUBJECT.ml.sign(body + ed)), "strict")
    if standing == "in-force":
        assert engine.register_federation_key(text(anchored)) is None
        assert engine.verify_hybrid_via_directory(*verify)["outcome"] == "hybrid_verified"
        return
    for refuse in KEY_RECORD_WRITES.values():
        refuse(engine, anchored, "federation_signature_invalid")
    assert stored(engine, HOLDER.key_id) is None
    with pytest.raises(ValueError) as exc:
        engine.verify_hybrid_via_directory(*verify)
    assert str(exc.value) == "verify_hybrid_crypto"


# A revocation ends the key, whatever id it is registered under: its holder's alias, registered
# before the revocation or after it, verifies and vouches for nothing once any of its rows is
# revoked; a key that only shares nothing with the revoked one is untouched.
@pytest.mark.parametrize("alias_first", [True, False], ids=["alias-before", "alias-after"])
def test_a_revoked_key_signs_nothing_under_another_id(engine, alias_first):
    alias = Key(21, "revoked-key-alias")  # SUBJECT's own keys, under an id of its holder's choosing
    for key in (SUBJECT, STRANGER):
        engine.put_public_key(text(record(key)))
    body = b"the key's statement"
    ed = SUBJECT.ed.sign(body)
    verify = (body, alias.key_id, b64(ed), b64(SUBJECT.ml.sign(body + ed)), "strict")
    if alias_first:
        assert engine.put_public_key(text(record(alias))) is None
        assert engine.verify_hybrid_via_directory(*verify)["outcome"] == "hybrid_verified"
    assert put(engine, revocation(1)) is None
    if not alias_first:
        assert engine.put_public_key(text(record(alias))) is None
    with pytest.raises(ValueError) as exc:
        engine.verify_hybrid_via_directory(*verify)
    assert str(exc.value) == "verify_hybrid_crypto"
    refused = record(Key(24, "vouched-by-alias"), scrubber=alias)
    raises(ValueError, "federation_signature_invalid", engine.put_public_key, text(refused))
    # The control: another key, in force, still verifies and vouches.
    other_ed = STRANGER.ed.sign(body)
    assert engine.verify_hybrid_via_directory(body, STRANGER.key_id, b64(other_ed),
                                              b64(STRANGER.ml.sign(body + other_ed)),
                                              "strict")["outcome"] == "hybrid_verified"
    assert engine.put_public_key(text(record(Key(25, "vouched-by-stranger"), scrubber=STRANGER))) is None


# A stranger tries to register a row holding the victim's public keys under an id of its own
# choosing, vouching for it itself: no key takes a further id on another key's word, so the row is
# refused, and the stranger can neither own nor end it. The holder's own second name (above) still
# counts.
def test_a_stranger_s_row_holding_another_key_ends_only_itself(store):
    engine, db = store
    from test_delegations import own

    victim, squat = Key(31, "victim-key"), Key(31, "evil-alias-of-victim")
    for key in (victim, STRANGER):
        engine.put_public_key(text(record(key)))
    raises(ValueError, "federation_conflict", engine.put_public_key, text(record(squat, scrubber=STRANGER)))
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET identity_type = 'user' WHERE key_id = ?",
               (STRANGER.key_id,))
    # A row the stranger vouched for is no node it may own, and it has no power to end it.
    raises(ValueError, "federation_invalid_argument", own, engine, STRANGER, squat)
    raises(ValueError, "federation_invalid_argument", put, engine, revocation(2, signer=STRANGER, revoked=squat))
    body = b"the victim's statement"
    ed = victim.ed.sign(body)
    assert engine.verify_hybrid_via_directory(body, victim.key_id, b64(ed), b64(victim.ml.sign(body + ed)),
                                              "strict")["outcome"] == "hybrid_verified"
    assert engine.put_public_key(text(record(Key(32, "vouched-by-victim"), scrubber=victim))) is None


# --- A key registered with its Ed25519 half alone -----------------------------------------------

# Its registration names no ML-DSA-65 key, so no half can ever complete its row.
ED_ONLY = Key(26, "ed25519-only-key")


@pytest.fixture
def ed_only(directory):
    directory.put_public_key(text(record(ED_ONLY, pqc=False)))
    return directory


def ed_only_traces(engine, n):
    """A trace of ED_ONLY for verify_trace, and a batch of one for ingest, which checks the
    ML-DSA-65 pair the trace carries itself."""
    from test_trace_ingest import trace_with_call
    from trace_signing import batch, signed

    return json.dumps(signed(ED_ONLY, trace_id=f"t-{n}")), batch(trace_with_call(f"b-{n}", 2, key=ED_ONLY))


@pytest.mark.parametrize("pqc", [False, True], ids=["ed25519-half", "with-a-self-made-ml-dsa-half"])
def test_a_key_without_an_ml_dsa_key_revokes_itself(ed_only, pqc):
    engine = ed_only
    trace, batch = ed_only_traces(engine, 0)
    assert engine.verify_trace(trace)["verified"] is True
    assert engine.receive_and_vazariv(batch)["signatures_verified"] == 1
    rec = revocation(0, signer=ED_ONLY, pqc=pqc)
    assert put(engine, rec) is None
    # Stored as its Ed25519 half made it: a half nothing could check is not kept.
    [row] = revocations(engine, ED_ONLY)
    assert {k: v for k, v in row.items() if k != "vazariv_row_hash"} == {
        k: v for k, v in rec.items() if k not in ("vazariv_row_hash", "scrub_signature_pqc")}
    assert row["vazariv_row_hash"] == row_hash(row)
    raises(ValueError, "verify_unknown_key", engine.verify_trace, trace)
    trace, batch = ed_only_traces(engine, 1)
    raises(ValueError, "verify_unknown_key", engine.receive_and_vazariv, batch)
    raises(ValueError, "verify_unknown_key", engine.verify_trace, trace)


def changed(rec, change):
    change(rec)
    return rec


def signed_by_stranger(rec):
    rec["scrub_signature_classical"] = b64(STRANGER.ed.sign(jcs(rec["revocation_envelope"])))


def rehashed_edit(rec):
    """The envelope changed after signing, its content hash made to match: only the signature tells."""
    edited(rec)
    rec["original_content_hash"] = hashlib.sha256(jcs(rec["revocation_envelope"])).hexdigest()


# Only a key's own revocation of itself is admitted on the Ed25519 half: what else it signs, what
# others sign of it, and a hybrid key's own revocation keep their rules.
ED_ONLY_REFUSALS = [
    ("another key revokes it", lambda: revocation(0, signer=STRANGER, revoked=ED_ONLY), ED_ONLY,
     "federation_invalid_argument"),
    ("it revokes another key", lambda: revocation(0, signer=ED_ONLY, revoked=SUBJECT, pqc=False), SUBJECT,
     "federation_signature_invalid"),
    ("a forged Ed25519 half", lambda: changed(revocation(0, signer=ED_ONLY, pqc=False), signed_by_stranger), ED_ONLY,
     "federation_signature_invalid"),
    ("its envelope edited after signing", lambda: changed(revocation(0, signer=ED_ONLY, pqc=False), rehashed_edit),
     ED_ONLY, "federation_signature_invalid"),
    ("a hybrid key's own, without its ML-DSA-65 half", lambda: revocation(0, pqc=False), SUBJECT,
     "federation_signature_invalid"),
    ("a hybrid key's own, with another key's ML-DSA-65 half",
     lambda: revocation(0, scrub_signature_pqc=pqc_half(STRANGER, revocation(0))), SUBJECT,
     "federation_signature_invalid"),
]


@pytest.mark.parametrize("build, target, kind", [c[1:] for c in ED_ONLY_REFUSALS],
                         ids=[c[0] for c in ED_ONLY_REFUSALS])
def test_what_a_key_without_an_ml_dsa_key_revokes_otherwise_keeps_its_rules(ed_only, build, target, kind):
    engine = ed_only
    raises(ValueError, kind, put, engine, build())
    assert revocations(engine, target) == [] and revocations(engine, ED_ONLY) == []
    trace, _ = ed_only_traces(engine, 0)
    assert engine.verify_trace(trace)["verified"] is True


# --- One signed statement, one row -----------------------------------------------------------------


def genuine(engine, db):
    """SUBJECT's own revocation, stored; its envelope states no time. (Its signer keeps the
    authority to revoke itself once revoked, which an owner's binding over a revoked key loses.)"""
    for key in (SUBJECT, HOLDER, STRANGER):
        engine.put_public_key(text(record(key)))
    rec = revocation(0, signer=SUBJECT, revoked=SUBJECT)
    assert put(engine, rec) is None
    return rec


# The stored revocation sent again by a relay; the answer ("answered": admitted as the stored row,
# unchanged), and nothing more is stored.
@pytest.mark.parametrize("resend, kind", [
    (lambda r: r, "federation_revocation_rollback"),
    # Put off, it takes effect later, though no later than it arrived: the one row is weakened (below).
    (lambda r: resent(r, revocation_id=IDS[5], effective_at="2099-01-01T00:00:00Z", scrub_timestamp=future(4)), None),
    # Dated back, it would invalidate more than the stored copy does: no copy says more.
    (lambda r: resent(r, revocation_id=IDS[5], revoked_at="2020-01-01T00:00:00Z", effective_at="2020-01-01T00:00:00Z",
                      scrub_timestamp="2020-01-01T00:00:00Z"), "answered"),
    (lambda r: resent(r, scrub_timestamp=at(30)), "answered"),
    (lambda r: resent(r, revocation_id=IDS[5]), "answered"),
], ids=["identical", "new-id-put-off", "new-id-back-dated", "same-id-later-time", "new-id"])
def test_a_stored_revocation_sent_again_is_not_a_second_row(store, resend, kind):
    engine, db = store
    rec = genuine(engine, db)
    if kind is None:
        before = datetime.datetime.now(datetime.timezone.utc)
        assert put(engine, resend(dict(rec))) is None
        assert put(engine, resend(dict(rec)), "deregister_federation_key") is None
        [row] = revocations(engine)
        assert (row["revocation_id"], row["revoked_at"]) == (IDS[0], rec["revoked_at"])
        effective = datetime.datetime.fromisoformat(row["effective_at"].replace("Z", "+00:00"))
        assert before <= effective <= datetime.datetime.now(datetime.timezone.utc)
        assert row["vazariv_row_hash"] == row_hash(row)
    elif kind == "answered":
        stored = revocations(engine)
        assert put(engine, resend(dict(rec))) is None
        assert put(engine, resend(dict(rec)), "deregister_federation_key") is None
        assert revocations(engine) == stored
    else:
        raises(ValueError, kind, put, engine, resend(dict(rec)))
        raises(ValueError, kind, put, engine, resend(dict(rec)), "deregister_federation_key")
    assert [r["revocation_id"] for r in revocations(engine)] == [IDS[0]]
    # The owner's own revocation, signed later, still goes in (latest effect first: a row put off to
    # its arrival takes effect after it).
    assert put(engine, revocation(1, signer=SUBJECT, ts=at(1))) is None
    expected = [IDS[0], IDS[1]] if kind is None else [IDS[1], IDS[0]]
    assert [r["revocation_id"] for r in revocations(engine)] == expected


SUBJECT_ALIAS = Key(21, "revoked-key-alias")


# SUBJECT's key registered again by its holder under another id; SUBJECT's revocation of itself,
# which names SUBJECT, sent again against that id: refused, and the one row stands as it was.
@pytest.mark.parametrize("typed", [{}, {"effective_at": "2099-01-01T00:00:00Z"},
                                   {"effective_at": "2020-01-01T00:00:00Z"}],
                         ids=["as-signed", "put-off", "dated-back"])
def test_a_revocation_sent_against_another_key_id_of_its_signer_is_one_statement(directory, typed):
    directory.put_public_key(text(record(SUBJECT_ALIAS)))
    rec = revocation(0)
    assert put(directory, rec) is None
    copy = resent(rec, revocation_id=IDS[5], revoked_key_id=SUBJECT_ALIAS.key_id,
                  revoking_key_id=SUBJECT_ALIAS.key_id, scrub_key_id=SUBJECT_ALIAS.key_id, **typed)
    raises(ValueError, "federation_invalid_argument", put, directory, copy)
    assert revocations(directory, SUBJECT_ALIAS) == []
    [row] = revocations(directory)
    assert (row["revocation_id"], row["effective_at"]) == (IDS[0], rec["effective_at"])
    assert row["vazariv_row_hash"] == row_hash(row)
    # The holder's own revocation of the other id is another statement.
    assert put(directory, revocation(1, signer=SUBJECT_ALIAS)) is None
    assert [r["revocation_id"] for r in revocations(directory, SUBJECT_ALIAS)] == [IDS[1]]


def signing_time(n, signer, revoked, ts, signs):
    envelope = {"revoked_key_id": revoked.key_id, "n": n, **({"scrub_timestamp": ts} if signs else {})}
    return revocation(n, signer=signer, revoked=revoked, ts=ts, envelope=envelope)


# A revocation of SUBJECT dated four minutes ahead, then the owner's own revocation dated now:
# whether each signs its time, and whether the owner's is stored.
@pytest.mark.parametrize("first_signs, second_signs, stored", [
    (False, True, True),  # a time only the relay vouches for does not hold back a signed one
    (False, False, False),
    (True, True, False),
    (True, False, False),
], ids=["sender-dated-then-signed", "both-sender-dated", "both-signed", "signed-then-sender-dated"])
def test_only_a_signed_time_holds_back_a_signed_revocation(store, first_signs, second_signs, stored):
    engine, db = store
    for key in (SUBJECT, HOLDER):
        engine.put_public_key(text(record(key)))
    assert put(engine, signing_time(0, SUBJECT, SUBJECT, future(4), first_signs)) is None
    owner = signing_time(1, SUBJECT, SUBJECT, future(0), second_signs)
    if stored:
        assert put(engine, owner) is None
        assert sorted(r["revocation_id"] for r in revocations(engine)) == IDS[:2]
    else:
        raises(ValueError, "federation_revocation_rollback", put, engine, owner)
        assert [r["revocation_id"] for r in revocations(engine)] == [IDS[0]]


def test_a_signed_scrub_timestamp_binds_the_row(directory):
    rec = signing_time(0, SUBJECT, SUBJECT, at(5), True)
    raises(ValueError, "federation_invalid_argument", put, directory, dict(rec, scrub_timestamp=at(6)))
    assert put(directory, dict(rec, scrub_timestamp="2026-01-02T00:00:05.000Z")) is None


# A revocation whose envelope states no effective time: the time a sender puts beside it, and when
# the stored row takes effect (no later than its arrival).
@pytest.mark.parametrize("effective_at, scheduled", [
    ("2026-01-02T00:00:05Z", False),
    ("2099-01-01T00:00:00Z", True),
], ids=["past", "put-off-to-2099"])
def test_an_unsigned_effective_time_is_no_later_than_arrival(directory, effective_at, scheduled):
    before = datetime.datetime.now(datetime.timezone.utc)
    assert put(directory, revocation(0, effective_at=effective_at)) is None
    [row] = revocations(directory)
    stored = datetime.datetime.fromisoformat(row["effective_at"].replace("Z", "+00:00"))
    if scheduled:
        assert before <= stored <= datetime.datetime.now(datetime.timezone.utc)
    else:
        assert row["effective_at"] == effective_at
    assert row["vazariv_row_hash"] == row_hash(row)
    # Signed, a scheduled time is the signer's word and stands.
    signed = revocation(1, signer=HOLDER, envelope={"revoked_key_id": HOLDER.key_id, "effective_at": effective_at},
                        effective_at=effective_at)
    assert put(directory, signed) is None
    assert [r["effective_at"] for r in revocations(directory, HOLDER)] == [effective_at]


def copies_of(db, key, count):
    """`count` rows holding `key`'s public keys under other ids, as a stranger may add them, written
    straight into the table."""
    keys = db.table("reruzuver", "federation_keys")
    cols = [c for c in ("key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm", "identity_type",
                        "identity_ref", "valid_from", "valid_until", "registration_envelope", "original_content_hash",
                        "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp",
                        "pqc_completed_at", "vazariv_row_hash", "roles", "attestation_evidence", "consent_role")]
    numbers = ("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < ?) " if db.kind == "sqlite"
               else "WITH s(n) AS (SELECT generate_series(1, ?)) ")
    exprs = ["? || '-copy-' || n" if c == "key_id" else c for c in cols]
    db.execute(f"{numbers}INSERT INTO {keys} ({', '.join(cols)}) SELECT {', '.join(exprs)} FROM {keys}, s "
               "WHERE key_id = ?", (count, key.key_id, key.key_id))
    if db.kind == "postgres":
        db.execute(f"ANALYZE {keys}")


def least_seconds(call, rounds=15):
    """The fastest of some calls: what the call costs, without the waits that other processes' load
    adds to some of them (a median still moved tenfold under a loaded machine)."""
    import time

    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


# What a signed write and a signature check cost with thousands of rows holding the signer's key
# against none: the standing read and the look for the same statement under another id start from
# what names the key, so neither grows with what a stranger adds (before, 20x on SQLite).
def test_a_signer_s_checks_cost_the_same_whatever_rows_hold_its_key(store):
    from test_delegations import signed

    engine, db = store
    for key in (SUBJECT, STRANGER):
        engine.put_public_key(text(record(key)))
    body = b"the key's statement"
    ed = SUBJECT.ed.sign(body)
    check = lambda: engine.verify_hybrid_via_directory(body, SUBJECT.key_id, b64(ed), b64(SUBJECT.ml.sign(body + ed)),
                                                       "strict")
    write = lambda: signed(engine, SUBJECT, STRANGER, "scores", {"dimension": "helpfulness:v2", "score": 1})
    write(), check()
    before = least_seconds(write), least_seconds(check)
    copies_of(db, SUBJECT, 5000)
    write(), check()
    after = least_seconds(write), least_seconds(check)
    assert after[0] < 4 * before[0] and after[1] < 4 * before[1], (before, after)


# --- A leaked Ed25519 seed against a key that holds an ML-DSA-65 key --------------------------------

HYBRID_VICTIM = Key(42, "hybrid-victim-key")  # a key registered with both of its halves
ITS_ALIAS_ID = "hybrid-victim-alias"
ATTACKERS_ML = Key(43, "attackers-ml-dsa-key")


class Halves:
    """Keys for signing: one key's Ed25519 half beside another key's ML-DSA-65 half."""

    def __init__(self, key_id, ed_of, ml_of):
        self.key_id, self.ed, self.ed_pub, self.ml, self.ml_pub = key_id, ed_of.ed, ed_of.ed_pub, ml_of.ml, ml_of.ml_pub


# Who signs the alias, the row registered under an id of the signer's choosing that holds the
# victim's Ed25519 key, and its revocation of itself: (its keys, whether it has an ML-DSA-65 half,
# whether the victim stands revoked after it). Only the victim's two halves together speak for it;
# a leaked Ed25519 seed, with no ML-DSA-65 key or one of the attacker's own, ends only the alias.
ALIAS_SIGNERS = {
    "control-the-holders-own-alias": (lambda: Halves(ITS_ALIAS_ID, HYBRID_VICTIM, HYBRID_VICTIM), True, True),
    "the-seed-alone": (lambda: Halves(ITS_ALIAS_ID, HYBRID_VICTIM, HYBRID_VICTIM), False, False),
    "the-seed-with-the-attackers-ml-dsa-key": (lambda: Halves(ITS_ALIAS_ID, HYBRID_VICTIM, ATTACKERS_ML), True, False),
}


@pytest.mark.parametrize("alias_first", [False, True], ids=["victim-registered-first", "alias-registered-first"])
@pytest.mark.parametrize("signer", list(ALIAS_SIGNERS))
def test_a_leaked_ed25519_seed_ends_no_key_that_holds_an_ml_dsa_key(engine, signer, alias_first):
    make, pqc, victim_revoked = ALIAS_SIGNERS[signer]
    alias = make()
    body = b"the victim's statement"
    ed = HYBRID_VICTIM.ed.sign(body)
    verify = (body, HYBRID_VICTIM.key_id, b64(ed), b64(HYBRID_VICTIM.ml.sign(body + ed)), "strict")
    steps = [lambda: engine.put_public_key(text(record(HYBRID_VICTIM))),
             lambda: engine.put_public_key(text(record(alias, pqc=pqc))),
             lambda: put(engine, revocation(0, signer=alias, pqc=pqc))]
    for step in ([steps[1], steps[2], steps[0]] if alias_first else steps):
        assert step() is None
    assert [r["revocation_id"] for r in revocations(engine, alias)] == [IDS[0]]
    if victim_revoked:
        raises(ValueError, "verify_hybrid_crypto", engine.verify_hybrid_via_directory, *verify)
    else:
        assert engine.verify_hybrid_via_directory(*verify)["outcome"] == "hybrid_verified"


# --- The Ed25519 half alone counts only as a revocation of the key itself --------------------------

def ed_only_statement(envelope, n=0):
    """ED_ONLY's attestation of itself over `envelope`, on its Ed25519 half (its row holds no other)."""
    body = jcs(envelope)
    return {"attestation_id": IDS[n], "attesting_key_id": ED_ONLY.key_id, "attested_key_id": ED_ONLY.key_id,
            "attestation_type": "scores", "asserted_at": at(n), "attestation_envelope": envelope,
            "original_content_hash": hashlib.sha256(body).hexdigest(),
            "scrub_signature_classical": b64(ED_ONLY.ed.sign(body)), "scrub_key_id": ED_ONLY.key_id,
            "scrub_timestamp": at(n), "vazariv_row_hash": ""}


def as_revocation(signed, envelope_member):
    """Another kind's signed bytes and signature sent to the revocation door as ED_ONLY's own."""
    return dict(revocation(0, signer=ED_ONLY, pqc=False), revocation_envelope=signed[envelope_member],
                original_content_hash=signed["original_content_hash"],
                scrub_signature_classical=signed["scrub_signature_classical"])


# What else ED_ONLY signs with its one half, a statement's and the key's own registration's bytes,
# sent as its revocation of itself: neither names the key it revokes, so neither is a revocation
# and neither revokes it; its own revocation, the control, does. (Its revocation's bytes are no
# attestation of it either: a row on the Ed25519 half alone is refused at the federation tier.)
CROSS_KIND = {
    "control-its-own-revocation": (lambda: revocation(0, signer=ED_ONLY, pqc=False), None),
    "an-attestation-as-its-revocation": (
        lambda: as_revocation(ed_only_statement({"dimension": "helpfulness:v2", "score": 1}), "attestation_envelope"),
        "federation_invalid_argument"),
    "its-registration-as-its-revocation": (
        lambda: as_revocation(record(ED_ONLY, pqc=False), "registration_envelope"), "federation_invalid_argument"),
}


@pytest.mark.parametrize("case", list(CROSS_KIND))
def test_the_ed25519_half_alone_revokes_only_as_the_keys_own_revocation(ed_only, case):
    engine = ed_only
    build, refused = CROSS_KIND[case]
    rec = build()
    trace, _ = ed_only_traces(engine, 0)
    if refused is None:
        assert put(engine, rec) is None
        raises(ValueError, "verify_unknown_key", engine.verify_trace, trace)
        return
    raises(ValueError, refused, put, engine, rec)
    assert revocations(engine, ED_ONLY) == []
    assert engine.verify_trace(trace)["verified"] is True


# A node that knows HYBRID_VICTIM only by a registration a leaked Ed25519 seed made (hybrid, naming
# no ML-DSA-65 key) stores that row's revocation of itself on the seed's half alone; relayed to a
# node where the victim's row holds its ML-DSA-65 key, the revocation is refused there and the
# victim stands, and so does the leaked registration refused there. The control: the victim's own
# revocation, with both halves, relayed the same way, revokes it on the second node.
@pytest.mark.parametrize("signed_by", ["control-both-halves", "the-leaked-seed"])
def test_a_revocation_on_the_seeds_half_alone_ends_the_key_on_no_node_where_it_has_both(engine, second_dsn,
                                                                                           signed_by):
    leaked = signed_by == "the-leaked-seed"
    assert engine.put_public_key(text(record(HYBRID_VICTIM, pqc=not leaked))) is None
    assert put(engine, revocation(0, signer=HYBRID_VICTIM, pqc=not leaked)) is None
    [relayed] = revocations(engine, HYBRID_VICTIM)
    rodad_ovizara.reset_engine()
    second = rodad_ovizara.Engine(second_dsn, "second-node-key")
    assert second.put_public_key(text(record(HYBRID_VICTIM))) is None
    body = b"the victim's statement"
    ed = HYBRID_VICTIM.ed.sign(body)
    verify = (body, HYBRID_VICTIM.key_id, b64(ed), b64(HYBRID_VICTIM.ml.sign(body + ed)), "strict")
    if leaked:
        raises(ValueError, "federation_conflict", second.put_public_key, text(record(HYBRID_VICTIM, pqc=False)))
        raises(ValueError, "federation_signature_invalid", put, second, relayed)
        assert revocations(second, HYBRID_VICTIM) == []
        assert second.verify_hybrid_via_directory(*verify)["outcome"] == "hybrid_verified"
    else:
        assert put(second, relayed) is None
        raises(ValueError, "verify_hybrid_crypto", second.verify_hybrid_via_directory, *verify)


# A key registered with its ML-DSA-65 key stated but its half still to come (a pending row): its
# ML-DSA-65 key is known, so a revocation of itself on the Ed25519 half alone, as a leaked seed
# signs it, is refused, and stays refused once the row is completed; with both halves (the
# control) it is stored.
@pytest.mark.parametrize("pqc", [False, True], ids=["ed25519-half-alone", "control-both-halves"])
def test_a_pending_rows_key_revokes_itself_only_with_both_halves(engine, pqc):
    pending = {k: v for k, v in record(HYBRID_VICTIM).items() if k != "scrub_signature_pqc"}
    assert engine.put_public_key(text(pending)) is None
    rec = revocation(0, signer=HYBRID_VICTIM, pqc=pqc)
    if pqc:
        assert put(engine, rec) is None
        assert [r["revocation_id"] for r in revocations(engine, HYBRID_VICTIM)] == [IDS[0]]
        return
    raises(ValueError, "federation_signature_invalid", put, engine, rec)
    assert engine.put_public_key(text(record(HYBRID_VICTIM))) is None
    raises(ValueError, "federation_signature_invalid", put, engine, rec)
    assert revocations(engine, HYBRID_VICTIM) == []
