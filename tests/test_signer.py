"""The engine's deployment signer and its local identity."""

import base64
import os
import stat

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, utils

import rodad_ovizara as ro


def p256_verify(public_b64, signature, message):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(public_b64))
    der = utils.encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    key.verify(der, message, ec.ECDSA(hashes.SHA256()))


def test_software_signer(make_engine, data_dir):
    e = make_engine(signing_key_id="dep")
    key_file = data_dir / "dep.p256.key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert e.keyring_storage_kind() == "software_file"
    public = e.public_key_b64()
    assert len(base64.b64decode(public)) == 65 and base64.b64decode(public)[0] == 4
    sig = e.sign(b"m")
    assert len(sig) == 64 and e.sign(b"m") == sig  # deterministic nonces
    p256_verify(public, sig, b"m")
    p256_verify(public, e.sign(b""), b"")
    ro.reset_engine()
    assert make_engine(signing_key_id="dep").public_key_b64() == public  # the identity survives


@pytest.mark.parametrize("message", ["x", bytearray(b"x"), memoryview(b"x"), None])
def test_sign_takes_bytes_only(engine, message):
    with pytest.raises(TypeError) as exc:
        engine.sign(message)
    assert "'message'" in str(exc.value)


def test_sign_accepts_a_bytes_subclass(engine):
    class B(bytes):
        pass

    assert engine.sign(B(b"abc")) == engine.sign(b"abc")


def test_closed_engine(engine):
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.sign(b"m")
    with pytest.raises(ro.EngineClosed):
        engine.public_key_b64()
    assert engine.keyring_storage_kind() == "software_file"
    with pytest.raises(TypeError):  # argument conversion comes before the usable check
        engine.sign("m")


@pytest.mark.parametrize("key_id", ["../x", "a/b", "x\\y", "..", "", "a\x00b"])
def test_key_ids_that_could_leave_the_data_directory(make_engine, data_dir, key_id):
    with pytest.raises(ValueError):
        make_engine(signing_key_id=key_id)
    assert not data_dir.exists() or not any(p.suffix == ".key" for p in data_dir.rglob("*"))


def test_damaged_key_file_is_kept_aside(make_engine, data_dir):
    data_dir.mkdir()
    (data_dir / "dep.p256.key").write_bytes(b"not a key")
    e = make_engine(signing_key_id="dep")
    assert len(e.sign(b"m")) == 64
    aside = [p for p in data_dir.iterdir() if p.name.startswith("dep.p256.key.damaged-")]
    assert len(aside) == 1 and aside[0].read_bytes() == b"not a key"


def test_bootstrap_lock_file_is_private(make_engine, data_dir):
    make_engine()
    lock = data_dir / ".vazariv-bootstrap.lock"
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600


@pytest.mark.parametrize("kwargs, message", [
    ({"local_key_id": "lk"}, "local_key_id and local_key_path must both be provided or both omitted"),
    ({"local_key_path": "/nowhere"}, "local_key_id and local_key_path must both be provided or both omitted"),
    ({"local_pqc_key_id": "p", "local_pqc_key_path": "/x"}, "local_pqc_key_* requires local_key_id + local_key_path"),
])
def test_local_identity_argument_checks(make_engine, kwargs, message):
    with pytest.raises(ValueError) as exc:
        make_engine(**kwargs)
    assert str(exc.value) == message


def test_local_seed_of_the_wrong_size(make_engine, tmp_path):
    seed = tmp_path / "seed"
    seed.write_bytes(b"\x01" * 31)
    with pytest.raises(ValueError) as exc:
        make_engine(local_key_id="lk", local_key_path=str(seed))
    assert str(exc.value) == f"seed wrong length: got 31 bytes from {seed}, expected 32"


def test_unreadable_local_seed(make_engine, tmp_path):
    with pytest.raises(RuntimeError) as exc:
        make_engine(local_key_id="lk", local_key_path=str(tmp_path / "missing"))
    assert str(exc.value).startswith(f"seed read ({tmp_path / 'missing'}): ")


def test_local_identity_signs_when_the_deployment_key_is_not_ed25519(make_engine, tmp_path):
    raw = bytes(range(32))
    seed = tmp_path / "seed"
    seed.write_bytes(raw)
    e = make_engine(local_key_id="lk", local_key_path=str(seed))
    assert e.keyring_storage_kind() == "in_memory"
    public = ed25519.Ed25519PrivateKey.from_private_bytes(raw).public_key()
    assert base64.b64decode(e.public_key_b64()) == public.public_bytes_raw()
    assert len(e.public_key_b64()) == 44
    public.verify(e.sign(b"hello"), b"hello")


@pytest.fixture
def ed_seed(tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    return str(seed)


@pytest.mark.parametrize("content, exc_type, tail", [
    (b"\x07" * 33, RuntimeError, "Invalid key: ML-DSA-65 seed must be 32 bytes, got 33"),
    (None, RuntimeError, "Operation failed: reading ML-DSA-65 seed from {path}: No such file or directory"),
])
def test_local_pqc_seed_failures(make_engine, ed_seed, tmp_path, content, exc_type, tail):
    path = tmp_path / "pqc.seed"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(exc_type) as exc:
        make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=str(path))
    assert str(exc.value) == f"ML-DSA-65 local seed load ({path}): " + tail.format(path=path)


def test_local_pqc_parameters_come_in_pairs(make_engine, ed_seed):
    with pytest.raises(ValueError) as exc:
        make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk")
    assert str(exc.value) == "pqc_key_id and pqc_key_path must both be provided or both omitted"


def test_local_identity_with_its_pqc_half(make_engine, ed_seed, tmp_path):
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(b"\x11" * 32)
    e = make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk", local_pqc_key_path=str(pqc))
    assert e.keyring_storage_kind() == "in_memory"
