"""The directory capsules, driven as a sibling native module would: through ctypes. Operations go
in as DirectoryOp JSON, run on the engine's runtime through the executor capsule, and answer a
DirectoryOpResult through a callback; the shared-instance leases are reached only this way."""

import ctypes
import json
import os
import threading

import pytest

import rodad_ovizara as ro
from capsule_abi import BUILD_OP, RESULT_CALLBACK, TaskOpaque, api, directory_of, spawn
from test_federation_keys import AUTHORITY, NODE, OTHER, b64, record, stored
from timetext import instant


def build(capsule, op: bytes, answers):
    directory = directory_of(capsule)
    done = threading.Event()

    def on_result(ctx, data, length):
        answers.append(ctypes.string_at(data, length).decode())
        done.set()

    callback = RESULT_CALLBACK(on_result)
    task = BUILD_OP(directory.vtable.contents.build_op)(directory.data, op, len(op), callback, None)
    assert task
    return task, done, callback


def run(engine, op, capsule=None):
    if not isinstance(op, bytes):
        op = json.dumps(op).encode()
    answers = []
    task, done, keep = build(capsule or engine.directory_ops_capsule(), op, answers)
    spawn(engine.executor_capsule(), task)
    assert done.wait(10)
    (text,) = answers
    return json.loads(text)


def test_capsule_forms(engine):
    capsule = engine.directory_ops_capsule()
    assert engine.directory_ops_capsule() is capsule
    table = directory_of(capsule).vtable.contents
    assert table.abi_version == 1 and table.build_op and table.drop
    raw = engine.federation_directory_capsule()
    assert engine.federation_directory_capsule() is not raw
    assert api.PyCapsule_GetName(raw) == b"rodad_ovizara::federation_directory"
    with pytest.raises(ValueError):
        api.PyCapsule_GetPointer(capsule, b"rodad_ovizara::federation_directory")
    with pytest.raises(ValueError):
        api.PyCapsule_GetPointer(raw, b"rodad_ovizara::directory_ops_v1")


def acquire(engine, name, pid, stale_after=None):
    op = {"instance_name": name, "owner_pid": pid, "owner_hostname": "host-%d" % pid}
    if stale_after is not None:
        op["stale_after"] = stale_after
    return run(engine, {"AcquireSharedInstanceLease": op})["SharedLease"]


def test_shared_instance_leases(engine):
    first = acquire(engine, "transport", 100)
    assert first["lease_version"] == 1 and first["acquired_at"] == first["last_heartbeat_at"]
    assert first["owner_pid"] == 100 and first["owner_hostname"] == "host-100"
    assert acquire(engine, "transport", 200) is None
    assert acquire(engine, "transport", 100) is None  # not re-entrant
    beat = run(engine, {"HeartbeatSharedInstance": {"lease": first}})["SharedLease"]
    assert beat["lease_version"] == 1 and instant(beat["last_heartbeat_at"]) >= instant(first["last_heartbeat_at"])
    # A zero time-out makes any heartbeat stale: the second process takes over.
    second = acquire(engine, "transport", 200, {"secs": 0, "nanos": 0})
    assert second["lease_version"] == 2 and second["owner_pid"] == 200
    assert run(engine, {"HeartbeatSharedInstance": {"lease": first}}) == {"SharedLease": None}
    assert run(engine, {"ReleaseSharedInstanceLease": {"lease": first}}) == "Unit"
    assert run(engine, {"LookupSharedInstanceLease": {"instance_name": "transport"}})["SharedLease"] == second
    for _ in range(2):
        assert run(engine, {"ReleaseSharedInstanceLease": {"lease": second}}) == "Unit"
    assert run(engine, {"LookupSharedInstanceLease": {"instance_name": "transport"}}) == {"SharedLease": None}
    assert acquire(engine, "transport", 300)["lease_version"] == 1
    # A time-out beyond any representable one falls back to the default; a merely huge one never
    # makes a lease stale.
    assert acquire(engine, "transport", 400, {"secs": 2**64 - 1, "nanos": 0}) is None
    assert acquire(engine, "transport", 400, {"secs": 10**12, "nanos": 0}) is None


PARSE = "directory op parse failure: "


@pytest.mark.parametrize("fields, answer", [
    # The array form holds every field in order; an absent optional one is null.
    ('["arr", 7, "h"]', PARSE + "invalid length 3, expected struct variant "
                         "DirectoryOp::AcquireSharedInstanceLease with 4 elements"),
    ('["arr", 7, "h", null]', "lease 7"),
    ('["arr", 7, "h", [0, 0]]', "lease 7"),
    ('{"instance_name": "arr", "owner_pid": 7, "owner_hostname": "h", "stale_after": null}', "lease 7"),
    ('{"instance_name": "arr", "owner_pid": 7, "owner_hostname": "h", "owner_pid": 8}',
     PARSE + "duplicate field `owner_pid`"),
    ('{"instance_name": "arr", "owner_pid": 2147483648, "owner_hostname": "h"}',
     PARSE + "invalid value: integer `2147483648`, expected i32"),
    # Durations: both members required and no other, or [secs, nanos]; nanos carry into secs.
    ('{"instance_name": "arr", "owner_pid": 7, "owner_hostname": "h", "stale_after": {"secs": 1}}',
     PARSE + "missing field `nanos`"),
    ('{"instance_name": "arr", "owner_pid": 7, "owner_hostname": "h", "stale_after": 30}',
     PARSE + "invalid type: integer `30`, expected struct Duration"),
    ('{"instance_name": "arr", "owner_pid": 7, "owner_hostname": "h", '
     '"stale_after": {"secs": 0, "nanos": 0, "millis": 1}}', PARSE + "unknown field `millis`"),
    ('{"instance_name": "arr", "owner_pid": 7, "owner_hostname": "h", '
     '"stale_after": {"secs": 18446744073709551615, "nanos": 1000000000}}',
     PARSE + "overflow deserializing Duration"),
])
def test_lease_fields_in_every_form(engine, fields, answer):
    text = '{"AcquireSharedInstanceLease": %s}' % fields
    got = run(engine, text.encode())
    if answer.startswith(PARSE):
        assert got["Err"].startswith(answer), got
        assert run(engine, {"LookupSharedInstanceLease": {"instance_name": "arr"}}) == {"SharedLease": None}
    else:
        assert got["SharedLease"]["owner_pid"] == 7


def test_a_carried_duration_counts_its_whole_seconds(engine):
    first = acquire(engine, "carry", 1)
    # 1 s and 1.5 s of nanoseconds is 2.5 s: a heartbeat just taken is not that old yet.
    assert acquire(engine, "carry", 2, {"secs": 1, "nanos": 1_500_000_000}) is None
    assert acquire(engine, "carry", 2, [0, 0])["lease_version"] == 2
    assert run(engine, {"HeartbeatSharedInstance": {"lease": first}}) == {"SharedLease": None}
    lease = run(engine, {"LookupSharedInstanceLease": ["carry"]})["SharedLease"]
    assert run(engine, {"ReleaseSharedInstanceLease": [lease]}) == "Unit"


def test_key_operations(engine):
    rec = record(NODE)
    assert run(engine, {"LookupPublicKey": {"key_id": NODE.key_id}}) == {"PublicKey": None}
    assert run(engine, {"PutPublicKey": {"record": {"record": rec}}}) == "Unit"
    assert run(engine, {"LookupPublicKey": {"key_id": NODE.key_id}})["PublicKey"] == stored(engine, NODE.key_id)
    forged = record(OTHER, scrub_signature_classical=b64(AUTHORITY.ed.sign(b"x")))
    answer = run(engine, {"PutPublicKey": {"record": {"record": forged}}})
    assert answer["Err"].startswith("scrub-signature verification failed: registration hybrid-verify: ")
    assert run(engine, {"ApplyReplicatedKeyRecord": {"record": {"record": forged}}}) == {
        "ReplicatedKeyOutcome": "refused"}
    assert engine.lookup_public_key(OTHER.key_id) is None
    assert run(engine, {"ApplyReplicatedKeyRecord": {"record": {"record": rec}}}) == {
        "ReplicatedKeyOutcome": "unchanged"}
    assert run(engine, {"ListAccordHolders": {}}) == {"KeyRecords": []}


@pytest.mark.parametrize("op, detail", [
    (b"", "directory op parse failure: EOF while parsing a value at line 1 column 0"),
    (b'{"Nope": {}}', "directory op parse failure: unknown variant `Nope`"),
    (b'{"LookupPublicKey": {}}', "directory op parse failure: missing field `key_id`"),
    (b'{"PutRevocation": {}}', "directory op parse failure: missing field `revocation`"),
])
def test_refused_operations_answer_through_the_callback(engine, op, detail):
    answer = run(engine, op)
    assert answer["Err"].startswith(detail)


def test_capsules_work_after_close(engine):
    capsule = engine.directory_ops_capsule()
    executor = engine.executor_capsule()
    engine.close()
    assert run(engine, {"LookupPublicKey": {"key_id": "x"}}, capsule) == {"PublicKey": None}
    assert engine.directory_ops_capsule() is capsule
    assert engine.federation_directory_capsule() is not None
    del executor


def test_operations_are_refused_in_a_forked_child(engine):
    capsule = engine.directory_ops_capsule()
    answers = []
    op = json.dumps({"LookupSharedInstanceLease": {"instance_name": "x"}}).encode()
    pid = os.fork()
    if pid == 0:  # the child polls the task itself: it has no runtime
        try:
            task, _, keep = build(capsule, op, answers)
            cell = ctypes.cast(task, ctypes.POINTER(TaskOpaque)).contents
            cell.vtable.contents.poll(cell.task, None)
            os._exit(0 if answers == ['{"Err":"engine used across fork"}'] else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert run(engine, op, capsule) == {"SharedLease": None}


def test_signer_operations_and_spawns_are_refused_in_a_forked_child(engine):
    from test_signer_capsules import build_op as build_signer_op

    signer_capsule = engine.signer_ops_capsule()
    executor = engine.executor_capsule()
    directory_capsule = engine.directory_ops_capsule()
    pid = os.fork()
    if pid == 0:
        try:
            answers = []
            task, _, keep = build_signer_op(signer_capsule, b'{"KeyId": {}}', answers)
            cell = ctypes.cast(task, ctypes.POINTER(TaskOpaque)).contents
            cell.vtable.contents.poll(cell.task, None)
            signer_refused = [a[1] for a in answers] == ['{"Err":"engine used across fork"}']
            # The executor releases a child's task unrun, and the task still answers, once.
            spawned = []
            task, done, keep2 = build(directory_capsule, b'{"LookupPublicKey": {"key_id": "x"}}', spawned)
            spawn(executor, task)
            unrun = done.is_set() and spawned == ['{"Err":"engine used across fork"}']
            os._exit(0 if signer_refused and unrun else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert run(engine, {"LookupPublicKey": {"key_id": "x"}}) == {"PublicKey": None}
