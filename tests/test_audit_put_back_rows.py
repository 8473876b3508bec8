"""Whatever genuine rows of an older branch a writer of the database puts back in place of the
branch the store holds (heads, leaves and entries, in any combination), a head the engine serves,
carries in a chain proof or extends by an append is the root of the leaves the store holds: checked
independently, its root recomputed with hashlib and its signature with `cryptography`, whichever
call of the tenant a process makes first. So too where frontiers, heads or leaves are rewritten beside
the engine, where another engine process goes on from a store cut back, for a grant tenant's first
call, and for an entry past the newest head whose SQLite recorded_at holds a NUL; and an honest long
log reopened is served and extended, its fold paid once per process."""

import base64
import json
import os

import pytest

import rodad_ovizara
from conftest import raises
from test_audit import actor, identity, published  # noqa: F401 (fixtures)
from test_audit import leaf_hash, merkle
from test_trust_grants import g  # noqa: F401 (a fixture)
from test_trust_grants import GRANTEE
from test_audit_junction import (PUT_BACK, counts, gone_on_with_another_branch, held_to_the_store, put_back,
                                 stored_leaf_hashes)

# The rows of the old branch (heads 4-6, leaves 3-5, entries 4-6) that stand where the other
# branch has its own (heads 4' and 5', leaves 3' and 4', entries 4' and 5') or where it has none.
ROWS = [("head", 4), ("head", 5), ("head", 6), ("leaf", 3), ("leaf", 4), ("leaf", 5),
        ("entry", 4), ("entry", 5), ("entry", 6)]
WHERE = {"head": ("merkle_sth_log", "old_heads", "tree_size"), "leaf": ("merkle_leaves", "old_leaves", "leaf_index"),
         "entry": ("audit_log", "old_entries", "sequence_number")}


def table(db, kind):
    name = WHERE[kind][0]
    return db.table("reruzuver", name) if kind == "entry" else merkle(db, name)


def put_back_rows(db, mask):
    for bit, (kind, at) in enumerate(ROWS):
        if mask >> bit & 1:
            _, aside, column = WHERE[kind]
            db.execute(f"DELETE FROM {table(db, kind)} WHERE tenant_id = 't' AND {column} = ?", (at,))
            put_back(db, table(db, kind), aside, f"{column} = {at}")


def describe(mask):
    return "+".join(f"{k}{a}" for bit, (k, a) in enumerate(ROWS) if mask >> bit & 1) or "nothing"


def stored_tail(db):
    (seq, entry_hash) = db.execute(f"SELECT sequence_number, entry_hash FROM {db.table('reruzuver', 'audit_log')} "
                                   "WHERE tenant_id = 't' ORDER BY sequence_number DESC LIMIT 1").fetchone()
    return seq, bytes(entry_hash)


def served_only_over_the_stored_leaves(engine, db, actor):
    """Each head served, carried or signed is the stored leaves' root; returns what was served."""
    served = []
    try:
        head = json.loads(engine.current_sth("t"))
    except RuntimeError as e:
        assert "audit_merkle" in str(e), e
        head = None
    if head is not None:
        held_to_the_store(db, head, head["tree_size"])
        served.append(head["tree_size"])
    proof = json.loads(engine.audit_chain_proof("trace-1"))
    if "head_signature" in proof:
        carried = json.loads(proof["head_signature"])
        held_to_the_store(db, carried, carried["tree_size"])
    seq, prev = stored_tail(db)
    before = counts(db)
    try:
        engine.audit_record_entry(json.dumps(actor.entry("t", seq + 1, prev, payload={"n": "next"})))
    except (rodad_ovizara.Permanent, rodad_ovizara.Transient, RuntimeError):
        assert counts(db) == before
        return served
    head = json.loads(engine.current_sth("t"))
    held_to_the_store(db, head, head["tree_size"])
    assert len(stored_leaf_hashes(db)) == head["tree_size"]
    served.append(("signed", head["tree_size"]))
    return served


def below_the_fold(mask):
    # Leaf 3 put back under the running engine's fold of leaves 0-4 while leaf 4, where that fold
    # ends, stays: a rewrite the running engine does not read again (what a writer can still do), so
    # its heads stay over the leaves as it folded them.
    return mask & 1 << ROWS.index(("leaf", 3)) and not mask & 1 << ROWS.index(("leaf", 4))


# Each row alone, and every set of eight or nine of them: one more row than any put-back the
# junction's tests make (RODAD_EVERY_PUT_BACK=1: all 512 sets).
MASKS = [m for m in range(1 << len(ROWS))
         if os.environ.get("RODAD_EVERY_PUT_BACK") or bin(m).count("1") in (1, 8, 9)]
CASES = [(m, reopened) for m in MASKS for reopened in (False, True) if reopened or not below_the_fold(m)]


@pytest.mark.parametrize("first", ["serve", "proof", "append"])
@pytest.mark.parametrize("mask, reopened", CASES,
                         ids=[f"{describe(m)}-{'reopened' if r else 'running'}" for m, r in CASES])
def test_rows_of_an_older_branch_put_back_in_any_combination(published, identity, actor, mask, reopened, first):
    engine, db, entries, chain = gone_on_with_another_branch(published, identity, actor)
    put_back_rows(db, mask)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    if first == "proof":
        proof = json.loads(engine.audit_chain_proof("trace-1"))
        if "head_signature" in proof:
            carried = json.loads(proof["head_signature"])
            held_to_the_store(db, carried, carried["tree_size"])
    elif first == "append":
        seq, prev = stored_tail(db)
        before = counts(db)
        try:
            engine.audit_record_entry(json.dumps(actor.entry("t", seq + 1, prev, payload={"n": "first"})))
            head = json.loads(engine.current_sth("t"))
            held_to_the_store(db, head, head["tree_size"])
        except (rodad_ovizara.Permanent, rodad_ovizara.Transient, RuntimeError):
            assert counts(db) == before
    served_only_over_the_stored_leaves(engine, db, actor)


def heads_table(db):
    return merkle(db, "merkle_sth_log")


def frontiers_cleared(db):
    db.execute(f"UPDATE {heads_table(db)} SET frontier = NULL, frontier_before_last = NULL WHERE tenant_id = 't'")


def frontiers_forged(db):
    # Every head given the frontiers of the head of size 3, a genuine frontier of another size.
    (f, fb) = db.execute(f"SELECT frontier, frontier_before_last FROM {heads_table(db)} WHERE tenant_id = 't' AND "
                         "tree_size = 3").fetchone()
    db.execute(f"UPDATE {heads_table(db)} SET frontier = ?, frontier_before_last = ? WHERE tenant_id = 't'", (f, fb))


def heads_above_4_deleted(db):
    db.execute(f"DELETE FROM {heads_table(db)} WHERE tenant_id = 't' AND tree_size > 4")


def heads_above_4_deleted_frontiers_forged(db):
    heads_above_4_deleted(db)
    frontiers_forged(db)


def cut_back_to_4(db):
    from test_audit import cut_tail
    cut_tail(db, 5, 6, heads=True)


def cut_back_to_4_frontiers_forged(db):
    cut_back_to_4(db)
    frontiers_forged(db)


def cut_back_to_4_frontiers_cleared(db):
    cut_back_to_4(db)
    frontiers_cleared(db)


def last_two_leaves_swapped(db):
    # One multi-row UPDATE: leaves 4 and 5 exchange their hashes.
    leaves = merkle(db, "merkle_leaves")
    four, five = stored_leaf_hashes(db)[4:6]
    db.execute(f"UPDATE {leaves} SET leaf_hash = CASE leaf_index WHEN 4 THEN ? ELSE ? END WHERE tenant_id = 't' AND "
               "leaf_index IN (4, 5)", (five, four))


def last_leaf_moved(to):
    def move(db):
        db.execute(f"UPDATE {merkle(db, 'merkle_leaves')} SET leaf_index = ? WHERE tenant_id = 't' AND leaf_index = 5",
                   (to,))
    return move


def newest_head_given_the_root_before_it(db):
    # The head of size 6 rewritten in place with the root of the head of size 5 (its signature kept).
    h = heads_table(db)
    (root,) = db.execute(f"SELECT root_hash FROM {h} WHERE tenant_id = 't' AND tree_size = 5").fetchone()
    db.execute(f"UPDATE {h} SET root_hash = ? WHERE tenant_id = 't' AND tree_size = 6", (root,))


def head_5_replaced_by_6(db):
    # Head 5 deleted and head 6's row written again at size 5 (a REPLACE of the row's content).
    h = heads_table(db)
    db.execute(f"DELETE FROM {h} WHERE tenant_id = 't' AND tree_size = 5")
    db.execute(f"CREATE TABLE six AS SELECT * FROM {h} WHERE tenant_id = 't' AND tree_size = 6")
    db.execute("UPDATE six SET tree_size = 5")
    db.execute(f"INSERT INTO {h} SELECT * FROM six")


# (name, what the writer does to the store of heads 1-6 beside the engine, whether the next append
# must go on (True), must be refused (False), or may go on until the open's check reports the stray
# head (None); "signed 6 running": refused by the running engine, which signed heads 5 and 6 over the
# entries cut, and gone on from once reopened)
HONEST_STORE = [
    ("nothing", lambda db: None, True),
    ("frontiers cleared", frontiers_cleared, True),
    ("frontiers forged", frontiers_forged, True),
    ("heads above 4 deleted", heads_above_4_deleted, True),
    ("heads above 4 deleted, frontiers forged", heads_above_4_deleted_frontiers_forged, True),
    ("cut back to 4, frontiers forged", cut_back_to_4_frontiers_forged, "signed 6 running"),
    ("cut back to 4, frontiers cleared", cut_back_to_4_frontiers_cleared, "signed 6 running"),
    ("last two leaves swapped", last_two_leaves_swapped, False),
    ("last leaf moved to index 6", last_leaf_moved(6), False),
    ("last leaf moved to index 7", last_leaf_moved(7), False),
    ("newest head given the root before it", newest_head_given_the_root_before_it, False),
    ("head 5 replaced by head 6's row", head_5_replaced_by_6, None),
]


@pytest.mark.parametrize("first", ["serve", "append"])
@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, change, honest", HONEST_STORE, ids=[c[0] for c in HONEST_STORE])
def test_frontiers_and_heads_rewritten_beside_the_engine(published, identity, actor, name, change, honest, reopened,
                                                         first):
    from test_audit import append_chain
    engine, db = published
    entries = append_chain(engine, actor, "t", 6)
    held_to_the_store(db, json.loads(engine.current_sth("t")), 6)
    change(db)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    if honest == "signed 6 running":
        honest = reopened
        del entries[4:]
    if first == "append":
        nxt = actor.entry("t", len(entries) + 1, base64.b64decode(entries[-1]["entry_hash"]))
        before = counts(db)
        if honest:
            engine.audit_record_entry(json.dumps(nxt))
            entries.append(nxt)
        elif honest is None:
            try:
                engine.audit_record_entry(json.dumps(nxt))
            except rodad_ovizara.Permanent:
                assert counts(db) == before
        else:
            with pytest.raises(rodad_ovizara.Permanent):
                engine.audit_record_entry(json.dumps(nxt))
            assert counts(db) == before
    served = served_only_over_the_stored_leaves(engine, db, actor)
    if honest:
        assert served[-1] == ("signed", len(entries) + 1)
    elif honest is False:
        assert not any(isinstance(s, tuple) for s in served), served


def test_an_honest_long_log_reopened_is_served_and_extended_its_fold_paid_once_per_process(published, identity):
    # 10^4 entries, their leaves and the engine's heads over the last two. Each open's first serve or
    # append folds every leaf once; the calls after it read only what was added, so they are cheaper
    # than the first by far and do not grow from one call to the next.
    import statistics
    import time
    from test_audit import (LOG_COLUMNS, Actor, bulk_insert, long_chain_leaf, rfc6962_root,
                            sth_signing_bytes, LOCAL_PUBLIC)
    from test_audit import signed_long_chain
    engine, db = published
    size = 10_000
    rows = signed_long_chain(size + 1)[:-1]
    bulk_insert(db, db.table("reruzuver", "audit_log"), LOG_COLUMNS, rows[:-1])
    author = Actor(bytes(range(1, 33)))
    leaves = [long_chain_leaf(r) for r in rows[:-1]]
    prev = bytes(rows[-2][9])

    def append():
        nonlocal prev
        e = author.entry("big", len(leaves) + 1, prev, subject_id="s")
        engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
        leaves.append(leaf_hash(e))

    def served():
        head = json.loads(engine.current_sth("big"))
        assert head["tree_size"] == len(leaves) and bytes(head["root_hash"]) == rfc6962_root(leaves)
        LOCAL_PUBLIC.verify(bytes(head["signature"]["classical"]["signature"]),
                            sth_signing_bytes("tenant:big", len(leaves), bytes(head["root_hash"]), head["timestamp"]))

    def timed(call, calls):
        times = []
        for _ in range(calls):
            started = time.perf_counter()
            call()
            times.append(time.perf_counter() - started)
        return times

    def grown(later):
        return min(later[-5:]) >= 3 * statistics.median(later[:5]) + 0.002

    append()
    append()
    figures = {}
    for first in ("serve", "append"):
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        call = (lambda: engine.current_sth("big")) if first == "serve" else append
        times = figures[first] = timed(call, 11)
        later = times[1:]
        assert statistics.median(later) < times[0] / 2, (first, times)
        # Per call, no growth: the last later calls cost what the first later ones did. The least of
        # the last ones, since a busy moment of a shared machine only adds to some calls' times (a run
        # beside a loaded machine served 2.8 ms calls, then 32, 21 and 20 ms ones); a cost that grew
        # raises every one of them. A busy spell can also cover five calls in a row (a cold 2-core run
        # appended in 1.3 ms, then in 7 to 15 ms five times): then five more are timed, up to three
        # times, and the last five judged again; a cost that grew only raises those more.
        for _ in range(3):
            if not grown(later):
                break
            later += timed(call, 5)
        assert not grown(later), (first, times, later)
        # Checked apart from the timed calls: the head served is the root of every leaf.
        served()
    print({k: [round(t * 1000, 2) for t in v] for k, v in figures.items()})


# (name, entries of the tail of 6 cut back with their leaves and heads before another process
# appends, entries that process appends, whether this process's next append must go on)
BESIDE_ANOTHER_PROCESS = [
    ("another process appends 7 and 8", 0, 2, True),
    ("6 cut back, another process appends 6' and 7'", 1, 2, False),
    ("5 and 6 cut back, another process appends 5' and 6'", 2, 2, False),
    ("4 to 6 cut back, another process appends 4' alone", 3, 1, None),
]


@pytest.mark.parametrize("name, cut, appended, goes_on", BESIDE_ANOTHER_PROCESS,
                         ids=[c[0] for c in BESIDE_ANOTHER_PROCESS])
def test_a_second_engine_process_beside_the_first_after_a_cut(published, identity, actor, name, cut, appended,
                                                              goes_on):
    # This process signed and folded heads 1-6; what it serves or signs after another process went on
    # from the store is the root of the stored leaves, and it signs no second head of a size it signed.
    from test_audit import append_chain, append_in_another_process, cut_tail
    engine, db = published
    entries = append_chain(engine, actor, "t", 6)
    signed = json.loads(engine.current_sth("t"))
    if cut:
        cut_tail(db, 7 - cut, 6, heads=True)
    chain = entries[:6 - cut]
    more = [actor.entry("t", len(chain) + 1, base64.b64decode(chain[-1]["entry_hash"]), payload={"n": "beside"})]
    for _ in range(appended - 1):
        more.append(actor.entry("t", len(chain) + len(more) + 1, base64.b64decode(more[-1]["entry_hash"]),
                                payload={"n": "beside"}))
    append_in_another_process(db, identity, more)
    chain += more
    seq, prev = stored_tail(db)
    nxt = actor.entry("t", seq + 1, prev)
    before = counts(db)
    if goes_on:
        engine.audit_record_entry(json.dumps(nxt))
        held_to_the_store(db, json.loads(engine.current_sth("t")), len(chain) + 1)
    elif goes_on is False:
        with pytest.raises(rodad_ovizara.Permanent):
            engine.audit_record_entry(json.dumps(nxt))
        assert counts(db) == before
    served = served_only_over_the_stored_leaves(engine, db, actor)
    for s in served:
        if isinstance(s, tuple) and s[1] == 6:
            raise AssertionError(f"a second head of size 6 signed: {served}")
    if goes_on is not True:
        assert not any(isinstance(s, tuple) for s in served), served
    assert signed["tree_size"] == 6


GRANT_FIRST_CALLS = {
    "lookup": lambda g, ids: g.engine.lookup_trust_grant(GRANTEE.key_id, "technical", "s1"),
    "inclusion proof": lambda g, ids: g.engine.trust_grant_inclusion_proof(ids[1]),
    "serve": lambda g, ids: g.engine.current_sth("t1"),
    "grant": lambda g, ids: g.engine.grant_trust("t1", GRANTEE.key_id, "technical", "s9", None, ""),
}


@pytest.mark.parametrize("first", list(GRANT_FIRST_CALLS))
@pytest.mark.parametrize("rewritten", [False, True], ids=["honest", "leaf 1 given leaf 2's hash"])
def test_a_grant_tenants_first_call_in_a_process_holds_no_head_the_stored_leaves_do_not_give(g, identity, first,
                                                                                             rewritten):
    # Grants s0-s2 (heads 1-3). Reopened, whichever call meets the tenant first, no later call
    # serves, proves inclusion under or signs on from head 3 over a rewritten leaf below it.
    from test_trust_grants import grant, leaf_hashes_of
    from test_audit_signed_sizes import held_to_the_store_of
    ids = [grant(g, scope=f"s{i}")["grant_id"] for i in range(3)]
    if rewritten:
        leaves = merkle(g.db, "merkle_leaves")
        g.db.execute(f"UPDATE {leaves} SET leaf_hash = ? WHERE tenant_id = 't1' AND leaf_index = 1",
                     (leaf_hashes_of(g, "t1")[2],))
    rodad_ovizara.reset_engine()
    g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    try:
        GRANT_FIRST_CALLS[first](g, ids)
    except (RuntimeError, ValueError, rodad_ovizara.Permanent):
        assert rewritten
    if not rewritten:
        head = json.loads(g.engine.current_sth("t1"))
        held_to_the_store_of(g, head, head["tree_size"])
        receipt = grant(g, scope="s8")
        held_to_the_store_of(g, receipt["sth"], receipt["sth"]["tree_size"])
        assert json.loads(g.engine.trust_grant_inclusion_proof(ids[1]))
        return
    before = counts(g.db, "t1")
    raises(RuntimeError, "audit_merkle", g.engine.current_sth, "t1")
    with pytest.raises((RuntimeError, ValueError, rodad_ovizara.Permanent)):
        g.engine.trust_grant_inclusion_proof(ids[1])
    with pytest.raises((ValueError, rodad_ovizara.Permanent)):
        grant(g, scope="s8")
    assert counts(g.db, "t1") == before


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("leaf", [False, True], ids=["without its leaf", "with its leaf"])
@pytest.mark.parametrize("nul", [False, True], ids=["as the engine writes it", "a NUL after its recorded_at"])
def test_an_entry_past_the_newest_head_whose_recorded_at_holds_a_nul_is_covered_by_no_head(published, identity, actor,
                                                                                          nul, leaf, reopened):
    # Entry 4 written behind the engine past its head of size 3 (with or without its leaf); on SQLite
    # its recorded_at then given a NUL after the engine's spelling. No head covers it: the serve
    # refuses, and the next append refuses rather than sign over it.
    from test_audit import append_chain, write_behind
    engine, db = published
    entries = append_chain(engine, actor, "t", 3)
    e = actor.entry("t", 4, base64.b64decode(entries[-1]["entry_hash"]))
    write_behind(db, e, leaf_hash(e) if leaf else None)
    if nul and db.kind == "sqlite":
        db.execute(f"UPDATE {db.table('reruzuver', 'audit_log')} SET recorded_at = ? WHERE tenant_id = 't' AND "
                   "sequence_number = 4", (e["recorded_at"] + "\x00",))
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    broken = nul and db.kind == "sqlite"
    nxt = actor.entry("t", 5, base64.b64decode(e["entry_hash"]))
    before = counts(db)
    if broken:
        # An entry that does not prove past the head holds the head's serve as well.
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        with pytest.raises(rodad_ovizara.Permanent):
            engine.audit_record_entry(json.dumps(nxt))
        assert counts(db) == before
        return
    engine.audit_record_entry(json.dumps(nxt))
    held_to_the_store(db, json.loads(engine.current_sth("t")), 5)


REFUSED_PUT_BACKS = [c for c in PUT_BACK if c[2]]


@pytest.mark.parametrize("name, put, refused", REFUSED_PUT_BACKS, ids=[c[0] for c in REFUSED_PUT_BACKS])
def test_first_serves_and_appends_racing_in_a_reopened_process_hold_no_head_the_leaves_do_not_give(
        published, identity, actor, name, put, refused):
    # Three threads serve and three append at once, each the tenant's first call of the process: the
    # fold one of them keeps gives none of the others a head the stored leaves do not give.
    import threading
    engine, db, entries, chain = gone_on_with_another_branch(published, identity, actor)
    put(db)
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    before = counts(db)
    got = []
    start = threading.Barrier(6)

    def serve():
        start.wait()
        for _ in range(5):
            try:
                got.append(("served", json.loads(engine.current_sth("t"))["tree_size"]))
            except RuntimeError:
                pass
            if "head_signature" in json.loads(engine.audit_chain_proof("trace-1")):
                got.append("carried")

    def append():
        start.wait()
        try:
            engine.audit_record_entry(json.dumps(actor.entry("t", 7, base64.b64decode(entries[5]["entry_hash"]))))
            got.append("signed")
        except rodad_ovizara.Permanent:
            pass

    threads = [threading.Thread(target=f) for f in (serve, serve, serve, append, append, append)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [] and counts(db) == before, got
