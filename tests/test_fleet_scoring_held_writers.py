"""PostgreSQL writers beside the engine that hold their transaction past its changes, or that write
with no trigger of theirs firing: a writer that PREPAREs its transaction, or runs its deferred
constraints at once, holds back no other writer's change nor an erasure, and the cached scores
still follow those; a writer under the replica replication role is marked and counted as any
other, and after a writer with the table's triggers disabled the operator's refold brings the
fleet answer back to the rows."""

import json
import threading
import uuid

import psycopg
import pytest

import rodad_ovizara

from dbaccess import Db
from own_pg_server import bin_dir, own_server
from test_fleet_scoring import CR, fleet, single
from trace_rows import at, event, window

HOUR = 3600
W = window(at(-6 * HOUR), at(-4 * HOUR))


def three_agents(db, tag):
    """Agents a and b with an overridden trace each, c with a plain one; a's and b's event ids."""
    a, b, c = (f"{tag}-{x}" for x in "abc")
    a1 = event(db, f"{a}-1", at(-5 * HOUR + 600), event_type=CR, agent_id_hash=a, thought_id="th-1",
               payload={"action_was_overridden": True})
    b1 = event(db, f"{b}-1", at(-5 * HOUR + 900), event_type=CR, agent_id_hash=b, thought_id="th-1",
               payload={"action_was_overridden": True})
    event(db, f"{c}-1", at(-5 * HOUR + 1200), event_type=CR, agent_id_hash=c, thought_id="th-1")
    return (a, b, c), a1, b1


def not_overridden(conn, event_id, overridden=False):
    conn.execute("UPDATE reruzuver.trace_events SET payload = %s::jsonb WHERE event_id = %s",
                 (json.dumps({"action_was_overridden": overridden}), event_id))


@pytest.fixture(scope="module")
def prepared_server():
    if bin_dir() is None:
        pytest.skip("no PostgreSQL server binaries to start a server of the test's own")
    with own_server(max_prepared_transactions=4) as dsn:
        admin = psycopg.connect(dsn, autocommit=True)
        admin.execute("CREATE DATABASE held")
        admin.close()
        yield dsn.rsplit("/", 1)[0] + "/held"


@pytest.fixture
def held_store(prepared_server):
    conn = psycopg.connect(prepared_server, autocommit=True)
    rodad_ovizara.reset_engine()
    yield rodad_ovizara.Engine(prepared_server, "test-key"), Db("postgres", conn, prepared_server)
    for (gid,) in conn.execute("SELECT gid FROM pg_prepared_xacts").fetchall():
        conn.execute(f"ROLLBACK PREPARED '{gid}'")
    conn.close()
    rodad_ovizara.reset_engine()


# A writer changes a's row and then holds its transaction: prepared, with its constraints run at
# once, or (the control) plainly open. Meanwhile another writer's change of b's row and the
# engine's erasure of c each finish without waiting, and b's cached score and the fleet answer
# follow them; once the holder commits, a's change is counted too, and so is the next writer's.
@pytest.mark.parametrize("hold", ["open", "prepared", "immediate"])
def test_a_writer_holding_its_change_holds_back_no_other_writer(held_store, hold):
    engine, db = held_store
    (a, b, c), a1, b1 = three_agents(db, f"{hold}-{uuid.uuid4().hex[:6]}")
    hashes = [a, b, c]
    assert fleet(engine, hashes, W) == {a: (1, 1, 0, 0), b: (1, 1, 0, 0), c: (1, 0, 0, 0)}
    assert single(engine, [b], W) == single(engine, [b], W) == {b: (1, 1, 0, 0)}  # the second cached
    holder = psycopg.connect(db.dsn, autocommit=True)
    gid = f"held-{uuid.uuid4().hex[:8]}"
    holder.execute("BEGIN")
    not_overridden(holder, a1)
    if hold == "immediate":
        holder.execute("SET CONSTRAINTS ALL IMMEDIATE")
    if hold == "prepared":
        holder.execute(f"PREPARE TRANSACTION '{gid}'")
    try:
        other = psycopg.connect(db.dsn, autocommit=True)
        other.execute("SET lock_timeout = '3s'")
        not_overridden(other, b1)
        other.close()
        # b's change alone, before the erasure clears every cached answer: the one cached for b
        # and the fleet's are not served past it, though its commit found the count held.
        assert fleet(engine, hashes, W) == {a: (1, 1, 0, 0), b: (1, 0, 0, 0), c: (1, 0, 0, 0)}
        assert single(engine, [b], W) == {b: (1, 0, 0, 0)}
        erased = []
        erasure = threading.Thread(target=lambda: erased.append(engine.delete_traces_for_agent_id_hash(c)))
        erasure.start()
        erasure.join(5)
        assert not erasure.is_alive(), "the erasure waited for the holder"
        assert len(erased) == 1
        assert single(engine, [b], W) == {b: (1, 0, 0, 0)}
        want = {a: (1, 1, 0, 0), b: (1, 0, 0, 0), c: (0, 0, 0, 0)}
        assert fleet(engine, hashes, W) == single(engine, hashes, W) == want
    finally:
        holder.execute(f"COMMIT PREPARED '{gid}'" if hold == "prepared" else "COMMIT")
        holder.close()
    want = {a: (1, 0, 0, 0), b: (1, 0, 0, 0), c: (0, 0, 0, 0)}
    assert fleet(engine, hashes, W) == single(engine, hashes, W) == want
    # The next writer's commit takes the changes left while the count was held into the count: the
    # answers cached just now follow its change too.
    with psycopg.connect(db.dsn, autocommit=True) as later:
        not_overridden(later, b1, overridden=True)
    want = {a: (1, 0, 0, 0), b: (1, 1, 0, 0), c: (0, 0, 0, 0)}
    assert fleet(engine, hashes, W) == single(engine, hashes, W) == want


def replica_writes(db, a1, a2, a3):
    """Changes one of a's rows in place, deletes another and moves the third out of the window."""
    not_overridden(db, a1)
    db.execute("DELETE FROM reruzuver.trace_events WHERE event_id = ?", (a2,))
    db.execute("UPDATE reruzuver.trace_events SET ts = ? WHERE event_id = ?", (at(-10 * HOUR), a3))


# A writer under the replica role (a logical replication's apply, a sync tool) changes, deletes
# and moves a's rows after a fleet call folded them and both answers were cached: the fleet answer
# and the single-agent read follow, in the same engine and a fresh one, as they do for the control
# under the origin role. A writer with the table's triggers disabled (a data-only pg_restore with
# --disable-triggers, which enables them again after) is not marked: after the operator's refold
# the answers follow the rows, and a later writer under the replica role is marked again.
@pytest.mark.parametrize("backend", ["postgres"])
@pytest.mark.parametrize("role", ["origin", "replica", "triggers disabled"])
def test_a_write_no_trigger_of_its_session_fires_is_counted(store, role):
    engine, db = store
    a, b = "alice", "bob"
    ids = [event(db, f"a-{n}", at(-5 * HOUR + 300 * n), event_type=CR, agent_id_hash=a, thought_id=f"th-{n}",
                 payload={"action_was_overridden": True}) for n in range(3)]
    event(db, "b-1", at(-5 * HOUR), event_type=CR, agent_id_hash=b, thought_id="th-b")
    for _ in range(2):
        assert fleet(engine, [a, b], W) == single(engine, [a, b], W) == {a: (3, 3, 0, 0), b: (1, 0, 0, 0)}
    if role == "triggers disabled":
        db.execute("ALTER TABLE reruzuver.trace_events DISABLE TRIGGER ALL")
        replica_writes(db, *ids)
        db.execute("ALTER TABLE reruzuver.trace_events ENABLE TRIGGER ALL")
        db.execute("SELECT reruzuver.trace_events_refold()")
    else:
        db.execute(f"SET session_replication_role = {role.replace(' ', '_')}")
        replica_writes(db, *ids)
        db.execute("SET session_replication_role = origin")
    want = {a: (1, 0, 0, 0), b: (1, 0, 0, 0)}
    assert fleet(engine, [a, b], W) == single(engine, [a, b], W) == want
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    assert fleet(engine, [a, b], W) == single(engine, [a, b], W) == want
    db.execute(f"SET session_replication_role = {'origin' if role == 'origin' else 'replica'}")
    db.execute("DELETE FROM reruzuver.trace_events WHERE event_id = ?", (ids[0],))
    db.execute("SET session_replication_role = origin")
    want = {a: (0, 0, 0, 0), b: (1, 0, 0, 0)}
    assert fleet(engine, [a, b], W) == single(engine, [a, b], W) == want


# Only a row changed in place, with the table's triggers disabled: no count of rows, time or id
# moves, so after the operator's refold it is the count of changes alone that keeps the answers
# cached before the write, the fleet's and the agent's, from being served again. (PostgreSQL's
# alone: SQLite has no way to write past a table's triggers.)
@pytest.mark.parametrize("backend", ["postgres"])
def test_the_refold_after_a_change_in_place_no_trigger_saw_leaves_no_cached_answer(store):
    engine, db = store
    a, b = "alice", "bob"
    a1 = event(db, "a-1", at(-5 * HOUR), event_type=CR, agent_id_hash=a, thought_id="th-1",
               payload={"action_was_overridden": True})
    event(db, "b-1", at(-5 * HOUR), event_type=CR, agent_id_hash=b, thought_id="th-b")
    for _ in range(2):
        assert fleet(engine, [a, b], W) == single(engine, [a, b], W) == {a: (1, 1, 0, 0), b: (1, 0, 0, 0)}
    db.execute("ALTER TABLE reruzuver.trace_events DISABLE TRIGGER ALL")
    not_overridden(db, a1)
    db.execute("ALTER TABLE reruzuver.trace_events ENABLE TRIGGER ALL")
    db.execute("SELECT reruzuver.trace_events_refold()")
    assert fleet(engine, [a, b], W) == single(engine, [a, b], W) == {a: (1, 0, 0, 0), b: (1, 0, 0, 0)}
