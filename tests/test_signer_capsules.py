"""The signer capsules, driven as a sibling native module would: through ctypes. The signer-operations
capsule runs its tasks on the engine's runtime through the executor capsule and answers through a
callback on a worker thread; the local-signer capsule carries the local identity."""

import base64
import ctypes
import json
import os
import threading

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import rodad_ovizara as ro
from capsule_abi import TaskOpaque, api, record_of, spawn
from test_signer import p256_verify


@pytest.fixture
def ed_seed(tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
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
    (tmp_path / "pqc.seed").chmod(0o600)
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
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"  \n ", "EOF while parsing a value at line 2 column 1"),
    (b'{"KeyId": {}', "EOF while parsing an object at line 1 column 12"),
    (b"{}", "expected value at line 1 column 2"),
    (b"[1]", "expected value at line 1 column 1"),
    (b"7", "expected value at line 1 column 1"),
    (b'{"KeyId": {}, "Sign": {}}', "expected value at line 1 column 13"),
    (b'{"KeyId": {}\n ,"KeyId": {}}', "expected value at line 2 column 2"),
    (b'{"KeyId": {}} x', "trailing characters at line 1 column 15"),
    (b'{"Sign": {}}', "missing field `data` at line 1 column 11"),
    (b'{"PqcSign": {"x": 1}}', "missing field `data` at line 1 column 20"),
    (b'{"Sign": {"data": [], "data": []}}', "duplicate field `data` at line 1 column 28"),
    (b'{"Sign": {"data": [256]}}', "invalid value: integer `256`, expected u8 at line 1 column 22"),
    (b'{"Sign": {"data": [-1]}}', "invalid value: integer `-1`, expected u8 at line 1 column 21"),
    (b'{"Sign": {"data": [1.5]}}', "invalid type: floating point `1.5`, expected u8 at line 1 column 22"),
    (b'{"Sign": {"data": "aGk="}}', 'invalid type: string "aGk=", expected a sequence at line 1 column 24'),
    (b'{"Sign": []}', "invalid length 0, expected struct variant SignerOp::Sign with 1 element at line 1 column 11"),
    (b'{"Sign":[]}', "invalid length 0, expected struct variant SignerOp::Sign with 1 element at line 1 column 10"),
    (b'{"Sign": [[1], [2]]}', "trailing characters at line 1 column 16"),
    (b'{"Sign": 5}', "invalid type: integer `5`, expected struct variant SignerOp::Sign at line 1 column 10"),
    (b'{"KeyId": 7}', "invalid type: integer `7`, expected struct variant SignerOp::KeyId at line 1 column 11"),
    (b'{"Nope": {}}', UNKNOWN.format("Nope") + " at line 1 column 7"),
    (b'{"keyid": {}}', UNKNOWN.format("keyid") + " at line 1 column 8"),
    (b'"Nope"', UNKNOWN.format("Nope") + " at line 1 column 6"),
    # Read front to back: the first fault met wins, the field's or the text's.
    (b'{"Sign":{"data":"x"}} junk', 'invalid type: string "x", expected a sequence at line 1 column 19'),
    (b'{"Sign": {"data": [256, ', "invalid value: integer `256`, expected u8 at line 1 column 22"),
    (b'{"Sign": {"data": [], "data": [1}', "duplicate field `data` at line 1 column 28"),
    (b'{"Sign": {"data": 5 x', "invalid type: integer `5`, expected a sequence at line 1 column 19"),
    (b'{"Sign": 5', "invalid type: integer `5`, expected struct variant SignerOp::Sign at line 1 column 10"),
    (b'{"Sign": {"x": [1, 2}', "expected `,` or `]` at line 1 column 21"),
    (b'{"Sign": {"data": [1]}', "EOF while parsing an object at line 1 column 22"),
    (b'{"KeyId": {}, "Sign": ', "expected value at line 1 column 13"),
    (b'{"Sign": [[1], ', "EOF while parsing a value at line 1 column 15"),
    # A bare name is the one message without a position.
    (b'"KeyId"', "invalid type: unit variant, expected struct variant"),
    (b'"Sign"', "invalid type: unit variant, expected struct variant"),
])
def test_malformed_operations_answer_through_the_callback(engine, op, detail):
    assert json.loads(signer_op(engine, op)) == {"Err": "signer op parse failure: " + detail}


def test_exactly_the_given_bytes_are_signed(engine):
    public = engine.public_key_b64()
    # A member that is no field is skipped; the single byte alone is signed, with nothing added.
    answer = json.loads(signer_op(engine, b'{"Sign": {"data": [1], "note": {"deep": [[[]]]}}}'))
    p256_verify(public, bytes(answer["Signature"]), b"\x01")
    with pytest.raises(Exception):
        p256_verify(public, bytes(answer["Signature"]), b"\x01\x00")
    message = bytes(range(256))
    answer = json.loads(signer_op(engine, {"Sign": {"data": list(message)}}))
    p256_verify(public, bytes(answer["Signature"]), message)
    first, second = (signer_op(engine, {"PublicKey": []}) for _ in range(2))
    assert first == second == '{"PublicKey":[%s]}' % ",".join(map(str, base64.b64decode(public)))


def test_a_buffer_freed_after_build_op_gives_the_same_answer(engine):
    buffer = ctypes.create_string_buffer(b'{"KeyId": {}}')
    answers = []
    task, done, keep = build_op(engine.signer_ops_capsule(), buffer.raw[:-1], answers)
    ctypes.memset(buffer, ord("x"), len(buffer))
    del buffer
    spawn(engine.executor_capsule(), task)
    assert done.wait(10) and answers[0][1] == '{"KeyId":"test-deployment-key"}'


FORK_ERROR = '{"Err":"engine used across fork"}'


def test_a_forked_child_gets_the_fork_answer(engine):
    capsule, executor = engine.signer_ops_capsule(), engine.executor_capsule()
    before = []
    built_before, before_done, keep = build_op(capsule, b'{"KeyId": {}}', before)
    pid = os.fork()
    if pid == 0:
        try:
            outcomes, built = [], [(built_before, before)]
            keep_alive = []
            for op in (b'{"Sign": {"data": [1]}}', b"nonsense"):
                answers = []
                task, _, callback = build_op(capsule, op, answers)
                keep_alive.append(callback)
                built.append((task, answers))
            # Polled by the child itself, built before or after the fork, decodable or not.
            for task, answers in built:
                cell = ctypes.cast(task, ctypes.POINTER(TaskOpaque)).contents
                cell.vtable.contents.poll(cell.task, None)
                outcomes.append([a[1] for a in answers] == [FORK_ERROR])
            # Handed to the executor: released there, the task still answers, once.
            answers = []
            task, done, keep2 = build_op(capsule, b'{"PublicKey": {}}', answers)
            spawn(executor, task)
            outcomes.append(done.is_set() and [a[1] for a in answers] == [FORK_ERROR])
            os._exit(0 if all(outcomes) else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    spawn(executor, built_before)
    assert signer_op(engine, {"KeyId": {}}) == '{"KeyId":"test-deployment-key"}'
    # The two tasks may run on different workers: wait for the first one's own answer.
    assert before_done.wait(10)
    assert [a[1] for a in before] == ['{"KeyId":"test-deployment-key"}']


SIGN_LOGGED = """
import ctypes, json, sys, threading
sys.path.insert(0, sys.argv[2])
import rodad_ovizara as ro
from test_signer_capsules import signer_op
e = ro.Engine(sys.argv[1], "logged-key")
print(signer_op(e, {"Sign": {"data": list(b"SECRETPAYLOAD")}})[:13])
"""


def test_each_sign_is_logged_without_its_data(dsn, data_dir):
    import pathlib
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", SIGN_LOGGED, dsn, str(pathlib.Path(__file__).parent)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "NUVRA_DATA_DIR": str(data_dir), "RODAD_OVIZARA_LOG": "debug"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == '{"Signature":'
    lines = [line for line in done.stderr.splitlines() if "signer op Sign" in line]
    assert len(lines) == 1
    assert "key_id=logged-key" in lines[0] and "data_len=13" in lines[0]
    payload = list(b"SECRETPAYLOAD")
    for shown in ("SECRETPAYLOAD", ",".join(map(str, payload)), bytes(payload).hex()):
        assert shown not in done.stderr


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
