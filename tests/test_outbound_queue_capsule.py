"""The outbound-queue capsules on both back-ends, driven through ctypes as a sibling transport
module drives them: each operation goes in as OutboundQueueOp JSON, runs on the engine's runtime
through the executor capsule and answers an OutboundQueueOpResult through a callback."""

import ctypes
import datetime as dt
import json
import os
import threading
import uuid

import pytest

from capsule_abi import BUILD_OP, RESULT_CALLBACK, TaskOpaque, api, record_of, spawn
from test_federation_keys import AUTHORITY, NODE
from test_outbound_queue import DUE, KEYS, SHA, args, enqueue, now, queue, set_columns  # noqa: F401 - queue is a fixture

OPS_NAME = b"rodad_ovizara::outbound_queue_ops_v1"


class QueueVTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("build_op", ctypes.c_void_p), ("drop", ctypes.c_void_p)]


class QueueHandle(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(QueueVTable))]


def handle_of(capsule):
    return ctypes.cast(record_of(capsule, OPS_NAME), ctypes.POINTER(QueueHandle)).contents


def build(capsule, op: bytes, answers):
    handle = handle_of(capsule)
    done = threading.Event()

    def on_result(ctx, data, length):
        answers.append(ctypes.string_at(data, length).decode())
        done.set()

    callback = RESULT_CALLBACK(on_result)
    task = BUILD_OP(handle.vtable.contents.build_op)(handle.data, op, len(op), callback, None)
    assert task
    return task, done, callback


def run_text(engine, op, capsule=None):
    """The result text of one operation."""
    if not isinstance(op, bytes):
        op = json.dumps(op).encode()
    answers = []
    task, done, keep = build(capsule or engine.outbound_queue_ops_capsule(), op, answers)
    spawn(engine.executor_capsule(), task)
    assert done.wait(20)
    (result,) = answers
    return result


def run(engine, op, capsule=None):
    return json.loads(run_text(engine, op, capsule))


def enqueue_op(**over):
    a = args(**over)
    fields = {k: a[k] for k in ("sender_key_id", "destination_key_id", "message_type", "edge_schema_version",
                                "body_size_bytes", "requires_ack", "max_attempts", "ttl_seconds")}
    fields.update(envelope_bytes=list(a["envelope_bytes"]), body_sha256=list(a["body_sha256"]),
                  initial_next_attempt_after=a["initial_next_attempt_after_rfc3339"])
    if "ack_timeout_seconds" in a:
        fields["ack_timeout_seconds"] = a["ack_timeout_seconds"]
    return {"EnqueueOutbound": fields}


def as_capsule_row(row):
    """The Python dict of a row in the capsule's JSON form."""
    names = {"pending": "Pending", "sending": "Sending", "awaiting_ack": "AwaitingAck", "delivered": "Delivered",
             "abandoned": "Abandoned", "max_attempts": "MaxAttempts", "ttl_expired": "TtlExpired",
             "operator_cancel": "OperatorCancel"}
    out = {}
    for k, v in row.items():
        if isinstance(v, bytes):
            v = list(v)
        elif k in ("status", "abandoned_reason") and v is not None:
            v = names[v]
        elif isinstance(v, str) and v.endswith("+00:00") and k not in ("queue_id", "claimed_by"):
            v = v[:-6] + "Z"
        out[k] = v
    return out


# --- The capsules ----------------------------------------------------------------------------------


def test_capsule_forms(queue, make_engine, db):
    engine, _ = queue
    capsule = engine.outbound_queue_ops_capsule()
    assert engine.outbound_queue_ops_capsule() is capsule
    assert api.PyCapsule_GetName(capsule) == OPS_NAME
    table = handle_of(capsule).vtable.contents
    assert (table.abi_version, table.reserved) == (1, 0) and table.build_op and table.drop
    raw = engine.outbound_queue_capsule()
    assert engine.outbound_queue_capsule() is not raw
    assert api.PyCapsule_GetName(raw) == b"rodad_ovizara::outbound_queue"
    kind = ctypes.cast(api.PyCapsule_GetPointer(raw, b"rodad_ovizara::outbound_queue"),
                       ctypes.POINTER(ctypes.c_void_p * 2)).contents
    assert (kind[0] or 0) == (1 if db.kind == "sqlite" else 0) and kind[1]
    # A second handle object has its own capsule, on the same queue.
    other = make_engine(dsn=db.dsn, signing_key_id="test-key")
    other_capsule = other.outbound_queue_ops_capsule()
    assert other_capsule is not capsule
    qid = run(engine, enqueue_op())["Enqueued"]
    assert run(other, {"OutboundStatusOf": {"queue_id": qid}}, other_capsule)["MaybeRow"]["queue_id"] == qid


def test_the_capsule_outlives_close(queue):
    engine, _ = queue
    capsule = engine.outbound_queue_ops_capsule()
    executor = engine.executor_capsule()
    engine.close()
    answers = []
    task, done, keep = build(capsule, b'{"SweepTtlExpired": {}}', answers)
    spawn(executor, task)
    assert done.wait(20)
    assert answers == ['{"Count":0}']


@pytest.mark.parametrize("kind", ["outbound", "directory"])
def test_a_task_built_before_a_close_runs_on_the_store_it_was_built_for(queue, kind):
    # The task holds its own pin on the store: the capsule it came from, the handle and the close
    # may all be gone before it is spawned.
    engine, _ = queue
    queue_id = enqueue(engine)  # through the method: a capsule of this handle would pin the store itself
    other = engine.engine_handle()
    executor = other.executor_capsule()
    answers = []
    if kind == "outbound":
        capsule = other.outbound_queue_ops_capsule()
        task, done, keep = build(capsule, json.dumps({"OutboundStatusOf": {"queue_id": queue_id}}).encode(), answers)
    else:
        import test_directory_capsules

        capsule = other.directory_ops_capsule()
        task, done, keep = test_directory_capsules.build(
            capsule, json.dumps({"LookupPublicKey": [NODE.key_id]}).encode(), answers)
    del capsule, other  # the handle's cached capsule goes with the handle
    engine.close()
    spawn(executor, task)
    assert done.wait(20)
    (answer,) = answers
    if kind == "outbound":
        assert json.loads(answer)["MaybeRow"]["queue_id"] == queue_id
    else:
        assert json.loads(answer)["PublicKey"]["key_id"] == NODE.key_id


# --- The operations --------------------------------------------------------------------------------


def test_a_row_through_its_whole_life(queue):
    engine, _ = queue
    qid = run(engine, enqueue_op(initial_next_attempt_after_rfc3339=DUE, requires_ack=True,
                                 ack_timeout_seconds=30))["Enqueued"]
    status = run(engine, {"OutboundStatusOf": {"queue_id": qid}})
    assert status == {"MaybeRow": as_capsule_row(engine.outbound_status(qid))}
    assert list(status["MaybeRow"]) == KEYS and status["MaybeRow"]["status"] == "Pending"
    assert status["MaybeRow"]["next_attempt_after"] == "2020-01-01T00:00:00Z"
    [claimed] = run(engine, {"ClaimPendingOutbound": {"batch_size": 10, "claim_duration_seconds": 60,
                                                      "claimed_by": "native"}})["Rows"]
    assert claimed == as_capsule_row(engine.outbound_status(qid))
    assert (claimed["status"], claimed["attempt_count"], claimed["claimed_by"]) == ("Sending", 1, "native")
    assert run(engine, {"MarkTransportDelivered": {"queue_id": qid, "transport": "quic"}}) == "Unit"
    match = run(engine, {"MatchAckToOutbound": {"in_reply_to_sha256": list(SHA)}})
    assert match["MaybeRow"]["status"] == "AwaitingAck"
    assert run(engine, {"MarkAckReceived": {"queue_id": qid, "ack_envelope_bytes": [1, 2, 3]}}) == "Unit"
    row = run(engine, {"OutboundStatusOf": [qid]})["MaybeRow"]
    assert (row["status"], row["ack_envelope_bytes"]) == ("Delivered", [1, 2, 3])
    assert row["delivered_at"].endswith("Z") and engine.outbound_status(qid)["delivered_at"].endswith("+00:00")
    assert run(engine, {"MatchAckToOutbound": [list(SHA)]}) == {"MaybeRow": None}


def test_a_claim_by_an_empty_name_through_the_capsule(queue):
    engine, _ = queue
    qid = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    [claimed] = run(engine, {"ClaimPendingOutbound": {"batch_size": 10, "claim_duration_seconds": 60,
                                                      "claimed_by": ""}})["Rows"]
    assert (claimed["queue_id"], claimed["status"], claimed["claimed_by"]) == (qid, "Sending", "")
    assert engine.outbound_status(qid)["claimed_by"] == ""


def test_failure_outcomes(queue):
    engine, _ = queue
    qid = enqueue(engine, max_attempts=2, initial_next_attempt_after_rfc3339=DUE)
    fail = {"MarkTransportFailed": {"queue_id": qid, "transport": "quic", "error_class": "timeout",
                                    "error_detail": "no answer", "next_attempt_after": "2020-01-01T02:00:00+02:00"}}
    engine.claim_pending_outbound(10, 60, "w")
    assert run(engine, fail) == {"FailureOutcome": {"Retrying": {"attempt": 1}}}
    assert engine.outbound_status(qid)["next_attempt_after"] == "2020-01-01T00:00:00+00:00"
    engine.claim_pending_outbound(10, 60, "w")
    assert run(engine, fail) == {"FailureOutcome": "Abandoned"}
    assert run(engine, {"ListOutbound": {"filter": {"status": "Abandoned"}, "limit": 5}})["Rows"][0][
        "abandoned_reason"] == "MaxAttempts"
    assert run(engine, {"ReplayAbandoned": {"queue_id": qid}}) == "Unit"
    assert run(engine, {"CancelOutbound": {"queue_id": qid}}) == "Unit"
    assert engine.outbound_status(qid)["abandoned_reason"] == "operator_cancel"
    assert run(engine, {"MarkReplayResolved": {"queue_id": qid}}) == "Unit"
    assert engine.outbound_status(qid)["status"] == "abandoned"


def test_sweeps_and_counts(queue):
    engine, db = queue
    for op in ({"SweepTtlExpired": {}}, {"SweepAckTimeouts": {}}, {"SweepExpiredClaims": {}},
               {"SweepExpiredClaims": {"unknown": [1, {"x": None}]}}, {"SweepTtlExpired": []}):
        assert run(engine, op) == {"Count": 0}
    old = enqueue(engine, ttl_seconds=60)
    set_columns(db, old, enqueued_at=now() - dt.timedelta(seconds=61))
    assert run(engine, {"SweepTtlExpired": {}}) == {"Count": 1}
    qid = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    engine.claim_pending_outbound(1, -1, "w")
    assert run(engine, {"SweepExpiredClaims": {}}) == {"Count": 1}
    assert engine.outbound_status(qid)["status"] == "pending"


def test_listing_through_the_capsule(queue):
    engine, db = queue
    ids = [enqueue(engine) for _ in range(12)]
    for i, qid in enumerate(ids):
        set_columns(db, qid, enqueued_at=dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(seconds=i))
    rows = run(engine, {"ListOutbound": {"filter": {}, "limit": 10}})["Rows"]
    assert [r["queue_id"] for r in rows] == ids[:10]
    after = {"ListOutbound": {"filter": {"status": "Pending", "enqueued_after": "2024-01-01T02:00:10+02:00",
                                         "sender_key_id": AUTHORITY.key_id, "message_type": None}, "limit": 10}}
    assert [r["queue_id"] for r in run(engine, after)["Rows"]] == ids[10:]
    assert run(engine, {"ListOutbound": {"filter": {"status": "Sending"}, "limit": 10}}) == {"Rows": []}


# Operation text -> the exact answer, the same on both back-ends.
ANSWERS = [
    ('"SweepTtlExpired"', "outbound op parse failure: invalid type: unit variant, expected struct variant"),
    ("not json", "outbound op parse failure: expected value at line 1 column 1"),
    ('{"ListOutbound": {"filter": {}}}', "outbound op parse failure: missing field `limit` at line 1 column 31"),
    ('{"ListOutbound": {"filter": {"status": "pending"}, "limit": 1}}',
     "outbound op parse failure: unknown variant `pending`, expected one of `Pending`, `Sending`, `AwaitingAck`, "
     "`Delivered`, `Abandoned` at line 1 column 48"),
    ('{"SweepTtlExpired": {}} {"SweepTtlExpired": {}}',
     "outbound op parse failure: trailing characters at line 1 column 25"),
    # Read front to back: the first fault met wins, the field's or the text's.
    ('{"ListOutbound": {"filter": {"status": "pending"}, "limit": 1}} junk',
     "outbound op parse failure: unknown variant `pending`, expected one of `Pending`, `Sending`, `AwaitingAck`, "
     "`Delivered`, `Abandoned` at line 1 column 48"),
    ('{"ListOutbound": {"filter": {}, "limit": 1.5, ',
     "outbound op parse failure: invalid type: floating point `1.5`, expected i64 at line 1 column 44"),
    ('{"ListOutbound": {"filter": {}, "limit": 1}, "CancelOutbound": {}}',
     "outbound op parse failure: expected value at line 1 column 44"),
    ('{"ListOutbound": {"filter": {"status": "Pending", ',
     "outbound op parse failure: EOF while parsing a value at line 1 column 50"),
    ('{"MatchAckToOutbound": {"in_reply_to_sha256": [1, 2]}}',
     "outbound op parse failure: invalid length 2, expected an array of length 32 at line 1 column 52"),
    ('{"ClaimPendingOutbound": {"batch_size": -1, "claim_duration_seconds": 1, "claimed_by": "w"}}',
     "invalid argument: batch_size must not be negative: -1"),
    ('{"ListOutbound": {"filter": {}, "limit": -3}}', "invalid argument: limit must not be negative: -3"),
    ('{"ClaimPendingOutbound": [1, 10000000000000000, "w"]}',
     "invalid argument: claim_duration_seconds out of range: 10000000000000000"),
    ('{"MarkAckReceived": {"queue_id": "00000000-0000-4000-8000-000000000000", "ack_envelope_bytes": []}}',
     "invalid state transition: queue_id 00000000-0000-4000-8000-000000000000 not in 'awaiting_ack'"),
]


@pytest.mark.parametrize("op,err", ANSWERS)
def test_refusals_answer_err_with_their_text(queue, op, err):
    engine, _ = queue
    assert run_text(engine, op.encode()) == json.dumps({"Err": err}, separators=(",", ":"))


def test_store_failures_carry_their_detail(queue):
    engine, db = queue
    assert run(engine, {"CancelOutbound": {"queue_id": "not-a-uuid"}}) == "Unit"
    assert run(engine, enqueue_op(sender_key_id="no-such-key")) == {
        "Err": 'invalid argument: sender_key_id "no-such-key" is not a key of the federation directory: register it '
               'first'}
    assert run(engine, enqueue_op(max_attempts=0)) == {
        "Err": "invalid argument: max_attempts + ttl_seconds must be > 0"}
    qid = str(uuid.uuid4()) if db.kind == "postgres" else "none"
    assert run(engine, {"MarkTransportDelivered": {"queue_id": qid, "transport": "t"}}) == {
        "Err": f"invalid state transition: queue_id {qid} not in 'sending'"}
    assert run(engine, {"ReplayAbandoned": {"queue_id": qid}}) == {
        "Err": f"invalid state transition: queue_id {qid} not in 'abandoned'"}
    assert run(engine, {"OutboundStatusOf": {"queue_id": qid, "extra": True}}) == {"MaybeRow": None}


def test_a_forked_child_gets_the_fork_refusal(queue):
    engine, _ = queue
    capsule = engine.outbound_queue_ops_capsule()
    op = b'{"SweepTtlExpired": {}}'
    pid = os.fork()
    if pid == 0:  # the child has no runtime: it polls the task itself
        try:
            answers, keep = [], []
            for text_ in (op, b"not json"):
                task, _, callback = build(capsule, text_, answers)
                cell = ctypes.cast(task, ctypes.POINTER(TaskOpaque)).contents
                cell.vtable.contents.poll(cell.task, None)
                keep.append(callback)
            os._exit(0 if answers == ['{"Err":"engine used across fork"}'] * 2 else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert run(engine, op, capsule) == {"Count": 0}
