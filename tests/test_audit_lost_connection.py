"""A PostgreSQL server lost under an audit read or verification: the call raises Transient, as a
lost connection does everywhere, and a verification cut short reports no break it did not find.
The server is the test's own, stopped while the call runs (just before a chosen statement of it
reaches the server, through a relay) and started again, after which the same call answers."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
import types

import pytest

import rodad_ovizara
from pg_relay import StatementCutter
from test_audit import actor, identity  # noqa: F401 (fixtures)
from test_audit import append_chain

PG_BIN = "/usr/lib/postgresql/15/bin"

# A stop the relay runs on a thread of its own that fails is a case that did not do what it says.
pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")


@pytest.fixture
def own_server():
    """A PostgreSQL 15 server of this test's own (run as the postgres user where the test runs as
    root), with `stop()` (immediate) and `start()`; `dsn` reaches its postgres database."""
    if not os.path.exists(f"{PG_BIN}/initdb"):
        pytest.skip("no PostgreSQL 15 server binaries")
    data = tempfile.mkdtemp(prefix="rodad-own-pg-")
    run_as = []
    if os.geteuid() == 0:
        pg = pwd.getpwnam("postgres")
        os.chown(data, pg.pw_uid, pg.pw_gid)
        run_as = ["runuser", "-u", "postgres", "--"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # The server is no code under test: it runs without the sanitizer's runtime a sanitized run
    # preloads into the interpreter, under which its start took most of a case's time.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([*run_as, f"{PG_BIN}/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-N"], check=True,
                   capture_output=True, timeout=120, env=env)
    options = f"-p {port} -k {data} -c listen_addresses=127.0.0.1 -c fsync=off"

    # The relay runs the stop on a thread of its own, and the server going down cuts the call's
    # connection before pg_ctl has seen the server gone: a start made on that answer met the old
    # server still exiting, and the stop then waited on the new server's pid file until the folder
    # was removed under it. A start or stop waits for the one under way.
    turns = threading.Lock()

    def ctl(*args):
        with turns:
            subprocess.run([*run_as, f"{PG_BIN}/pg_ctl", "-D", data, "-w", *args], check=True, capture_output=True,
                           timeout=60, env=env)

    server = types.SimpleNamespace(dsn=f"postgresql://postgres@127.0.0.1:{port}/postgres",
                                   start=lambda: ctl("-o", options, "-l", f"{data}/log", "start"),
                                   stop=lambda: ctl("-m", "immediate", "stop"))
    server.start()
    try:
        yield server
    finally:
        rodad_ovizara.reset_engine()
        try:
            server.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(data, ignore_errors=True)


HEADS = "FROM reruzuver.merkle_sth_log WHERE tenant_id = $1 AND tree_size < $2"
# (the call, the statement before which the server stops); the current tree head raises the kind's
# code alone, as a RuntimeError, as it does for every audit error.
CUT_CALLS = [
    ("verify_chain at its heads", lambda e: e.audit_verify_chain("t", 1, None), HEADS),
    ("verify_chain at its entries", lambda e: e.audit_verify_chain("t", 1, None), "sequence_number BETWEEN $2 AND $3"),
    ("verify_all_chains at its tenants", lambda e: e.audit_verify_all_chains(), "SELECT DISTINCT tenant_id"),
    ("verify_all_chains at a tenant's heads", lambda e: e.audit_verify_all_chains(), HEADS),
    ("current_sth at its heads", lambda e: e.current_sth("t"), HEADS),
    # A control: the listing raised Transient on a lost connection already.
    ("the listing", lambda e: e.audit_list_entries('{"tenant_id":"t"}', None, 10), "ORDER BY recorded_at DESC"),
]


@pytest.mark.parametrize("name, call, statement", CUT_CALLS, ids=[c[0] for c in CUT_CALLS])
def test_a_server_lost_under_an_audit_read_is_transient_and_breaks_nothing(own_server, identity, actor, name, call,
                                                                          statement):
    relay = StatementCutter(own_server.dsn)
    try:
        engine = rodad_ovizara.Engine(relay.dsn, "test-key", **identity)
        append_chain(engine, actor, "t", 3)
        append_chain(engine, actor, "u", 2)
        whole = call(engine)
        relay.before(statement, own_server.stop)
        if name.startswith("current_sth"):
            with pytest.raises(RuntimeError) as lost:
                call(engine)
            assert str(lost.value) == "audit_backend", lost.value
        else:
            with pytest.raises(rodad_ovizara.Transient) as lost:
                call(engine)
            assert type(lost.value) is rodad_ovizara.Transient, lost.value
            lead = "audit self-verify: backend: " if name.startswith("verify_all_chains") else "backend: "
            assert str(lost.value).startswith(lead), lost.value
        own_server.start()
        # Started again, the same call answers as it did before the server was lost.
        assert call(engine) == whole
        if "verify" in name:
            answer = json.loads(whole)
            assert answer.get("all_ok", True) and answer.get("outcome", {"outcome": "ok"}) == {"outcome": "ok"}
    finally:
        relay.close()


LEAF_HASHES = "SELECT leaf_hash FROM reruzuver.merkle_leaves WHERE tenant_id = $1 ORDER BY leaf_index ASC"
# (the call, the statement before which the server stops, None: stopped before the call begins, the
# text the Transient begins with); the proofs' other failures keep their RuntimeError or KeyError.
PROOF_CUTS = [
    ("chain_proof at its lineage", lambda e, gid: e.audit_chain_proof("trace-1"), "WHERE subject_id = $1",
     "audit_chain_proof: backend: locate trace: "),
    ("chain_proof at its entries", lambda e, gid: e.audit_chain_proof("trace-1"), "BETWEEN 1 AND $2 ORDER BY",
     "audit_chain_proof: backend: walk chain: "),
    ("chain_proof at its head", lambda e, gid: e.audit_chain_proof("trace-1"), HEADS,
     "audit_chain_proof: backend: latest_sth: "),
    ("chain_proof with no server", lambda e, gid: e.audit_chain_proof("trace-1"), None, "audit_chain_proof: backend: "),
    ("inclusion_proof at its row", lambda e, gid: e.trust_grant_inclusion_proof(gid), "WHERE grant_id = $1",
     "backend: get_trust_grant: "),
    ("inclusion_proof at its head", lambda e, gid: e.trust_grant_inclusion_proof(gid), HEADS, "backend: "),
    ("inclusion_proof at its leaf index", lambda e, gid: e.trust_grant_inclusion_proof(gid), "SELECT leaf_index FROM",
     "backend: inclusion_proof leaf_index lookup: "),
    ("inclusion_proof at its leaves", lambda e, gid: e.trust_grant_inclusion_proof(gid), LEAF_HASHES,
     "backend: inclusion_proof: transparency storage error: pg merkle store all_leaf_hashes: "),
    ("inclusion_proof at its leaf's bytes", lambda e, gid: e.trust_grant_inclusion_proof(gid),
     "SELECT canonical_bytes FROM", "backend: leaf_canonical_bytes: "),
    ("inclusion_proof with no server", lambda e, gid: e.trust_grant_inclusion_proof(gid), None, "backend: "),
    ("consistency_proof at its leaves", lambda e, gid: e.trust_grant_consistency_proof("g", 1, 2), LEAF_HASHES,
     "backend: consistency_proof: transparency storage error: pg merkle store all_leaf_hashes: "),
    ("consistency_proof with no server", lambda e, gid: e.trust_grant_consistency_proof("g", 1, 2), None,
     "backend: consistency_proof: transparency storage error: pg merkle store "),
]


@pytest.mark.parametrize("name, call, statement, lead", PROOF_CUTS, ids=[c[0] for c in PROOF_CUTS])
def test_a_server_lost_under_a_proof_is_transient(own_server, identity, actor, name, call, statement, lead):
    from test_trust_grants import Granting, grant

    relay = StatementCutter(own_server.dsn)
    try:
        engine = rodad_ovizara.Engine(relay.dsn, "test-key", **identity)
        append_chain(engine, actor, "t", 3)
        g = Granting(engine, None)
        gid = grant(g, tenant="g")["grant_id"]
        grant(g, tenant="g", scope="s")
        whole = call(engine, gid)
        if statement is None:
            own_server.stop()
        else:
            relay.before(statement, own_server.stop)
        with pytest.raises(rodad_ovizara.Transient) as lost:
            call(engine, gid)
        assert type(lost.value) is rodad_ovizara.Transient, lost.value
        assert str(lost.value).startswith(lead), lost.value
        own_server.start()
        # Started again, the same call answers as it did before the server was lost.
        assert call(engine, gid) == whole
        if name.startswith("chain_proof"):
            assert len(json.loads(whole)["entries"]) == 1 and "head_signature" in json.loads(whole)
    finally:
        relay.close()


@pytest.mark.parametrize("call, refusal", [
    # A proof the store answers but refuses keeps its class and text.
    (lambda e: e.trust_grant_consistency_proof("g", 2, 9), (RuntimeError, "audit_merkle")),
    (lambda e: e.trust_grant_inclusion_proof("00000000-0000-0000-0000-000000000000"),
     (KeyError, "'not found: grant 00000000-0000-0000-0000-000000000000'")),
], ids=["consistency_proof of a range past the log", "inclusion_proof of no grant"])
def test_a_proof_the_store_refuses_keeps_its_form(own_server, identity, call, refusal):
    from test_trust_grants import Granting, grant

    engine = rodad_ovizara.Engine(own_server.dsn, "test-key", **identity)
    grant(Granting(engine, None), tenant="g")
    with pytest.raises(refusal[0]) as refused:
        call(engine)
    assert type(refused.value) is refusal[0] and str(refused.value) == refusal[1], refused.value
