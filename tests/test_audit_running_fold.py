"""What a running engine holds of a tenant's log once it has folded it: after a writer of the
database puts back genuine rows of another branch below the leaves the process folded (heads,
leaves and entries the engine or its actor wrote), no head is served, carried by the chain proof,
signed on from or put in a grant's receipt unless its root is that of the stored leaves AND of the
leaves this process folded; a head of a size it signed or served is never served with another root.
A reopened engine, which has folded nothing yet, answers from the stored leaves alone. Every head is
checked independently: its root recomputed with hashlib, its signature with `cryptography`."""

import base64
import json
import os
import pathlib
import sqlite3

import psycopg
import pytest

import rodad_ovizara
from conftest import create_pg_database, drop_pg_database, pg_dsn, raises
from dbaccess import Db
from test_audit import actor, identity, published  # noqa: F401 (fixtures)
from test_audit import append_chain, append_in_another_process, chain_after, cut_tail, leaf_hash, merkle, write_behind
from test_audit_junction import (copy_aside, counts, heads, held_to_the_store, nothing_served_or_signed, put_back,
                                 stored_leaf_hashes)
from test_audit_put_back_rows import frontiers_cleared, stored_tail
from test_audit_signed_sizes import FORK
from test_trust_grants import GRANTEE, Granting

LOG, LEAVES, HEADS = "entries", "leaves", "heads"


def tables(db):
    return {LOG: db.table("reruzuver", "audit_log"), LEAVES: merkle(db, "merkle_leaves"),
            HEADS: merkle(db, "merkle_sth_log")}


def put_back_branch(db, aside, heads, leaves, entries):
    """The store's rows of t above entry 3 deleted (leaf 3 too where `leaves` is the branch's from
    3 on), and the rows of the branch copied aside under `aside` put back where `heads`, `leaves`
    and `entries` (SQL conditions) hold."""
    t = tables(db)
    db.execute(f"DELETE FROM {t[HEADS]} WHERE tenant_id = 't' AND tree_size > 3")
    db.execute(f"DELETE FROM {t[LOG]} WHERE tenant_id = 't' AND sequence_number > 3")
    db.execute(f"DELETE FROM {t[LEAVES]} WHERE tenant_id = 't' AND leaf_index > 3")
    if leaves.startswith("leaf_index >= 3"):
        db.execute(f"DELETE FROM {t[LEAVES]} WHERE tenant_id = 't' AND leaf_index = 3")
    put_back(db, t[HEADS], f"{aside}_heads", heads)
    put_back(db, t[LEAVES], f"{aside}_leaves", leaves)
    put_back(db, t[LOG], f"{aside}_entries", entries)


def branches(published, identity, actor, signed):
    """Branch A (entries 1-6) copied aside and rolled back to entry 3, branch B (4'-8') appended
    after it, and copied aside too; with `signed` this process appended B, else another process did
    and this one served B's head 8 once. Returns the engine, the store and both branches."""
    engine, db = published
    Granting(engine, db)
    a = append_chain(engine, actor, "t", 6)
    for name, table in tables(db).items():
        copy_aside(db, table, f"a_{name}", "tenant_id = 't'")
    cut_tail(db, 4, 6, heads=True)
    # The process that signed A's heads 4-6 signs no other heads of those sizes: another goes on.
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    b = a[:3]
    for seq in range(4, 9):
        b.append(actor.entry("t", seq, base64.b64decode(b[-1]["entry_hash"]), payload={"n": "branch b"}))
    if signed:
        for e in b[3:]:
            engine.audit_record_entry(json.dumps(e))
    else:
        append_in_another_process(db, identity, b[3:])
    held_to_the_store(db, json.loads(engine.current_sth("t")), 8)
    for name, table in tables(db).items():
        copy_aside(db, table, f"b_{name}", "tenant_id = 't'")
    return engine, db, a, b


def a_head_6_over_b_leaf_3(db):
    # A's heads 4-6, leaves 4 and 5 and entries 4-6; leaf 3 stays B's, which no head of A covers.
    put_back_branch(db, "a", "tree_size BETWEEN 4 AND 6", "leaf_index IN (4, 5)", "sequence_number BETWEEN 4 AND 6")


def a_whole(db):
    # Every row of A put back: the store is A's branch as A's process left it.
    put_back_branch(db, "a", "tree_size BETWEEN 4 AND 6", "leaf_index >= 3", "sequence_number BETWEEN 4 AND 6")


def a_head_4(db):
    # A's head 4 with its leaf 3 and entry 4, every row above deleted.
    put_back_branch(db, "a", "tree_size = 4", "leaf_index >= 3 AND leaf_index = 3", "sequence_number = 4")


def b_cut_to_4(db):
    # B's own rows cut back to its head 4 (a prefix of the leaves the process folded).
    put_back_branch(db, "b", "tree_size = 4", "leaf_index >= 3 AND leaf_index = 3", "sequence_number = 4")


def nothing(db):
    pass


# (name, the writer's change, the size a running engine serves (None: none), the size a reopened
# one serves (None: none), the branch the store then holds)
STORES = [
    ("nothing put back", nothing, 8, 8, "b"),
    ("A's head 6 over B's leaf 3", a_head_6_over_b_leaf_3, None, None, None),
    ("A's branch whole", a_whole, None, 6, "a"),
    ("A's head 4 with its leaf 3", a_head_4, None, 4, "a"),
    ("B cut back to its head 4", b_cut_to_4, 4, 4, "b"),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("signed", [False, True], ids=["served B", "signed B"])
@pytest.mark.parametrize("name, change, running, reopened_serves, branch", STORES, ids=[s[0] for s in STORES])
def test_a_running_engine_serves_and_signs_only_over_the_leaves_it_folded(published, identity, actor, name, change,
                                                                         running, reopened_serves, branch, signed,
                                                                         reopened):
    engine, db, a, b = branches(published, identity, actor, signed)
    change(db)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    size = reopened_serves if reopened else running
    before = counts(db)
    if size is None:
        seq, prev = stored_tail(db)
        nxt = actor.entry("t", seq + 1, prev)
        nothing_served_or_signed(engine, db, nxt, before)
        raises(ValueError, "audit_chain_integrity", engine.grant_trust, "t", GRANTEE.key_id, "technical", "s1", None,
               "")
        assert counts(db) == before
        return
    chain = (a if branch == "a" else b)[:size]
    held_to_the_store(db, json.loads(engine.current_sth("t")), size)
    held_to_the_store(db, json.loads(json.loads(engine.audit_chain_proof("trace-1"))["head_signature"]), size)
    # The next entry: B's own where the store was cut back below B (as this process folded it), a
    # new one past the store's end otherwise.
    nxt = b[size] if size < len(b) and branch == "b" else actor.entry(
        "t", size + 1, base64.b64decode(chain[-1]["entry_hash"]), payload={"n": "next"})
    if signed and not reopened and size < len(b):
        # Cut back below a head it signed, the process signs no head of a smaller size again.
        raises(rodad_ovizara.Permanent, FORK.format(tenant="t", signed=8, size=size + 1), engine.audit_record_entry,
               json.dumps(nxt))
        assert counts(db) == before
        return
    engine.audit_record_entry(json.dumps(nxt))
    chain.append(nxt)
    held_to_the_store(db, json.loads(engine.current_sth("t")), size + 1)
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain]
    if not reopened and size + 2 <= len(b):
        # A grant's entry would be a leaf other than the one this process folded at its place.
        before = counts(db)
        raises(ValueError, "audit_chain_integrity", engine.grant_trust, "t", GRANTEE.key_id, "technical", "s1", None,
               "")
        assert counts(db) == before
        return
    receipt = json.loads(engine.grant_trust("t", GRANTEE.key_id, "technical", "s1", None, ""))
    held_to_the_store(db, receipt["sth"], size + 2)


@pytest.mark.parametrize("signed", [False, True], ids=["served B", "signed B"])
def test_a_running_engine_cut_back_below_its_fold_grows_again_only_by_the_leaves_it_folded(published, identity,
                                                                                         actor, signed):
    # B cut back to its head 4 beside the process that folded B's eight leaves: B's own entry 5 goes
    # on, another entry 5 is refused, with nothing stored.
    engine, db, a, b = branches(published, identity, actor, signed)
    b_cut_to_4(db)
    before = counts(db)
    other = actor.entry("t", 5, base64.b64decode(b[3]["entry_hash"]), payload={"n": "another 5"})
    with pytest.raises(rodad_ovizara.Permanent) as refusal:
        engine.audit_record_entry(json.dumps(other))
    assert str(refusal.value).startswith("chain integrity: ") and str(refusal.value).endswith(
        ": the stored chain is broken (restore the store from a copy taken before it was changed)"), refusal.value
    assert counts(db) == before
    held_to_the_store(db, json.loads(engine.current_sth("t")), 4)
    if signed:
        raises(rodad_ovizara.Permanent, FORK.format(tenant="t", signed=8, size=5), engine.audit_record_entry,
               json.dumps(b[4]))
        return
    engine.audit_record_entry(json.dumps(b[4]))
    held_to_the_store(db, json.loads(engine.current_sth("t")), 5)
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in b[:5]]


# A log longer than twice the last leaves a fold keeps, so that they were trimmed back to KEPT.
LONG, KEPT = 600, 256
CUT = ("chain integrity: the Merkle log of tenant t was cut back below the {folded} leaves this engine folded, and a "
       "head of size {size} over other leaves would fork them: the stored chain is broken (restore the store from a "
       "copy taken before it was changed)")


def serves_and_carries(engine, db, size):
    """The engine serves, and its chain proof carries, the head of `size` leaves (None: no head)."""
    if size is None:
        raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
        assert "head_signature" not in json.loads(engine.audit_chain_proof("trace-1"))
        return
    held_to_the_store(db, json.loads(engine.current_sth("t")), size)
    held_to_the_store(db, json.loads(json.loads(engine.audit_chain_proof("trace-1"))["head_signature"]), size)


@pytest.fixture(scope="module")
def long_folds(tmp_path_factory):
    """The stores the long folds' appends left, one of each kind this worker built, with the
    entries, their actor and the keys the engine made in its data folder: each case that needs one
    starts from a copy of them, as the next process would (the 600 appends, each signing a head,
    were most of each case's time)."""
    built = {}
    yield built, tmp_path_factory.mktemp("long-folds")
    rodad_ovizara.reset_engine()
    for (kind, _), (store, *_) in built.items():
        if kind == "postgres":
            drop_pg_database(store)


def a_long_fold(published, identity, actor, head_of_another_branch, long_folds, request):
    """LONG entries of t appended by one process and served by the next, which so holds their fold
    (keeping its last KEPT leaves) and has signed nothing. With `head_of_another_branch`, the
    engine's head of size 100 over other entries, copied aside as `a_heads`, was signed before.
    The store, its entries and their actor (which writes the case's later entries too)."""
    engine, db = published
    built, folder = long_folds
    data = pathlib.Path(os.environ["NUVRA_DATA_DIR"])
    kept = built.get((db.kind, head_of_another_branch))
    if kept:
        store, entries, actor, keys = kept
        rodad_ovizara.reset_engine()
        for file, (mode, content) in keys.items():  # the data folder's keys the first process made
            (data / file).write_bytes(content)
            (data / file).chmod(mode)
        if db.kind == "sqlite":
            with sqlite3.connect(store) as source:
                source.backup(db.conn)
        else:
            name = create_pg_database(template=store)
            db = Db(db.kind, psycopg.connect(pg_dsn(name), autocommit=True), pg_dsn(name))
            later_drops = request.getfixturevalue("later_drops")
            request.addfinalizer(lambda conn=db.conn, name=name: (conn.close(), later_drops.drop(name)))
    else:
        if head_of_another_branch:
            append_chain(engine, actor, "t", 100, payload={"n": "branch a"})
            copy_aside(db, tables(db)[HEADS], "a_heads", "tenant_id = 't' AND tree_size = 100")
            cut_tail(db, 1, 100, heads=True)
            rodad_ovizara.reset_engine()
            engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        entries = append_chain(engine, actor, "t", LONG)
        rodad_ovizara.reset_engine()
        if db.kind == "sqlite":
            store = folder / f"{int(head_of_another_branch)}.db"
            with sqlite3.connect(store) as copy:
                db.conn.backup(copy)
        else:  # a template admits no session: the test's own goes while it is copied
            db.conn.close()
            store = create_pg_database(template=db.dsn.rsplit("/", 1)[1])
            db.conn = psycopg.connect(db.dsn, autocommit=True)
        keys = {p.name: (p.stat().st_mode & 0o777, p.read_bytes()) for p in data.glob("*.key")}
        built[db.kind, head_of_another_branch] = store, entries, actor, keys
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    held_to_the_store(db, json.loads(engine.current_sth("t")), LONG)
    return engine, db, entries, actor


def heads_above(size):
    def change(engine, db, actor, entries):
        heads(db, f"tree_size > {size}")
        return entries
    return change


def heads_above_100_frontiers_cleared(engine, db, actor, entries):
    heads(db, "tree_size > 100")
    frontiers_cleared(db)
    return entries


def heads_above_100_leaf_550_rewritten(engine, db, actor, entries):
    # Leaf 550 given the hash of leaf 549: past the head, short of the fold's end.
    heads(db, "tree_size > 100")
    db.execute(f"UPDATE {tables(db)[LEAVES]} SET leaf_hash = ? WHERE tenant_id = 't' AND leaf_index = 550",
               (leaf_hash(entries[548]),))
    return entries


def cut_back_to(size):
    def change(engine, db, actor, entries):
        cut_tail(db, size + 1, LONG, heads=True)
        return entries[:size]
    return change


def head_100_served_then_cut_back_to_500(engine, db, actor, entries):
    # The fold notes that its leaves give head 100, which it keeps no leaves of, before the cut.
    heads(db, "tree_size > 100")
    held_to_the_store(db, json.loads(engine.current_sth("t")), 100)
    cut_tail(db, 501, LONG, heads=True)
    return entries[:500]


def another_branch_past_head_500(engine, db, actor, entries):
    # Entries 501-600 of another branch, with their leaves, in place of those folded (no head over them).
    cut_tail(db, 501, LONG, heads=True)
    other = chain_after(actor, "t", 501, LONG - 500, base64.b64decode(entries[499]["entry_hash"]))
    for e in other:
        write_behind(db, e, leaf_hash(e))
    return entries[:500] + other


def head_100_of_another_branch_then_cut_back_to_500(engine, db, actor, entries):
    heads(db, "tree_size >= 100")
    put_back(db, tables(db)[HEADS], "a_heads", "tree_size = 100")
    cut_tail(db, 501, LONG, heads=True)
    return entries[:500]


def head_100_of_another_branch_below_head_500(engine, db, actor, entries):
    # Head 500, among the kept leaves, is the fold's own: the head before it, of another branch, is
    # not one it goes on from.
    heads(db, "tree_size >= 100 AND tree_size <> 500")
    put_back(db, tables(db)[HEADS], "a_heads", "tree_size = 100")
    return entries


ANOTHER_BRANCHS_HEAD = (head_100_of_another_branch_then_cut_back_to_500, head_100_of_another_branch_below_head_500)


# (name, the writer's change beside a running engine that folded LONG leaves, the size it serves
# then (None: none), whether the next entry goes on: the fold's own where the store was cut back
# below its end, a new one past the store's end otherwise)
BELOW_A_LONG_FOLD = [
    ("heads above the one just below the kept leaves deleted", heads_above(LONG - KEPT), LONG - KEPT, True),
    ("heads above 100 deleted, frontiers cleared", heads_above_100_frontiers_cleared, 100, True),
    ("heads above 100 deleted, leaf 550 rewritten", heads_above_100_leaf_550_rewritten, None, False),
    ("cut back to the first kept leaf", cut_back_to(LONG - KEPT + 1), LONG - KEPT + 1, True),
    ("head 100 served, then cut back to 500", head_100_served_then_cut_back_to_500, 100, True),
    ("another branch past head 500", another_branch_past_head_500, 500, False),
    ("head 100 of another branch, cut back to 500", head_100_of_another_branch_then_cut_back_to_500, None, False),
    ("head 100 of another branch below head 500", head_100_of_another_branch_below_head_500, 500, True),
]


@pytest.mark.parametrize("first", ["serve", "append"])
@pytest.mark.parametrize("name, change, served, goes_on", BELOW_A_LONG_FOLD, ids=[c[0] for c in BELOW_A_LONG_FOLD])
def test_below_a_long_fold_a_head_is_served_and_a_cut_grows_only_by_the_leaves_the_fold_gives(
        published, identity, actor, name, change, served, goes_on, first, long_folds, request):
    # Heads past the leaves the fold keeps are answered from them; a head below them only where the
    # stored leaves from it on reach the fold's end and give its root; a log cut back grows again only
    # by the leaves the fold holds there.
    engine, db, entries, actor = a_long_fold(published, identity, actor, change in ANOTHER_BRANCHS_HEAD, long_folds,
                                             request)
    chain = change(engine, db, actor, entries)
    size = len(chain)
    if first == "serve":
        serves_and_carries(engine, db, served)
    prev = base64.b64decode(chain[-1]["entry_hash"])
    if size < LONG:
        other = actor.entry("t", size + 1, prev, payload={"n": "another"})
        before = counts(db)
        with pytest.raises(rodad_ovizara.Permanent) as refusal:
            engine.audit_record_entry(json.dumps(other))
        if goes_on:  # the fold answers for the cut: it holds another leaf there
            assert str(refusal.value) == CUT.format(folded=LONG, size=size + 1)
        assert counts(db) == before
    nxt = entries[size] if size < LONG else actor.entry("t", size + 1, prev, payload={"n": "next"})
    before = counts(db)
    if not goes_on:
        with pytest.raises(rodad_ovizara.Permanent) as refusal:
            engine.audit_record_entry(json.dumps(nxt))
        assert str(refusal.value).startswith("chain integrity: "), refusal.value
        assert counts(db) == before
        serves_and_carries(engine, db, served)
        return
    engine.audit_record_entry(json.dumps(nxt))
    held_to_the_store(db, json.loads(engine.current_sth("t")), size + 1)
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain + [nxt]]


# (entries this process appends, the size the log is then cut back to): the deepest cut the leaves
# it folded one by one answer for. It keeps all of them short of twice KEPT; at twice KEPT they are
# trimmed back to the last KEPT (leaves KEPT + 1 on), which LONG then keeps with those after them.
KEPT_CUTS = [(2 * KEPT - 1, 1), (LONG, KEPT + 1)]


@pytest.mark.parametrize("appended, cut", KEPT_CUTS, ids=[f"{a} appended, cut back to {c}" for a, c in KEPT_CUTS])
def test_a_running_engine_serves_a_cut_back_log_from_the_last_leaves_it_appended(published, actor, appended, cut):
    engine, db = published
    entries = append_chain(engine, actor, "t", appended)
    cut_tail(db, cut + 1, appended, heads=True)
    serves_and_carries(engine, db, cut)
    # Not signed over: the process signed heads of every size up to `appended`.
    before = counts(db)
    raises(rodad_ovizara.Permanent, FORK.format(tenant="t", signed=appended, size=cut + 1), engine.audit_record_entry,
           json.dumps(entries[cut]))
    assert counts(db) == before


# (name, the last entry of the branch another process goes on with from entry KEPT + 2, the head
# served then (None: none))
PARTING_AT_THE_KEPT_LEAVES = [
    ("to the size this process signed", LONG, None),
    ("past it", LONG + 10, LONG + 10),
]


@pytest.mark.parametrize("name, last, served", PARTING_AT_THE_KEPT_LEAVES,
                         ids=[c[0] for c in PARTING_AT_THE_KEPT_LEAVES])
def test_a_branch_parting_from_the_kept_leaves_of_a_long_fold_is_served_only_past_the_heads_signed(
        published, identity, actor, name, last, served):
    # This process appended LONG entries, signing a head of every size, and keeps the leaves from
    # KEPT + 1 on (trimmed at twice KEPT). The log is cut back to the first of them (entry KEPT + 1)
    # and another process goes on over entries of another branch, whose leaves part from the kept
    # ones at the second: the fold goes on from the first. A head of a size this process signed is not
    # served over other leaves; a larger head the stored leaves give is, and neither is signed on from.
    engine, db = published
    entries = append_chain(engine, actor, "t", LONG)
    cut_tail(db, KEPT + 2, LONG, heads=True)
    other = chain_after(actor, "t", KEPT + 2, last - KEPT - 1, base64.b64decode(entries[KEPT]["entry_hash"]))
    for e in other[:-1]:
        write_behind(db, e, leaf_hash(e))
    append_in_another_process(db, identity, other[-1:])
    chain = entries[:KEPT + 1] + other
    serves_and_carries(engine, db, served)
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain]
    before = counts(db)
    with pytest.raises(rodad_ovizara.Permanent) as refusal:
        engine.audit_record_entry(json.dumps(actor.entry("t", last + 1, base64.b64decode(other[-1]["entry_hash"]))))
    if served is not None:
        assert str(refusal.value) == FORK.format(tenant="t", signed=LONG, size=last + 1)
    assert counts(db) == before
