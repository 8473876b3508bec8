"""The outbound queue on both back-ends: enqueue and status, claims (also from several threads and
processes), transport outcomes, acknowledgements and their time-outs, TTL expiry, cancellation,
replay and listing. Times that must lie in the past are written into the table directly."""

import datetime as dt
import hashlib
import multiprocessing
import os
import re
import threading
import uuid

import psycopg
import pytest

import rodad_ovizara as ro
from conftest import raises
from dbaccess import Db
from test_federation_keys import AUTHORITY, NODE, OTHER, record, text

UTC = dt.timezone.utc
TABLE = "edge_outbound_queue"
SHA = hashlib.sha256(b"body").digest()

KEYS = ["queue_id", "sender_key_id", "destination_key_id", "message_type", "edge_schema_version",
        "envelope_bytes", "body_sha256", "body_size_bytes", "status", "enqueued_at", "next_attempt_after",
        "last_attempt_at", "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason",
        "attempt_count", "max_attempts", "ttl_seconds", "last_error_class", "last_error_detail",
        "last_transport", "requires_ack", "ack_timeout_seconds", "ack_envelope_bytes", "ack_received_at",
        "claimed_until", "claimed_by"]

DUE = "2020-01-01T00:00:00Z"
# Rows are not due unless a test makes them so: a claim then takes only the rows meant for it.
LATER = "2200-01-01T00:00:00Z"


@pytest.fixture
def queue(store):
    """An engine with two registered federation keys and a direct connection to its database."""
    engine, db = store
    for key in (AUTHORITY, NODE):
        engine.put_public_key(text(record(key)))
    return engine, db


def args(**over):
    a = dict(sender_key_id=AUTHORITY.key_id, destination_key_id=NODE.key_id, message_type="edge.msg",
             edge_schema_version="1", envelope_bytes=b"envelope", body_sha256=SHA, body_size_bytes=4,
             requires_ack=False, max_attempts=3, ttl_seconds=3600, initial_next_attempt_after_rfc3339=LATER)
    a.update(over)
    return a


def enqueue(engine, **over):
    return engine.enqueue_outbound(**args(**over))


def now():
    return dt.datetime.now(UTC)


def parse(text_):
    return dt.datetime.fromisoformat(text_)


def stored_time(db, when):
    """A time as the engine stores it on the database's back-end."""
    if db.kind == "postgres":
        return when
    fraction = when.microsecond
    base = when.strftime("%Y-%m-%dT%H:%M:%S")
    if fraction == 0:
        return base + "+00:00"
    if fraction % 1000 == 0:
        return f"{base}.{fraction // 1000:03d}+00:00"
    return f"{base}.{fraction:06d}+00:00"


def set_columns(db, queue_id, **columns):
    """Writes columns of one row directly; datetimes in the back-end's stored form."""
    names = list(columns)
    values = [stored_time(db, v) if isinstance(v, dt.datetime) else v for v in columns.values()]
    sql = f"UPDATE {TABLE} SET " + ", ".join(f"{n} = ?" for n in names) + f" WHERE {db.as_text('queue_id')} = ?"
    if db.kind == "postgres":
        sql = sql.replace(TABLE, "reruzuver." + TABLE)
    db.execute(sql, values + [queue_id])


def claimed(engine, queue_id, duration=3600, by="worker"):
    """Claims rows until `queue_id` is among them; the row's dict."""
    for _ in range(50):
        rows = engine.claim_pending_outbound(10, duration, by)
        for row in rows:
            if row["queue_id"] == queue_id:
                return row
        assert rows, "row never came due"
    raise AssertionError("row not claimed")


def sent(engine, db, **over):
    """A row in 'sending'."""
    qid = enqueue(engine, **dict(dict(initial_next_attempt_after_rfc3339=DUE), **over))
    claimed(engine, qid)
    return qid


def awaiting(engine, db, **over):
    """A row in 'awaiting_ack'."""
    qid = sent(engine, db, **dict(dict(requires_ack=True, ack_timeout_seconds=30), **over))
    engine.mark_transport_delivered(qid, "quic")
    return qid


# --- Enqueue and status ----------------------------------------------------------------------------


def test_enqueue_then_status_gives_the_pending_row(queue):
    engine, db = queue
    before = now()
    qid = enqueue(engine, initial_next_attempt_after_rfc3339="2026-03-01T12:00:00+02:00", requires_ack=True,
                  ack_timeout_seconds=45, envelope_bytes=b"", body_size_bytes=8388608)
    after = now()
    if db.kind == "sqlite":
        stamp, pid = qid.split("-")
        assert re.fullmatch("[0-9a-f]+", stamp) and pid == format(os.getpid(), "x")
        assert before.timestamp() - 1 < int(stamp, 16) / 1e9 < after.timestamp() + 1
    else:
        assert str(uuid.UUID(qid)) == qid
    row = engine.outbound_status(qid)
    assert list(row) == KEYS
    assert row["queue_id"] == qid and row["status"] == "pending" and row["attempt_count"] == 0
    assert row["next_attempt_after"] == "2026-03-01T10:00:00+00:00"
    assert before - dt.timedelta(milliseconds=1) <= parse(row["enqueued_at"]) <= after
    assert row["enqueued_at"].endswith("+00:00")
    assert (row["envelope_bytes"], row["body_sha256"], row["body_size_bytes"]) == (b"", SHA, 8388608)
    assert (row["requires_ack"], row["ack_timeout_seconds"], row["max_attempts"], row["ttl_seconds"]) == (
        True, 45, 3, 3600)
    assert (row["sender_key_id"], row["destination_key_id"], row["message_type"], row["edge_schema_version"]) == (
        AUTHORITY.key_id, NODE.key_id, "edge.msg", "1")
    optional = ["last_attempt_at", "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason",
                "last_error_class", "last_error_detail", "last_transport", "ack_envelope_bytes", "ack_received_at",
                "claimed_until", "claimed_by"]
    assert {k: row[k] for k in optional} == dict.fromkeys(optional)
    # Without an ACK the time-out is kept as given, whatever its sign.
    assert engine.outbound_status(enqueue(engine, ack_timeout_seconds=-5))["ack_timeout_seconds"] == -5


# Text given -> text shown, per back-end (PostgreSQL keeps whole microseconds).
TIME_FORMS = [
    ("2026-03-01T12:00:00Z", "2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00+00:00"),
    ("2026-03-01T12:00:00.25Z", "2026-03-01T12:00:00.250+00:00", "2026-03-01T12:00:00.250+00:00"),
    ("2026-03-01T12:00:00.000001Z", "2026-03-01T12:00:00.000001+00:00", "2026-03-01T12:00:00.000001+00:00"),
    ("2026-03-01T12:00:00.000000001Z", "2026-03-01T12:00:00.000000001+00:00", "2026-03-01T12:00:00+00:00"),
    ("2026-03-01 12:00:00z", "2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00+00:00"),
    ("2026-03-01T01:30:00-10:30", "2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00+00:00"),
]


def test_times_are_normalised_to_utc(queue):
    engine, db = queue
    for given, on_sqlite, on_postgres in TIME_FORMS:
        row = engine.outbound_status(enqueue(engine, initial_next_attempt_after_rfc3339=given))
        assert row["next_attempt_after"] == (on_sqlite if db.kind == "sqlite" else on_postgres), given


# The same refusals on both back-ends, and no row left behind.
ENQUEUE_REFUSALS = [
    (dict(body_sha256=SHA[:31]), ValueError, "body_sha256 must be 32 bytes, got 31"),
    (dict(body_sha256=SHA + b"x"), ValueError, "body_sha256 must be 32 bytes, got 33"),
    (dict(initial_next_attempt_after_rfc3339="2026-03-01T12:00:00"), ValueError,
     "initial_next_attempt_after_rfc3339 parse: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
    (dict(body_size_bytes=0), ValueError, "outbound_invalid_argument"),
    (dict(body_size_bytes=8388609), ValueError, "outbound_invalid_argument"),
    (dict(max_attempts=0), ValueError, "outbound_invalid_argument"),
    (dict(ttl_seconds=0), ValueError, "outbound_invalid_argument"),
    (dict(ttl_seconds=-1), ValueError, "outbound_invalid_argument"),
    (dict(requires_ack=True), ValueError, "outbound_invalid_argument"),
    (dict(requires_ack=True, ack_timeout_seconds=0), ValueError, "outbound_invalid_argument"),
    (dict(ttl_seconds=9223372036854776), ValueError, "outbound_invalid_argument"),
    (dict(requires_ack=True, ack_timeout_seconds=2 ** 62), ValueError, "outbound_invalid_argument"),
    (dict(ack_timeout_seconds=-(2 ** 62)), ValueError, "outbound_invalid_argument"),
    (dict(sender_key_id=OTHER.key_id), ValueError, "outbound_invalid_argument"),
    (dict(destination_key_id="no-such-key"), ValueError, "outbound_invalid_argument"),
]


@pytest.mark.parametrize("over,cls,message", ENQUEUE_REFUSALS)
def test_enqueue_refusals_are_the_same_on_both_back_ends(queue, over, cls, message):
    engine, _ = queue
    raises(cls, message, engine.enqueue_outbound, **args(**over))
    assert engine.list_outbound() == []


def test_enqueue_accepts_the_duration_limit(queue):
    engine, _ = queue
    qid = enqueue(engine, ttl_seconds=9223372036854775, requires_ack=True, ack_timeout_seconds=9223372036854775)
    assert engine.outbound_status(qid)["ttl_seconds"] == 9223372036854775


def test_enqueue_keeps_its_texts_and_envelope_as_given(queue):
    # No text of the row is an id, and the stated body size is the caller's word: nothing is
    # compared with the envelope, which is stored whole.
    engine, _ = queue
    envelope = os.urandom(8 << 20)
    qid = enqueue(engine, message_type="m" * (1 << 20), edge_schema_version="", envelope_bytes=envelope,
                  body_size_bytes=1)
    row = engine.outbound_status(qid)
    assert (row["message_type"], row["edge_schema_version"]) == ("m" * (1 << 20), "")
    assert (row["envelope_bytes"], row["body_size_bytes"], row["body_sha256"]) == (envelope, 1, SHA)
    assert [r["queue_id"] for r in engine.list_outbound(message_type="m" * (1 << 20))] == [qid]


@pytest.mark.parametrize("over,cls,param", [
    (dict(envelope_bytes=bytearray(b"x")), TypeError, "envelope_bytes"),
    (dict(body_sha256=memoryview(SHA)), TypeError, "body_sha256"),
    (dict(body_size_bytes=2 ** 31), OverflowError, "body_size_bytes"),
    (dict(requires_ack=1), TypeError, "requires_ack"),
    (dict(ttl_seconds=2 ** 63), OverflowError, "ttl_seconds"),
    (dict(message_type=None), TypeError, "message_type"),
])
def test_enqueue_argument_types(queue, over, cls, param):
    engine, _ = queue
    with pytest.raises(cls) as exc:
        engine.enqueue_outbound(**args(**over))
    assert f"while processing '{param}'" in getattr(exc.value, "__notes__", [])


def test_status_of_ids_that_match_nothing(queue):
    engine, db = queue
    qid = enqueue(engine)
    assert engine.outbound_status(str(uuid.uuid4())) is None
    assert engine.outbound_status("") is None
    if db.kind == "sqlite":
        assert engine.outbound_status(qid.upper()) is None
    else:
        assert engine.outbound_status(qid.upper())["queue_id"] == qid



# Texts no back-end could have handed out as a queue id: PostgreSQL cannot read them as UUIDs, and
# SQLite's ids have another form. Each names no row, alike on both back-ends.
NOT_QUEUE_IDS = ["", "not-a-uuid", "17979cfe3d85cd15-4d", "{%s" % uuid.UUID(int=1), "%s-" % uuid.UUID(int=1),
                 str(uuid.UUID(int=1)).replace("-", "--", 1), uuid.UUID(int=1).hex + "0"]
NO_ROW_ANSWERS = [
    ("outbound_status", lambda e, q: e.outbound_status(q), None),
    ("mark_transport_delivered", lambda e, q: e.mark_transport_delivered(q, "t"), ValueError),
    ("mark_transport_failed", lambda e, q: e.mark_transport_failed(q, "c", "d", "t", DUE), ValueError),
    ("mark_replay_resolved", lambda e, q: e.mark_replay_resolved(q), None),
    ("mark_ack_received", lambda e, q: e.mark_ack_received(q, b"ack"), ValueError),
    ("cancel_outbound", lambda e, q: e.cancel_outbound(q), None),
    ("replay_abandoned", lambda e, q: e.replay_abandoned(q), ValueError),
]


@pytest.mark.parametrize("name, call, raised", NO_ROW_ANSWERS, ids=[a[0] for a in NO_ROW_ANSWERS])
def test_an_id_no_back_end_hands_out_names_no_row(queue, name, call, raised):
    engine, db = queue
    rows = [enqueue(engine), sent(engine, db)]
    before = [engine.outbound_status(q) for q in rows]
    for qid in NOT_QUEUE_IDS:
        if raised is None:
            assert call(engine, qid) is None
        else:
            raises(raised, "outbound_invalid_transition", call, engine, qid)
    assert [engine.outbound_status(q) for q in rows] == before


# --- Claims ----------------------------------------------------------------------------------------


def test_claims_take_due_rows_oldest_first(queue):
    engine, _ = queue
    later = enqueue(engine, initial_next_attempt_after_rfc3339="2020-01-03T00:00:00Z")
    oldest = enqueue(engine, initial_next_attempt_after_rfc3339="2020-01-01T00:00:00Z")
    middle = enqueue(engine, initial_next_attempt_after_rfc3339="2020-01-02T00:00:00Z")
    enqueue(engine, initial_next_attempt_after_rfc3339="2200-01-01T00:00:00Z")
    assert engine.claim_pending_outbound(0, 60, "w") == []
    before = now()
    first = engine.claim_pending_outbound(2, 90, "w-1")
    after = now()
    assert [r["queue_id"] for r in first] == [oldest, middle]
    for row in first:
        assert (row["status"], row["attempt_count"], row["claimed_by"]) == ("sending", 1, "w-1")
        assert before - dt.timedelta(milliseconds=1) <= parse(row["last_attempt_at"]) <= after
        assert parse(row["claimed_until"]) - parse(row["last_attempt_at"]) == dt.timedelta(seconds=90)
        assert row == engine.outbound_status(row["queue_id"])
    assert first[0]["last_attempt_at"] == first[1]["last_attempt_at"]
    second = engine.claim_pending_outbound(5, 60, "w-2")
    assert [r["queue_id"] for r in second] == [later] and second[0]["claimed_by"] == "w-2"
    assert engine.claim_pending_outbound(5, 60, "w") == []


# A due row, which a claim that went ahead would take.
@pytest.mark.parametrize("batch, duration, by", [(-1, 60, "w"), (5, 10 ** 16, "w"), (5, -(10 ** 16), "w"),
                                                 (5, 9223372036854775, "w"), (5, -9223372036854775, "w")])
def test_claim_refusals_change_nothing(queue, batch, duration, by):
    engine, _ = queue
    qid = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    raises(ValueError, "outbound_invalid_argument", engine.claim_pending_outbound, batch, duration, by)
    row = engine.outbound_status(qid)
    assert (row["status"], row["attempt_count"], row["claimed_by"]) == ("pending", 0, None)
    assert [r["queue_id"] for r in engine.claim_pending_outbound(5, 60, "w")] == [qid]


# A claim of no length, or a negative one, is made like any other and has lapsed as it is made: the
# next sweep hands its row back with the raised count, where a claim that lasts keeps it.
@pytest.mark.parametrize("duration, swept", [(0, 1), (-3600, 1), (60, 0)])
def test_a_claim_takes_its_duration_as_given(queue, duration, swept):
    engine, _ = queue
    qid = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    [row] = engine.claim_pending_outbound(5, duration, "w-1")
    assert (row["queue_id"], row["status"], row["attempt_count"], row["claimed_by"]) == (qid, "sending", 1, "w-1")
    assert parse(row["claimed_until"]) - parse(row["last_attempt_at"]) == dt.timedelta(seconds=duration)
    assert engine.outbound_status(qid) == row
    assert engine.sweep_expired_claims() == swept
    after = engine.outbound_status(qid)
    assert (after["status"], after["attempt_count"]) == (("pending", 1) if swept else ("sending", 1))
    again = engine.claim_pending_outbound(5, 60, "w-2")
    assert [(r["queue_id"], r["attempt_count"]) for r in again] == ([(qid, 2)] if swept else [])


def test_an_empty_claimer_is_stored_and_returned(queue):
    engine, _ = queue
    qid = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    [row] = engine.claim_pending_outbound(5, 60, "")
    assert (row["queue_id"], row["status"], row["claimed_by"]) == (qid, "sending", "")
    assert engine.outbound_status(qid) == row
    assert engine.list_outbound(status="sending")[0]["claimed_by"] == ""


# No stored queue id is longer than the id bound, so a longer one names no row: each method answers
# it as it answers any unknown id, and changes nothing.
@pytest.mark.parametrize("name, call, raised", NO_ROW_ANSWERS, ids=[a[0] for a in NO_ROW_ANSWERS])
def test_a_queue_id_beyond_the_id_bound_names_no_row(queue, name, call, raised):
    engine, db = queue
    qid = sent(engine, db)
    before = engine.outbound_status(qid)
    for long_id in (qid + "x" * (513 - len(qid)), qid + "0" * 4096):
        if raised is None:
            assert call(engine, long_id) is None
        else:
            raises(raised, "outbound_invalid_transition", call, engine, long_id)
    assert engine.outbound_status(qid) == before


def test_concurrent_claims_get_disjoint_batches(queue):
    engine, _ = queue
    ids = {enqueue(engine, initial_next_attempt_after_rfc3339=DUE) for _ in range(60)}
    seen, lock, errors = [], threading.Lock(), []

    def worker(n):
        try:
            while rows := engine.claim_pending_outbound(10, 600, f"w{n}"):
                with lock:
                    seen.extend(r["queue_id"] for r in rows)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(seen) == sorted(ids)
    assert {r["attempt_count"] for r in engine.list_outbound(limit=100)} == {1}


def _claim_in_process(dsn, out):
    engine = ro.Engine(dsn, "test-key")
    got = []
    while rows := engine.claim_pending_outbound(5, 600, f"p{os.getpid()}"):
        got.extend(r["queue_id"] for r in rows)
    out.put(got)


def test_claims_from_two_processes_are_disjoint(queue):
    engine, db = queue
    ids = {enqueue(engine, initial_next_attempt_after_rfc3339=DUE) for _ in range(60)}
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    procs = [ctx.Process(target=_claim_in_process, args=(db.dsn, out)) for _ in range(2)]
    for p in procs:
        p.start()
    results = [out.get(timeout=120) for _ in procs]
    for p in procs:
        p.join(60)
        assert p.exitcode == 0
    claimed_ids = results[0] + results[1]
    assert sorted(claimed_ids) == sorted(ids)


def test_expired_claims_return_to_pending(queue):
    engine, db = queue
    live = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    claimed(engine, live, duration=3600)
    assert engine.sweep_expired_claims() == 0
    expired = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    row = claimed(engine, expired, duration=-5)
    assert parse(row["claimed_until"]) < parse(row["last_attempt_at"])
    assert engine.sweep_expired_claims() == 1
    assert engine.sweep_expired_claims() == 0
    swept = engine.outbound_status(expired)
    assert (swept["status"], swept["claimed_until"], swept["claimed_by"]) == ("pending", None, None)
    assert (swept["attempt_count"], swept["last_attempt_at"], swept["next_attempt_after"]) == (
        1, row["last_attempt_at"], row["next_attempt_after"])
    assert engine.outbound_status(live)["status"] == "sending"
    # Due at once, and a report for the lapsed claim no longer applies.
    raises(ValueError, "outbound_invalid_transition", engine.mark_transport_delivered, expired, "quic")
    assert claimed(engine, expired)["attempt_count"] == 2


# --- Transport outcomes ----------------------------------------------------------------------------


def test_delivery_without_ack_is_final(queue):
    engine, db = queue
    qid = sent(engine, db)
    assert engine.mark_transport_delivered(qid, "quic") is None
    row = engine.outbound_status(qid)
    assert (row["status"], row["last_transport"], row["claimed_until"], row["claimed_by"]) == (
        "delivered", "quic", None, None)
    assert row["delivered_at"] == row["transport_delivered_at"] is not None
    assert row["attempt_count"] == 1
    raises(ValueError, "outbound_invalid_transition", engine.mark_transport_delivered, qid, "quic")
    assert engine.outbound_status(qid) == row


def test_delivery_with_ack_waits(queue):
    engine, db = queue
    qid = awaiting(engine, db)
    row = engine.outbound_status(qid)
    assert (row["status"], row["delivered_at"], row["claimed_until"], row["claimed_by"]) == (
        "awaiting_ack", None, None, None)
    assert row["transport_delivered_at"] is not None


def test_reports_need_a_sending_row(queue):
    engine, db = queue
    pending = enqueue(engine)
    unknown = "17979cfe3d85cd15-4d" if db.kind == "sqlite" else str(uuid.uuid4())
    for qid in (pending, unknown):
        raises(ValueError, "outbound_invalid_transition", engine.mark_transport_delivered, qid, "t")
        raises(ValueError, "outbound_invalid_transition", engine.mark_transport_failed, qid, "c", "d", "t", DUE)
    qid = sent(engine, db)
    if db.kind == "sqlite":
        raises(ValueError, "outbound_invalid_transition", engine.mark_transport_delivered, qid.upper(), "t")
    else:
        engine.mark_transport_delivered(qid.upper(), "t")
        assert engine.outbound_status(qid)["status"] == "delivered"


def test_failures_retry_until_the_attempts_are_used_up(queue):
    engine, db = queue
    qid = enqueue(engine, max_attempts=3, initial_next_attempt_after_rfc3339=DUE)
    retry_at = "2020-06-01T12:00:00+02:00"
    for attempt in (1, 2):
        claimed(engine, qid)
        assert engine.mark_transport_failed(qid, "timeout", f"attempt {attempt}", "quic", retry_at) == {
            "outcome": "retrying", "attempt": attempt}
        row = engine.outbound_status(qid)
        assert (row["status"], row["next_attempt_after"], row["attempt_count"]) == (
            "pending", "2020-06-01T10:00:00+00:00", attempt)
        assert (row["last_error_class"], row["last_error_detail"], row["last_transport"]) == (
            "timeout", f"attempt {attempt}", "quic")
        assert (row["claimed_until"], row["claimed_by"], row["abandoned_at"]) == (None, None, None)
    claimed(engine, qid)
    before = now()
    assert engine.mark_transport_failed(qid, "refused", "final", "tcp", "2030-01-01T00:00:00Z") == {
        "outcome": "abandoned", "attempt": None}
    row = engine.outbound_status(qid)
    assert (row["status"], row["abandoned_reason"], row["next_attempt_after"]) == (
        "abandoned", "max_attempts", "2020-06-01T10:00:00+00:00")
    assert parse(row["abandoned_at"]) >= before - dt.timedelta(milliseconds=1)
    assert (row["last_error_class"], row["last_transport"], row["claimed_by"]) == ("refused", "tcp", None)
    raises(ValueError, "outbound_invalid_transition", engine.mark_transport_failed, qid, "c", "d", "t", DUE)


def test_a_failure_after_the_time_to_live_abandons(queue):
    engine, db = queue
    # Attempts used up as well: the time to live is named all the same.
    qid = sent(engine, db, max_attempts=1, ttl_seconds=60)
    set_columns(db, qid, enqueued_at=now() - dt.timedelta(seconds=61))
    assert engine.mark_transport_failed(qid, "c", "d", "t", DUE) == {"outcome": "abandoned", "attempt": None}
    assert engine.outbound_status(qid)["abandoned_reason"] == "ttl_expired"
    fresh = sent(engine, db, max_attempts=1)
    assert engine.mark_transport_failed(fresh, "c", "d", "t", DUE)["outcome"] == "abandoned"
    assert engine.outbound_status(fresh)["abandoned_reason"] == "max_attempts"


def test_a_malformed_retry_time_changes_nothing(queue):
    engine, db = queue
    qid = sent(engine, db)
    raises(ValueError, "next_attempt_after_rfc3339 parse: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)", engine.mark_transport_failed,
           qid, "c", "d", "t", "2026-03-01T12:00:00")
    assert engine.outbound_status(qid)["status"] == "sending"


def test_replay_resolution(queue):
    engine, db = queue
    rows = {"pending": enqueue(engine), "sending": sent(engine, db), "awaiting_ack": awaiting(engine, db)}
    for status, qid in rows.items():
        assert engine.mark_replay_resolved(qid) is None
        row = engine.outbound_status(qid)
        assert (row["status"], row["claimed_until"], row["ack_received_at"], row["ack_envelope_bytes"]) == (
            "delivered", None, None, None), status
        assert row["delivered_at"] is not None
        # Delivered stays as it is.
        engine.mark_replay_resolved(qid)
        assert engine.outbound_status(qid) == row
    abandoned = enqueue(engine)
    engine.cancel_outbound(abandoned)
    engine.mark_replay_resolved(abandoned)
    assert engine.outbound_status(abandoned)["status"] == "abandoned"
    assert engine.mark_replay_resolved("17979cfe3d85cd15-4d" if db.kind == "sqlite" else str(uuid.uuid4())) is None


# --- Acknowledgements ------------------------------------------------------------------------------


def test_acks_are_matched_by_body_hash_and_recorded(queue):
    engine, db = queue
    qid = awaiting(engine, db)
    for other in (enqueue(engine), sent(engine, db)):
        assert engine.outbound_status(other)["body_sha256"] == SHA
    match = engine.match_ack_to_outbound(SHA)
    assert match == engine.outbound_status(qid) and match["status"] == "awaiting_ack"
    assert engine.match_ack_to_outbound(hashlib.sha256(b"other").digest()) is None
    raises(ValueError, "outbound_invalid_transition", engine.mark_ack_received, enqueue(engine), b"ack")
    assert engine.mark_ack_received(qid, b"ack-envelope") is None
    row = engine.outbound_status(qid)
    assert (row["status"], row["ack_envelope_bytes"]) == ("delivered", b"ack-envelope")
    assert row["ack_received_at"] == row["delivered_at"] is not None
    raises(ValueError, "outbound_invalid_transition", engine.mark_ack_received, qid, b"again")
    assert engine.match_ack_to_outbound(SHA) is None
    empty = awaiting(engine, db)
    engine.mark_ack_received(empty, b"")
    assert engine.outbound_status(empty)["ack_envelope_bytes"] == b""


def test_two_waiting_rows_of_one_body(queue):
    engine, db = queue
    both = {awaiting(engine, db), awaiting(engine, db)}
    first = engine.match_ack_to_outbound(SHA)["queue_id"]
    engine.mark_ack_received(first, b"a")
    assert {first, engine.match_ack_to_outbound(SHA)["queue_id"]} == both


# One body awaiting ACKs: the hash tells whose ACK it is only while every row it matches names one
# destination (one row, or the body sent to one peer twice). Sent to several peers, it cannot, and
# the match names each destination with its rows so that the caller records the ACK by queue id.
@pytest.mark.parametrize("destinations", [["n"], ["n", "n"], ["n", "o"], ["o", "n", "n"]])
def test_an_ack_of_a_body_sent_to_several_peers(queue, destinations):
    engine, db = queue
    engine.put_public_key(text(record(OTHER)))
    key = {"n": NODE.key_id, "o": OTHER.key_id}
    rows = {qid: key[d] for d in destinations for qid in [awaiting(engine, db, destination_key_id=key[d])]}
    # Another body: takes no part in the match.
    enqueue(engine, destination_key_id=OTHER.key_id, body_sha256=hashlib.sha256(b"another").digest())
    before = {qid: engine.outbound_status(qid) for qid in rows}
    if len(set(destinations)) == 1:
        assert engine.match_ack_to_outbound(SHA)["queue_id"] in rows
        return
    with pytest.raises(ValueError) as exc:
        engine.match_ack_to_outbound(SHA)
    assert exc.value.args[0] == "outbound_invalid_argument"
    listed = "; ".join(f'destination_key_id "{dest}": queue_id ' + ", ".join(sorted(q for q in rows if rows[q] == dest))
                       for dest in sorted(set(rows.values())))
    assert exc.value.args[1] == (
        "the rows queued with this body name more than one destination, so its hash cannot tell whose ACK "
        f"it is: record it with mark_ack_received on the row of the peer that sent it ({listed})")
    assert {qid: engine.outbound_status(qid) for qid in rows} == before
    # The peer that acknowledged is told by the caller, by its row's id; its marked rows still name
    # it, so an ACK of the body sent again is never taken for the other peer's.
    for qid in [q for q in rows if rows[q] == OTHER.key_id]:
        engine.mark_ack_received(qid, b"ack from other")
    with pytest.raises(ValueError) as again:
        engine.match_ack_to_outbound(SHA)
    assert again.value.args == exc.value.args
    assert {engine.outbound_status(q)["status"] for q in rows if rows[q] == NODE.key_id} == {"awaiting_ack"}
    # Once every peer's ACK is recorded no row awaits one: an ACK sent again matches nothing.
    for qid in [q for q in rows if rows[q] == NODE.key_id]:
        engine.mark_ack_received(qid, b"ack from node")
    assert engine.match_ack_to_outbound(SHA) is None


# One body queued to two peers, both sent; the first peer's ACK is recorded on its row, then that
# ACK comes again. The digest cannot tell it from the second peer's first ACK: the match refuses,
# naming both, and changes nothing, so the second peer's row is never marked for an ACK it did not
# send. The same body sent to one peer alone answers None for the ACK sent again.
@pytest.mark.parametrize("peers", [2, 1], ids=["two-peers", "one-peer"])
def test_an_ack_sent_again_is_not_taken_for_another_peers(queue, peers):
    engine, db = queue
    engine.put_public_key(text(record(OTHER)))
    first = awaiting(engine, db, destination_key_id=OTHER.key_id)
    if peers == 1:
        assert engine.match_ack_to_outbound(SHA)["queue_id"] == first
        engine.mark_ack_received(first, b"ack of the first peer")
        assert engine.match_ack_to_outbound(SHA) is None
        return
    second = awaiting(engine, db, destination_key_id=NODE.key_id)
    engine.mark_ack_received(first, b"ack of the first peer")
    before = engine.outbound_status(second)
    with pytest.raises(ValueError) as exc:
        engine.match_ack_to_outbound(SHA)
    assert exc.value.args[0] == "outbound_invalid_argument"
    listed = "; ".join(sorted([f'destination_key_id "{NODE.key_id}": queue_id {second}',
                               f'destination_key_id "{OTHER.key_id}": queue_id {first}']))
    assert exc.value.args[1].endswith(f"({listed})")
    assert engine.outbound_status(second) == before and before["status"] == "awaiting_ack"


# Rows of one body in other states than awaiting its ACK: (destination, state) of each row, and
# which awaiting row the match answers (None for none), or "refused". A row of another peer that
# asks for an ACK counts in any state: its ACK may come while the row is still 'sending', pending
# again or abandoned (and replayed later), or come again once marked ("delivered") or once the
# receiver was found to hold it ("delivered/replay"). A row that asks no ACK ("…/no-ack") refuses
# nothing, and where no row awaits an ACK there is nothing to match.
@pytest.mark.parametrize("states, answer", [
    ([("n", "awaiting_ack"), ("o", "sending")], "refused"),
    ([("n", "awaiting_ack"), ("o", "delivered")], "refused"),
    ([("n", "awaiting_ack"), ("o", "delivered/replay")], "refused"),
    ([("n", "awaiting_ack"), ("o", "pending")], "refused"),
    ([("n", "awaiting_ack"), ("o", "abandoned")], "refused"),
    ([("n", "delivered"), ("o", "delivered")], None),
    ([("n", "delivered"), ("o", "delivered"), ("o", "delivered/no-ack")], None),
    ([("n", "awaiting_ack"), ("o", "sending/no-ack"), ("o", "pending/no-ack"), ("o", "delivered/no-ack")], 0),
    ([("n", "delivered"), ("o", "awaiting_ack")], "refused"),
    ([("n", "delivered"), ("o", "sending")], None),
    ([("n", "awaiting_ack"), ("n", "delivered"), ("n", "sending")], 0),
    ([("n", "delivered"), ("n", "pending")], None),
], ids=["peer-sending", "peer-marked", "peer-replay-resolved", "peer-pending", "peer-abandoned", "all-marked",
        "all-done", "peer-asks-no-ack", "other-peer-waits", "none-awaiting", "one-peer", "one-peer-none-awaiting"])
def test_a_peer_whose_row_does_not_await_its_ack_still_counts(queue, states, answer):
    engine, db = queue
    engine.put_public_key(text(record(OTHER)))
    key = {"n": NODE.key_id, "o": OTHER.key_id}
    ack = dict(requires_ack=True, ack_timeout_seconds=30)
    made = {"sending": lambda e, d, **o: sent(e, d, **ack, **o),
            "pending": lambda e, d, **o: enqueue(e, **ack, **o),
            "abandoned": lambda e, d, **o: (lambda q: (e.cancel_outbound(q), q)[1])(enqueue(e, **ack, **o)),
            "awaiting_ack": awaiting,
            "delivered": lambda e, d, **o: (lambda q: (e.mark_ack_received(q, b"ack"), q)[1])(awaiting(e, d, **o)),
            "delivered/replay": lambda e, d, **o: (lambda q: (e.mark_replay_resolved(q), q)[1])(
                sent(e, d, **ack, **o)),
            "sending/no-ack": sent, "pending/no-ack": lambda e, d, **o: enqueue(e, **o),
            "delivered/no-ack": lambda e, d, **o: (lambda q: (e.mark_transport_delivered(q, "quic"), q)[1])(
                sent(e, d, **o))}
    ids = [made[state](engine, db, destination_key_id=key[dest]) for dest, state in states]
    assert [engine.outbound_status(q)["status"] for q in ids] == [state.split("/")[0] for _, state in states]
    assert [engine.outbound_status(q)["requires_ack"] for q in ids] == ["no-ack" not in state for _, state in states]
    before = [engine.outbound_status(q) for q in ids]
    if answer == "refused":
        with pytest.raises(ValueError) as exc:
            engine.match_ack_to_outbound(SHA)
        assert exc.value.args[0] == "outbound_invalid_argument"
        for q, (dest, _) in zip(ids, states):
            assert q in exc.value.args[1] and f'"{key[dest]}"' in exc.value.args[1]
    elif answer is None:
        assert engine.match_ack_to_outbound(SHA) is None
    else:
        assert engine.match_ack_to_outbound(SHA) == engine.outbound_status(ids[answer])
    assert [engine.outbound_status(q) for q in ids] == before


def test_a_row_acknowledged_between_the_listing_and_its_read_is_not_answered(pg_relay, pg_database):
    # The row leaves 'awaiting_ack' after the match listed it and before it read it: another
    # receiver recorded its ACK. The match must not hand that row out as still waiting.
    engine = ro.Engine(pg_relay.dsn, "test-key")
    for key in (AUTHORITY, NODE):
        engine.put_public_key(text(record(key)))
    db = Db("postgres", psycopg.connect(pg_database, autocommit=True), pg_database)
    qid = awaiting(engine, db)
    ran = []

    def acknowledged_elsewhere():
        with psycopg.connect(pg_database, autocommit=True) as conn:
            conn.execute("UPDATE reruzuver.edge_outbound_queue SET status = 'delivered', delivered_at = now(), "
                         "ack_received_at = now(), ack_envelope_bytes = 'x' WHERE queue_id = %s::uuid", (qid,))
        ran.append(qid)

    pg_relay.before("WHERE queue_id = $1::uuid", acknowledged_elsewhere)
    assert engine.match_ack_to_outbound(SHA) is None
    assert ran == [qid]
    assert engine.outbound_status(qid)["status"] == "delivered"


@pytest.mark.parametrize("value,cls,message", [
    (SHA[:31], ValueError, "in_reply_to_sha256 must be 32 bytes, got 31"),
    (SHA + b"!", ValueError, "in_reply_to_sha256 must be 32 bytes, got 33"),
])
def test_ack_hash_length(queue, value, cls, message):
    engine, _ = queue
    raises(cls, message, engine.match_ack_to_outbound, value)


def test_ack_argument_types(queue):
    engine, _ = queue
    for call in (lambda: engine.match_ack_to_outbound(bytearray(SHA)), lambda: engine.match_ack_to_outbound("x"),
                 lambda: engine.mark_ack_received("q", bytearray(b"x")), lambda: engine.mark_ack_received(1, b"x")):
        with pytest.raises(TypeError):
            call()


def test_ack_time_outs_retry_or_abandon(queue):
    engine, db = queue
    long_ago = now() - dt.timedelta(seconds=31)
    retried = awaiting(engine, db, max_attempts=3)
    out_of_attempts = awaiting(engine, db, max_attempts=1)
    out_of_time = awaiting(engine, db, max_attempts=3, ttl_seconds=40)
    waiting = awaiting(engine, db)
    for qid in (retried, out_of_attempts, out_of_time):
        set_columns(db, qid, transport_delivered_at=long_ago)
    set_columns(db, out_of_time, enqueued_at=now() - dt.timedelta(seconds=41))
    before = now()
    assert engine.sweep_ack_timeouts() == 3
    assert engine.sweep_ack_timeouts() == 0
    row = engine.outbound_status(retried)
    assert (row["status"], row["attempt_count"], row["claimed_until"], row["claimed_by"]) == ("pending", 1, None, None)
    assert (row["last_error_class"], row["last_error_detail"]) == (
        "ack_timeout", "no ACK before ack_timeout_seconds expired")
    retry_at = parse(row["next_attempt_after"])
    assert before + dt.timedelta(seconds=59) < retry_at < now() + dt.timedelta(seconds=61)
    for qid, reason in ((out_of_attempts, "max_attempts"), (out_of_time, "ttl_expired")):
        row = engine.outbound_status(qid)
        assert (row["status"], row["abandoned_reason"], row["last_error_class"]) == (
            "abandoned", reason, "ack_timeout"), reason
    assert engine.outbound_status(waiting)["status"] == "awaiting_ack"
    # Retried rows are not due for another minute.
    assert retried not in [r["queue_id"] for r in engine.claim_pending_outbound(10, 60, "w")]


def test_ack_time_out_boundaries(queue):
    engine, db = queue
    # A whole-second delivery time whose wait runs out within two seconds has not run out: 3,599
    # seconds ago, rounded up to the next whole second. A sweep that came back only after the
    # wait ran out says nothing, and is taken again. One a second past it has run out.
    for _ in range(5):
        qid = awaiting(engine, db, ack_timeout_seconds=3600)
        delivered = (now() + dt.timedelta(seconds=1)).replace(microsecond=0) - dt.timedelta(seconds=3599)
        set_columns(db, qid, transport_delivered_at=delivered)
        swept = engine.sweep_ack_timeouts()
        if now() < delivered + dt.timedelta(seconds=3600):
            break
    else:
        pytest.fail("no sweep came back before the wait ran out")
    assert swept == 0
    assert engine.outbound_status(qid)["status"] == "awaiting_ack"
    set_columns(db, qid, transport_delivered_at=(now() - dt.timedelta(seconds=3601)))
    assert engine.sweep_ack_timeouts() == 1


# --- Expiry, cancellation, replay ------------------------------------------------------------------


def test_ttl_sweep_abandons_live_rows_past_their_time(queue):
    engine, db = queue
    old = now() - dt.timedelta(seconds=120)
    pending = enqueue(engine, ttl_seconds=60)
    sending = sent(engine, db, ttl_seconds=60)
    waiting = awaiting(engine, db, ttl_seconds=60)
    delivered = sent(engine, db, ttl_seconds=60)
    engine.mark_transport_delivered(delivered, "t")
    cancelled = enqueue(engine, ttl_seconds=60)
    engine.cancel_outbound(cancelled)
    fresh = enqueue(engine, ttl_seconds=60)
    for qid in (pending, sending, waiting, delivered, cancelled):
        set_columns(db, qid, enqueued_at=old)
    assert engine.sweep_ttl_expired() == 3
    assert engine.sweep_ttl_expired() == 0
    for qid in (pending, sending, waiting):
        row = engine.outbound_status(qid)
        assert (row["status"], row["abandoned_reason"], row["claimed_until"], row["claimed_by"]) == (
            "abandoned", "ttl_expired", None, None)
    assert engine.outbound_status(delivered)["status"] == "delivered"
    assert engine.outbound_status(cancelled)["abandoned_reason"] == "operator_cancel"
    assert engine.outbound_status(fresh)["status"] == "pending"
    raises(ValueError, "outbound_invalid_transition", engine.mark_transport_delivered, sending, "t")
    assert engine.outbound_status(sending)["status"] == "abandoned"


def test_huge_stored_durations_never_fail_a_sweep(queue):
    engine, db = queue
    # Written by other means than the engine, which refuses them: no sweep may fail on them.
    qid = awaiting(engine, db)
    set_columns(db, qid, ttl_seconds=2 ** 62, ack_timeout_seconds=2 ** 62,
                enqueued_at=now() - dt.timedelta(days=3650), transport_delivered_at=now() - dt.timedelta(days=3650))
    other = enqueue(engine, ttl_seconds=60)
    set_columns(db, other, enqueued_at=now() - dt.timedelta(seconds=120))
    assert engine.sweep_ack_timeouts() == 0
    assert engine.sweep_ttl_expired() == 1
    assert engine.outbound_status(qid)["status"] == "awaiting_ack"


def test_unreadable_stored_times_are_errors_and_sweeps_skip_them(queue):
    engine, db = queue
    if db.kind != "sqlite":
        pytest.skip("only SQLite stores times as text")
    broken = enqueue(engine, ttl_seconds=60)
    waiting = awaiting(engine, db)
    other = enqueue(engine, ttl_seconds=60)
    set_columns(db, broken, enqueued_at="never")
    set_columns(db, waiting, transport_delivered_at="not a time")
    set_columns(db, other, enqueued_at=now() - dt.timedelta(seconds=120))
    raises(RuntimeError, "outbound_backend", engine.outbound_status, broken)
    raises(RuntimeError, "outbound_backend", engine.list_outbound)
    assert engine.sweep_ttl_expired() == 1
    assert engine.sweep_ack_timeouts() == 0
    assert engine.outbound_status(other)["status"] == "abandoned"


def test_cancel_is_idempotent_and_spares_finished_rows(queue):
    engine, db = queue
    qid = sent(engine, db)
    assert engine.cancel_outbound(qid) is None
    row = engine.outbound_status(qid)
    assert (row["status"], row["abandoned_reason"], row["claimed_until"], row["claimed_by"]) == (
        "abandoned", "operator_cancel", None, None)
    engine.cancel_outbound(qid)
    assert engine.outbound_status(qid) == row
    delivered = sent(engine, db)
    engine.mark_transport_delivered(delivered, "t")
    engine.cancel_outbound(delivered)
    assert engine.outbound_status(delivered)["status"] == "delivered"
    assert engine.cancel_outbound("no-such-id") is None
    assert engine.cancel_outbound(str(uuid.uuid4())) is None


def test_replay_returns_an_abandoned_row_with_fresh_attempts(queue):
    engine, db = queue
    qid = enqueue(engine, max_attempts=1, initial_next_attempt_after_rfc3339=DUE)
    claimed(engine, qid)
    engine.mark_transport_failed(qid, "c", "d", "quic", DUE)
    before = now()
    assert engine.replay_abandoned(qid) is None
    row = engine.outbound_status(qid)
    assert (row["status"], row["attempt_count"], row["abandoned_at"], row["abandoned_reason"],
            row["last_error_class"], row["last_error_detail"], row["last_transport"]) == (
        "pending", 0, None, None, None, None, "quic")
    assert before - dt.timedelta(milliseconds=1) <= parse(row["next_attempt_after"]) <= now()
    assert claimed(engine, qid)["attempt_count"] == 1
    for status_qid in (qid, enqueue(engine), "no-such-id" if db.kind == "sqlite" else str(uuid.uuid4())):
        raises(ValueError, "outbound_invalid_transition", engine.replay_abandoned, status_qid)


def test_a_replayed_row_past_its_time_expires_again(queue):
    engine, db = queue
    qid = enqueue(engine, ttl_seconds=60)
    set_columns(db, qid, enqueued_at=now() - dt.timedelta(seconds=120))
    assert engine.sweep_ttl_expired() == 1
    engine.replay_abandoned(qid)
    assert engine.sweep_ttl_expired() == 1
    assert engine.outbound_status(qid)["abandoned_reason"] == "ttl_expired"


# --- Listing ---------------------------------------------------------------------------------------


def test_listing_filters_and_orders(queue):
    engine, db = queue
    engine.put_public_key(text(record(OTHER)))
    base = dt.datetime(2024, 5, 1, 10, 0, tzinfo=UTC)
    a = enqueue(engine, message_type="ping")
    b = enqueue(engine, message_type="pong", destination_key_id=OTHER.key_id)
    c = enqueue(engine, message_type="ping", sender_key_id=NODE.key_id)
    d = sent(engine, db, message_type="ping")
    for i, qid in enumerate((d, c, b, a)):
        set_columns(db, qid, enqueued_at=base + dt.timedelta(minutes=i))
    ids = lambda rows: [r["queue_id"] for r in rows]  # noqa: E731
    assert ids(engine.list_outbound()) == [d, c, b, a]
    assert ids(engine.list_outbound(2)) == [d, c]
    assert engine.list_outbound(0) == []
    assert ids(engine.list_outbound(status="pending")) == [c, b, a]
    assert ids(engine.list_outbound(status="sending")) == [d]
    assert ids(engine.list_outbound(destination_key_id=OTHER.key_id)) == [b]
    assert ids(engine.list_outbound(sender_key_id=AUTHORITY.key_id, message_type="ping")) == [d, a]
    assert engine.list_outbound(destination_key_id="") == []
    assert ids(engine.list_outbound(enqueued_after_rfc3339="2024-05-01T10:02:00Z")) == [b, a]
    assert ids(engine.list_outbound(enqueued_after_rfc3339="2024-05-01T12:02:00+02:00")) == [b, a]
    assert ids(engine.list_outbound(enqueued_after_rfc3339="2024-05-01T10:02:00.000000001Z")) == [a]
    assert ids(engine.list_outbound(100, "pending", NODE.key_id, AUTHORITY.key_id, "ping",
                                    "2024-05-01T10:00:00Z")) == [a]


@pytest.mark.parametrize("kwargs,cls,message", [
    (dict(limit=-1), ValueError, "outbound_invalid_argument"),
    (dict(status="PENDING"), ValueError, "unknown status: PENDING"),
    (dict(status=""), ValueError, "unknown status: "),
    (dict(enqueued_after_rfc3339="yesterday"), ValueError, "enqueued_after_rfc3339 parse: input contains invalid characters"),
])
def test_listing_refusals(queue, kwargs, cls, message):
    engine, _ = queue
    enqueue(engine)
    raises(cls, message, engine.list_outbound, **kwargs)


# --- The engine's state ----------------------------------------------------------------------------

CALLS = [
    ("enqueue_outbound", tuple(args().values())),
    ("outbound_status", ("q",)),
    ("claim_pending_outbound", (1, 1, "w")),
    ("sweep_expired_claims", ()),
    ("mark_transport_delivered", ("q", "t")),
    ("mark_transport_failed", ("q", "c", "d", "t", "not a time")),
    ("mark_replay_resolved", ("q",)),
    ("match_ack_to_outbound", (b"short",)),
    ("mark_ack_received", ("q", b"")),
    ("sweep_ack_timeouts", ()),
    ("sweep_ttl_expired", ()),
    ("cancel_outbound", ("q",)),
    ("replay_abandoned", ("q",)),
    ("list_outbound", (10, "NOT A STATUS")),
]


def test_a_closed_engine_refuses_before_any_check(queue):
    engine, _ = queue
    engine.close()
    for name, call_args in CALLS:
        with pytest.raises(ro.EngineClosed):
            getattr(engine, name)(*call_args)


def test_methods_without_parameters_refuse_arguments(queue):
    engine, _ = queue
    for name in ("sweep_expired_claims", "sweep_ack_timeouts", "sweep_ttl_expired"):
        with pytest.raises(TypeError):
            getattr(engine, name)(1)
