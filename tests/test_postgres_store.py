"""The PostgreSQL back-end: open, the migration phase under its advisory lock, and its errors."""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import psycopg
import pytest

import rodad_ovizara as ro
from schema_catalogue import LAST_MIGRATION, PG_VERSIONS, version_boundary_remedy

VERSIONS = PG_VERSIONS


def history(dsn):
    with psycopg.connect(dsn) as c:
        return c.execute("SELECT version, name, applied_on, checksum FROM rodad_ovizara_schema_history "
                         "ORDER BY version").fetchall()


def test_fresh_database_migrates_once(pg_empty_database):
    pg_database = pg_empty_database
    ro.Engine(pg_database, "k")
    rows = history(pg_database)
    assert [r[0] for r in rows] == VERSIONS
    assert rows[0][1] == "trace_events"
    ro.reset_engine()
    ro.Engine(pg_database.replace("postgresql://", "postgres://"), "k")
    assert history(pg_database) == rows
    with psycopg.connect(pg_database) as c:
        tables = {r[0] for r in c.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = 'reruzuver'")}
    assert {"trace_events", "trace_llm_calls", "accord_public_keys"} <= tables


def test_tampered_checksum_fails_the_next_open(pg_database):
    ro.Engine(pg_database, "k")
    ro.reset_engine()
    with psycopg.connect(pg_database) as c:
        c.execute("UPDATE rodad_ovizara_schema_history SET checksum = '1' WHERE version = 3")
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(pg_database, "k")
    assert str(exc.value) == ("migrations: migration: migrations: applied migration V3__scrub_envelope "
                              "is different than filesystem one V3__scrub_envelope"
": migration 3 of this store was applied by another build of the engine, whose text of it this build "
                              f"does not have; {version_boundary_remedy(LAST_MIGRATION['postgres'], 'postgres')}, or restore a copy of "
                              "the store made before that build opened it")
    # The lock went with the failed phase: the next open waits for nobody.
    with psycopg.connect(pg_database) as c:
        # Only this database's locks: other tests' databases on the same server may hold theirs.
        assert c.execute("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                         "WHERE l.locktype = 'advisory' AND d.datname = current_database()").fetchone()[0] == 0


def test_history_from_a_newer_build_is_refused(pg_database):
    with psycopg.connect(pg_database) as c:
        c.execute("INSERT INTO rodad_ovizara_schema_history VALUES (999, 'future', '2026-01-01T00:00:00Z', '1')")
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(pg_database, "k")
    assert str(exc.value) == ("migrations: migration: migrations: migration V999__future is missing "
                              f"from the filesystem: {version_boundary_remedy('V999__future', 'postgres')}")


@pytest.mark.parametrize("dsn, cls, message", [
    # Text libpq does not read, or that names no database to open, is the caller's to mend, as a DSN
    # of no known scheme is.
    ("postgresql://u@localhost/", ValueError,
     "dsn parse: the DSN names no database: give its name (postgresql://user@host/dbname, or "
     "postgresql://user@host/?dbname=…)"),
    ("postgresql://h/d?bogus=1", ValueError, 'dsn parse: invalid URI query parameter: "bogus"'),
])
def test_dsn_errors_before_any_connection(dsn, cls, message):
    with pytest.raises(cls) as exc:
        ro.Engine(dsn, "k")
    assert (type(exc.value), str(exc.value)) == (cls, message)


def test_the_forms_a_dsn_refusal_offers_are_taken(pg_database):
    user, rest = pg_database.split("://", 1)[1].split("@", 1)
    host, name = rest.split("/", 1)
    name = name.split("?", 1)[0]
    with pytest.raises(ValueError) as exc:
        ro.Engine(f"postgresql://{user}@{host}/", "k")
    offered = re.findall(r"postgresql://[^\s,)]+", str(exc.value))
    assert offered == ["postgresql://user@host/dbname", "postgresql://user@host/?dbname=…"]
    for form in offered:
        dsn = form.replace("user@host", f"{user}@{host}").replace("dbname=…", f"dbname={name}")
        dsn = dsn.replace("/dbname", f"/{name}")
        ro.Engine(dsn, "k").task_list("{}", None, 1)
        ro.reset_engine()
    # The same database in libpq's key=value form is refused before anything is opened.
    address, _, port = host.rpartition(":")
    with pytest.raises(ValueError) as exc:
        ro.Engine(f"host={address} port={port} user={user} dbname={name}", "k")
    assert str(exc.value).startswith('unrecognized dsn scheme: "host=')


def test_unreachable_server(pg_database):
    with pytest.raises(RuntimeError) as exc:
        ro.Engine("postgresql://postgres@127.0.0.1:1/x", "k")
    assert str(exc.value).startswith(
        'migrations: migration: dedicated connect: connection to server at "127.0.0.1", port 1 failed:')


def test_dsn_parameters_reach_the_connections(pg_database):
    # sslmode is honoured, not ignored: this server has no TLS, so requiring it fails the open.
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(pg_database + "?sslmode=require", "k")
    assert str(exc.value).startswith("migrations: migration: dedicated connect: ")
    assert "SSL" in str(exc.value)
    # A second host after the first reachable one is fine for both connections.
    host_port = pg_database.split("@", 1)[1].split("/", 1)[0]
    ro.Engine(pg_database.replace(host_port, f"{host_port},127.0.0.1:1", 1), "k")
    ro.reset_engine()
    # The database and the port as query parameters, the port with a sign libpq reads.
    user, rest = pg_database.split("://", 1)[1].split("@", 1)
    host, port = host_port.rsplit(":", 1) if ":" in host_port else (host_port, "5432")
    name = rest.split("/", 1)[1].split("?", 1)[0]
    ro.Engine(f"postgresql://{user}@{host}/?port=%2B{port}&dbname={name}", "k").task_list("{}", None, 1)


def test_two_processes_open_one_database_at_once(pg_empty_database, tmp_path):
    pg_database = pg_empty_database
    log = tmp_path / "mig-{pid}.log"
    script = textwrap.dedent(f"""
        import rodad_ovizara as ro
        ro.Engine({pg_database!r}, "k")
        ro.reset_engine()
    """)
    env = {**os.environ, "RODAD_OVIZARA_MIGRATION_TIMING_LOG": str(log)}
    procs = [subprocess.Popen([sys.executable, "-c", script], env=env) for _ in range(2)]
    assert [p.wait(timeout=60) for p in procs] == [0, 0]
    lines = [json.loads(p.read_text()) for p in tmp_path.glob("mig-*.log")]
    assert sorted(line["applied_count"] for line in lines) == [0, len(VERSIONS)]
    assert all(line["backend"] == "postgres" for line in lines)
    assert [r[0] for r in history(pg_database)] == VERSIONS


MIGRATION_LOCK = int.from_bytes(b"nuvrapsr", "big")
TRACE_SHARD_LOCK = 8390891042009018987


def waiting_session(holder, lock):
    """The pid of the session waiting for `lock` in the holder's database, once one waits: a start
    tries the lock again and again rather than queue for it, so it holds no lock that is not granted;
    its last statement is the try of that lock's kind."""
    kind = "pg_try_advisory_xact_lock" if lock == TRACE_SHARD_LOCK else "pg_try_advisory_lock"
    deadline = time.monotonic() + 20
    while True:
        rows = holder.execute(
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
            "AND query LIKE %s", (f"SELECT {kind}(%",)).fetchall()
        if rows:
            [(pid,)] = rows
            return pid
        assert time.monotonic() < deadline, "no start waited on the lock"
        time.sleep(0.02)


def keepalive_idle_of(holder, pid, side):
    """Seconds until the first keepalive probe on session `pid`'s socket at the server's side or the
    client's, as the kernel counts them (a socket's timer is its keepalive timer while it is idle);
    None where that socket is not on this host (a server elsewhere, or reached by a Unix socket)."""
    client, server, address = holder.execute(
        "SELECT client_port, inet_server_port(), host(inet_server_addr()) FROM pg_stat_activity WHERE pid = %s",
        (pid,)).fetchone()
    if client is None or client < 0 or (side == "server" and address not in ("127.0.0.1", "::1")):
        return None
    ports = (server, client) if side == "server" else (client, server)
    # The start tries the lock again and again, so the socket is read while a try or its answer may
    # be in flight: until the peer acknowledges it (a delayed ACK, or one riding on the next try) the
    # socket is on its retransmit timer ("01"). Read again until it is idle, when only the keepalive
    # timer ("02") can be pending; a socket that is never probed shows none ("00").
    deadline = time.monotonic() + 5
    while True:
        line = socket_line(ports)
        timer, when = line.split()[5].split(":")
        if timer != "01" or time.monotonic() >= deadline:
            assert timer == "02", line
            return int(when, 16) / os.sysconf("SC_CLK_TCK")
        time.sleep(0.005)


def socket_line(ports):
    """The kernel's line for the TCP socket from local port ports[0] to remote port ports[1]."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).read().splitlines()[1:]:
            local, remote = line.split()[1:3]
            if (int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16)) == ports:
                return line
    raise AssertionError(f"no socket from port {ports[0]} to {ports[1]}")


def user_timeout_of(holder, pid, side):
    """TCP_USER_TIMEOUT (ms) on session `pid`'s socket at the server's side or the client's (this
    process, where the engine runs), read from the socket itself; None where that socket is not on this
    host or this process may not take the server's descriptor (pidfd_getfd needs ptrace rights)."""
    import ctypes
    import socket

    client, server, address, backend = holder.execute(
        "SELECT client_port, inet_server_port(), host(inet_server_addr()), pid FROM pg_stat_activity WHERE pid = %s",
        (pid,)).fetchone()
    if client is None or client < 0 or address not in ("127.0.0.1", "::1"):
        return None
    ports = (server, client) if side == "server" else (client, server)
    inode = socket_line(ports).split()[9]
    owner = backend if side == "server" else os.getpid()

    def link(n):
        try:
            return os.readlink(f"/proc/{owner}/fd/{n}")
        except FileNotFoundError:  # closed meanwhile
            return None

    try:
        [fd] = [int(n) for n in os.listdir(f"/proc/{owner}/fd") if link(n) == f"socket:[{inode}]"]
    except PermissionError:
        return None
    if side == "server":
        libc = ctypes.CDLL(None, use_errno=True)
        pidfd = os.pidfd_open(owner)
        try:
            fd = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
        finally:
            os.close(pidfd)
        if fd < 0:
            return None
    else:
        fd = os.dup(fd)
    with socket.socket(fileno=fd) as sock:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT)


# Another session holds a lock a start takes: a start killed mid-migration whose backend runs on,
# one behind a network partition, a stopped process's backfill batch. The start says at once that it
# waits and for whom (the holder's pid and application), and again every ten seconds; the session
# it waits on probes its peer within seconds; and the start goes on once the lock is let go.
@pytest.mark.long  # waits ten seconds on the lock
@pytest.mark.parametrize("lock, name, probed_by", [
    (MIGRATION_LOCK, "migration lock", ["server", "client"]),  # its own session, the client's probes too
    (TRACE_SHARD_LOCK, "trace-shard backfill lock", ["server"]),  # a pool's session, as the DSN has it
], ids=["migration", "backfill"])
def test_a_start_waiting_on_another_sessions_lock_says_for_whom(pg_database, capfd, lock, name, probed_by):
    holder = psycopg.connect(pg_database, autocommit=True, application_name="stale-start")
    holder.execute("SELECT pg_advisory_lock(%s)", (lock,))
    opened = []
    capfd.readouterr()
    start = threading.Thread(target=lambda: opened.append(ro.Engine(pg_database, "k")), daemon=True)
    try:
        start.start()
        waiting = waiting_session(holder, lock)
        said = ""
        deadline = time.monotonic() + 5
        while "waiting for the" not in said and time.monotonic() < deadline:
            time.sleep(0.02)
            said += capfd.readouterr().err
        [line] = [x for x in said.splitlines() if "waiting for the" in x]
        assert line.startswith(f"[warning] rodad_ovizara::store::postgres: nuvra-persist: waiting for the {name}, "
                               "which another session holds"), line
        assert f"lock_id={lock}" in line and "waited_s=0" in line, line
        assert f" holder_pid={holder.info.backend_pid} holder_application_name=stale-start " in line, line
        idle = [keepalive_idle_of(holder, waiting, side) for side in probed_by]
        assert all(seconds is None or seconds <= 15 for seconds in idle), idle
        # Data the holder's server still has unacknowledged for a cut-off peer holds the socket on the
        # retransmit timer, which keepalives do not bound: the user timeout does, on both sides.
        user_timeouts = [user_timeout_of(holder, waiting, side) for side in probed_by]
        assert all(ms in (None, 30000) for ms in user_timeouts), user_timeouts
        assert user_timeouts[-1] is not None or os.geteuid() != 0, user_timeouts
        # Said again while the wait lasts, by the same session still waiting.
        deadline = time.monotonic() + 20
        while "waited_s=10" not in said and time.monotonic() < deadline:
            time.sleep(0.1)
            said += capfd.readouterr().err
        again = [x for x in said.splitlines() if "waiting for the" in x]
        assert len(again) == 2 and "waited_s=10" in again[1], said
        assert f" holder_pid={holder.info.backend_pid} holder_application_name=stale-start " in again[1], again
        assert waiting_session(holder, lock) == waiting
        assert start.is_alive() and opened == []
    finally:
        holder.close()  # a start left waiting would hold the engine's slot past the test
        start.join(30)
    assert not start.is_alive() and len(opened) == 1
    assert opened[0].task_list("{}", None, 1) == '{"items":[]}'


@pytest.mark.parametrize("timeout, seconds", [("1500", 1.5), ("2s", 2.0)])  # the server's unit, and one given
def test_a_start_waits_no_longer_than_its_sessions_own_lock_timeout(pg_database, capfd, timeout, seconds):
    # A DSN that bounds its lock waits keeps its bound: the start says it waits, then fails as the
    # server's lock_timeout ends the wait, and the next start after the lock is let go opens.
    holder = psycopg.connect(pg_database, autocommit=True, application_name="stale-start")
    holder.execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK,))
    bounded = pg_database + f"?options=-c%20lock_timeout%3D{timeout}"
    try:
        capfd.readouterr()
        began = time.monotonic()
        with pytest.raises(RuntimeError) as exc:
            ro.Engine(bounded, "k")
        took = time.monotonic() - began
    finally:
        holder.close()
    assert str(exc.value).startswith("migrations: migration: acquire advisory lock: [55P03] "), exc.value
    assert seconds - 0.1 < took < seconds + 8, took
    said = [x for x in capfd.readouterr().err.splitlines() if "waiting for the migration lock" in x]
    assert len(said) == 1 and "waited_s=0" in said[0], said
    ro.Engine(bounded, "k").task_list("{}", None, 1)
