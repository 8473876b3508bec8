"""Starting calls at the same instant, in threads of this process or in child processes, with
every wait bounded, for the tests of writers that run at the same time."""

import contextlib
import os
import sqlite3
import subprocess
import sys
import threading
import time

# The child's part of `in_processes`: after its own set-up it says it is ready and waits for the
# start signal, so that interpreter start-up does not stagger the racing calls. Past the signal it
# says so too (`in_processes_held` tells its wait for the signal from the engine's lock wait by it).
CHILD_PRELUDE = """
import os as _os, sys as _sys, time as _time
def start_together():
    open(_sys.argv[1], "w").close()
    deadline = _time.monotonic() + 60
    while not _os.path.exists(_sys.argv[2]):
        if _time.monotonic() > deadline:
            _sys.exit("no start signal")
        _time.sleep(0.0005)
    open(_sys.argv[1] + ".started", "w").close()
"""


def in_threads(calls, timeout=60):
    """Runs each of `calls` in a thread of its own, all released by one barrier; the results in
    order, an exception standing for its call's result."""
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i):
        barrier.wait(timeout=timeout)
        try:
            results[i] = calls[i]()
        except Exception as exc:  # the caller asserts on it
            results[i] = exc

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=timeout)
        assert not t.is_alive(), "a racing call did not return"
    return results


def _spawn(script, argvs, folder, envs):
    folder.mkdir(parents=True, exist_ok=True)
    procs, readies = [], []
    for i, argv in enumerate(argvs):
        ready = folder / f"ready-{i}"
        readies.append(ready)
        env = {**os.environ, **(envs[i] if envs else {})}
        procs.append(subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + script, str(ready), str(folder / "go"),
                                       *argv], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    return procs, readies


def _until(done, procs, timeout):
    """Waits until `done()` holds, a child has ended or `timeout` seconds have passed; whether it
    held."""
    deadline = time.monotonic() + timeout
    while not done():
        if any(p.poll() is not None for p in procs) or time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def _outcomes(procs, timeout):
    try:
        out = []
        for p in procs:
            stdout, stderr = p.communicate(timeout=timeout)
            out.append((p.returncode, stdout, stderr))
        return out
    finally:
        _kill(procs)


def _kill(procs):
    for p in procs:
        if p.poll() is None:
            p.kill()


def in_processes(script, argvs, folder, envs=None, timeout=120):
    """Runs `script` (which calls `start_together()` right before its racing call) once per entry
    of `argvs`, each a list of its further arguments; the children start their racing calls when
    all are ready. Returns (return code, stdout, stderr) per child."""
    procs, readies = _spawn(script, argvs, folder, envs)
    try:
        _until(lambda: all(r.exists() for r in readies), procs, timeout)
        (folder / "go").touch()
    except BaseException:
        _kill(procs)
        raise
    return _outcomes(procs, timeout)


# The longest the lock of `in_processes_held` is held for the children to reach it: below the
# engine's SQLite busy time-out (30 s), after which a waiting write would fail instead.
HELD_AT_MOST = 20.0


def in_processes_held(script, argvs, folder, write_lock, envs=None, timeout=120):
    """`in_processes`, with the racing calls released together from inside the engine's own lock
    wait: this process takes `write_lock` (a lock the racing writes need, as `write_lock` below
    makes it) before the start signal and lets it go only once every child is seen waiting on it
    (or after HELD_AT_MOST seconds). Returns the children's outcomes as `in_processes` does, and
    whether all of them were seen waiting on the lock at once; that fails only when the writes
    are kept apart before they reach the database."""
    envs = [{**(envs[i] if envs else {}), "PGAPPNAME": f"racer-{i}"} for i in range(len(argvs))]
    procs, readies = _spawn(script, argvs, folder, envs)
    try:
        _until(lambda: all(r.exists() for r in readies), procs, timeout)
        with write_lock() as waiting:
            (folder / "go").touch()
            at_once = _until(lambda: all(os.path.exists(f"{r}.started") and waiting(i, p.pid)
                                         for i, (r, p) in enumerate(zip(readies, procs))), procs, HELD_AT_MOST)
    except BaseException:
        _kill(procs)
        raise
    return _outcomes(procs, timeout), at_once


@contextlib.contextmanager
def _sqlite_write_lock(path):
    # The lock waits of SQLite are its busy handler's sleeps, on the thread that runs the write
    # (the caller's, or an engine thread the caller waits on): past its start signal, a child with
    # a sleeping thread is waiting on the lock, as its threads have nothing else to sleep for (the
    # engine's idle threads wait on their conditions).
    conn = sqlite3.connect(path, isolation_level=None, timeout=HELD_AT_MOST)
    try:
        conn.execute("BEGIN IMMEDIATE")
        yield lambda _, pid: any("nanosleep" in _read(f"/proc/{pid}/task/{tid}/wchan")
                                 for tid in _threads(pid))
        conn.execute("ROLLBACK")
    finally:
        conn.close()


@contextlib.contextmanager
def _pg_table_lock(dsn, table):
    # A backend waiting on the table is seen as the server sees it, by the application name that
    # `in_processes_held` gives each child; the view is read on a connection of its own, since a
    # transaction keeps the first view of the server's activity it read.
    import psycopg

    with psycopg.connect(dsn) as holder, psycopg.connect(dsn, autocommit=True) as watcher:
        holder.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")

        def waiting(i, _):
            return watcher.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s "
                                   "AND wait_event_type = 'Lock' AND datname = current_database()",
                                   (f"racer-{i}",)).fetchone()[0] > 0

        yield waiting
        holder.rollback()


def write_lock(dsn, table):
    """For `in_processes_held`: the lock that the racing writes to `table` (schema-qualified, as on
    PostgreSQL) wait on, on the database `dsn` names: on SQLite the database's write lock, on
    PostgreSQL the table's."""
    if dsn.startswith("sqlite:///"):
        return lambda: _sqlite_write_lock(dsn[len("sqlite:///"):])
    return lambda: _pg_table_lock(dsn, table)


def _threads(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


CONSTRUCT = """
import json, sys
import rodad_ovizara as ro
args = json.loads(sys.argv[1])
try:
    ro.Engine(args["dsn"], args["signing_key_id"], **args["kwargs"])
except Exception as exc:
    print(json.dumps([type(exc).__name__, str(exc)]))
else:
    print(json.dumps(None))
"""


def construct_in_child(dsn, signing_key_id, timeout=30, **kwargs):
    """Builds an engine in a child process with this process's environment, for a construction
    that a regression could leave blocked (a FIFO opened for reading waits for a writer): past
    `timeout` seconds the child is killed and the test fails saying so. Returns the exception's
    class name and text, or None when the engine was built."""
    import json

    args = json.dumps({"dsn": dsn, "signing_key_id": signing_key_id, "kwargs": kwargs})
    try:
        done = subprocess.run([sys.executable, "-c", CONSTRUCT, args], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the engine's construction did not return within {timeout} s") from None
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return tuple(result) if result else None
