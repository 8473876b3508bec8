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
    return _in_threads(calls, timeout)[0]


def _in_threads(calls, timeout, watch=None):
    """`in_threads`; meanwhile `watch(ended)` runs here, given whether a call has returned. The
    results and what `watch` gave."""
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
    try:
        seen = watch(lambda: any(not t.is_alive() for t in threads)) if watch else None
    finally:
        for t in threads:
            t.join(timeout=timeout)
            assert not t.is_alive(), "a racing call did not return"
    return results, seen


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


def _until(done, ended, timeout):
    """Waits until `done()` holds, `ended()` does (a racer has ended) or `timeout` seconds have
    passed; whether `done()` held."""
    deadline = time.monotonic() + timeout
    while not done():
        if ended() or time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def _any_ended(procs):
    return lambda: any(p.poll() is not None for p in procs)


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
        _until(lambda: all(r.exists() for r in readies), _any_ended(procs), timeout)
        (folder / "go").touch()
    except BaseException:
        _kill(procs)
        raise
    return _outcomes(procs, timeout)


# The longest the lock of `in_processes_held` and `in_threads_held` is held for the racers to
# reach it: below the engine's SQLite busy time-out (30 s), after which a waiting write would fail
# instead.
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
        _until(lambda: all(r.exists() for r in readies), _any_ended(procs), timeout)
        with write_lock.processes() as waiting:
            (folder / "go").touch()
            at_once = _until(lambda: all(os.path.exists(f"{r}.started") and waiting(i, p.pid)
                                         for i, (r, p) in enumerate(zip(readies, procs))),
                             _any_ended(procs), HELD_AT_MOST)
    except BaseException:
        _kill(procs)
        raise
    return _outcomes(procs, timeout), at_once


def in_threads_held(calls, write_lock, reader, timeout=60):
    """`in_threads` on one engine, with the racing calls released together from inside it as
    `in_processes_held` releases its children: this process holds `write_lock` while the calls
    start and lets it go once every call is seen waiting inside the engine (or after HELD_AT_MOST
    seconds). Returns the results as `in_threads` does, and whether all the calls were seen
    waiting at once; that fails only when the engine keeps the writes apart before its store.

    The writes are looked for on every thread of this process: the engine runs a method on its
    caller's thread, but a capsule's task on one of its workers. On PostgreSQL each call holds a
    pool session of its own, and all of them are seen waiting on the lock. On SQLite the calls of
    one engine take turns at its one connection: one is seen in the lock wait, holding the
    connection, and the others waiting for the connection where `reader` (a short read on the same
    engine, run once the connection is held) waits for it too."""
    with contextlib.ExitStack() as held:
        waiting = held.enter_context(write_lock.threads(reader))

        def watch(ended):
            try:
                return _until(lambda: waiting(len(calls)), ended, HELD_AT_MOST)
            finally:
                held.close()

        return _in_threads(calls, timeout, watch)


class _SqliteWriteLock:
    # The lock waits of SQLite are its busy handler's sleeps, on the thread that runs the write
    # (the caller's, or the engine worker running a capsule's task): a racer's thread sleeping past
    # its start is waiting on the lock, as the engine's threads have nothing else to sleep for (its
    # idle threads wait on their conditions).

    def __init__(self, path):
        self.path = path

    @contextlib.contextmanager
    def _held(self):
        conn = sqlite3.connect(self.path, isolation_level=None, timeout=HELD_AT_MOST)
        try:
            conn.execute("BEGIN IMMEDIATE")
            yield
            conn.execute("ROLLBACK")
        finally:
            conn.close()

    @contextlib.contextmanager
    def processes(self):
        with self._held():
            yield lambda _, pid: in_sqlites_lock_wait(pid)

    @contextlib.contextmanager
    def threads(self, reader):
        queued = _Queued(reader)
        try:
            with self._held():
                def waiting(calls):
                    others = set(_threads("self")) - {str(threading.get_native_id()), queued.tid}
                    if not any(_at_lock(f"/proc/self/task/{t}") for t in others):
                        return False
                    behind = queued.wait()
                    return behind is not None and sum(_wait(t) == behind for t in others) >= calls - 1

                yield waiting
        finally:
            queued.join()


class _Queued:
    """`reader` on a thread of its own, started by `wait()` once a racing call holds the engine's
    connection (and again if it got the connection first): how a call waiting for that connection
    waits."""

    def __init__(self, reader):
        self.reader, self.thread, self.tid, self.failures = reader, None, None, []

    def wait(self):
        if self.thread is None or not self.thread.is_alive():
            self.join()
            self.tid = None
            self.thread = threading.Thread(target=self._run)
            self.thread.start()
            return None
        return None if self.tid is None else _wait(self.tid)

    def _run(self):
        self.tid = str(threading.get_native_id())
        try:
            self.reader()
        except Exception as exc:  # raised by join(): the read is no racer, but must work
            self.failures.append(exc)

    def join(self):
        if self.thread is not None:
            self.thread.join(timeout=HELD_AT_MOST)
            assert not self.thread.is_alive(), "the read waiting for the connection did not return"
        if self.failures:
            raise self.failures[0]


def _at_lock(task):
    return "nanosleep" in _read(f"{task}/wchan")


def in_sqlites_lock_wait(pid):
    """Whether a thread of process `pid`, started past its wait for the start signal, waits on a
    SQLite database's lock (its busy handler's sleep; as `_SqliteWriteLock` tells it)."""
    return any(_at_lock(f"/proc/{pid}/task/{tid}") for tid in _threads(pid))


def _wait(tid):
    """The futex call thread `tid` of this process waits in (word, operation, value, time limit),
    or None: threads waiting on one lock make the same call, and a wait with a time limit (the
    interpreter's own lock's) names one on the thread's own stack, so it matches no other."""
    if "futex" not in _read(f"/proc/self/task/{tid}/wchan"):
        return None
    call = _read(f"/proc/self/task/{tid}/syscall").split()
    return tuple(call[:5]) if len(call) >= 5 else None


class _PgTableLock:
    # The server's view of its sessions is read on a connection of its own, since a transaction
    # keeps the first view of the server's activity it read.

    def __init__(self, dsn, table):
        self.dsn, self.table = dsn, table

    @contextlib.contextmanager
    def _held(self):
        import psycopg

        with psycopg.connect(self.dsn) as holder, psycopg.connect(self.dsn, autocommit=True) as watcher:
            holder.execute(f"LOCK TABLE {self.table} IN ACCESS EXCLUSIVE MODE")
            yield watcher
            holder.rollback()

    @contextlib.contextmanager
    def processes(self):
        # A child's session is known by the application name that `in_processes_held` gives it.
        with self._held() as watcher:
            def waiting(i, _):
                return watcher.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s "
                                       "AND wait_event_type = 'Lock' AND datname = current_database()",
                                       (f"racer-{i}",)).fetchone()[0] > 0

            yield waiting

    @contextlib.contextmanager
    def threads(self, _reader):
        # The sessions of one engine's pool share the process's application name: the calls are
        # all waiting when as many of the database's sessions wait on a lock.
        with self._held() as watcher:
            yield lambda calls: watcher.execute(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND datname = current_database()").fetchone()[0] >= calls


def write_lock(dsn, table):
    """For `in_processes_held` and `in_threads_held`: the lock that the racing writes to `table`
    (schema-qualified, as on PostgreSQL) wait on, on the database `dsn` names: on SQLite the
    database's write lock, on PostgreSQL the table's."""
    if dsn.startswith("sqlite:///"):
        return _SqliteWriteLock(dsn[len("sqlite:///"):])
    return _PgTableLock(dsn, table)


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
