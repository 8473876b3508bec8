"""What a running engine holds of a tenant's log once it has folded it: after a writer of the
database puts back genuine rows of another branch below the leaves the process folded (heads,
leaves and entries the engine or its actor wrote), no head is served, carried by the chain proof,
signed on from or put in a grant's receipt unless its root is that of the stored leaves AND of the
leaves this process folded; a head of a size it signed or served is never served with another root.
A reopened engine, which has folded nothing yet, answers from the stored leaves alone. Every head is
checked independently: its root recomputed with hashlib, its signature with `cryptography`."""

import base64
import json

import pytest

import rodad_ovizara
from conftest import raises
from test_audit import actor, identity, published  # noqa: F401 (fixtures)
from test_audit import append_chain, append_in_another_process, cut_tail, leaf_hash, merkle
from test_audit_junction import (copy_aside, counts, held_to_the_store, nothing_served_or_signed, put_back,
                                 stored_leaf_hashes)
from test_audit_put_back_rows import stored_tail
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
