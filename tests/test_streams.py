"""The stream logs on both back-ends: inclusion and consistency proofs against a small RFC 6962
reference written here, producer-signed tree heads and their refusals, the latest head,
subscriber-signed delivery receipts and their listing, and sealing a stream into a chunk DAG.

Heads and receipts are signed here with `cryptography` keys registered in the key directory
first, over byte layouts built here independently of the engine."""

import base64
import calendar
import datetime
import hashlib
import json
import re
import struct

import pytest

import rodad_ovizara as ro
import deployment_genesis as genesis
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, b64, record, text  # noqa: E402
from test_revocations import put as put_revocation, revocation  # noqa: E402
from timetext import STORED_FORMS  # noqa: E402

PRODUCER = Key(41, "stream-producer")
OTHER_PRODUCER = Key(42, "other-producer")
EXPIRED = Key(43, "expired-producer")
REVOKED = Key(44, "revoked-producer")
UNREGISTERED = Key(45, "unregistered-producer")
COMPROMISED = Key(49, "compromised-producer")
SUB_A, SUB_B, SUB_Z = Key(46, "sub-a"), Key(47, "sub-b"), Key(48, "sub-z")
ZERO = bytes(32)


# --- The RFC 6962 reference -----------------------------------------------------------------------


def sha(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def leaf(chunk_sha: bytes) -> bytes:
    return sha(b"\x00" + chunk_sha)


def node(left: bytes, right: bytes) -> bytes:
    return sha(b"\x01" + left + right)


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(d):
    if not d:
        return ZERO
    if len(d) == 1:
        return d[0]
    k = split(len(d))
    return node(mth(d[:k]), mth(d[k:]))


def path(m, d):
    """PATH(m, D[n]) as [sibling_is_right, hash] pairs, leaf level first."""
    if len(d) == 1:
        return []
    k = split(len(d))
    if m < k:
        return path(m, d[:k]) + [[True, mth(d[k:])]]
    return path(m - k, d[k:]) + [[False, mth(d[:k])]]


def subproof(m, d, complete):
    if m == len(d):
        return [] if complete else [mth(d)]
    k = split(len(d))
    if m <= k:
        return subproof(m, d[:k], complete) + [mth(d[k:])]
    return subproof(m - k, d[k:], False) + [mth(d[:k])]


def arr(h: bytes):
    return list(h)


def inclusion(engine, stream, m, n):
    found = engine.stream_inclusion_proof(stream, m, n)
    return None if found is None else json.loads(found)


def consistency(engine, stream, m, n):
    found = engine.stream_consistency_proof(stream, m, n)
    return None if found is None else json.loads(found)


def expected_inclusion(leaves, m, n):
    d = leaves[:n]
    return {"entry_index": m, "leaf_hash": arr(d[m]), "siblings": [[f, arr(h)] for f, h in path(m, d)],
            "root": arr(mth(d))}


def expected_consistency(leaves, m, n):
    return {"old_tree_size": m, "new_tree_size": n, "proof_hashes": [arr(h) for h in subproof(m, leaves[:n], True)]}


# --- Chunks, keys and signatures ------------------------------------------------------------------


def append(engine, stream, seq, data: bytes) -> bytes:
    """Appends a chunk and returns its content address as raw bytes."""
    address = engine.put_blob_chunk(stream, seq, b64(data), 0)
    assert address == hashlib.sha256(data).hexdigest()
    return bytes.fromhex(address)


def fill(engine, stream, count, first_seq=0, step=1):
    return [append(engine, stream, first_seq + i * step, b"chunk-%d-%s" % (i, stream.encode())) for i in range(count)]


def raw(b64_text):
    return list(base64.b64decode(b64_text))


def hybrid(key, data: bytes, mode="HybridRequired", ml_data=None):
    ed = key.ed.sign(data)
    ml = key.ml.sign(ml_data if ml_data is not None else data + ed)
    return {"crypto_kind": list(b"NUV1"),
            "classical": {"algorithm": "Ed25519", "signature": list(ed), "public_key": raw(key.ed_pub)},
            "pqc": {"algorithm": "MlDsa65", "signature": list(ml), "public_key": raw(key.ml_pub)},
            "mode": mode}


def stamp(seconds, nanos=0):
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return t + (("." + ("%09d" % nanos).rstrip("0")) if nanos else "") + "Z"


T0 = calendar.timegm((2026, 3, 1, 10, 0, 0))


def head_bytes(log_id: str, size: int, root: bytes, seconds: int, nanos: int) -> bytes:
    lid = log_id.encode()
    return struct.pack("<I", len(lid)) + lid + struct.pack("<Q", size) + root + struct.pack("<qI", seconds, nanos)


def head(stream, size, root, key=PRODUCER, seconds=T0, nanos=123456000, log_id=None, mode="HybridRequired", **extra):
    log_id = log_id if log_id is not None else "stream:" + stream
    h = {"log_id": log_id, "tree_size": size, "root_hash": arr(root), "timestamp": stamp(seconds, nanos),
         "signature": hybrid(key, head_bytes(log_id, size, root, seconds, nanos), mode)}
    h.update(extra)
    return h


BIG = "__BIG__"  # stands for a number PostgreSQL's numeric cannot hold, which Python's json cannot write


def put_head(engine, h, producer=PRODUCER):
    return engine.put_stream_sth(json.dumps(h).replace(f'"{BIG}"', "1e999999"), producer.key_id)


def receipt_bytes(subscriber: str, stream: str, epoch: int, root: bytes, k: int) -> bytes:
    s, t = subscriber.encode(), stream.encode()
    return (b"nuvra-delivery-receipt/v1" + struct.pack("<I", len(s)) + s + struct.pack("<I", len(t)) + t
            + struct.pack("<Q", epoch) + root + struct.pack("<Q", k))


def receipt(stream, k, root, key=SUB_A, epoch=0, mode="HybridRequired"):
    return {"stream_id": stream, "subscriber_key_id": key.key_id, "epoch": epoch, "k": k, "chunk_root": arr(root),
            "signature": hybrid(key, receipt_bytes(key.key_id, stream, epoch, root, k), mode)}


def put_receipt(engine, r):
    return engine.put_delivery_receipt(json.dumps(r))


def count(db, table, stream=None):
    t = db.table("reruzuver", table)
    if stream is None:
        return db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
    return db.execute(f"SELECT COUNT(*) FROM {t} WHERE stream_id = ?", (stream,)).fetchone()[0]


@pytest.fixture
def streams(store):
    engine, db = store
    for key in (PRODUCER, OTHER_PRODUCER, REVOKED, SUB_A, SUB_B, SUB_Z):
        engine.put_public_key(text(record(key)))
    engine.put_public_key(text(record(EXPIRED, valid_until="2026-06-01T00:00:00Z")))
    return engine, db


# --- Proofs ---------------------------------------------------------------------------------------


def test_proofs_equal_the_reference_for_every_pair_while_the_stream_grows(streams):
    engine, _ = streams
    leaves = []
    for i in range(17):
        leaves.append(leaf(append(engine, "s", i * 3, b"grow-%d" % i)))
        n = len(leaves)
        # Each append is caught up on the next call; every proof of the new size must hold.
        for m in range(n):
            assert inclusion(engine, "s", m, n) == expected_inclusion(leaves, m, n), (m, n)
        for m in range(1, n + 1):
            assert consistency(engine, "s", m, n) == expected_consistency(leaves, m, n), (m, n)
    # And every earlier size, now that the stream holds more chunks than asked about.
    for n in range(1, 18):
        for m in range(n):
            assert inclusion(engine, "s", m, n) == expected_inclusion(leaves, m, n), (m, n)
        for m in range(1, n + 1):
            assert consistency(engine, "s", m, n) == expected_consistency(leaves, m, n), (m, n)


def test_the_three_chunk_example(streams):
    engine, _ = streams
    c = fill(engine, "three", 3)
    l0, l1, l2 = (leaf(x) for x in c)
    h01 = node(l0, l1)
    root = node(h01, l2)
    assert engine.stream_inclusion_proof("three", 2, 3) == json.dumps(
        {"entry_index": 2, "leaf_hash": arr(l2), "siblings": [[False, arr(h01)]], "root": arr(root)},
        separators=(",", ":"))
    assert inclusion(engine, "three", 0, 3)["siblings"] == [[True, arr(l1)], [True, arr(l2)]]
    one = inclusion(engine, "three", 0, 1)
    assert one == {"entry_index": 0, "leaf_hash": arr(l0), "siblings": [], "root": arr(l0)}
    assert consistency(engine, "three", 1, 2)["proof_hashes"] == [arr(l1)]
    assert engine.stream_consistency_proof("three", 3, 3) == '{"old_tree_size":3,"new_tree_size":3,"proof_hashes":[]}'


@pytest.mark.parametrize("call, args, outcome", [
    ("stream_inclusion_proof", (5, 5), None),
    ("stream_inclusion_proof", (0, 0), None),
    ("stream_inclusion_proof", (7, 0), None),
    ("stream_inclusion_proof", (0, 6), None),
    ("stream_consistency_proof", (2, 6), None),
    ("stream_consistency_proof", (0, 2), RuntimeError),
    ("stream_consistency_proof", (3, 2), RuntimeError),
    ("stream_consistency_proof", (0, 0), RuntimeError),
])
def test_proofs_beyond_the_stream_or_out_of_range(streams, call, args, outcome):
    engine, _ = streams
    fill(engine, "five", 5)
    if outcome is None:
        assert getattr(engine, call)("five", *args) is None
    else:
        raises(outcome, "blob_backend", getattr(engine, call), "five", *args)


def test_proofs_of_an_unknown_or_tiny_stream(streams):
    engine, db = streams
    assert engine.stream_inclusion_proof("nothing", 0, 1) is None
    assert engine.stream_consistency_proof("nothing", 1, 1) is None
    raises(RuntimeError, "blob_backend", engine.stream_consistency_proof, "nothing", 0, 0)
    fill(engine, "one", 1)
    assert engine.stream_consistency_proof("one", 0, 2) is None
    # Asking about a stream that has no chunks leaves no cache behind.
    assert count(db, "federation_stream_merkle_state", "nothing") == 0
    with pytest.raises(OverflowError):
        engine.stream_inclusion_proof("one", -1, 1)
    with pytest.raises(TypeError):
        engine.stream_inclusion_proof(b"one", 0, 1)


def test_the_cache_holds_each_complete_subtree_once(streams):
    engine, db = streams
    fill(engine, "c", 13)
    assert engine.stream_inclusion_proof("c", 3, 13) is not None
    nodes = db.table("reruzuver", "federation_stream_merkle_nodes")
    levels = db.execute(f"SELECT node_level, COUNT(*) FROM {nodes} WHERE stream_id = ? GROUP BY node_level "
                        "ORDER BY node_level", ("c",)).fetchall()
    assert [tuple(r) for r in levels] == [(0, 13), (1, 6), (2, 3), (3, 1)]
    state = db.table("reruzuver", "federation_stream_merkle_state")
    [(leaves, last_seq, frontier)] = db.execute(
        f"SELECT leaf_count, last_seq, frontier FROM {state} WHERE stream_id = ?", ("c",)).fetchall()
    assert (leaves, last_seq, len(bytes(frontier))) == (13, 12, 3 * 32)


def test_a_chunk_placed_below_the_cached_ones_reorders_the_leaves(streams):
    engine, _ = streams
    late = fill(engine, "o", 4, first_seq=10, step=10)  # seq 10, 20, 30, 40
    before = [leaf(x) for x in late]
    assert inclusion(engine, "o", 1, 4) == expected_inclusion(before, 1, 4)
    early = append(engine, "o", 15, b"in between")
    after = [before[0], leaf(early)] + before[1:]
    for n in range(1, 6):
        for m in range(n):
            assert inclusion(engine, "o", m, n) == expected_inclusion(after, m, n), (m, n)
        for m in range(1, n + 1):
            assert consistency(engine, "o", m, n) == expected_consistency(after, m, n), (m, n)


# --- Tree heads -----------------------------------------------------------------------------------


def verifies(key, h):
    """Whether a head as returned still verifies under the producer's key over its own fields."""
    t = datetime.datetime.strptime(h["timestamp"][:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    frac = h["timestamp"][19:-1]
    nanos = int((frac[1:] + "000000000")[:9]) if frac else 0
    data = head_bytes(h["log_id"], h["tree_size"], bytes(h["root_hash"]), calendar.timegm(t.timetuple()), nanos)
    key.ed.public_key().verify(bytes(h["signature"]["classical"]["signature"]), data)
    return True


def test_a_valid_head_is_stored_and_read_back(streams):
    engine, db = streams
    c = fill(engine, "h", 5)
    root = mth([leaf(x) for x in c[:3]])
    assert put_head(engine, head("h", 3, root)) is None
    assert put_head(engine, head("h", 3, root)) is None  # the same head again changes nothing
    assert count(db, "federation_stream_sth", "h") == 1
    got = json.loads(engine.latest_stream_sth("h"))
    assert got["log_id"] == "stream:h" and got["tree_size"] == 3 and got["root_hash"] == arr(root)
    assert got["timestamp"] == "2026-03-01T10:00:00.123456Z" and got["witness_signatures"] == []
    assert verifies(PRODUCER, got)
    assert engine.latest_stream_sth("unknown") is None and engine.latest_stream_sth("") is None


LATE_WITNESS = Key(59, "late-witness")  # registered only in the middle of a test


def cosignature(key, stream, size, root, witness_id=None, seconds=T0, nanos=123456000):
    """A witness's cosignature over the head's own signed bytes, made with `key` under `witness_id`."""
    return {"witness_id": witness_id or key.key_id,
            "signature": hybrid(key, head_bytes("stream:" + stream, size, root, seconds, nanos)),
            "consistency_proof": {"prior_tree_size": size, "prior_root_hash": arr(root), "consistency_path": []}}


def stored_witnesses(engine, stream):
    return json.loads(engine.latest_stream_sth(stream))["witness_signatures"]


# Copies of one head, each with the cosignatures it carries, and the cosignatures that stand.
# "forged" is made under sub-b's id by a key that is not sub-b's; "expired" by a witness whose key
# is out of force.
@pytest.mark.parametrize("copies, standing", [
    ([["forged"], ["sub-b"]], ["sub-b"]),
    ([["sub-b"]], ["sub-b"]),
    ([["forged", "sub-b"]], ["sub-b"]),
    ([["sub-b"], ["forged"]], ["sub-b"]),
    ([["sub-b"], ["sub-b"]], ["sub-b"]),
    ([[], ["sub-b"]], ["sub-b"]),
    ([["sub-b"], ["sub-a", "forged"], ["sub-z"]], ["sub-b", "sub-a", "sub-z"]),
    ([["expired"], ["forged"]], []),
])
def test_only_verifying_cosignatures_stand_and_a_later_copy_adds_them(streams, copies, standing):
    engine, db = streams
    c = fill(engine, "w", 3)
    root = mth([leaf(x) for x in c])
    made = {"sub-a": cosignature(SUB_A, "w", 3, root), "sub-b": cosignature(SUB_B, "w", 3, root),
            "sub-z": cosignature(SUB_Z, "w", 3, root),
            "forged": cosignature(UNREGISTERED, "w", 3, root, witness_id=SUB_B.key_id),
            "expired": cosignature(EXPIRED, "w", 3, root)}
    for names in copies:
        assert put_head(engine, head("w", 3, root, witness_signatures=[made[n] for n in names])) is None
    assert stored_witnesses(engine, "w") == [made[n] for n in standing]
    assert count(db, "federation_stream_sth", "w") == 1


def test_a_cosignature_of_a_witness_without_a_key_is_kept_until_one_that_verifies_comes(streams):
    engine, _ = streams
    c = fill(engine, "u", 2)
    root = mth([leaf(x) for x in c])
    unverifiable = cosignature(UNREGISTERED, "u", 2, root, witness_id=LATE_WITNESS.key_id)
    genuine = cosignature(LATE_WITNESS, "u", 2, root)
    # Its witness has no registered key: it cannot be checked, and stays as it was sent, one per witness.
    assert put_head(engine, head("u", 2, root, witness_signatures=[unverifiable])) is None
    assert put_head(engine, head("u", 2, root, witness_signatures=[genuine])) is None
    assert stored_witnesses(engine, "u") == [unverifiable]
    # Once the witness's key is registered, its own cosignature takes the place of the unverifiable one.
    engine.put_public_key(text(record(LATE_WITNESS)))
    assert put_head(engine, head("u", 2, root, witness_signatures=[unverifiable])) is None
    assert stored_witnesses(engine, "u") == []
    assert put_head(engine, head("u", 2, root, witness_signatures=[genuine])) is None
    assert stored_witnesses(engine, "u") == [genuine]
    # A copy signed at another time is another head: its cosignatures cover other bytes.
    later = cosignature(SUB_A, "u", 2, root, seconds=T0 + 5)
    assert put_head(engine, head("u", 2, root, seconds=T0 + 5, witness_signatures=[later])) is None
    assert stored_witnesses(engine, "u") == [genuine]


# A cosignature under a witness id no row holds, by a key whose only rows are an operator's and a
# stranger's, each vouched for by its filer alone: it stands while either row is in its window and
# is dropped once neither is, whichever row was filed first.
@pytest.mark.parametrize("order", ["operator's,stranger's", "stranger's,operator's"])
@pytest.mark.parametrize("operators, strangers, stands", [
    ({}, {}, True), ({}, {"valid_until": "2026-06-01T00:00:00Z"}, True),
    ({"valid_until": "2026-06-01T00:00:00Z"}, {}, True),
    ({"valid_until": "2026-06-01T00:00:00Z"}, {"valid_until": "2026-06-01T00:00:00Z"}, False),
], ids=["both open", "stranger's ended", "operator's ended", "both ended"])
def test_a_cosignature_of_a_key_its_holder_stands_behind_no_row_of_in_any_order(streams, order, operators, strangers,
                                                                                stands):
    from key_rows_apart import AGENT, file_rows, register_filers

    engine, _ = streams
    register_filers(engine)
    file_rows(engine, order.split(","), {"operator's": operators, "stranger's": strangers})
    c = fill(engine, "o", 2)
    root = mth([leaf(x) for x in c])
    made = cosignature(AGENT, "o", 2, root, witness_id="rv2-no-rows-id")
    assert put_head(engine, head("o", 2, root, witness_signatures=[made])) is None
    assert stored_witnesses(engine, "o") == ([made] if stands else [])


BOUND = 32  # the most cosignatures a head keeps


def expand(names):
    """Names with "x*N" standing for N cosignatures of unregistered witnesses x-0 ... x-(N-1)."""
    out = []
    for n in names:
        prefix, _, count = n.partition("*")
        out += [f"{prefix}-{i}" for i in range(int(count))] if count else [n]
    return out


def made_cosignature(name, stream, size, root):
    keys = {"sub-a": SUB_A, "sub-b": SUB_B, "sub-z": SUB_Z}
    if name in keys:
        return cosignature(keys[name], stream, size, root)
    return cosignature(UNREGISTERED, stream, size, root, witness_id=name)


# Copies of one head and the cosignatures that stand: unverifiable ones (of witnesses with no key)
# never grow a head past the bound, and give way to any that verifies.
@pytest.mark.parametrize("copies, standing", [
    ([["u*32"]], ["u*32"]),
    ([["u*32"], ["sub-a"]], ["u*31", "sub-a"]),
    ([["u*32"], ["v*32"]], ["u*32"]),
    ([["u*20"], ["v*20"]], ["u*20", "v*12"]),
    ([["sub-a", "u*31"], ["sub-b", "v*31"]], ["sub-a", "u*30", "sub-b"]),
    ([["sub-a", "sub-b", "sub-z", "u*29"], ["v*5"]], ["sub-a", "sub-b", "sub-z", "u*29"]),
    ([["u*32"], ["sub-a", "sub-b"], ["sub-z"]], ["u*29", "sub-a", "sub-b", "sub-z"]),
])
def test_a_head_keeps_at_most_the_bound_and_verifying_cosignatures_first(streams, copies, standing):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "b", 2)])
    for names in copies:
        ws = [made_cosignature(n, "b", 2, root) for n in expand(names)]
        assert put_head(engine, head("b", 2, root, witness_signatures=ws)) is None
    assert [w["witness_id"] for w in stored_witnesses(engine, "b")] == expand(standing)
    assert count(db, "federation_stream_sth", "b") == 1


# A copy carrying more than the bound is a valid head all the same: it is stored, or adds to the
# stored one, with the bound's worth of its cosignatures, and subscribers acknowledge its root.
@pytest.mark.parametrize("stored, standing", [(None, ["sub-b", f"x*{BOUND - 1}"]),
                                              (["sub-a", "u*3"], ["sub-a", "u*3", "sub-b", f"x*{BOUND - 5}"])],
                         ids=["first copy", "later copy"])
def test_a_copy_carrying_more_than_the_bound_keeps_the_bound(streams, stored, standing):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "c", 2)])
    if stored:
        ws = [made_cosignature(n, "c", 2, root) for n in expand(stored)]
        assert put_head(engine, head("c", 2, root, witness_signatures=ws)) is None
    over = [made_cosignature(n, "c", 2, root) for n in expand(["sub-b", f"x*{BOUND}"])]
    assert put_head(engine, head("c", 2, root, witness_signatures=over)) is None
    assert count(db, "federation_stream_sth", "c") == 1
    assert [w["witness_id"] for w in stored_witnesses(engine, "c")] == expand(standing)
    assert put_receipt(engine, receipt("c", 1, root)) is None


@pytest.mark.parametrize("registered, standing", [(True, ["sub-a"]), (False, ["sub-a", "late-witness"])],
                         ids=["its witness registers", "its witness stays unknown"])
def test_a_kept_cosignature_its_witness_key_contradicts_is_not_shown(streams, registered, standing):
    engine, _ = streams
    root = mth([leaf(x) for x in fill(engine, "l", 2)])
    forged = cosignature(UNREGISTERED, "l", 2, root, witness_id=LATE_WITNESS.key_id)
    genuine_a = cosignature(SUB_A, "l", 2, root)
    assert put_head(engine, head("l", 2, root, witness_signatures=[genuine_a, forged])) is None
    # The witness's own cosignature comes while it has no key: the first one sent stays.
    assert put_head(engine, head("l", 2, root, witness_signatures=[cosignature(LATE_WITNESS, "l", 2, root)])) is None
    if registered:
        engine.put_public_key(text(record(LATE_WITNESS)))
    # No copy comes after: the read alone leaves out what the witness's key now contradicts.
    assert [w["witness_id"] for w in stored_witnesses(engine, "l")] == standing


COMPROMISED_WITNESS = Key(65, "compromised-witness")


# A witness's compromise revocation, effective before the head's signed time, filed after the head
# was stored, before it, or after it with a later copy of the head: the witness's cosignature no
# longer stands, and the other witness's does.
@pytest.mark.parametrize("filed", ["after the head", "before the head", "after the head, then a copy"])
def test_a_witness_revoked_since_the_head_was_stored_cosigns_nothing(streams, filed):
    engine, _ = streams
    engine.put_public_key(text(record(COMPROMISED_WITNESS)))
    root = mth([leaf(x) for x in fill(engine, "v", 2)])
    revoked, standing = cosignature(COMPROMISED_WITNESS, "v", 2, root), cosignature(SUB_A, "v", 2, root)
    h = head("v", 2, root, witness_signatures=[revoked, standing])
    if filed == "before the head":
        assert put_revocation(engine, revocation(0, signer=COMPROMISED_WITNESS)) is None
    assert put_head(engine, h) is None
    if filed != "before the head":
        assert stored_witnesses(engine, "v") == [revoked, standing]  # both in force when stored
        assert put_revocation(engine, revocation(0, signer=COMPROMISED_WITNESS)) is None
    if filed.endswith("a copy"):
        assert put_head(engine, h) is None
    assert stored_witnesses(engine, "v") == [standing]


# A cosignature entry that cannot be a witness's, under an id no key id can be or not decoding as a
# cosignature, is dropped as one that does not verify, and the head goes in with the others: the
# producer's signature covers no cosignature, so any relay may add one. A fault in the producer's
# own fields, in a member the head does not know, or in the cosignature list itself still refuses
# the head.
def in_field_order(h):
    """The head and its cosignatures as records in their array form (a member left out shortens it)."""
    fields = ("log_id", "tree_size", "root_hash", "timestamp", "signature")

    def record(w):
        return [w[f] for f in ("witness_id", "signature", "consistency_proof") if f in w] if isinstance(w, dict) else w
    return [h[f] for f in fields] + [[record(w) for w in h["witness_signatures"]]]


def without(w, member):
    return {k: v for k, v in w.items() if k != member}


def in_signature(w, **members):
    return dict(w, signature=dict(w["signature"], **members))


def in_proof(w, **members):
    return dict(w, consistency_proof=dict(w["consistency_proof"], **members))


# Each spoils sub-b's genuine cosignature; one that came through repaired would stand beside sub-a's.
SPOILED = {
    "a NUL byte": lambda w: dict(w, witness_id="w\0x"),
    "longer than a key id": lambda w: dict(w, witness_id="w" * 513),
    "an unknown mode": lambda w: in_signature(w, mode="Quantum"),
    "a NUL in its mode": lambda w: in_signature(w, mode="Pqc\0"),
    "a NUL in its key": lambda w: {("witness_i\0d" if k == "witness_id" else k): v for k, v in w.items()},
    "a witness id not a string": lambda w: dict(w, witness_id=7),
    "no witness id": lambda w: without(w, "witness_id"),
    "no proof": lambda w: without(w, "consistency_proof"),
    "a signature in base64": lambda w: in_signature(w, classical=dict(w["signature"]["classical"], signature="AAAA")),
    "a proof byte beyond 255": lambda w: in_proof(w, prior_root_hash=[256] + arr(ZERO)[1:]),
    "a size numeric cannot hold": lambda w: in_proof(w, prior_tree_size=BIG),
    "not a record": lambda w: 5,
    "an empty witness id": lambda w: dict(w, witness_id=""),
    # What no signature covers, a relay may write: a kind other than the engine's suite, and a proof
    # that does not lead from the prior tree to the head's.
    "another crypto kind": lambda w: in_signature(w, crypto_kind=list(b"XXXX")),
    "a proof that does not hold": lambda w: in_proof(w, prior_tree_size=1, prior_root_hash=arr(ZERO),
                                                      consistency_path=[arr(ZERO)]),
    "a proof from a larger tree": lambda w: in_proof(w, prior_tree_size=3),
    "a proof path deeper than the tree": lambda w: in_proof(w, consistency_path=[arr(ZERO)] * 2000),
}


@pytest.mark.parametrize("form", [dict, in_field_order], ids=["objects", "arrays"])
@pytest.mark.parametrize("spoil", SPOILED.values(), ids=SPOILED.keys())
def test_a_cosignature_no_witness_can_hold_is_dropped(streams, spoil, form):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "n", 2)])
    impossible = spoil(cosignature(SUB_B, "n", 2, root))
    genuine = cosignature(SUB_A, "n", 2, root)
    assert put_head(engine, form(head("n", 2, root, witness_signatures=[impossible, genuine]))) is None
    assert stored_witnesses(engine, "n") == [genuine]
    assert put_head(engine, head("n", 2, root, witness_signatures=[impossible])) is None
    assert stored_witnesses(engine, "n") == [genuine]
    assert count(db, "federation_stream_sth", "n") == 1


# A member a cosignature does not know is not kept, so what it holds costs neither the cosignature
# nor the head.
@pytest.mark.parametrize("junk", ["a\0b", BIG], ids=["a NUL", "a number numeric cannot hold"])
def test_a_cosignature_is_kept_without_a_member_it_does_not_know(streams, junk):
    engine, _ = streams
    root = mth([leaf(x) for x in fill(engine, "n", 2)])
    genuine = cosignature(SUB_A, "n", 2, root)
    assert put_head(engine, head("n", 2, root, witness_signatures=[dict(genuine, note={"n": junk})])) is None
    assert stored_witnesses(engine, "n") == [genuine]


@pytest.mark.parametrize("field, build", [
    ("log_id", lambda root, w: dict(head("n", 2, root, witness_signatures=[w]), log_id="stream:n\0")),
    ("note", lambda root, w: dict(head("n", 2, root, witness_signatures=[w]), note="a\0b")),
    ("witness_signatures", lambda root, w: head("n", 2, root, witness_signatures="w\0")),
    ("sth", lambda root, w: in_field_order(dict(head("n", 2, root, witness_signatures=[w]), log_id="stream:n\0"))),
], ids=["in the log id", "in a member the head does not know", "as the cosignature list",
        "in the log id of the array form"])
def test_a_nul_outside_a_witness_id_still_refuses_the_head(streams, field, build):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "n", 2)])
    with pytest.raises(ValueError) as exc:
        put_head(engine, build(root, cosignature(SUB_A, "n", 2, root)))
    assert exc.value.args == ("blob_invalid_argument", field + " holds a NUL byte")
    with pytest.raises(ValueError) as exc:
        engine.put_stream_sth(json.dumps(head("n", 2, root)), "sub\0a")
    assert exc.value.args == ("blob_invalid_argument", "producer_key_id holds a NUL byte")
    assert count(db, "federation_stream_sth") == 0


UNHELD = "holds a number of more than 131072 integer or 16383 fraction digits"


# Beside a genuine cosignature, the producer's fields and the list keep their refusals.
@pytest.mark.parametrize("build, args", [
    (lambda root, w: head("n", 2, root, mode="Quantum", witness_signatures=[w]), None),
    (lambda root, w: dict(head("n", 2, root, witness_signatures=[w]), tree_size="2"), None),
    (lambda root, w: head("n", 2, root, witness_signatures=w), None),
    (lambda root, w: in_field_order(head("n", 2, root, witness_signatures=[w]))[:5] + [w], None),
    (lambda root, w: dict(head("n", 2, root, witness_signatures=[w]), tree_size=BIG),
     ("blob_invalid_argument", f"tree_size {UNHELD}")),
    (lambda root, w: dict(head("n", 2, root, witness_signatures=[w]), note=[BIG]),
     ("blob_invalid_argument", f"note {UNHELD}")),
    (lambda root, w: head("n", 2, root, witness_signatures=BIG),
     ("blob_invalid_argument", f"witness_signatures {UNHELD}")),
], ids=["an unknown mode of the producer's", "a size not a number", "a list that is one cosignature",
        "a list that is one cosignature, in the array form", "a size numeric cannot hold",
        "a number numeric cannot hold in a member the head does not know", "a list numeric cannot hold"])
def test_a_fault_outside_the_cosignatures_still_refuses_the_head(streams, build, args):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "n", 2)])
    with pytest.raises(ValueError) as exc:
        put_head(engine, build(root, cosignature(SUB_A, "n", 2, root)))
    if args is None:
        assert len(exc.value.args) == 1 and exc.value.args[0].startswith("put_stream_sth: sth_json parse: ")
    else:
        assert exc.value.args == args
    assert count(db, "federation_stream_sth") == 0


# Keys anyone may register, as many as a head keeps cosignatures.
STRANGER_KEYS = [Key(100 + i, f"stranger-{i}") for i in range(BOUND)]


def scenario_keys_anyone_registers_never_push_out_a_seated_witness(dsn):
    engine = ro.Engine(dsn, "k")
    for key in (PRODUCER, SUB_A, *STRANGER_KEYS):
        engine.put_public_key(text(record(key)))
    # A witness the accord's roster seated (one founder's scrub, another's co-signature), and a key
    # that claims the role on its own word.
    seated = genesis.Key("seated-witness", 61)
    self_made = genesis.Key("self-made-witness", 62)
    engine.put_public_key(text(genesis.key_record(seated, "witness", genesis.A1, co_signers=[genesis.B1])))
    engine.put_public_key(text(genesis.key_record(self_made, "witness", self_made)))
    root = mth([leaf(x) for x in fill(engine, "s", 2)])

    def kept():
        return [w["witness_id"] for w in stored_witnesses(engine, "s")]

    # Genuine witnesses only, on another stream: each is kept as it came.
    other = mth([leaf(x) for x in fill(engine, "g", 2)])
    honest = [cosignature(seated, "g", 2, other), cosignature(SUB_A, "g", 2, other)]
    assert put_head(engine, head("g", 2, other, witness_signatures=honest)) is None
    assert [w["witness_id"] for w in stored_witnesses(engine, "g")] == [seated.key_id, SUB_A.key_id]
    # A flood of cosignatures that all verify, more than the bound: the head is stored with the bound.
    flood = [cosignature(k, "s", 2, root) for k in STRANGER_KEYS + [SUB_A]]
    assert put_head(engine, head("s", 2, root, witness_signatures=flood)) is None
    assert kept() == [k.key_id for k in STRANGER_KEYS]
    assert put_receipt(engine, receipt("s", 1, root)) is None
    # The seated witness still finds its place, the last of the flood giving way; the key that
    # names itself a witness does not.
    late = [cosignature(self_made, "s", 2, root), cosignature(seated, "s", 2, root)]
    assert put_head(engine, head("s", 2, root, witness_signatures=late)) is None
    assert kept() == [k.key_id for k in STRANGER_KEYS[:BOUND - 1]] + [seated.key_id]
    # And a flood sent after it pushes it out no more.
    assert put_head(engine, head("s", 2, root, witness_signatures=list(reversed(flood)))) is None
    assert kept() == [k.key_id for k in STRANGER_KEYS[:BOUND - 1]] + [seated.key_id]


def test_keys_anyone_registers_never_push_out_a_seated_witness(file_dsn, deployment_genesis, data_dir):
    genesis.run_scenario("test_streams", "scenario_keys_anyone_registers_never_push_out_a_seated_witness", file_dsn,
                         deployment_genesis, data_dir)


WITNESS = Key(63, "cosigning-witness")
RELAY = Key(64, "cosigning-relay")  # holds only its own key, and files ids for the witness's keys


def aliases_of(seed, prefix, count):
    """`count` rows holding the key of seed `seed` under other ids, vouched for by the relay."""
    return [record(Key(seed, f"{prefix}-{i}"), scrubber=RELAY) for i in range(count)]


def scenario_one_witness_counts_once_whatever_ids_a_relay_names(dsn):
    engine = ro.Engine(dsn, "k")
    for key in (PRODUCER, SUB_A, RELAY):
        engine.put_public_key(text(record(key)))
    # An ordinary witness whose key the relay filed under five ids before it registered, and a
    # witness the accord's roster seated, under whose key the relay files five ids after.
    for alias in aliases_of(63, "witness-alias", 5):
        assert engine.put_public_key(text(alias)) is None
    engine.put_public_key(text(record(WITNESS)))
    seated = genesis.Key("seated-witness", 61)
    engine.put_public_key(text(genesis.key_record(seated, "witness", genesis.A1, co_signers=[genesis.B1])))
    seated_aliases = [f"seated-alias-{i}" for i in range(5)]
    for alias_id in seated_aliases:
        alias = Key(0, alias_id)
        alias.ed, alias.ed_pub, alias.ml, alias.ml_pub = seated.ed, seated.ed_pub, seated.ml, seated.ml_pub
        assert engine.put_public_key(text(record(alias, scrubber=RELAY))) is None

    def listed(stream):
        return [w["witness_id"] for w in stored_witnesses(engine, stream)]

    # Each witness's one signature, relayed under every id that holds its key, ahead of its own.
    root = mth([leaf(x) for x in fill(engine, "o", 2)])
    relayed = [cosignature(WITNESS, "o", 2, root, witness_id=f"witness-alias-{i}") for i in range(5)]
    own = cosignature(WITNESS, "o", 2, root)
    assert put_head(engine, head("o", 2, root, witness_signatures=relayed + [own, cosignature(SUB_A, "o", 2, root)])) is None
    assert listed("o") == [WITNESS.key_id, SUB_A.key_id]
    # A later copy under the ids again adds nothing.
    assert put_head(engine, head("o", 2, root, witness_signatures=list(reversed(relayed)))) is None
    assert listed("o") == [WITNESS.key_id, SUB_A.key_id]
    # The seated witness keeps its seat, whether its own cosignature comes before the relayed ones,
    # after them in one copy, or in a copy of its own after them.
    for stream, copies in (("s1", [["own", "relayed"]]), ("s2", [["relayed", "own"]]), ("s3", [["relayed"], ["own"]])):
        root = mth([leaf(x) for x in fill(engine, stream, 2)])
        made = {"own": [cosignature(seated, stream, 2, root)],
                "relayed": [cosignature(seated, stream, 2, root, witness_id=a) for a in seated_aliases]}
        for names in copies:
            ws = [w for n in names for w in made[n]] + [cosignature(SUB_A, stream, 2, root)]
            assert put_head(engine, head(stream, 2, root, witness_signatures=ws)) is None
        assert listed(stream) == [seated.key_id, SUB_A.key_id], stream
        assert put_receipt(engine, receipt(stream, 1, root)) is None


# One witness's signature counts once among a head's cosignatures, under whatever ids a relay files
# for its key, and a witness the roster seated keeps its seat in the listing.
def test_one_witness_counts_once_whatever_ids_a_relay_names(file_dsn, deployment_genesis, data_dir):
    genesis.run_scenario("test_streams", "scenario_one_witness_counts_once_whatever_ids_a_relay_names", file_dsn,
                         deployment_genesis, data_dir)


ROTATED_PRODUCER = Key(41, "stream-producer-rotated")  # the producer's own key under another key id


# The producer's own signature over its head, sent as a witness's cosignature: under the
# producer's id, under an id nobody registered, under another registered id holding its key.
@pytest.mark.parametrize("witness_id", [PRODUCER.key_id, "never-registered", ROTATED_PRODUCER.key_id])
def test_the_producer_is_no_witness_of_its_own_head(streams, witness_id):
    engine, _ = streams
    engine.put_public_key(text(record(ROTATED_PRODUCER)))
    root = mth([leaf(x) for x in fill(engine, "p", 2)])
    own = cosignature(PRODUCER, "p", 2, root, witness_id=witness_id)
    h = head("p", 2, root)
    copied = dict(own, signature=h["signature"])  # the head's own signature, as a relay would copy it
    genuine_a, genuine_b = cosignature(SUB_A, "p", 2, root), cosignature(SUB_B, "p", 2, root)
    assert put_head(engine, dict(h, witness_signatures=[own, genuine_a])) is None
    assert put_head(engine, dict(h, witness_signatures=[copied, genuine_b])) is None
    assert stored_witnesses(engine, "p") == [genuine_a, genuine_b]


def key_of_halves(key_id, ed_from, ml_from):
    """A key whose Ed25519 half is `ed_from`'s and whose ML-DSA-65 half is `ml_from`'s."""
    k = Key(0, key_id)
    k.ed, k.ed_pub, k.ml, k.ml_pub = ed_from.ed, ed_from.ed_pub, ml_from.ml, ml_from.ml_pub
    return k


# A key id registered with one half of the producer's key and a fresh other half cosigns the
# producer's head with both, as a registered key's cosignature verifies; only a key sharing no
# half with the producer is another witness.
@pytest.mark.parametrize("ed_from, ml_from, kept", [
    (Key(71, "fresh-ed"), PRODUCER, False),
    (PRODUCER, Key(72, "fresh-ml"), False),
    (Key(73, "fresh-ed"), Key(74, "fresh-ml"), True),
], ids=["producer's ML-DSA-65 half", "producer's Ed25519 half", "no half of the producer's"])
def test_a_key_holding_half_the_producers_key_is_no_witness(streams, ed_from, ml_from, kept):
    engine, _ = streams
    twin = key_of_halves("half-twin", ed_from, ml_from)
    engine.put_public_key(text(record(twin)))
    root = mth([leaf(x) for x in fill(engine, "t", 2)])
    own, genuine = cosignature(twin, "t", 2, root), cosignature(SUB_A, "t", 2, root)
    assert put_head(engine, head("t", 2, root, witness_signatures=[own, genuine])) is None
    assert stored_witnesses(engine, "t") == ([own] if kept else []) + [genuine]
    assert put_receipt(engine, receipt("t", 1, root)) is None


def unix_time(text_):
    """Seconds and nanoseconds of an RFC 3339 UTC text, years beyond Python's datetime included."""
    y, mo, d, h, mi, sec, frac = re.fullmatch(r"([+-]?\d+)-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?Z",
                                             text_).groups()
    y, mo = int(y) - (int(mo) <= 2), int(mo)
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (mo + (-3 if mo > 2 else 9)) + 2) // 5 + int(d) - 1
    days = era * 146097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719468
    return days * 86400 + int(h) * 3600 + int(mi) * 60 + int(sec), int((frac or "0").ljust(9, "0"))


# A head its producer signed at a time each form of the stored column writes: the time reads
# back, and the head is served, its signature covering what the read answers.
@pytest.mark.parametrize("sqlite_text, pg_text, engine_text", STORED_FORMS)
def test_a_head_time_in_every_stored_form_reads_back(streams, sqlite_text, pg_text, engine_text):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "t", 3)])
    assert put_head(engine, head("t", 3, root)) is None
    signature = hybrid(PRODUCER, head_bytes("stream:t", 3, root, *unix_time(engine_text)))
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_stream_sth')} SET signed_at = ?, signature_blob = ? "
               "WHERE stream_id = 't'", (sqlite_text if db.kind == "sqlite" else pg_text,
                                         json.dumps(signature, separators=(",", ":")).encode()))
    got = json.loads(engine.latest_stream_sth("t"))
    assert (got["tree_size"], got["timestamp"], got["signature"]) == (3, engine_text, signature)


def test_the_latest_head_is_the_largest(streams):
    engine, _ = streams
    leaves = [leaf(x) for x in fill(engine, "l", 10)]
    for size, seconds in ((3, T0 + 30), (10, T0), (7, T0 + 60)):
        put_head(engine, head("l", size, mth(leaves[:size]), seconds=seconds))
    got = json.loads(engine.latest_stream_sth("l"))
    assert (got["tree_size"], got["root_hash"]) == (10, arr(mth(leaves)))


def rewrite_head(db, stream, size, sql, values):
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_stream_sth')} SET {sql} "
               "WHERE stream_id = ? AND tree_size = ?", (*values, stream, size))


# A writer of the database rewrites the newest of a stream's genuine heads (sizes 2 and 3): a head
# whose stored fields its producer's signature does not cover is served by no read, and the newest
# head its producer did sign is answered in its place; with no such head, None.
@pytest.mark.parametrize("rewrite", [
    None,
    ("root_hash = ?", lambda other: [bytes(32)]),
    ("root_hash = ?", lambda other: [bytes(other["root_hash"])]),
    ("tree_size = ?", lambda other: [4]),
    ("signed_at = ?", lambda other: ["2026-03-01T10:00:01.123456Z"]),
    ("signature_blob = ?", lambda other: [json.dumps(other["signature"], separators=(",", ":")).encode()]),
], ids=["untouched", "root zeroed", "root of the smaller head", "size raised", "time moved", "signature of the "
        "smaller head"])
@pytest.mark.parametrize("older", [True, False], ids=["older-head", "alone"])
def test_a_head_its_producer_did_not_sign_as_stored_is_not_served(streams, rewrite, older):
    engine, db = streams
    leaves = [leaf(x) for x in fill(engine, "h", 4)]
    two, three = head("h", 2, mth(leaves[:2])), head("h", 3, mth(leaves[:3]))
    for h in ([two] if older else []) + [three]:
        assert put_head(engine, h) is None
    if rewrite:
        rewrite_head(db, "h", 3, rewrite[0], rewrite[1](two))
    got = engine.latest_stream_sth("h")
    if rewrite is None:
        assert json.loads(got)["root_hash"] == three["root_hash"]
    elif older:
        got = json.loads(got)
        assert (got["tree_size"], got["root_hash"], got["signature"]) == (2, two["root_hash"], two["signature"])
    else:
        assert got is None


# A genuine head whose stored list a writer grew to a thousand cosignatures under ids no key holds
# is read only up to the most a head keeps: its genuine cosignature, stored first, is served with
# at most 31 others.
@pytest.mark.parametrize("added", [0, 31, 1000])
def test_a_stored_cosignature_list_is_read_up_to_the_bound(streams, added):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "c", 2)])
    genuine = cosignature(SUB_A, "c", 2, root)
    assert put_head(engine, head("c", 2, root, witness_signatures=[genuine])) is None
    strangers = [cosignature(UNREGISTERED, "c", 2, root, witness_id=f"stranger-{i}") for i in range(added)]
    cast = "?::jsonb" if db.kind == "postgres" else "?"
    rewrite_head(db, "c", 2, f"witness_signatures = {cast}", [json.dumps([genuine] + strangers)])
    served = stored_witnesses(engine, "c")
    assert served == ([genuine] + strangers)[:BOUND]


# What a stored list holds past the bound is not read: an element there that is no cosignature (a
# writer's) leaves the head served with the bound's worth, while one within the bound is still
# the read's failure.
@pytest.mark.parametrize("junk_at, served", [(None, BOUND), (BOUND, BOUND), (BOUND + 500, BOUND), (5, None)],
                         ids=["none", "just past the bound", "far past the bound", "within the bound"])
def test_a_stored_cosignature_list_is_read_no_further_than_the_bound(streams, junk_at, served):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "g", 2)])
    genuine = cosignature(SUB_A, "g", 2, root)
    assert put_head(engine, head("g", 2, root, witness_signatures=[genuine])) is None
    listed = [genuine] + [cosignature(UNREGISTERED, "g", 2, root, witness_id=f"stranger-{i}")
                          for i in range(BOUND + 3)]
    if junk_at is not None:
        listed = listed[:junk_at] + [{"not": "a cosignature"}] + listed[junk_at:]
    cast = "?::jsonb" if db.kind == "postgres" else "?"
    rewrite_head(db, "g", 2, f"witness_signatures = {cast}", [json.dumps(listed)])
    if served is None:
        raises(RuntimeError, "blob_backend", engine.latest_stream_sth, "g")
        return
    assert stored_witnesses(engine, "g") == listed[:served]


def refusals():
    """(name, head builder over the stream's leaves, producer, exception, message)."""
    def root3(leaves):
        return mth(leaves[:3])
    return [
        ("log id case", lambda l: head("r", 3, root3(l), log_id="Stream:r"), PRODUCER, ValueError,
         "blob_invalid_argument"),
        ("log id without colon", lambda l: head("r", 3, root3(l), log_id="streamr"), PRODUCER, ValueError,
         "blob_invalid_argument"),
        ("empty stream id", lambda l: head("r", 3, root3(l), log_id="stream:"), PRODUCER, ValueError,
         "blob_invalid_argument"),
        ("size beyond chunks", lambda l: head("r", 6, mth(l + [l[0]])), PRODUCER, ValueError,
         "blob_invalid_argument"),
        ("another root", lambda l: head("r", 3, mth(l[:2])), PRODUCER, ValueError, "blob_invalid_argument"),
        ("classical only", lambda l: head("r", 3, root3(l), mode="ClassicalOnly"), PRODUCER, ValueError,
         "blob_invalid_argument"),
        ("unregistered producer", lambda l: head("r", 3, root3(l), key=UNREGISTERED), UNREGISTERED, ValueError,
         "blob_invalid_argument"),
        ("signed by another producer", lambda l: head("r", 3, root3(l), key=OTHER_PRODUCER), PRODUCER, ValueError,
         "blob_invalid_argument"),
        ("expired producer", lambda l: head("r", 3, root3(l), key=EXPIRED), EXPIRED, ValueError,
         "blob_invalid_argument"),
        ("revoked producer", lambda l: head("r", 3, root3(l), key=REVOKED), REVOKED, ValueError,
         "blob_invalid_argument"),
        ("below the microsecond", lambda l: head("r", 3, root3(l), nanos=123456789), PRODUCER, ValueError,
         "put_stream_sth: timestamp must not carry digits below the microsecond"),
    ]


@pytest.mark.parametrize("name, build, producer, cls, message", refusals(), ids=[r[0] for r in refusals()])
def test_refused_heads_leave_the_table_unchanged(streams, name, build, producer, cls, message):
    engine, db = streams
    put_revocation(engine, revocation(0, signer=REVOKED))
    leaves = [leaf(x) for x in fill(engine, "r", 5)]
    put_head(engine, head("r", 2, mth(leaves[:2])))
    raises(cls, message, put_head, engine, build(leaves), producer)
    assert count(db, "federation_stream_sth") == 1
    assert json.loads(engine.latest_stream_sth("r"))["tree_size"] == 2


def heads_at(db, stream):
    """(tree_size, producer_key_id) of every stored head of the stream, smallest first."""
    t = db.table("reruzuver", "federation_stream_sth")
    return sorted(tuple(r) for r in db.execute(
        f"SELECT tree_size, producer_key_id FROM {t} WHERE stream_id = ?", (stream,)).fetchall())


def test_every_registered_producers_rooted_head_is_admitted_as_its_own(streams):
    # Two honest producers publish heads over one stream's chunks, in the wire form and order each
    # chose; neither takes the other's place at a size, and receipts stand against either's root.
    engine, db = streams
    leaves = [leaf(x) for x in fill(engine, "m", 4)]
    assert put_head(engine, head("m", 2, mth(leaves[:2]), key=OTHER_PRODUCER), OTHER_PRODUCER) is None
    assert put_head(engine, head("m", 2, mth(leaves[:2]))) is None
    assert put_head(engine, head("m", 3, mth(leaves[:3]), key=OTHER_PRODUCER), OTHER_PRODUCER) is None
    assert put_head(engine, head("m", 4, mth(leaves))) is None
    assert heads_at(db, "m") == [(2, OTHER_PRODUCER.key_id), (2, PRODUCER.key_id), (3, OTHER_PRODUCER.key_id),
                                 (4, PRODUCER.key_id)]
    got = json.loads(engine.latest_stream_sth("m"))
    assert got["tree_size"] == 4 and verifies(PRODUCER, got)
    assert put_receipt(engine, receipt("m", 2, mth(leaves[:3]))) is None
    # Each producer's own first head at a size stays; a head contradicting the size's root is
    # equivocation whoever signed the head stored there.
    assert put_head(engine, head("m", 2, mth(leaves[:2]), seconds=T0 + 5)) is None
    later = append(engine, "m", 100, b"late")  # a chunk after the others changes no earlier root
    assert put_head(engine, head("m", 5, mth(leaves + [leaf(later)]), key=OTHER_PRODUCER), OTHER_PRODUCER) is None
    assert len(heads_at(db, "m")) == 5


def test_a_strangers_first_head_never_locks_the_producer_out(streams):
    engine, db = streams
    leaves = [leaf(x) for x in fill(engine, "p", 5)]
    # Another registered key in force files the stream's first head over the producer's chunks.
    assert put_head(engine, head("p", 2, mth(leaves[:2]), key=OTHER_PRODUCER), OTHER_PRODUCER) is None
    # The producer's own heads go in, at the stranger's size and beyond, each stored as its own.
    for size in (2, 3, 5):
        assert put_head(engine, head("p", size, mth(leaves[:size]))) is None
    assert heads_at(db, "p") == [(2, OTHER_PRODUCER.key_id), (2, PRODUCER.key_id), (3, PRODUCER.key_id),
                                 (5, PRODUCER.key_id)]
    got = json.loads(engine.latest_stream_sth("p"))
    assert got["tree_size"] == 5 and verifies(PRODUCER, got)
    # A stranger's head never passes as the producer's: one signed by another key under the
    # producer's key id is refused, and nothing was stored for it.
    raises(ValueError, "blob_invalid_argument", put_head, engine,
           head("p", 4, mth(leaves[:4]), key=OTHER_PRODUCER), PRODUCER)
    assert len(heads_at(db, "p")) == 4


def test_a_producer_is_known_by_its_key_under_any_key_id(streams):
    engine, db = streams
    rotated = Key(41, "stream-producer-rotated")  # the producer's own key under a new key id
    engine.put_public_key(text(record(rotated)))
    leaves = [leaf(x) for x in fill(engine, "k", 4)]
    assert put_head(engine, head("k", 2, mth(leaves[:2]))) is None
    # The same producer's head at a stored size under its new id is its own head again: no second
    # row; a larger one goes in under the new id, on this stream and on another.
    assert put_head(engine, head("k", 2, mth(leaves[:2]), key=rotated, seconds=T0 + 9), rotated) is None
    assert put_head(engine, head("k", 4, mth(leaves), key=rotated), rotated) is None
    assert heads_at(db, "k") == [(2, PRODUCER.key_id), (4, rotated.key_id)]
    other = [leaf(x) for x in fill(engine, "k2", 2)]
    assert put_head(engine, head("k2", 1, other[0])) is None
    assert put_head(engine, head("k2", 2, mth(other), key=rotated), rotated) is None
    assert verifies(PRODUCER, json.loads(engine.latest_stream_sth("k2")))


# Another registered key signs a head of the stored size and root over the producer's chunks, with
# a time before, equal to or after the producer's: the read still gives the head stored first.
# The stored head may be one an earlier build wrote, which kept no order of arrival.
@pytest.mark.parametrize("earlier_build", [False, True], ids=["stored now", "stored by an earlier build"])
@pytest.mark.parametrize("offset", [-3600, 0, 3600], ids=["an hour earlier", "the same time", "an hour later"])
def test_a_later_head_of_the_size_never_hides_the_stored_one(streams, offset, earlier_build):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "h", 3)])
    assert put_head(engine, head("h", 3, root)) is None
    if earlier_build:
        db.execute(f"UPDATE {db.table('reruzuver', 'federation_stream_sth')} SET arrival_rank = NULL")
    own = engine.latest_stream_sth("h")
    assert verifies(PRODUCER, json.loads(own))
    assert put_head(engine, head("h", 3, root, key=OTHER_PRODUCER, seconds=T0 + offset), OTHER_PRODUCER) is None
    assert engine.latest_stream_sth("h") == own


@pytest.mark.parametrize("second", [PRODUCER, OTHER_PRODUCER], ids=["same producer", "another producer"])
def test_a_head_contradicting_a_stored_one_is_equivocation(streams, second):
    engine, db = streams
    late = fill(engine, "e", 2, first_seq=10, step=10)
    first = mth([leaf(x) for x in late])
    put_head(engine, head("e", 2, first))
    # A chunk with a lower seq changes what the first two chunks are; a head over them now
    # passes the root check but contradicts the stored one.
    early = append(engine, "e", 5, b"earlier")
    changed = mth([leaf(early), leaf(late[0])])
    raises(ValueError, "blob_invalid_argument", put_head, engine, head("e", 2, changed, key=second), second)
    assert [bytes(r[0]) for r in db.execute(
        f"SELECT root_hash FROM {db.table('reruzuver', 'federation_stream_sth')}").fetchall()] == [first]


def test_a_head_of_size_zero_needs_the_zero_root(streams):
    engine, _ = streams
    assert put_head(engine, head("z", 0, ZERO)) is None
    raises(ValueError, "blob_invalid_argument", put_head, engine, head("z", 0, b"\x01" * 32, seconds=T0 + 1))


def test_head_json_that_does_not_decode(streams):
    engine, _ = streams
    h = head("d", 0, ZERO)
    h["root_hash"] = ZERO.hex()
    with pytest.raises(ValueError) as exc:
        put_head(engine, h)
    assert str(exc.value).startswith("put_stream_sth: sth_json parse: ")
    h = head("d", 0, ZERO)
    del h["timestamp"]
    raises(ValueError, "put_stream_sth: sth_json parse: missing field `timestamp` at line 1 column %d"
           % len(json.dumps(h)), put_head, engine, h)


# --- Delivery receipts ----------------------------------------------------------------------------


@pytest.fixture
def published(streams):
    engine, db = streams
    leaves = [leaf(x) for x in fill(engine, "p", 7)]
    root = mth(leaves[:5])
    put_head(engine, head("p", 5, root))
    return engine, db, root


@pytest.mark.parametrize("k, accepted", [(0, True), (3, True), (4, True), (5, False), (6, False)])
def test_a_receipt_needs_a_head_holding_its_chunk(published, k, accepted):
    engine, db, root = published
    if accepted:
        assert put_receipt(engine, receipt("p", k, root)) is None
        assert count(db, "federation_stream_delivery_receipts") == 1
    else:
        raises(ValueError, "blob_invalid_argument", put_receipt, engine, receipt("p", k, root))
        assert count(db, "federation_stream_delivery_receipts") == 0


# A producer's compromise revocation, effective before its head's signed time, filed after the
# head was stored: the head no longer stands as the latest nor admits receipts, while a head of
# another producer in force does, below it or at its own size. Before the revocation the head
# answers as any other.
@pytest.mark.parametrize("honest, latest", [(None, None), (2, 2), (3, 3)],
                         ids=["alone", "another producer's head below", "another producer's head at its size"])
def test_a_producer_revoked_after_its_head_stands_for_nothing(streams, honest, latest):
    engine, _ = streams
    engine.put_public_key(text(record(COMPROMISED)))
    leaves = [leaf(x) for x in fill(engine, "q", 4)]
    roots = {n: mth(leaves[:n]) for n in (2, 3)}
    assert put_head(engine, head("q", 3, roots[3], key=COMPROMISED), COMPROMISED) is None
    if honest:
        assert put_head(engine, head("q", honest, roots[honest])) is None
    got = json.loads(engine.latest_stream_sth("q"))
    assert got["tree_size"] == 3 and verifies(COMPROMISED, got)
    assert put_receipt(engine, receipt("q", 2, roots[3])) is None
    assert put_revocation(engine, revocation(0, signer=COMPROMISED)) is None
    found = engine.latest_stream_sth("q")
    if latest is None:
        assert found is None
    else:
        got = json.loads(found)
        assert got["tree_size"] == latest and verifies(PRODUCER, got)
    if honest == 3:
        assert put_receipt(engine, receipt("q", 2, roots[3], key=SUB_B)) is None
    else:
        raises(ValueError, "blob_invalid_argument", put_receipt, engine, receipt("q", 2, roots[3], key=SUB_B))
    if honest == 2:
        assert put_receipt(engine, receipt("q", 1, roots[2], key=SUB_B)) is None


@pytest.mark.parametrize("name, build", [
    ("root of no head", lambda root: receipt("p", 1, b"\x02" * 32)),
    ("head of another stream", lambda root: receipt("other", 1, root)),
    ("classical only", lambda root: receipt("p", 1, root, mode="ClassicalOnly")),
    ("unregistered subscriber", lambda root: receipt("p", 1, root, key=UNREGISTERED)),
    # A key out of force acknowledges nothing, though its signature still verifies.
    ("expired subscriber", lambda root: receipt("p", 1, root, key=EXPIRED)),
    ("revoked subscriber", lambda root: receipt("p", 1, root, key=REVOKED)),
    ("signed over another k", lambda root: dict(receipt("p", 1, root), k=2)),
    ("stream id laid out first", lambda root: dict(receipt("p", 1, root), signature=hybrid(
        SUB_A, b"nuvra-delivery-receipt/v1" + struct.pack("<I", 1) + b"p" + struct.pack("<I", 5) + b"sub-a"
        + struct.pack("<Q", 0) + root + struct.pack("<Q", 1)))),
])
def test_refused_receipts(published, name, build):
    engine, db, root = published
    put_revocation(engine, revocation(0, signer=REVOKED))
    raises(ValueError, "blob_invalid_argument", put_receipt, engine, build(root))
    assert count(db, "federation_stream_delivery_receipts") == 0


def test_a_receipt_again_and_one_contradicting_it(published):
    engine, db, root = published
    put_receipt(engine, receipt("p", 2, root, epoch=3))
    assert put_receipt(engine, receipt("p", 2, root, epoch=9)) is None
    receipts = db.table("reruzuver", "federation_stream_delivery_receipts")
    assert [tuple(r) for r in db.execute(f"SELECT k, epoch FROM {receipts}").fetchall()] == [(2, 3)]
    # Another published root, acknowledged for the same chunk by the same subscriber.
    six = mth([leaf(sha(b"chunk-%d-p" % i)) for i in range(6)])
    put_head(engine, head("p", 6, six))
    raises(ValueError, "blob_invalid_argument", put_receipt, engine, receipt("p", 2, six))
    assert put_receipt(engine, receipt("p", 2, six, key=SUB_B)) is None
    assert [bytes(r[0]) for r in db.execute(
        f"SELECT chunk_root FROM {receipts} WHERE subscriber_key_id = ?", ("sub-a",)).fetchall()] == [root]


def test_receipts_are_listed_by_chunk_then_subscriber(published):
    engine, _, root = published
    sent = {}
    for k, key in ((2, SUB_B), (1, SUB_Z), (2, SUB_A)):
        sent[k, key.key_id] = receipt("p", k, root, key=key, epoch=k)
        put_receipt(engine, sent[k, key.key_id])
    listed = json.loads(engine.list_delivery_receipts_for("p", 10))
    assert [(r["k"], r["subscriber_key_id"]) for r in listed] == [(1, "sub-z"), (2, "sub-a"), (2, "sub-b")]
    # Each comes back as it was signed, without the engine's own receipt time.
    assert listed == [sent[1, "sub-z"], sent[2, "sub-a"], sent[2, "sub-b"]]
    assert [(r["k"], r["subscriber_key_id"]) for r in json.loads(engine.list_delivery_receipts_for("p", 2))] == [
        (1, "sub-z"), (2, "sub-a")]
    assert engine.list_delivery_receipts_for("p", 0) == "[]"
    assert engine.list_delivery_receipts_for("P", 10) == "[]"
    assert engine.list_delivery_receipts_for("nothing", 10) == "[]"
    raises(ValueError, "list_delivery_receipts_for: limit must not be negative",
           engine.list_delivery_receipts_for, "p", -1)
    with pytest.raises(OverflowError):
        engine.list_delivery_receipts_for("p", 2**63)


def test_receipt_json_that_does_not_decode(published):
    engine, _, root = published
    r = receipt("p", 1, root)
    r["chunk_root"] = r["chunk_root"][:31]
    with pytest.raises(ValueError) as exc:
        put_receipt(engine, r)
    assert str(exc.value).startswith("put_delivery_receipt: receipt_json parse: ")


# --- Sealing --------------------------------------------------------------------------------------


def manifest(chunks):
    body = ",".join('{"sha":"%s","size":%d}' % (hashlib.sha256(c).hexdigest(), len(c)) for c in chunks)
    return ('{"chunks":[%s],"total_size":%d,"v":1}' % (body, sum(len(c) for c in chunks))).encode()


def test_sealing_one_chunk(streams):
    engine, db = streams
    append(engine, "seal", 0, b"hello")
    text_ = manifest([b"hello"])
    assert len(text_) == 117
    address = engine.seal_stream("seal")
    assert address == hashlib.sha256(text_).hexdigest()
    assert engine.seal_stream("seal") == address
    body = json.loads(engine.get_blob_json(address))
    assert body == {"chunk_dag": {"chunks": [{"sha": hashlib.sha256(b"hello").hexdigest(), "size": 5}],
                                  "total_size": 5, "v": 1}}
    assert engine.get_blob_range(address, 1, 3) == b"ell"
    chunks = db.table("reruzuver", "federation_stream_chunks")
    assert db.execute(f"SELECT COUNT(*) FROM {chunks} WHERE sealed_at IS NULL").fetchone()[0] == 0
    append(engine, "seal", 7, b" world")
    again = engine.seal_stream("seal")
    assert again == hashlib.sha256(manifest([b"hello", b" world"])).hexdigest() != address
    blobs = db.table("reruzuver", "federation_blobs")
    assert db.execute(f"SELECT COUNT(*) FROM {blobs} WHERE storage_kind = 'chunk_dag'").fetchone()[0] == 2


def test_sealing_a_stream_without_chunks(streams):
    engine, db = streams
    raises(ValueError, "blob_invalid_argument", engine.seal_stream, "empty")
    blobs = db.table("reruzuver", "federation_blobs")
    assert db.execute(f"SELECT COUNT(*) FROM {blobs}").fetchone()[0] == 0


def test_a_closed_engine_refuses_before_decoding(streams):
    engine, _ = streams
    engine.close()
    for call in (lambda: engine.put_stream_sth("not json", "k"), lambda: engine.put_delivery_receipt("not json"),
                 lambda: engine.seal_stream("s"), lambda: engine.list_delivery_receipts_for("s", -1)):
        with pytest.raises(ro.EngineClosed):
            call()


# A genuine compromise revocation of a producer by itself, whose envelope states no effective time.
# Whether a relay sent it first dated 2099: either way it is in force and the producer's heads are
# refused. Put off by the relay, it takes effect when the relay's copy arrived, and the owner's copy
# is admitted as that row: its earlier unsigned time, which would invalidate more, does not move it
# (a signed one would hold).
@pytest.mark.parametrize("relayed_first", [False, True], ids=["owner-only", "relayed-dated-2099-first"])
def test_a_compromise_revocation_relayed_late_still_takes_effect(streams, relayed_first):
    engine, db = streams
    engine.put_public_key(text(record(COMPROMISED)))
    leaves = [leaf(x) for x in fill(engine, "c", 3)]
    genuine = revocation(0, signer=COMPROMISED)
    assert "effective_at" not in genuine["revocation_envelope"]
    before = datetime.datetime.now(datetime.timezone.utc)
    if relayed_first:
        assert put_revocation(engine, dict(genuine, effective_at="2099-01-01T00:00:00Z")) is None
        assert put_revocation(engine, genuine) is None  # the owner's copy: answered as the stored row
    else:
        assert put_revocation(engine, genuine) is None
    [row] = json.loads(engine.revocations_for(COMPROMISED.key_id))
    assert row["revocation_id"] == genuine["revocation_id"]
    if relayed_first:
        effective = datetime.datetime.fromisoformat(row["effective_at"].replace("Z", "+00:00"))
        assert before <= effective <= datetime.datetime.now(datetime.timezone.utc)
    else:
        assert row["effective_at"] == genuine["effective_at"]
    raises(ValueError, "blob_invalid_argument", put_head, engine, head("c", 3, mth(leaves), key=COMPROMISED),
           COMPROMISED)
    assert count(db, "federation_stream_sth", "c") == 0
    assert put_head(engine, head("c", 3, mth(leaves))) is None


# An honest witness's proof from an earlier tree of the stream to the head's stands beside one that
# proves nothing new (its prior tree is the head's own).
def test_a_cosignature_whose_proof_leads_from_an_earlier_tree_stands(streams):
    engine, db = streams
    leaves = [leaf(x) for x in fill(engine, "p", 5)]
    root = mth(leaves)
    proved = cosignature(SUB_B, "p", 5, root)
    proved["consistency_proof"] = {"prior_tree_size": 3, "prior_root_hash": arr(mth(leaves[:3])),
                                   "consistency_path": [arr(h) for h in subproof(3, leaves, True)]}
    same = cosignature(SUB_A, "p", 5, root)
    assert put_head(engine, head("p", 5, root, witness_signatures=[proved, same])) is None
    assert stored_witnesses(engine, "p") == [proved, same]
    # The same proof claimed from another prior tree holds nothing.
    moved = dict(proved, consistency_proof=dict(proved["consistency_proof"], prior_tree_size=2))
    assert put_head(engine, head("p", 5, root, witness_signatures=[moved])) is None
    assert stored_witnesses(engine, "p") == [proved, same]


ALIASED_WITNESS, WITNESS_OPERATOR = Key(66, "aliased-witness"), Key(67, "witness-operator")


# A witness's genuine cosignature relayed under an id no key holds is kept unverified while the
# witness stands; once its key is revoked it is that key's, whatever id it came under. The same
# holds where the witness's only row its operator vouched for: that row is its key's standing.
@pytest.mark.parametrize("registered_by", ["itself", "its operator"])
@pytest.mark.parametrize("filed", [None, "after the head", "before the head"])
def test_a_revoked_witness_cosigns_nothing_under_an_id_no_key_holds(streams, filed, registered_by):
    engine, _ = streams
    engine.put_public_key(text(record(WITNESS_OPERATOR)))
    scrubber = WITNESS_OPERATOR if registered_by == "its operator" else None
    assert engine.put_public_key(text(record(ALIASED_WITNESS, scrubber=scrubber))) is None
    root = mth([leaf(x) for x in fill(engine, "a", 2)])
    aliased = cosignature(ALIASED_WITNESS, "a", 2, root, witness_id="w-alias")
    standing = cosignature(SUB_A, "a", 2, root)
    if filed == "before the head":
        assert put_revocation(engine, revocation(0, signer=ALIASED_WITNESS)) is None
    assert put_head(engine, head("a", 2, root, witness_signatures=[aliased, standing])) is None
    if filed != "before the head":
        assert stored_witnesses(engine, "a") == [aliased, standing]
    if filed == "after the head":
        assert put_revocation(engine, revocation(0, signer=ALIASED_WITNESS)) is None
    assert stored_witnesses(engine, "a") == ([aliased, standing] if filed is None else [standing])


# A writer grows a head's stored cosignature list far past the bound: the read takes the bound's
# worth from the store and no more, so it costs as much beside 2,000 extra cosignatures as beside
# 100, and serves the same cosignatures. Where the store cannot look into a value without loading
# it whole (a JSON value column under PostgreSQL), the read may cost that one load besides.
def test_a_latest_head_costs_the_same_however_long_its_stored_list_grew(streams):
    from test_blob_holders import fastest
    from test_signer_key_ids import fastest_under

    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "w", 2)])
    genuine = cosignature(SUB_A, "w", 2, root)
    assert put_head(engine, head("w", 2, root, witness_signatures=[genuine])) is None
    stranger = cosignature(UNREGISTERED, "w", 2, root, witness_id="stranger")
    cast = "?::jsonb" if db.kind == "postgres" else "?"
    kind = "jsonb_typeof" if db.kind == "postgres" else "typeof"
    sth = db.table("reruzuver", "federation_stream_sth")

    def grow(extra):
        listed = [genuine] + [dict(stranger, witness_id=f"stranger-{i}") for i in range(extra)]
        rewrite_head(db, "w", 2, f"witness_signatures = {cast}", [json.dumps(listed)])
        return listed[:BOUND]

    def load():
        db.execute(f"SELECT {kind}(witness_signatures) FROM {sth} WHERE stream_id = 'w'").fetchall()

    served = grow(100)
    assert stored_witnesses(engine, "w") == served
    window = lambda: fastest(lambda: engine.latest_stream_sth("w"), times=5, batch=5)  # noqa: E731
    few = window()
    assert grow(2000) == served
    loaded = fastest(load, times=5, batch=5)
    # A whole read of 2,000 more costs several times the bounded one; twice and a half leaves room
    # for a loaded machine's noise without letting that through.
    bound = 2.5 * few + loaded
    many = fastest_under(bound, window)
    assert many < bound, (few, loaded, many)
    assert stored_witnesses(engine, "w") == served


# What the bounded read answers for stored columns of each shape, as a read of the whole column
# does: a list within the bound whole, a longer list's first cosignatures however large each is
# (a bound's worth longer than the store's first part), and a column that is no list refused, a
# lone cosignature not taken for a list of one.
@pytest.mark.parametrize("shape, served", [
    ("one", 1), ("the bound", BOUND), ("large ones past the bound", BOUND), ("a lone cosignature", None),
    ("a number", None), ("an empty list", 0),
])
def test_a_stored_cosignature_list_of_each_shape_reads_as_stored(streams, shape, served):
    engine, db = streams
    root = mth([leaf(x) for x in fill(engine, "s", 2)])
    genuine = cosignature(SUB_A, "s", 2, root)
    assert put_head(engine, head("s", 2, root, witness_signatures=[genuine])) is None
    strangers = [cosignature(UNREGISTERED, "s", 2, root, witness_id=f"stranger-{i}") for i in range(BOUND + 4)]
    stored = {"one": [genuine], "the bound": [genuine] + strangers[:BOUND - 1],
              "large ones past the bound": [genuine] + strangers, "a lone cosignature": genuine,
              "a number": 7, "an empty list": []}[shape]
    # Blanks between the large ones make the bound's worth of them longer than the store's first part.
    written = "[" + (" " * 40_000 + ",").join(map(json.dumps, stored)) + "]" if shape.startswith("large") \
        else json.dumps(stored)
    cast = "?::jsonb" if db.kind == "postgres" else "?"
    rewrite_head(db, "s", 2, f"witness_signatures = {cast}", [written])
    if served is None:
        raises(RuntimeError, "blob_backend", engine.latest_stream_sth, "s")
        return
    assert stored_witnesses(engine, "s") == stored[:served]
