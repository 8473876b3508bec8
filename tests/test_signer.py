"""The engine's deployment signer and its local identity."""

import base64
import ctypes
import json
import os
import stat
import threading

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, utils

import rodad_ovizara as ro
from capsule_abi import api, record_of, spawn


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


# ---------------------------------------------------------------------------------------------
# Signer capsules, driven as a sibling native module would: through ctypes.

SIGNER_OPS = b"rodad_ovizara::signer_ops_v1"
RESULT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint64)
BUILD_OP = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64, RESULT_CALLBACK,
                            ctypes.c_void_p)


class SignerVTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("build_op", ctypes.c_void_p), ("drop", ctypes.c_void_p)]


class Signer(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(SignerVTable))]


def build_op(signer_capsule, op: bytes, answers):
    """Builds the task of one operation; its callback appends (ctx, JSON text, thread) to `answers`."""
    signer = ctypes.cast(record_of(signer_capsule, SIGNER_OPS), ctypes.POINTER(Signer)).contents
    assert signer.vtable.contents.abi_version == 1
    done = threading.Event()

    def on_result(ctx, data, length):
        answers.append((ctx, ctypes.string_at(data, length).decode(), threading.get_ident()))
        done.set()

    callback = RESULT_CALLBACK(on_result)
    task = BUILD_OP(signer.vtable.contents.build_op)(signer.data, op, len(op), callback, 77)
    assert task
    return task, done, callback


def signer_op(engine, op, signer_capsule=None):
    """Runs one operation through the capsules; the answer as text."""
    if not isinstance(op, bytes):
        op = json.dumps(op).encode()
    answers = []
    task, done, keep = build_op(signer_capsule or engine.signer_ops_capsule(), op, answers)
    assert not answers  # never answered from build_op itself
    spawn(engine.executor_capsule(), task)
    assert done.wait(10)
    (ctx, text, thread), = answers
    assert ctx == 77 and thread != threading.get_ident()
    return text


def test_signer_ops_capsule_is_cached_per_engine_object(engine):
    capsule = engine.signer_ops_capsule()
    assert api.PyCapsule_GetName(capsule) == SIGNER_OPS
    assert engine.signer_ops_capsule() is capsule
    assert engine.engine_handle().signer_ops_capsule() is not capsule


def test_signer_operations(engine):
    assert signer_op(engine, {"KeyId": {}}) == '{"KeyId":"test-deployment-key"}'
    public = bytes(json.loads(signer_op(engine, {"PublicKey": {}}))["PublicKey"])
    assert base64.b64encode(public).decode() == engine.public_key_b64()
    for message in (b"", b"capsule message"):
        answer = signer_op(engine, {"Sign": {"data": list(message)}})
        assert answer.startswith('{"Signature":[') and " " not in answer
        p256_verify(engine.public_key_b64(), bytes(json.loads(answer)["Signature"]), message)
    # The positional form of the fields.
    p256_verify(engine.public_key_b64(), bytes(json.loads(signer_op(engine, {"Sign": [[1, 2]]}))["Signature"]), b"\x01\x02")
    assert signer_op(engine, {"KeyId": []}) == '{"KeyId":"test-deployment-key"}'
    assert signer_op(engine, {"PqcSign": {"data": [1]}}) == '{"MaybeSignature":null}'
    assert signer_op(engine, {"PqcPublicKey": {}}) == '{"MaybePublicKey":null}'


def test_pqc_operations_with_a_local_ml_dsa_identity(make_engine, ed_seed, tmp_path):
    from cryptography.hazmat.primitives.asymmetric import mldsa

    seed = bytes(range(100, 132))
    (tmp_path / "pqc.seed").write_bytes(seed)
    e = make_engine(local_key_id="lk", local_key_path=ed_seed, local_pqc_key_id="pk",
                    local_pqc_key_path=str(tmp_path / "pqc.seed"))
    expected = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed).public_key()
    public = bytes(json.loads(signer_op(e, {"PqcPublicKey": {}}))["MaybePublicKey"])
    assert public == expected.public_bytes_raw()
    signature = bytes(json.loads(signer_op(e, {"PqcSign": {"data": [5, 6]}}))["MaybeSignature"])
    assert len(signature) == 3309
    expected.verify(signature, b"\x05\x06")
    # The classical half is the local Ed25519 identity here.
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32))).public_key()
    ed.verify(bytes(json.loads(signer_op(e, {"Sign": {"data": [9]}}))["Signature"]), b"\x09")


UNKNOWN = "unknown variant `{}`, expected one of `Sign`, `PqcSign`, `PublicKey`, `PqcPublicKey`, `KeyId`"


@pytest.mark.parametrize("op, detail", [
    (b'{"KeyId": {}', "EOF while parsing an object at line 1 column 12"),
    (b'{"Sign": {}}', "missing field `data` at line 1 column 11"),
    (b'{"Sign": {"data": [], "data": []}}', "duplicate field `data` at line 1 column 28"),
    (b'{"Sign": {"data": [256]}}', "invalid value: integer `256`, expected u8 at line 1 column 22"),
    (b'{"Sign": {"data": [-1]}}', "invalid value: integer `-1`, expected u8 at line 1 column 21"),
    (b'{"Nope": {}}', UNKNOWN.format("Nope") + " at line 1 column 7"),
    (b'"Nope"', UNKNOWN.format("Nope") + " at line 1 column 6"),
    (b'"KeyId"', "invalid type: unit variant, expected struct variant at line 1 column 7"),
])
def test_malformed_operations_answer_through_the_callback(engine, op, detail):
    assert json.loads(signer_op(engine, op)) == {"Err": "signer op parse failure: " + detail}


def test_the_signer_capsule_outlives_close_and_its_engine_object(make_engine):
    engine = make_engine()
    capsule, executor = engine.signer_ops_capsule(), engine.executor_capsule()
    answers = []
    task, done, keep = build_op(capsule, b'{"KeyId": {}}', answers)  # built before close
    engine.close()
    assert engine.signer_ops_capsule() is capsule
    del engine
    ro.reset_engine()
    spawn(executor, task)
    assert done.wait(10)
    assert answers[0][1] == '{"KeyId":"test-deployment-key"}'
    answers.clear()
    task, done, keep = build_op(capsule, b'{"Sign": {"data": []}}', answers)  # built after
    spawn(executor, task)
    assert done.wait(10)
    assert answers[0][1].startswith('{"Signature":[')


def test_local_signer_capsule(make_engine, ed_seed):
    with pytest.raises(ValueError) as exc:
        make_engine().local_signer_capsule()
    assert str(exc.value) == "local_signer_unavailable"
    ro.reset_engine()
    e = make_engine(local_key_id="lk", local_key_path=ed_seed)
    first, second = e.local_signer_capsule(), e.local_signer_capsule()
    assert first is not second
    assert api.PyCapsule_GetName(first) == b"rodad_ovizara::local_signer"
    assert api.PyCapsule_GetPointer(first, b"rodad_ovizara::local_signer")
    e.close()
    assert api.PyCapsule_GetName(e.local_signer_capsule()) == b"rodad_ovizara::local_signer"
