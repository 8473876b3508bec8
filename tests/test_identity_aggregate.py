"""The node's local identity aggregate on both back-ends: its members and their order, the
identity hash recomputed from its framing, the content KEM identity minted once (its private
halves sealed under the stored content master) and the refusals of the transport keys."""

import base64
import hashlib
import json
import subprocess
import sys
import textwrap
import time

import pytest

import rodad_ovizara
from conftest import raises

mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM768PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

KEYS = ["aggregate_version", "key_id", "pqc_key_id", "ed25519_pubkey_b64", "ml_dsa_65_pubkey_b64",
        "reticulum_x25519_pubkey_b64", "reticulum_ed25519_pubkey_b64", "content_x25519_pubkey_b64",
        "content_ml_kem_768_pubkey_b64", "did_key", "identity_hash", "evaluated_at_unix_ms"]
ROLES = [("sign.ed25519", "ed25519_pubkey_b64"), ("sign.ml_dsa_65", "ml_dsa_65_pubkey_b64"),
         ("ret.x25519", "reticulum_x25519_pubkey_b64"), ("ret.ed25519", "reticulum_ed25519_pubkey_b64"),
         ("kem.x25519", "content_x25519_pubkey_b64"), ("kem.ml_kem_768", "content_ml_kem_768_pubkey_b64")]
ED_SEED = bytes(range(32))
PQC_SEED = b"\x11" * 32
TRANSPORT_X = base64.b64encode(b"\x21" * 32).decode()
TRANSPORT_ED = base64.b64encode(b"\x22" * 32).decode()
NO_SIGNER = ("local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
             "local_key_id + local_key_path to the Engine constructor)")


def raw(public_key):
    return base64.b64encode(public_key.public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()


def expected_hash(agg):
    data = b"LocalIdentityAggregate:v1.0\x00" + (1).to_bytes(4, "little")
    for label, key in ROLES:
        value = agg[key]
        data += label.encode() + b"\x00"
        data += b"\x00" if value is None else b"\x01" + len(value).to_bytes(8, "little") + value.encode()
    return hashlib.sha256(data).hexdigest()


def local_kwargs(tmp_path, pqc):
    (tmp_path / "ed.seed").write_bytes(ED_SEED)
    (tmp_path / "ed.seed").chmod(0o600)
    kwargs = dict(local_key_id="lk", local_key_path=str(tmp_path / "ed.seed"))
    if pqc:
        (tmp_path / "pqc.seed").write_bytes(PQC_SEED)
        (tmp_path / "pqc.seed").chmod(0o600)
        kwargs.update(local_pqc_key_id="pk", local_pqc_key_path=str(tmp_path / "pqc.seed"))
    return kwargs


@pytest.fixture
def local(db, tmp_path):
    """An engine with a local Ed25519 and ML-DSA-65 identity on the `db` database, and the db."""
    return rodad_ovizara.Engine(db.dsn, "test-key", **local_kwargs(tmp_path, True)), db


def aggregate(engine, *args, **kwargs):
    text = engine.local_identity_aggregate(*args, **kwargs)
    return text, json.loads(text)


def rows(db, table):
    return db.execute(f"SELECT * FROM {db.table('reruzuver', table)}").fetchall()


@pytest.mark.parametrize("pqc", [False, True])
@pytest.mark.parametrize("transport", [None, (TRANSPORT_X, TRANSPORT_ED)])
def test_members_order_and_identity_hash(make_engine, tmp_path, pqc, transport):
    engine = make_engine(**local_kwargs(tmp_path, pqc))
    before = int(time.time() * 1000)
    text, agg = aggregate(engine, *(transport or ()))
    after = int(time.time() * 1000)
    assert list(agg) == KEYS
    assert text == json.dumps(agg, separators=(",", ":"), ensure_ascii=False)
    assert agg["aggregate_version"] == 1 and agg["did_key"] is None
    assert agg["key_id"] == "lk"
    assert agg["ed25519_pubkey_b64"] == raw(Ed25519PrivateKey.from_private_bytes(ED_SEED).public_key())
    if pqc:
        assert agg["pqc_key_id"] == "pk"
        assert agg["ml_dsa_65_pubkey_b64"] == raw(mldsa.MLDSA65PrivateKey.from_seed_bytes(PQC_SEED).public_key())
        assert len(agg["ml_dsa_65_pubkey_b64"]) == 2604
    else:
        assert agg["pqc_key_id"] is None and agg["ml_dsa_65_pubkey_b64"] is None
    assert (agg["reticulum_x25519_pubkey_b64"], agg["reticulum_ed25519_pubkey_b64"]) == (transport or (None, None))
    assert len(agg["content_x25519_pubkey_b64"]) == 44 and len(base64.b64decode(agg["content_x25519_pubkey_b64"])) == 32
    assert len(agg["content_ml_kem_768_pubkey_b64"]) == 1580
    assert len(base64.b64decode(agg["content_ml_kem_768_pubkey_b64"])) == 1184
    assert agg["identity_hash"] == expected_hash(agg)
    assert len(agg["identity_hash"]) == 64 and agg["identity_hash"] == agg["identity_hash"].lower()
    assert before <= agg["evaluated_at_unix_ms"] <= after
    # The transport pair is a role of its own in the hash.
    other = aggregate(engine)[1] if transport else aggregate(engine, TRANSPORT_X, TRANSPORT_ED)[1]
    assert other["identity_hash"] != agg["identity_hash"]
    assert other["content_x25519_pubkey_b64"] == agg["content_x25519_pubkey_b64"]


def test_the_content_kem_identity_is_minted_once_under_the_stored_master(local):
    engine, db = local
    _, first = aggregate(engine)
    _, second = aggregate(engine, transport_x25519_b64=None, transport_ed25519_b64=None)
    for key in ("content_x25519_pubkey_b64", "content_ml_kem_768_pubkey_b64", "identity_hash"):
        assert second[key] == first[key]

    masters = db.execute(
        f"SELECT id, key_kind, master_key_b64, descriptor FROM {db.table('reruzuver', 'federation_content_master')}"
    ).fetchall()
    assert len(masters) == 1
    mid, kind, master_b64, descriptor = masters[0]
    assert (mid, kind, descriptor) == (0, "software", "software content-at-rest master (no hardware seed wired)")
    master = base64.b64decode(master_b64, validate=True)
    assert len(master) == 32

    identities = db.execute(
        "SELECT id, key_kind, content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, "
        "content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 "
        f"FROM {db.table('reruzuver', 'federation_content_kem_identity')}").fetchall()
    assert len(identities) == 1
    iid, kind, x_pub, k_pub, x_sealed, k_sealed = identities[0]
    assert (iid, kind, x_pub, k_pub) == (0, "software", first["content_x25519_pubkey_b64"],
                                         first["content_ml_kem_768_pubkey_b64"])
    assert (len(x_sealed), len(k_sealed)) == (80, 124)

    def unseal(text):
        sealed = base64.b64decode(text, validate=True)
        return AESGCM(master).decrypt(sealed[:12], sealed[12:], None)

    assert raw(X25519PrivateKey.from_private_bytes(unseal(x_sealed)).public_key()) == x_pub
    assert raw(MLKEM768PrivateKey.from_seed_bytes(unseal(k_sealed)).public_key()) == k_pub
    # A changed byte anywhere in a seal makes it unopenable.
    tampered = bytearray(base64.b64decode(x_sealed))
    tampered[20] ^= 1
    with pytest.raises(Exception):
        unseal(base64.b64encode(bytes(tampered)).decode())


TRANSPORT_REFUSALS = [
    ((TRANSPORT_X, None), "RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / "
                          "transport_ed25519_b64)"),
    ((None, TRANSPORT_ED), "RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / "
                           "transport_ed25519_b64)"),
    ((base64.b64encode(b"\x21" * 31).decode(), TRANSPORT_ED), "transport x25519 is 31 bytes, expected 32"),
    ((TRANSPORT_X.rstrip("="), TRANSPORT_ED), "transport x25519 base64: "),
    (("", ""), "transport x25519 is 0 bytes, expected 32"),
    ((TRANSPORT_X, base64.b64encode(b"\x22" * 33).decode()), "transport ed25519 is 33 bytes, expected 32"),
    ((TRANSPORT_X, "!!!!"), "transport ed25519 base64: "),
]


@pytest.mark.parametrize("args,detail", TRANSPORT_REFUSALS)
def test_transport_refusals(local, capfd, args, detail):
    engine, db = local
    raises(RuntimeError, "blob_backend", engine.local_identity_aggregate, *args)
    logged = [line for line in capfd.readouterr().err.splitlines() if "kind=blob_backend" in line]
    assert len(logged) == 1 and f"error=backend: local_identity_aggregate: {detail}" in logged[0], logged
    # A refusal stores nothing: the content KEM identity is minted on the first call that answers.
    assert rows(db, "federation_content_master") == [] and rows(db, "federation_content_kem_identity") == []
    aggregate(engine, TRANSPORT_X, TRANSPORT_ED)
    assert len(rows(db, "federation_content_master")) == len(rows(db, "federation_content_kem_identity")) == 1


def test_transport_x25519_must_not_be_the_content_key(local, capfd):
    engine, _ = local
    content = aggregate(engine)[1]["content_x25519_pubkey_b64"]
    raises(RuntimeError, "blob_backend", engine.local_identity_aggregate, content, TRANSPORT_ED)
    assert ("local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse"
            in capfd.readouterr().err)
    # A transport key failing its own check is reported as that first.
    raises(RuntimeError, "blob_backend", engine.local_identity_aggregate, content, "AAAA")
    assert "transport ed25519 is 3 bytes, expected 32" in capfd.readouterr().err


def test_argument_and_engine_refusals(db, tmp_path):
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    raises(ValueError, NO_SIGNER, engine.local_identity_aggregate, TRANSPORT_X, TRANSPORT_ED)
    assert rows(db, "federation_content_master") == [] and rows(db, "federation_content_kem_identity") == []
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **local_kwargs(tmp_path, False))
    with pytest.raises(TypeError):
        engine.local_identity_aggregate(TRANSPORT_X.encode(), TRANSPORT_ED)
    with pytest.raises(TypeError):
        engine.local_identity_aggregate(transport_ed25519_b64=1)
    engine.close()
    raises(rodad_ovizara.EngineClosed, "engine has been closed — construct a new Engine(...)",
           engine.local_identity_aggregate)


# (master_key_b64 stored, the failure's detail); None: an identity row stored without a master.
STORED_MASTERS = [
    ("NULL", "content-master is 0 bytes, expected 32"),
    (base64.b64encode(b"\x01" * 16).decode(), "content-master is 16 bytes, expected 32"),
    ("not base64", "content-master b64: "),
]


@pytest.mark.parametrize("stored,detail", STORED_MASTERS)
def test_a_stored_master_that_does_not_decode_to_32_bytes_fails(local, capfd, stored, detail):
    engine, db = local
    db.execute(f"INSERT INTO {db.table('reruzuver', 'federation_content_master')} (id, key_kind, master_key_b64, "
               f"descriptor) VALUES (0, 'software', ?, 'd')", (None if stored == "NULL" else stored,))
    raises(RuntimeError, "blob_backend", engine.local_identity_aggregate)
    assert f"error=backend: {detail}" in capfd.readouterr().err
    assert rows(db, "federation_content_kem_identity") == []


def test_an_identity_stored_without_a_master_is_kept(local):
    engine, db = local
    db.execute(f"INSERT INTO {db.table('reruzuver', 'federation_content_kem_identity')} (id, key_kind, "
               "content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
               "content_ml_kem_768_privkey_sealed_b64) VALUES (0, 'software', 'X', 'K', 'SX', 'SK')")
    agg = aggregate(engine)[1]
    assert (agg["content_x25519_pubkey_b64"], agg["content_ml_kem_768_pubkey_b64"]) == ("X", "K")
    assert len(rows(db, "federation_content_master")) == 1


RACER = textwrap.dedent("""
    import json, sys, time
    import rodad_ovizara
    dsn, seed, start = sys.argv[1], sys.argv[2], float(sys.argv[3])
    engine = rodad_ovizara.Engine(dsn, "test-key", local_key_id="lk", local_key_path=seed)
    time.sleep(max(0.0, start - time.time()))
    agg = json.loads(engine.local_identity_aggregate())
    print(json.dumps([agg["content_x25519_pubkey_b64"], agg["content_ml_kem_768_pubkey_b64"], agg["identity_hash"]]))
""")


def test_racing_first_calls_of_two_processes_return_one_identity(db, tmp_path):
    (tmp_path / "ed.seed").write_bytes(ED_SEED)
    (tmp_path / "ed.seed").chmod(0o600)
    start = time.time() + 3
    procs = [subprocess.Popen([sys.executable, "-c", RACER, db.dsn, str(tmp_path / "ed.seed"), str(start)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(2)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    assert results[0] == results[1]
    assert len(rows(db, "federation_content_master")) == 1
    assert len(rows(db, "federation_content_kem_identity")) == 1
