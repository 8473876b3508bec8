"""A running engine signs each size of a tenant's log over one tree: a writer of the database who
rolls the tail back (entries deleted with their leaves and heads) gets no second head of a size
the engine signed over other leaves, from an append or a grant; the same leaves put back are signed
again as they were, and a reopened engine, which has signed nothing yet, goes on. Every head
served is checked independently: its root from the stored leaves with hashlib, its signature with
`cryptography`."""

import base64
import json

import pytest

import rodad_ovizara
from conftest import raises
from test_audit import actor, identity, published  # noqa: F401 (fixtures)
from test_audit import append_chain, append_in_another_process, cut_tail, leaf_hash, merkle, write_behind
from test_audit_junction import copy_aside, counts, held_to_the_store, put_back, stored_leaf_hashes
from test_audit import LOCAL_PUBLIC, sth_signing_bytes
from test_trust_grants import g  # noqa: F401 (a fixture)
from test_trust_grants import GRANTEE, grant, leaf_hashes_of, mth

FORK = ("chain integrity: the Merkle log of tenant {tenant} was cut back below the tree head of size {signed} this "
        "engine signed, and a head of size {size} over it would fork the engine's own log: the stored chain is broken "
        "(restore the store from a copy taken before it was changed)")

# (name, entries rolled back from the tail of 5, whether the next append is the rolled-back entry
# itself, as it was signed)
ROLLBACKS = [
    ("nothing rolled back", 0, False),
    ("entry 5 rolled back", 1, False),
    ("entries 4 and 5 rolled back", 2, False),
    ("entry 5 rolled back and appended again as it was", 1, True),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, cut, same", ROLLBACKS, ids=[c[0] for c in ROLLBACKS])
def test_a_running_engine_signs_no_second_head_of_a_size_it_signed(published, identity, actor, name, cut, same,
                                                                   reopened):
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    held_to_the_store(db, json.loads(engine.current_sth("t")), 5)
    if cut:
        cut_tail(db, 6 - cut, 5, heads=True)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    chain = entries[:5 - cut]
    nxt = entries[5 - cut] if same else actor.entry("t", len(chain) + 1, base64.b64decode(chain[-1]["entry_hash"]),
                                                    payload={"n": "other branch"})
    if cut and not same and not reopened:
        before = counts(db)
        raises(rodad_ovizara.Permanent, FORK.format(tenant="t", signed=5, size=len(chain) + 1),
               engine.audit_record_entry, json.dumps(nxt))
        assert counts(db) == before
        held_to_the_store(db, json.loads(engine.current_sth("t")), len(chain))
        return
    engine.audit_record_entry(json.dumps(nxt))
    chain.append(nxt)
    held_to_the_store(db, json.loads(engine.current_sth("t")), len(chain))
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain]


def roll_back_the_revocation(g, granted):
    """The revocation's entry 2, its leaf and head and its filing row deleted, and the grant row
    given back the grant's entry, unrevoked."""
    db = g.db
    cut_tail(db, 2, 2, tenant="t1", heads=True)
    grants = db.table("reruzuver", "audit_grant_entries") if db.kind == "postgres" else "audit_grant_entries"
    db.execute(f"DELETE FROM {grants} WHERE tenant_id = 't1' AND sequence_number = 2")
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_trust_grants')} SET revoked_at = NULL, revoked_by = NULL, "
               "expires_at = NULL, chain_event_id = 1, chain_event_hash = ? WHERE grant_id = ?",
               (base64.b64decode(granted["chain_event_hash"]), granted["grant_id"]))


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("rolled_back", [False, True], ids=["revocation kept", "revocation rolled back"])
def test_a_grant_signs_no_second_head_over_a_rolled_back_revocation(g, identity, rolled_back, reopened):
    granted = grant(g)
    g.engine.revoke_trust_grant("t1", GRANTEE.key_id, "technical", "*")
    signed = json.loads(g.engine.current_sth("t1"))
    assert signed["tree_size"] == 2 and bytes(signed["root_hash"]) == mth(leaf_hashes_of(g, "t1"))
    if rolled_back:
        roll_back_the_revocation(g, granted)
    if reopened:
        rodad_ovizara.reset_engine()
        g.engine = rodad_ovizara.Engine(g.db.dsn, "test-key", **identity)
    size = 2 if rolled_back else 3
    if rolled_back and not reopened:
        before = counts(g.db, "t1")
        raises(ValueError, "audit_chain_integrity", g.engine.grant_trust, "t1", GRANTEE.key_id, "technical", "s2",
               None, "")
        assert counts(g.db, "t1") == before
        assert json.loads(g.engine.current_sth("t1"))["tree_size"] == 1
        return
    receipt = grant(g, scope="s2")
    assert receipt["sth"]["tree_size"] == size
    held_to_the_store_of(g, receipt["sth"], size)


def held_to_the_store_of(g, head, size):
    """The grant's head is of `size` leaves, its root the store's leaves' and its signature the engine's."""
    leaves = leaf_hashes_of(g, "t1")
    assert len(leaves) == size and bytes(head["root_hash"]) == mth(leaves)
    LOCAL_PUBLIC.verify(bytes(head["signature"]["classical"]["signature"]),
                        sth_signing_bytes("tenant:t1", size, bytes(head["root_hash"]), head["timestamp"]))



@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
def test_a_running_engine_signs_no_head_past_a_size_it_signed_over_other_leaves(published, identity, actor, reopened):
    # Entries 4 and 5 rolled back with their leaves and heads, and 4' and 5' appended behind the
    # engine (by an engine without keys in another process, which writes no leaf): the next append would publish
    # them and sign head 6, whose first five leaves do not give the head of size 5 it signed.
    engine, db = published
    entries = append_chain(engine, actor, "t", 5)
    cut_tail(db, 4, 5, heads=True)
    other = [actor.entry("t", 4, base64.b64decode(entries[2]["entry_hash"]), payload={"n": "other branch"})]
    other.append(actor.entry("t", 5, base64.b64decode(other[0]["entry_hash"]), payload={"n": "other branch"}))
    append_in_another_process(db, {}, other)
    chain = entries[:3] + other
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    nxt = actor.entry("t", 6, base64.b64decode(chain[-1]["entry_hash"]))
    if not reopened:
        before = counts(db)
        raises(rodad_ovizara.Permanent, FORK.format(tenant="t", signed=5, size=6), engine.audit_record_entry,
               json.dumps(nxt))
        assert counts(db) == before
        return
    engine.audit_record_entry(json.dumps(nxt))
    chain.append(nxt)
    held_to_the_store(db, json.loads(engine.current_sth("t")), 6)
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain]


def other_branch(actor, start, n, prev):
    entries = []
    for seq in range(start, start + n):
        entries.append(actor.entry("t", seq, prev, payload={"n": "other branch"}))
        prev = base64.b64decode(entries[-1]["entry_hash"])
    return entries


# What the writer grows the log with once the running engine, which signed head 5, has refused an
# append over it cut back to entry 4 (the refusal folded the four leaves left): (the entries the
# store then holds past entry 4, whether they fork head 5).
def leaves_of_another_branch(db, actor, entries):
    # Entries 5' and 6' with their leaves, written behind the engine.
    written = other_branch(actor, 5, 2, base64.b64decode(entries[3]["entry_hash"]))
    for e in written:
        write_behind(db, e, leaf_hash(e))
    return written, True


def genuine_larger_heads_of_another_branch(db, actor, entries):
    # The older branch's genuine heads 5 to 8 put back with their leaves and entries (kept from
    # before the cut that the engine went on from with its own entry 5), and served once.
    for table, where in ((merkle(db, "merkle_sth_log"), "tree_size >= 5"), (merkle(db, "merkle_leaves"),
                         "leaf_index >= 4"), (db.table("reruzuver", "audit_log"), "sequence_number >= 5")):
        put_back(db, table, f"older_{table.split('.')[-1]}", where)
    return [], True


def the_signed_entry_put_back(db, actor, entries):
    # Entry 5 as the engine signed it, with its leaf.
    write_behind(db, entries[4], leaf_hash(entries[4]))
    return [entries[4]], False


GROWN = [("leaves of another branch", leaves_of_another_branch),
         ("genuine larger heads of another branch", genuine_larger_heads_of_another_branch),
         ("the signed entry put back", the_signed_entry_put_back)]


@pytest.mark.parametrize("name, grow", GROWN, ids=[c[0] for c in GROWN])
def test_a_running_engine_signs_no_head_over_leaves_stored_past_a_size_it_signed(published, identity, actor, name,
                                                                                grow):
    engine, db = published
    older = append_chain(engine, actor, "t", 8 if grow is genuine_larger_heads_of_another_branch else 4)
    if grow is genuine_larger_heads_of_another_branch:
        for table in (merkle(db, "merkle_sth_log"), merkle(db, "merkle_leaves"), db.table("reruzuver", "audit_log")):
            copy_aside(db, table, f"older_{table.split('.')[-1]}", "tenant_id = 't'")
        cut_tail(db, 5, 8, heads=True)
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    entries = older[:4] + other_branch(actor, 5, 1, base64.b64decode(older[3]["entry_hash"]))
    engine.audit_record_entry(json.dumps(entries[4]))
    cut_tail(db, 5, 5, heads=True)
    refused = actor.entry("t", 5, base64.b64decode(entries[3]["entry_hash"]), payload={"n": "refused"})
    raises(rodad_ovizara.Permanent, FORK.format(tenant="t", signed=5, size=5), engine.audit_record_entry,
           json.dumps(refused))
    written, forks = grow(db, actor, entries)
    chain = (older if grow is genuine_larger_heads_of_another_branch else entries[:4] + written)
    served = json.loads(engine.current_sth("t"))
    held_to_the_store(db, served, 8 if grow is genuine_larger_heads_of_another_branch else 4)
    nxt = actor.entry("t", len(chain) + 1, base64.b64decode(chain[-1]["entry_hash"]))
    if forks:
        before = counts(db)
        raises(rodad_ovizara.Permanent, FORK.format(tenant="t", signed=5, size=len(chain) + 1),
               engine.audit_record_entry, json.dumps(nxt))
        assert counts(db) == before
        return
    engine.audit_record_entry(json.dumps(nxt))
    held_to_the_store(db, json.loads(engine.current_sth("t")), len(chain) + 1)
    assert stored_leaf_hashes(db) == [leaf_hash(e) for e in chain + [nxt]]
