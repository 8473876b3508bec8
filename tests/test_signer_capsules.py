"""The signer capsules, driven as a sibling native module would: through ctypes. The signer-operations
capsule runs its tasks on the engine's runtime through the executor capsule and answers through a
callback on a worker thread; the local-signer capsule carries the local identity."""

import base64
import ctypes
import json
import threading

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import rodad_ovizara as ro
from capsule_abi import api, record_of, spawn
from test_signer import p256_verify


@pytest.fixture
def ed_seed(tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    return str(seed)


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
