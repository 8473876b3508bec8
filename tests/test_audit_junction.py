"""Where a process goes on from a tenant's newest head: only where the stored entries and leaves at
the junction join it, whatever genuine heads, leaves and entries of an older branch a writer of the
database puts back; and a break the open's self-check finds holds that tenant's appends. Every
head served or signed is checked independently: its root recomputed from the stored leaves with
hashlib, its signature with `cryptography`."""

import base64
import json

import pytest

import rodad_ovizara
from conftest import raises
from test_audit import actor, identity, published  # noqa: F401 (fixtures)
from test_audit import (LOCAL_PUBLIC, LOG_COLUMNS, append_chain, bulk_insert, cut_tail, leaf_hash,
                        logged_by_the_boot_check, merkle, rfc6962_root, signed_long_chain, sth_signing_bytes)


def counts(db, tenant="t"):
    return [db.execute(f"SELECT COUNT(*) FROM {t} WHERE tenant_id = ?", (tenant,)).fetchone()[0]
            for t in (db.table("reruzuver", "audit_log"), merkle(db, "merkle_leaves"), merkle(db, "merkle_sth_log"))]


def stored_leaf_hashes(db, tenant="t"):
    return [bytes(h) for (h,) in db.execute(f"SELECT leaf_hash FROM {merkle(db, 'merkle_leaves')} WHERE tenant_id = ? "
                                            "ORDER BY leaf_index", (tenant,)).fetchall()]


def held_to_the_store(db, head, size):
    """The served head is of `size` leaves, its root the store's leaves' and its signature the engine's."""
    assert head["tree_size"] == size
    leaves = stored_leaf_hashes(db)
    assert len(leaves) >= size and bytes(head["root_hash"]) == rfc6962_root(leaves[:size])
    LOCAL_PUBLIC.verify(bytes(head["signature"]["classical"]["signature"]),
                        sth_signing_bytes("tenant:t", size, bytes(head["root_hash"]), head["timestamp"]))


def nothing_served_or_signed(engine, db, nxt, before):
    """No head of t is served or carried by the chain proof, and the append of `nxt` is refused as a
    broken chain with nothing stored (`before`: the counts of its rows)."""
    raises(RuntimeError, "audit_merkle", engine.current_sth, "t")
    assert "head_signature" not in json.loads(engine.audit_chain_proof("trace-1"))
    with pytest.raises(rodad_ovizara.Permanent) as refusal:
        engine.audit_record_entry(json.dumps(nxt))
    assert str(refusal.value).startswith("chain integrity: ") and str(refusal.value).endswith(
        ": the stored chain is broken (restore the store from a copy taken before it was changed)"), refusal.value
    assert counts(db) == before


def copy_aside(db, table, name, where):
    db.execute(f"CREATE TABLE {name} AS SELECT * FROM {table} WHERE {where}")


def put_back(db, table, name, where):
    db.execute(f"INSERT INTO {table} SELECT * FROM {name} WHERE {where}")


def heads(db, where):
    db.execute(f"DELETE FROM {merkle(db, 'merkle_sth_log')} WHERE tenant_id = 't' AND {where}")


def gone_on_with_another_branch(published, identity, actor):
    """Heads 1-6 of tenant t, copied aside and cut back to entry 3, gone on with 4' and 5' by a new
    process: the engine, the store, the old entries and the chain the store now holds."""
    engine, db = published
    entries = append_chain(engine, actor, "t", 6)
    copy_aside(db, merkle(db, "merkle_sth_log"), "old_heads", "tenant_id = 't'")
    copy_aside(db, merkle(db, "merkle_leaves"), "old_leaves", "tenant_id = 't'")
    copy_aside(db, db.table("reruzuver", "audit_log"), "old_entries", "tenant_id = 't'")
    cut_tail(db, 4, 6, heads=True)
    # The process that signed heads 4-6 signs no other heads of those sizes: another goes on.
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    chain = entries[:3] + append_chain(engine, actor, "t", 2, start=4, prev=base64.b64decode(entries[2]["entry_hash"]),
                                       payload={"n": "other branch"})
    return engine, db, entries, chain


# What the writer does to the store of heads 1-6 cut back to entry 3 and gone on with 4' and 5'
# (the old branch's heads, leaves and entries copied aside before the cut): each put-back is of
# genuine rows, the engine's or its actor's.
def nothing(db):
    pass


def old_head_6(db):
    put_back(db, merkle(db, "merkle_sth_log"), "old_heads", "tree_size = 6")
    put_back(db, merkle(db, "merkle_leaves"), "old_leaves", "leaf_index = 5")
    put_back(db, db.table("reruzuver", "audit_log"), "old_entries", "sequence_number = 6")


def old_heads_5_and_6(db):
    # Head 5' replaced by the old head 5, beside the old head 6, its leaf and its entry.
    heads(db, "tree_size = 5")
    put_back(db, merkle(db, "merkle_sth_log"), "old_heads", "tree_size >= 5")
    put_back(db, merkle(db, "merkle_leaves"), "old_leaves", "leaf_index = 5")
    put_back(db, db.table("reruzuver", "audit_log"), "old_entries", "sequence_number = 6")


def old_heads_4_5_and_6(db):
    heads(db, "tree_size >= 4")
    put_back(db, merkle(db, "merkle_sth_log"), "old_heads", "tree_size >= 4")
    put_back(db, merkle(db, "merkle_leaves"), "old_leaves", "leaf_index = 5")
    put_back(db, db.table("reruzuver", "audit_log"), "old_entries", "sequence_number = 6")


def old_head_6_alone(db):
    # The old head 6 with its leaf and entry, and every head below it deleted: no engine head before
    # it to join.
    old_head_6(db)
    heads(db, "tree_size < 6")


def old_head_6_alone_over_its_entry_5(db):
    # As above, with the old entry 5 in place of 5' too, so that entry 6 links to the stored entry
    # before it; leaves 3' and 4' stay, which the old head 6 was not signed over.
    db.execute(f"DELETE FROM {db.table('reruzuver', 'audit_log')} WHERE tenant_id = 't' AND sequence_number = 5")
    put_back(db, db.table("reruzuver", "audit_log"), "old_entries", "sequence_number = 5")
    old_head_6_alone(db)


def old_head_6_over_entry_5_given_its_hash(db):
    # The old heads 5 and 6, leaf 5 and entry 6, and entry 5' given the old entry 5's hash, so that
    # entry 6 links to it: entry 5' no longer proves.
    log = db.table("reruzuver", "audit_log")
    (old_hash,) = db.execute("SELECT entry_hash FROM old_entries WHERE sequence_number = 5").fetchone()
    db.execute(f"UPDATE {log} SET entry_hash = ? WHERE tenant_id = 't' AND sequence_number = 5", (old_hash,))
    old_heads_5_and_6(db)


def old_heads_5_and_6_over_entries_5_and_6(db):
    # Head 5' and entry 5' deleted, and the old heads 5 and 6, leaf 5 and entries 5 and 6 put back:
    # entry 6 links to entry 5 and head 6 joins head 5, but leaves 3' and 4' stay, and leaf 4 (head
    # 5's own last leaf) records entry 5' in place of entry 5.
    heads(db, "tree_size = 5")
    db.execute(f"DELETE FROM {db.table('reruzuver', 'audit_log')} WHERE tenant_id = 't' AND sequence_number = 5")
    put_back(db, merkle(db, "merkle_sth_log"), "old_heads", "tree_size >= 5")
    put_back(db, merkle(db, "merkle_leaves"), "old_leaves", "leaf_index = 5")
    put_back(db, db.table("reruzuver", "audit_log"), "old_entries", "sequence_number >= 5")


def old_heads_over_entries_4_to_6(db, deleted, kept):
    # Heads `deleted`, entries 4' and 5' and leaf 4' replaced by the old heads `kept`, entries 4 to 6
    # and leaves 4 and 5: leaf 3 stays 3'.
    heads(db, deleted)
    db.execute(f"DELETE FROM {db.table('reruzuver', 'audit_log')} WHERE tenant_id = 't' AND sequence_number >= 4")
    db.execute(f"DELETE FROM {merkle(db, 'merkle_leaves')} WHERE tenant_id = 't' AND leaf_index = 4")
    put_back(db, merkle(db, "merkle_sth_log"), "old_heads", kept)
    put_back(db, merkle(db, "merkle_leaves"), "old_leaves", "leaf_index >= 4")
    put_back(db, db.table("reruzuver", "audit_log"), "old_entries", "sequence_number >= 4")


def old_heads_4_and_6_over_entries_4_to_6(db):
    # Heads 4' and 5' replaced by the old heads 4 and 6: leaf 3 (head 4's own last leaf) is 3'.
    old_heads_over_entries_4_to_6(db, "tree_size >= 4", "tree_size IN (4, 6)")


def old_heads_5_and_6_over_entries_4_to_6(db):
    # Head 4' kept and head 5' replaced by the old heads 5 and 6: head 6 joins head 5 at leaf 4 over
    # entries that prove and link, but leaf 3 below that junction records entry 4', which neither
    # old head was signed over.
    old_heads_over_entries_4_to_6(db, "tree_size = 5", "tree_size >= 5")


PUT_BACK = [
    ("nothing put back", nothing, False),
    ("old head 6", old_head_6, True),
    ("old heads 5 and 6", old_heads_5_and_6, True),
    ("old heads 4, 5 and 6", old_heads_4_5_and_6, True),
    ("old heads 5 and 6, entry 5' given entry 5's hash", old_head_6_over_entry_5_given_its_hash, True),
    ("old head 6 with no head before it", old_head_6_alone, True),
    ("old head 6 with no head before it, over its entry 5", old_head_6_alone_over_its_entry_5, True),
    ("old heads 5 and 6 over entries 5 and 6", old_heads_5_and_6_over_entries_5_and_6, True),
    ("old heads 4 and 6 over entries 4 to 6", old_heads_4_and_6_over_entries_4_to_6, True),
    ("old heads 5 and 6 over entries 4 to 6, head 4' kept", old_heads_5_and_6_over_entries_4_to_6, True),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, put, refused", PUT_BACK, ids=[c[0] for c in PUT_BACK])
def test_a_newest_head_is_gone_on_from_only_where_the_stored_junction_joins_it(published, identity, actor, name,
                                                                               put, refused, reopened):
    engine, db, entries, chain = gone_on_with_another_branch(published, identity, actor)
    put(db)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    before = counts(db)
    if not refused:
        held_to_the_store(db, json.loads(engine.current_sth("t")), 5)
        chain += append_chain(engine, actor, "t", 1, start=6, prev=base64.b64decode(chain[-1]["entry_hash"]))
        held_to_the_store(db, json.loads(engine.current_sth("t")), 6)
        assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain]
        return
    nothing_served_or_signed(engine, db, actor.entry("t", 7, base64.b64decode(entries[5]["entry_hash"])), before)
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]["outcome"] == "break"


# The put-backs whose newest head joins the head before it over entries that prove and link, while a
# leaf at or below that junction is the other branch's: the reopened engine has folded no leaf of
# the tenant yet.
BELOW_THE_JUNCTION = [c for c in PUT_BACK if c[0] in (
    "nothing put back", "old heads 5 and 6 over entries 5 and 6", "old heads 4 and 6 over entries 4 to 6",
    "old heads 5 and 6 over entries 4 to 6, head 4' kept")]


@pytest.mark.parametrize("name, put, refused", BELOW_THE_JUNCTION, ids=[c[0] for c in BELOW_THE_JUNCTION])
def test_a_reopened_engine_serves_and_extends_a_head_only_over_the_stored_leaves_before_and_after_its_check(
        published, identity, actor, capfd, name, put, refused):
    # A longer tenant, its last entry spoiled, keeps the open's self-check walking and ends it with
    # a report. Whether or not the check has reached the tenant, the head served, carried by the
    # chain proof or extended by an append is the root of the stored leaves it covers.
    engine, db, entries, chain = gone_on_with_another_branch(published, identity, actor)
    put(db)
    bulk_insert(db, db.table("reruzuver", "audit_log"), LOG_COLUMNS, signed_long_chain(3000))
    rodad_ovizara.reset_engine()
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    if not refused:
        for checked in (False, True):
            if checked:
                assert "tenant_id=big at_sequence=3000" in logged_by_the_boot_check(capfd)
            size = len(chain)
            held_to_the_store(db, json.loads(engine.current_sth("t")), size)
            proof = json.loads(engine.audit_chain_proof("trace-1"))
            held_to_the_store(db, json.loads(proof["head_signature"]), size)
            chain += append_chain(engine, actor, "t", 1, start=size + 1,
                                  prev=base64.b64decode(chain[-1]["entry_hash"]))
            held_to_the_store(db, json.loads(engine.current_sth("t")), size + 1)
        assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain]
        return
    # The old head 6 is genuine, and the stored leaves do not give its root.
    assert len(stored_leaf_hashes(db)) == 6
    assert rfc6962_root(stored_leaf_hashes(db)) != rfc6962_root([leaf_hash(e) for e in entries])
    before = counts(db)
    nxt = actor.entry("t", 7, base64.b64decode(entries[5]["entry_hash"]))
    for checked in (False, True):
        if checked:
            # The check reports each tenant's break in turn: the wait is for this tenant's.
            assert "tenant_id=t at_sequence=" in logged_by_the_boot_check(capfd, until="tenant_id=t at_sequence=")
        nothing_served_or_signed(engine, db, nxt, before)
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]["outcome"] == "break"


def spoil_signature(db, seq):
    log = db.table("reruzuver", "audit_log")
    (sig,) = db.execute(f"SELECT signature FROM {log} WHERE tenant_id = 't' AND sequence_number = 1").fetchone()
    (kept,) = db.execute(f"SELECT signature FROM {log} WHERE tenant_id = 't' AND sequence_number = ?",
                         (seq,)).fetchone()
    db.execute(f"UPDATE {log} SET signature = ? WHERE tenant_id = 't' AND sequence_number = ?", (sig, seq))
    return lambda: db.execute(f"UPDATE {log} SET signature = ? WHERE tenant_id = 't' AND sequence_number = ?",
                              (kept, seq))


@pytest.mark.parametrize("spoiled", [False, True], ids=["untouched", "an entry under the head spoiled"])
def test_a_break_the_open_finds_holds_the_tenants_appends_until_the_store_is_restored(published, identity, actor,
                                                                                      capfd, spoiled):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    others = append_chain(engine, actor, "other", 2, subject_id="trace-2")
    rodad_ovizara.reset_engine()
    restore = spoil_signature(db, 3) if spoiled else None
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    nxt = actor.entry("t", 6, base64.b64decode(entries[-1]["entry_hash"]))
    if not spoiled:
        engine.audit_record_entry(json.dumps(nxt))
        held_to_the_store(db, json.loads(engine.current_sth("t")), 6)
        return
    err = logged_by_the_boot_check(capfd)
    assert "tenant_id=t at_sequence=3 reason=SignatureFailure" in err, err
    before = counts(db)
    # The entry under the newest head is not one the append reads, yet no head is signed over the
    # chain after the check reported it.
    raises(rodad_ovizara.Permanent, "chain integrity: the chain of tenant t is broken at sequence 3 (SignatureFailure: "
           "signature failed at seq 3: signature: crypto: ed25519 signature mismatch): the stored chain is broken "
           "(restore the store from a copy taken before it was changed)", engine.audit_record_entry, json.dumps(nxt))
    assert counts(db) == before
    # The other tenant's chain goes on.
    append_chain(engine, actor, "other", 1, start=3, subject_id="trace-2",
                 prev=base64.b64decode(others[-1]["entry_hash"]))
    assert json.loads(engine.current_sth("other"))["tree_size"] == 3
    # Restored, the chain proves again and the append goes on over the stored leaves.
    restore()
    engine.audit_record_entry(json.dumps(nxt))
    held_to_the_store(db, json.loads(engine.current_sth("t")), 6)
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in entries + [nxt]]


def test_a_held_tenants_refusals_answer_from_the_break_found_without_walking_the_chain_again(published, identity,
                                                                                           actor, capfd):
    # 1,500 entries, entry 1,490's signature spoiled before an open. After the first refusal has walked
    # the chain once, each refusal rereads only the place of the break: a fraction of one walk.
    import time
    engine, db = published
    entries = append_chain(engine, actor, "t", 1500)
    rodad_ovizara.reset_engine()
    restore = spoil_signature(db, 1490)
    capfd.readouterr()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    assert "tenant_id=t at_sequence=1490 reason=SignatureFailure" in logged_by_the_boot_check(capfd)
    nxt = actor.entry("t", 1501, base64.b64decode(entries[-1]["entry_hash"]))
    refusal = ("chain integrity: the chain of tenant t is broken at sequence 1490 (SignatureFailure: signature failed "
               "at seq 1490: signature: crypto: ed25519 signature mismatch): the stored chain is broken (restore the "
               "store from a copy taken before it was changed)")
    raises(rodad_ovizara.Permanent, refusal, engine.audit_record_entry, json.dumps(nxt))
    started = time.perf_counter()
    engine.audit_verify_chain("t", 1, None)
    walk = time.perf_counter() - started
    refusals = []
    for _ in range(5):
        started = time.perf_counter()
        raises(rodad_ovizara.Permanent, refusal, engine.audit_record_entry, json.dumps(nxt))
        refusals.append(time.perf_counter() - started)
    assert sorted(refusals)[2] < walk / 5, (refusals, walk)
    # Restored, the next append walks once, finds the chain whole and goes on.
    restore()
    engine.audit_record_entry(json.dumps(nxt))
    held_to_the_store(db, json.loads(engine.current_sth("t")), 1501)
