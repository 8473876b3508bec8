"""Delivery attestations of federation announcements on both back-ends: a peer's signed receipt,
verified with the key the directory holds for the peer, stored once per announcement and peer,
then listed newest first and counted.

Peers are `cryptography` keys registered through the key directory; the announcement rows are
written straight into the database (only the reference to them matters here).
"""

import base64
import hashlib
import json
import struct
import uuid
from datetime import datetime, timezone

import pytest

import rodad_ovizara
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, record, text  # noqa: E402
from test_node_ledgers import add_contribution  # noqa: E402

PEER = Key(91, "peer-one")        # Ed25519 only
PEER2 = Key(92, "peer-two")       # Ed25519 only
HYBRID = Key(93, "peer-hybrid")   # with an ML-DSA-65 key
A1 = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
HASH = bytes(range(32))
TAG = b"nuvra-edge-delivery-attestation-v1"


def millis(at):
    t = datetime.fromisoformat(at.replace("Z", "+00:00"))
    whole = int(t.replace(microsecond=0).timestamp())
    return whole * 1000 + t.microsecond // 1000


def signed_bytes(a, at_for_millis=None):
    def lp(s):
        b = s.encode()
        return struct.pack(">Q", len(b)) + b
    # Lenient about padding, so that a record whose hash text the engine refuses can still be signed.
    digest = base64.b64decode(a["announcement_canonical_hash_base64"] + "==")
    return (TAG + lp(a["announcement_id"]) + digest
            + lp(a["peer_key_id"]) + lp(a["peer_pubkey_ed25519_base64"])
            + struct.pack(">q", millis(at_for_millis or a["received_at"])) + lp(a["transport_id"]))


def attestation(peer=PEER, aid=A1, at="2026-05-27T10:00:00Z", transport="tcp_tls", pqc=False, sign=True, **changes):
    a = {"announcement_id": aid, "announcement_canonical_hash_base64": b64(HASH), "peer_key_id": peer.key_id,
         "peer_pubkey_ed25519_base64": peer.ed_pub, "received_at": at, "transport_id": transport}
    a.update({k: v for k, v in changes.items() if k not in ("signature_classical_base64", "signature_pqc_base64")})
    if sign:
        ed = peer.ed.sign(signed_bytes(a))
        a["signature_classical_base64"] = b64(ed)
        if pqc:
            a["signature_pqc_base64"] = b64(peer.ml.sign(signed_bytes(a) + ed))
    for k in ("signature_classical_base64", "signature_pqc_base64"):
        if k in changes:
            a[k] = changes[k]
    return a


@pytest.fixture
def delivery(db, make_engine):
    engine = make_engine(dsn=db.dsn)
    engine.put_public_key(text(record(PEER, pqc=False)))
    engine.put_public_key(text(record(PEER2, pqc=False)))
    engine.put_public_key(text(record(HYBRID)))
    add_contribution(db, A1)
    return engine, db


def put(engine, a):
    return engine.nuvranode_put_delivery_attestation(a if isinstance(a, str) else json.dumps(a))


def listed(engine, aid=A1):
    return json.loads(engine.nuvranode_list_delivery_attestations(aid))


def rows(db):
    return db.execute(
        f"SELECT {db.as_text('announcement_id')}, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
        f"transport_id, signature_classical, signature_pqc, {db.as_text('signature_verified')}, vazariv_row_hash "
        f"FROM {db.table('nuvranode', 'federation_delivery_attestations')}").fetchall()


def row_hash(a):
    return hashlib.sha256(json.dumps(a, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def test_attestation_is_stored_once_per_announcement_and_peer(delivery):
    engine, db = delivery
    a = attestation()
    assert put(engine, a) is None
    assert put(engine, a) is None
    # Another receipt from the same peer for the same announcement changes nothing.
    assert put(engine, attestation(at="2026-05-28T10:00:00Z", transport="reticulum")) is None
    [(aid, h, peer, pub, transport, sig, pqc, verified, stored_hash)] = rows(db)
    assert (aid, bytes(h), peer, pub, transport) == (A1, HASH, PEER.key_id, PEER.ed_pub, "tcp_tls")
    assert bytes(sig) == base64.b64decode(a["signature_classical_base64"]) and pqc is None
    assert verified in (1, "1", "true", True)
    assert stored_hash == row_hash(a)
    assert listed(engine) == [a]
    assert engine.nuvranode_count_delivery_attestations(A1) == 1


def test_received_id_and_time_enter_the_signature_and_row_hash_as_sent(delivery):
    engine, db = delivery
    at = "2026-05-27T12:00:00.123456+02:00"
    a = attestation(at=at)
    assert put(engine, a) is None
    expected = dict(a, received_at="2026-05-27T10:00:00.123456Z")
    assert rows(db)[0][8] == row_hash(expected)
    [item] = listed(engine)
    assert item == expected and row_hash(item) == rows(db)[0][8]


@pytest.mark.parametrize("changes, message", [
    ({"aid": "not-a-uuid"}, "announcement_id must be lowercase hyphenated UUID text (got not-a-uuid)"),
    ({"aid": "urn:uuid:" + A1}, f"announcement_id must be lowercase hyphenated UUID text (got urn:uuid:{A1})"),
    ({"aid": A1.upper()}, f"announcement_id must be lowercase hyphenated UUID text (got {A1.upper()})"),
    ({"at": "2026-05-27T12:00:00.123456789+02:00"}, "received_at has digits below the microsecond"),
    ({"at": "2026-05-27T10:00:00.0000001Z"}, "received_at has digits below the microsecond"),
])
def test_forms_the_row_would_not_keep_are_refused(delivery, changes, message):
    # The row hash covers the id and time as received; the row keeps them lowercase and to the
    # microsecond, so a hash over another form could not be recomputed from the row.
    engine, db = delivery
    raises(ValueError, message, put, engine, attestation(**changes))
    assert rows(db) == []


def test_hybrid_peer_needs_both_halves(delivery):
    engine, db = delivery
    both = attestation(peer=HYBRID, pqc=True)
    assert put(engine, both) is None
    [item] = listed(engine)
    assert len(item["signature_pqc_base64"]) == 4412
    assert item == both
    raises(rodad_ovizara.Permanent,
           "signature: delivery_attestation verify: PQC signature without pubkey (or vice versa) — both required",
           put, engine, attestation(peer=HYBRID, aid=str(uuid.uuid4())))


def test_listing_is_newest_first_in_any_id_form(delivery):
    engine, db = delivery
    third = Key(94, "peer-three")
    engine.put_public_key(text(record(third, pqc=False)))
    for peer, at in ((PEER, "2026-05-27T10:00:00Z"), (PEER2, "2026-05-27T12:00:00.120Z"),
                     (third, "2026-05-27T11:00:00.123456Z")):
        put(engine, attestation(peer=peer, at=at))
    for form in (A1, A1.upper(), A1.replace("-", ""), "{" + A1 + "}", "urn:uuid:" + A1):
        items = listed(engine, form)
        assert [i["received_at"] for i in items] == ["2026-05-27T12:00:00.120Z", "2026-05-27T11:00:00.123456Z",
                                                     "2026-05-27T10:00:00Z"]
        assert all(i["announcement_id"] == A1 for i in items)
        assert all("signature_pqc_base64" not in i for i in items)
        assert list(items[0]) == ["announcement_id", "announcement_canonical_hash_base64", "peer_key_id",
                                  "peer_pubkey_ed25519_base64", "received_at", "transport_id",
                                  "signature_classical_base64"]
        assert engine.nuvranode_count_delivery_attestations(form) == 3
    raw = engine.nuvranode_list_delivery_attestations(A1)
    assert " " not in raw
    other = str(uuid.uuid4())
    assert engine.nuvranode_list_delivery_attestations(other) == "[]"
    assert engine.nuvranode_count_delivery_attestations(other) == 0


@pytest.mark.parametrize("bad", ["abc", " " + A1, A1 + " ", A1[:-1] + "g"])
def test_reads_refuse_an_id_that_is_not_a_uuid(delivery, bad):
    engine, _ = delivery
    for method in (engine.nuvranode_list_delivery_attestations, engine.nuvranode_count_delivery_attestations):
        with pytest.raises(rodad_ovizara.Permanent) as exc:
            method(bad)
        assert str(exc.value).startswith("invalid argument: id parse: ")
        assert str(exc.value).endswith(f" (id={bad}) — expected UUID")
    with pytest.raises(TypeError):
        engine.nuvranode_count_delivery_attestations(42)


INVALID = "invalid argument: "


@pytest.mark.parametrize("make, message", [
    (lambda: attestation(announcement_canonical_hash_base64=b64(HASH[:31])),
     INVALID + "announcement_canonical_hash_base64 must decode to 32 bytes (got 31)"),
    (lambda: attestation(announcement_canonical_hash_base64=b64(HASH).rstrip("=")),
     INVALID + "announcement_canonical_hash_base64 not base64: "),
    (lambda: attestation(signature_classical_base64=b64(b"s" * 63)),
     INVALID + "signature_classical_base64 must decode to 64 bytes (got 63)"),
    (lambda: attestation(signature_classical_base64="!!"), INVALID + "signature_classical_base64 not base64: "),
    (lambda: attestation(signature_pqc_base64="A"), INVALID + "signature_pqc_base64: "),
    (lambda: attestation(peer=Key(95, "peer-unknown")), "signature: delivery_attestation verify: crypto: verify_unknown_key"),
    (lambda: attestation(transport="other", signature_classical_base64=attestation()["signature_classical_base64"]),
     "signature: delivery_attestation verify: crypto: ed25519 signature mismatch"),
    (lambda: attestation(pqc=True), "signature: delivery_attestation verify: PQC signature without pubkey (or vice "
                                    "versa) — both required"),
    (lambda: attestation(signature_pqc_base64=""), "signature: delivery_attestation verify: PQC signature without "
                                                   "pubkey (or vice versa) — both required"),
    # Signed by PEER with PEER's key id, but carrying another key for offline checking.
    (lambda: attestation(peer_pubkey_ed25519_base64=PEER2.ed_pub),
     "signature: delivery_attestation verify: peer_pubkey_ed25519_base64 is not the directory's Ed25519 key for "
     "peer-one"),
])
def test_refused_attestations_store_nothing(delivery, make, message):
    engine, db = delivery
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, make())
    assert str(exc.value).startswith(message), str(exc.value)
    if not message.endswith(": "):
        assert str(exc.value) == message
    assert rows(db) == []


def test_unknown_announcement_is_refused_after_verification(delivery):
    engine, db = delivery
    aid = str(uuid.uuid4())
    with pytest.raises(rodad_ovizara.Permanent) as exc:
        put(engine, attestation(aid=aid))
    assert str(exc.value) == f"{INVALID}put_delivery_attestation: announcement {aid} is not stored"
    assert rows(db) == []


def test_decoding(delivery):
    engine, db = delivery
    a = attestation(signature_pqc_base64=None)
    assert list(a.values())[-1] is None
    as_array = list(a.values())
    assert put(engine, json.dumps(as_array[:7])) is None
    assert rows(db)[0][6] is None
    for raw in (json.dumps(attestation(transport="TCP_TLS")), json.dumps(as_array[:6]),
                json.dumps(attestation(received_at="yesterday", sign=False) | {"signature_classical_base64": "AA=="}), json.dumps(a) + " x", "{"):
        with pytest.raises(ValueError) as exc:
            put(engine, raw)
        assert str(exc.value).startswith("DeliveryAttestation decode: "), str(exc.value)
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        put(engine, "{")


def test_rows_that_break_the_tables_rules_fail_the_list_not_the_count(delivery, backend):
    engine, db = delivery
    t = db.table("nuvranode", "federation_delivery_attestations")
    put(engine, attestation())
    if backend == "postgres":
        db.execute(f"""DO $$ DECLARE c record; BEGIN
            FOR c IN SELECT conname FROM pg_constraint WHERE conrelid = '{t}'::regclass AND contype = 'c' LOOP
              EXECUTE 'ALTER TABLE {t} DROP CONSTRAINT ' || quote_ident(c.conname);
            END LOOP; END $$""")
        short = "'\\x" + HASH[:31].hex() + "'::bytea"
    else:
        db.execute("PRAGMA ignore_check_constraints = ON")
        short = "X'" + HASH[:31].hex() + "'"
    db.execute(f"UPDATE {t} SET transport_id = 'TCP_TLS'")
    raises(rodad_ovizara.Transient, "backend: unknown transport_id from DB: TCP_TLS",
           engine.nuvranode_list_delivery_attestations, A1)
    db.execute(f"UPDATE {t} SET transport_id = 'other', announcement_canonical_hash = {short}")
    raises(rodad_ovizara.Transient, "backend: stored canonical_hash not 32 bytes",
           engine.nuvranode_list_delivery_attestations, A1)
    assert engine.nuvranode_count_delivery_attestations(A1) == 1
