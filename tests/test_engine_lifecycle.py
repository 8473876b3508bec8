"""The process-singleton engine: construction, handles, close, reset and the usable guard."""

import json
import os
import shutil
import threading
import time

import pytest

import rodad_ovizara as ro

import agent_records

CLOSED = "engine has been closed — construct a new Engine(...)"
MISMATCH = (
    "Engine already constructed in this process with a different config (DSN / signing-key-id). "
    "A process hosts exactly one persist engine — attach to the existing one, or close() it before "
    "constructing a differently-configured engine.")


def test_same_configuration_shares_one_engine(make_engine):
    a = make_engine()
    b = make_engine(cache_mode="proxy", pqc_sweep_on_init=False)  # ignored: only a handle
    assert a is not b
    assert not a.is_closed and not b.is_closed
    a.close()
    assert b.is_closed
    with pytest.raises(ro.EngineClosed) as exc:
        b.engine_handle()
    assert str(exc.value) == CLOSED


@pytest.mark.parametrize("change", [
    {"signing_key_id": "other-key"},
    {"local_key_id": "lk"},
    {"local_pqc_key_id": "lpk"},
])
def test_other_configuration_is_refused_while_open(make_engine, change):
    a = make_engine()
    with pytest.raises(ro.EngineConfigMismatch) as exc:
        make_engine(**change)
    assert str(exc.value) == MISMATCH
    assert not a.is_closed


def test_empty_and_absent_key_ids_are_the_same_configuration(make_engine):
    make_engine()
    make_engine(local_key_id="", local_pqc_key_id=None)


def test_after_close_a_different_configuration_builds_afresh(make_engine):
    old = make_engine()
    old.close()
    new = make_engine(signing_key_id="other-key")
    assert old.is_closed and not new.is_closed
    with pytest.raises(ro.EngineClosed):
        old.engine_handle()
    new.engine_handle()
    # Closing the old engine again leaves the new one alone.
    old.close()
    assert not new.is_closed


def test_engine_handle_follows_its_engine(engine):
    h = engine.engine_handle()
    assert h is not engine and not h.is_closed
    engine.close()
    assert h.is_closed


def test_close_twice_is_harmless(engine):
    assert engine.close() is None
    assert engine.close(force=True) is None
    assert engine.is_closed


def test_reset_engine_closes_and_empties_the_slot(make_engine):
    a = make_engine()
    ro.reset_engine()
    assert a.is_closed
    b = make_engine(signing_key_id="other-key")
    assert not b.is_closed
    for _ in range(3):
        ro.reset_engine()
        make_engine()


@pytest.mark.parametrize("dsn", [
    "mysql://u:secret@h/db",
    "SQLITE::MEMORY:",
    "Postgres://u:secret@h/db",
    "file.db",
    "",
    "host=h user=u password=secret dbname=d",
])
def test_unknown_dsn_schemes_are_refused_without_the_password(make_engine, dsn):
    with pytest.raises(ValueError) as exc:
        make_engine(dsn=dsn)
    msg = str(exc.value)
    assert msg.startswith("unrecognized dsn scheme: \"")
    assert msg.endswith(" (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or `sqlite::memory:`)")
    assert "secret" not in msg
    if "secret" in dsn:
        assert "***" in msg


def test_dsn_is_shown_in_quoted_form(make_engine):
    with pytest.raises(ValueError) as exc:
        make_engine(dsn='x"\\\n\x01')
    assert str(exc.value).startswith('unrecognized dsn scheme: "x\\"\\\\\\n\\u{1}"')


def test_a_failed_construction_publishes_nothing(make_engine):
    with pytest.raises(ValueError):
        make_engine(dsn="nope://")
    make_engine(signing_key_id="any-key")  # the slot stayed empty


def test_fork_guard(engine):
    pid = os.getpid()
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(r)
        result = "no exception"
        try:
            engine.engine_handle()
        except ro.EngineUsedAcrossFork as e:
            result = str(e)
        try:
            engine.close()
            engine.engine_handle()
        except ro.EngineClosed as e:
            result += "\n" + type(e).__name__
        os.write(w, result.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(child, 0)
    first, second = out.split("\n")
    assert first.startswith(f"engine was constructed in pid {pid} but used in pid {child} — ")
    assert first.endswith("; construct the Engine after all forking is done, or set the process "
                          "multiprocessing start method to 'spawn'")
    assert second == "EngineClosed"
    assert not engine.is_closed  # the child's close did not reach the parent


def test_threads_construct_one_engine(make_engine):
    import threading

    handles, errors = [], []

    def build():
        try:
            handles.append(make_engine())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=build) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    handles[0].close()
    assert all(h.is_closed for h in handles)


FORK_AND_DROP = """
import os, sys
import rodad_ovizara as ro
dsn = sys.argv[1]
e = ro.Engine(dsn, "k")
signature = e.sign(b"x")
pid = os.fork()
if pid == 0:
    # The child drops every reference to the parent's engine, then builds its own.
    del e
    ro.reset_engine()
    fresh = ro.Engine(dsn, "other-key")
    fresh.sign(b"x")
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, f"child ended with status {status}"
assert e.sign(b"x") == signature and not e.is_closed
print("ok")
"""


def test_a_forked_child_may_drop_the_parents_engine(dsn, data_dir):
    # The child must not tear down what belongs to the parent (worker threads that do not exist
    # there, the parent's database sessions and files): it leaves them alone and starts afresh.
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", FORK_AND_DROP, dsn], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "NUVRA_DATA_DIR": str(data_dir)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


FORK_AND_CONSTRUCT = """
import os, sys
import rodad_ovizara as ro
dsn, child_key = sys.argv[1], sys.argv[2]
e = ro.Engine(dsn, "k")
signature = e.sign(b"x")
pid = os.fork()
if pid == 0:
    # No reset first: the child's own construction must not hand back the parent's engine.
    fresh = ro.Engine(dsn, child_key)
    fresh.sign(b"x")
    ro.Engine(dsn, child_key).sign(b"x")  # the child's engine is now the one its config names
    try:
        ro.Engine(dsn, "third-key")
        os._exit(3)
    except ro.EngineConfigMismatch:
        pass
    try:
        e.sign(b"x")
        os._exit(4)
    except ro.EngineUsedAcrossFork as exc:
        os._exit(0 if "(Engine(...) in this process builds its own)" in str(exc) else 5)
    except BaseException:
        os._exit(6)
_, status = os.waitpid(pid, 0)
assert status == 0, f"child ended with status {status}"
assert e.sign(b"x") == signature and not e.is_closed
print("ok")
"""


@pytest.mark.parametrize("child_key", ["k", "another-key"])
def test_a_forked_child_constructs_its_own_engine(dsn, data_dir, child_key):
    # The same configuration as the parent's, or another one: the parent's engine binds nothing
    # in the child, and the parent's handles there still say they were used across a fork.
    done = run_script(FORK_AND_CONSTRUCT, dsn, child_key, data_dir=data_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def run_script(script, *args, data_dir, timeout=60):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "NUVRA_DATA_DIR": str(data_dir)})


DAEMON_AT_EXIT = """
import sys, threading, time
import rodad_ovizara as ro
e = ro.Engine(sys.argv[1], "k")
def loop():
    while True:
        e.sign(b"x")
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""


def test_a_daemon_thread_inside_an_engine_call_lets_the_interpreter_exit(dsn, data_dir):
    # The interpreter ends daemon threads that take its lock back while it finalises; one coming
    # back from engine work must not be ended in a frame that cannot unwind (that aborts).
    for _ in range(3):
        done = run_script(DAEMON_AT_EXIT, dsn, data_dir=data_dir)
        assert (done.returncode, done.stderr) == (0, "")


LOCK_HOLDER = """
import sys, time
dsn, hold = sys.argv[1], float(sys.argv[2])
if dsn.startswith("sqlite:///"):
    import sqlite3
    held = sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None)
    held.execute("BEGIN IMMEDIATE")
else:
    import psycopg
    held = psycopg.connect(dsn)
    held.execute("LOCK TABLE reruzuver.tasks IN EXCLUSIVE MODE")
print("held", flush=True)
time.sleep(hold)
held.execute("ROLLBACK")
"""

# hashlib starts OpenSSL before the engine does, so OpenSSL frees its state in an exit handler.
WRITE_IN_FLIGHT_AT_EXIT = """
import hashlib
import json, subprocess, sys, threading, time
import rodad_ovizara as ro
dsn, holder_script, hold = sys.argv[1], sys.argv[2], sys.argv[3]
e = ro.Engine(dsn, "k")
holder = subprocess.Popen([sys.executable, "-c", holder_script, dsn, hold], stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline().strip() == "held"
inside = threading.Event()
def write():
    inside.set()
    e.task_try_claim_shared(json.dumps({"task_id": "late", "channel_id": "cli", "description": "d", "status": "active",
                              "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
                              "agent_occurrence_id": "default"}))
threading.Thread(target=write, daemon=True).start()
inside.wait()
time.sleep(0.05)  # the claim now waits on the lock, which frees after the interpreter has begun to exit
"""


def test_a_call_still_running_at_exit_finishes_before_the_process_ends(backend, dsn, data_dir, tmp_path):
    # The exit handlers of the libraries a call uses run once the interpreter is done; a call
    # running on a daemon thread then meets freed state. The exit waits a moment for such calls.
    target = f"sqlite:///{tmp_path}/late.db" if backend == "sqlite" else dsn
    done = run_script(WRITE_IN_FLIGHT_AT_EXIT, target, LOCK_HOLDER, "0.4", data_dir=data_dir)
    assert (done.returncode, done.stderr) == (0, "")
    e = ro.Engine(target, "k")
    assert json.loads(e.task_get("late"))["task_id"] == "late"


def test_a_call_still_running_past_the_exits_grace_reads_nothing_the_exit_freed(backend, dsn, data_dir, tmp_path):
    # The lock frees only after the exit has stopped waiting for the claim: the process's
    # destructors must not free what the claim still reads (the SQL texts, the engine's own
    # slot). Only a sanitizer sees such a read; the plain build holds the outcome.
    target = f"sqlite:///{tmp_path}/late.db" if backend == "sqlite" else dsn
    done = run_script(WRITE_IN_FLIGHT_AT_EXIT, target, LOCK_HOLDER, "1.2", data_dir=data_dir)
    assert (done.returncode, done.stderr) == (0, "")
    # The claim may have been cut off with the process, never half stored.
    late = ro.Engine(target, "k").task_get("late")
    assert late is None or json.loads(late)["description"] == "d"


@pytest.mark.parametrize("ending, status", [("", 0), ("raise SystemExit(3)", 3)])
def test_a_call_past_the_exits_grace_keeps_the_exit_status(backend, dsn, data_dir, tmp_path, ending, status):
    # Past the grace the process ends before the destructors, with the status the exit was given.
    target = f"sqlite:///{tmp_path}/late.db" if backend == "sqlite" else dsn
    done = run_script(WRITE_IN_FLIGHT_AT_EXIT + ending, target, LOCK_HOLDER, "1.2", data_dir=data_dir)
    assert (done.returncode, done.stderr) == (status, "")


# The finaliser of a cycle the interpreter's last collection frees holds its shutdown up after it
# has begun to end threads: a thread that takes the interpreter lock back meanwhile is ended by the
# runtime (a forced unwind).
SCRUBBER_AT_EXIT = """
import gc, sys, threading, time
dsn, body, scrub_seconds = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3])
import rodad_ovizara as ro
class Slow:
    def __del__(self, sleep=time.sleep):
        sleep(2.5)
gc.disable()
slow = Slow()
slow.cycle = slow
del slow
inside = threading.Event()
def scrubber(b):
    inside.set()
    time.sleep(scrub_seconds)
    return b, 0
e = ro.Engine(dsn, "k", scrubber=scrubber)
threading.Thread(target=e.receive_and_vazariv, args=(body,), daemon=True).start()
inside.wait()
print("exiting")
sys.exit(4)
"""


@pytest.mark.parametrize("scrub_seconds", [0.2, 1.6])
def test_an_exit_while_the_hosts_scrubber_runs_keeps_its_status_and_output(backend, dsn, data_dir, tmp_path,
                                                                           scrub_seconds):
    # A scrubber still inside Python past the exit's grace is ended by the runtime as the interpreter
    # finalises; that must not abort the process (SIGABRT, the output lost).
    from trace_signing import Key, batch, register, sign, unsigned_trace

    target = f"sqlite:///{tmp_path}/scrub.db" if backend == "sqlite" else dsn
    agent = Key(11, "agent-key-11")
    register(ro.Engine(target, "k"), agent)
    ro.reset_engine()
    trace = unsigned_trace(trace_id="x", n=2)
    for c in trace["components"]:
        c["data"]["attempt_index"] = 0
    body = batch(sign(trace, agent), trace_level="detailed").decode()
    done = run_script(SCRUBBER_AT_EXIT, target, body, str(scrub_seconds), data_dir=data_dir)
    assert (done.returncode, done.stdout, done.stderr) == (4, "exiting\n", "")


SUBINTERPRETER_THEN_RESET = """
import sys
import _xxsubinterpreters as interpreters
interpreters.create()
import rodad_ovizara as ro
e = ro.Engine(sys.argv[1], "k")
e.subscribe("reruzuver", lambda *a: None)
e.sign(b"x")
del e
ro.reset_engine()  # drops the callback without the interpreter lock
print("ok")
"""


def test_references_dropped_without_the_lock_wait_once_a_subinterpreter_existed(dsn, data_dir):
    done = run_script(SUBINTERPRETER_THEN_RESET, dsn, data_dir=data_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


FORK_WHILE_CONSTRUCTING = """
import os, sys, threading, time
import psycopg
import rodad_ovizara as ro
dsn = sys.argv[1]
MIGRATION_LOCK = 7959398150080328562
holder = psycopg.connect(dsn, autocommit=True)
holder.execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK,))
threading.Thread(target=lambda: ro.Engine(dsn, "k"), daemon=True).start()
deadline = time.monotonic() + 20
# The constructor tries the lock again and again: its session's last statement is that try.
while not holder.execute(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND query LIKE 'SELECT pg_try_advisory_lock(%'").fetchone()[0]:
    assert time.monotonic() < deadline, "the constructor never waited on the migration lock"
    time.sleep(0.02)
# The constructor now holds the engine slot while it waits.
pid = os.fork()
if pid == 0:
    started = time.monotonic()
    ro.reset_engine()
    reset_took = time.monotonic() - started
    fresh = ro.Engine("sqlite::memory:", "child-key")
    fresh.sign(b"x")
    fresh.close()
    os._exit(0 if reset_took < 1.0 else 3)
deadline = time.monotonic() + 10
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "hung"
        break
    time.sleep(0.05)
print("ok" if status == 0 else f"child: {status}", flush=True)
os._exit(0)  # the constructor thread is still waiting on the lock
"""


def test_a_child_forked_during_construction_can_reset_and_build(pg_database, data_dir):
    done = run_script(FORK_WHILE_CONSTRUCTING, pg_database, data_dir=data_dir)
    assert done.stdout.strip() == "ok", done.stderr


# A forked child's part in the scripts below: it lets its parent's engine go, builds its own on the same
# store and writes to it, then ends; a failure is written out and ends it with status 1.
CHILD_BUILDS_AND_WRITES = """
def build_and_write(label):
    try:
        ro.reset_engine()
        fresh = ro.Engine(dsn, "k")
        fresh.audit_record_entry(json.dumps(actor.entry(label, 1, ZERO)))
        os._exit(0)
    except BaseException as e:
        os.write(2, f"{label}: {type(e).__name__}: {e}\\n".encode())
        os._exit(1)
"""

FORK_WHILE_APPENDING = CHILD_BUILDS_AND_WRITES + """
import base64, json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[2])
from test_audit import Actor, ZERO
import rodad_ovizara as ro
dsn, forks = sys.argv[1], int(sys.argv[3])
engine = ro.Engine(dsn, "k")
actor = Actor()
appended, stop, child_running = [0], threading.Event(), threading.Event()

def append_loop():
    prev, seq = ZERO, 1
    while not stop.is_set():
        if child_running.is_set():  # the fork came mid-append; the child then has the file's lock to itself
            time.sleep(0.001)
            continue
        entry = actor.entry("parent", seq, prev)
        engine.audit_record_entry(json.dumps(entry))
        prev, seq = base64.b64decode(entry["entry_hash"]), seq + 1
        appended[0] += 1

threading.Thread(target=append_loop, daemon=True).start()
while appended[0] < 5:
    time.sleep(0.005)
failed = []
for i in range(forks):
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        # A child that hangs ends by the signal and counts as failed; a hang lasts for good, and a
        # loaded 2-core machine has taken a sound child past ten seconds.
        signal.alarm(30)
        build_and_write(f"child-{i}")
    child_running.set()
    deadline = time.monotonic() + 40
    while True:
        reaped, status = os.waitpid(pid, os.WNOHANG)
        if reaped:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
        time.sleep(0.005)
    child_running.clear()
    if status != 0:
        failed.append([i, status])
        break
stop.set()
print(json.dumps({"appended": appended[0], "failed": failed}), flush=True)
os._exit(0)
"""


def test_a_child_forked_while_another_thread_appends_opens_a_fresh_engine(file_dsn, data_dir):
    # The fork comes while the appending thread is, more often than not, inside SQLite or
    # OpenSSL; a child that inherited their locks held hangs, or finds the file locked for good.
    done = run_script(FORK_WHILE_APPENDING, file_dsn, os.path.dirname(__file__), "60", data_dir=data_dir,
                      timeout=240)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert (outcome["failed"], done.stderr) == ([], "")
    assert outcome["appended"] > 60  # the parent appended all along


FORK_WHILE_BUILDING = CHILD_BUILDS_AND_WRITES + """
import fcntl, json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[2])
from test_audit import Actor, ZERO
import rodad_ovizara as ro
dsn, rounds, order = sys.argv[1], int(sys.argv[3]), sys.argv[4]
ro.Engine(dsn, "k")  # the store, the key and the lock file are there before the rounds
ro.reset_engine()
actor = Actor()
probe = os.open(os.path.join(os.environ["NUVRA_DATA_DIR"], ".vazariv-bootstrap.lock"), os.O_RDWR | os.O_CLOEXEC)

def lock_held():
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    fcntl.flock(probe, fcntl.LOCK_UN)
    return False

def reaped(pid, deadline):
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.002)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

failed, caught = [], 0
for r in range(rounds):
    ro.reset_engine()
    builder = threading.Thread(target=ro.Engine, args=(dsn, "k"))
    builder.start()
    if order == "during the build":  # the fork comes as soon as the builder is seen holding the lock
        while builder.is_alive() and not lock_held():
            time.sleep(0)
        caught += builder.is_alive()
    else:
        builder.join()
    children = []
    for c in range(3):
        pid = os.fork()
        if pid == 0:
            build_and_write(f"child-{r}-{c}")
        children.append(pid)
    builder.join()
    deadline = time.monotonic() + 20
    statuses = [reaped(pid, deadline) for pid in children]
    if any(status != 0 for status in statuses):
        failed.append([r, statuses])
        break
print(json.dumps({"rounds": r + 1, "caught": caught, "failed": failed}), flush=True)
os.close(probe)
"""


@pytest.mark.parametrize("order", ["during the build", "after the build"])
def test_children_forked_while_another_thread_builds_the_engine_build_their_own(tmp_path, data_dir, order):
    # One thread builds the engine while this one forks three children, each of which resets, builds its
    # own engine on the same store and writes. A child holds no copy of the bootstrap lock its parent's
    # builder held at the fork: it takes the lock itself once the builder lets it go, in every order.
    dsn = f"sqlite:///{tmp_path / 'store.db'}"  # the lock is the same whatever the store
    done = run_script(FORK_WHILE_BUILDING, dsn, os.path.dirname(__file__), "300", order, data_dir=data_dir,
                      timeout=600)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert (outcome["failed"], outcome["rounds"]) == ([], 300), done.stderr[-3000:]
    if order == "during the build":
        assert outcome["caught"] > 30, outcome  # the fork came with the lock held, round after round


FORK_DURING_THE_FIRST_BUILD = """
import json, os, sys, threading, time
import rodad_ovizara as ro
dsn = sys.argv[1]
built = []
builder = threading.Thread(target=lambda: built.append(ro.Engine(dsn, "k")))
builder.start()
children = []
while builder.is_alive() and len(children) < 6:
    pid = os.fork()
    if pid == 0:
        try:
            ro.reset_engine()
            ro.Engine(dsn, "k")
        except BaseException as e:
            print(repr(e), file=sys.stderr, flush=True)
            os._exit(1)
        os._exit(0)
    children.append(pid)
    time.sleep(0.002)
builder.join()
codes = []
for pid in children:
    deadline = time.monotonic() + 10
    while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:  # hung: killed, so that the run ends
            os.kill(pid, 9)
            ended = os.waitpid(pid, 0)
            break
        time.sleep(0.005)
    codes.append(os.waitstatus_to_exitcode(ended[1]))
print(json.dumps({"built": len(built), "codes": codes}))
"""


def test_a_child_forked_during_a_processs_first_build_builds_its_own(dsn, data_dir):
    # The first build of a process makes what it keeps for the process's life as it goes; a child forked
    # meanwhile must find none of that half made or held, or its own build waits for good (-9: killed).
    # A run whose build ended before its first fork (its thread starved of the processor, as on a
    # loaded machine) tried nothing: it is run again, and three runs must have forked.
    forked = 0
    for _ in range(20):
        done = run_script(FORK_DURING_THE_FIRST_BUILD, dsn, data_dir=data_dir, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        outcome = json.loads(done.stdout)
        assert outcome["built"] == 1, (outcome, done.stderr[-3000:])
        assert set(outcome["codes"]) <= {0}, (outcome, done.stderr[-3000:])
        forked += bool(outcome["codes"])
        if forked == 3:
            break
    assert forked == 3, f"only {forked} of 20 runs forked a child during the first build"


def open_descriptors_of(path_prefix):
    """This process's descriptors on the database file and its log and index files."""
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # the descriptor listdir itself used, gone already
            continue
        if target.startswith(path_prefix):
            fds.append(target)
    return fds


def sessions_on(dsn):
    import psycopg

    name = dsn.rsplit("/", 1)[1]
    with psycopg.connect(dsn.rsplit("/", 1)[0] + "/postgres", autocommit=True) as admin:
        # The server's own workers (autovacuum) visit a database too: only client sessions are the engine's.
        return admin.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = %s AND pid <> pg_backend_pid() "
                             "AND backend_type = 'client backend'", (name,)).fetchone()[0]


@pytest.mark.parametrize("how", ["close", "close-forced", "reset_engine"])
def test_a_closed_engine_holds_no_file_or_session_of_its_store(backend, file_dsn, tmp_path, how):
    # A handle kept alive must not keep the database open: a closed engine's folder can be removed
    # or unmounted, and its PostgreSQL database dropped without FORCE.
    e = ro.Engine(file_dsn, "test-deployment-key")
    keeper = e.engine_handle()
    e.task_upsert(json.dumps(agent_records.task("kept")))
    if backend == "sqlite":
        held = lambda: open_descriptors_of(str(tmp_path / "shared.db"))
    else:
        held = lambda: sessions_on(file_dsn)
    assert held(), "the open engine holds its store"
    if how == "reset_engine":
        ro.reset_engine()
    else:
        e.close(force=how == "close-forced")
    deadline = time.monotonic() + 30  # a loaded server may take seconds to end a closed session
    while held() and time.monotonic() < deadline:  # a session's end reaches the server a little later
        time.sleep(0.02)
    assert not held()
    assert keeper.is_closed
    with pytest.raises(ro.EngineClosed):
        keeper.task_list("{}", None, 10)
    # The same store opens again, whole: the close lost nothing.
    again = ro.Engine(file_dsn, "test-deployment-key")
    assert [t["task_id"] for t in json.loads(again.task_list("{}", None, 10))["items"]] == ["kept"]


@pytest.mark.parametrize("query", ["mode=ro", "mode=ro&cache=shared", "x"])
def test_a_query_string_in_a_sqlite_dsn_is_refused_naming_its_parameters(tmp_path, query):
    # SQLite would take the query as part of the file's name and open it read-write.
    path = tmp_path / "app.db"
    with pytest.raises(ValueError) as exc:
        ro.Engine(f"sqlite:///{path}?{query}", "test-deployment-key")
    names = [item.split("=")[0] for item in query.split("&")]
    assert "the DSN carries a query string, which the engine does not read" in str(exc.value)
    assert ", ".join(f'"{n}"' for n in names) in str(exc.value)
    assert list(tmp_path.iterdir()) == []


def test_a_query_parameter_postgresql_does_not_know_is_refused_naming_it(pg_database):
    with pytest.raises(ValueError) as exc:
        ro.Engine(f"{pg_database}?mode=ro", "test-deployment-key")
    assert 'invalid URI query parameter: "mode"' in str(exc.value)


@pytest.fixture
def umask_022():
    previous = os.umask(0o022)
    yield
    os.umask(previous)


@pytest.mark.parametrize("form", ["path", "uri"])
def test_a_new_database_file_is_its_owners_alone(tmp_path, umask_022, form):
    import stat

    path = tmp_path / "store.db"
    ro.Engine(f"sqlite:///{path}" if form == "path" else f"sqlite:///file:{path}", "k")
    # The vault's rows live here, as the key files' bytes live in theirs; the log and the shared
    # memory take the database file's mode.
    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in tmp_path.iterdir() if p.name.startswith("store.db")}
    assert modes == {"store.db": 0o600, "store.db-wal": 0o600, "store.db-shm": 0o600}


def test_an_existing_database_file_keeps_its_mode(tmp_path, umask_022):
    import stat

    path = tmp_path / "shared.db"
    path.touch(mode=0o640)
    ro.Engine(f"sqlite:///{path}", "k")
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert stat.S_IMODE((tmp_path / "shared.db-wal").stat().st_mode) == 0o640


ENVIRONMENT_WRITTEN_WHILE_SESSIONS_OPEN = """
import json, os, sys, threading, time
import rodad_ovizara as ro
dsn, seconds = sys.argv[1], float(sys.argv[2])
ender = None
if dsn.startswith("postgresql"):
    import psycopg
    # Opened before the writers start: psycopg's own connect reads the environment off the lock.
    ender = psycopg.connect(dsn.rsplit("/", 1)[0] + "/postgres", autocommit=True)
    database = dsn.rsplit("/", 1)[1]
# A large environment: growing it moves the array (glibc's realloc remaps a large block), so a
# read of the old one faults at once instead of reading stale memory.
for i in range(30000):
    os.environ[f"RODAD_PAD_{i}"] = "x"
stop = threading.Event()
served, attempts, failed = [0], [0], []

def write(n):
    i = 0
    while not stop.is_set():
        i += 1
        os.environ[f"RODAD_RACE_{n}_{i}"] = str(i)
        os.environ["KRB5CCNAME"] = f"FILE:/nonexistent/{i}"
        if i % 200 == 0:
            for j in range(i - 199, i + 1):
                del os.environ[f"RODAD_RACE_{n}_{j}"]

def call():
    while not stop.is_set():
        attempts[0] += 1
        try:
            ro.Engine(dsn, "k").task_list("{}", None, 1)
            served[0] += 1
        except (ro.EngineClosed, ro.Transient, RuntimeError):
            pass  # a session ended or the engine reset under the call (or under its open)
        except Exception as exc:
            failed.append(repr(exc))

def end_sessions():
    while not stop.is_set():
        ender.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s", (database,))
        time.sleep(0.01)

threads = [threading.Thread(target=write, args=(n,)) for n in range(2)]
threads += [threading.Thread(target=call) for _ in range(3)]
if ender:
    threads.append(threading.Thread(target=end_sessions))
for t in threads:
    t.start()
until = time.monotonic() + seconds
while time.monotonic() < until:
    time.sleep(0.3)
    ro.reset_engine()
stop.set()
for t in threads:
    t.join()
print(json.dumps({"served": served[0], "attempts": attempts[0], "failed": failed[:5]}))
"""


@pytest.mark.long
def test_writing_the_environment_while_sessions_open_crashes_nothing(file_dsn, data_dir):
    # glibc's getenv is not safe against a setenv on another thread, and libpq (with the Kerberos
    # library under it) reads the environment as it connects; Python writes os.environ holding
    # the interpreter lock.
    done = run_script(ENVIRONMENT_WRITTEN_WHILE_SESSIONS_OPEN, file_dsn, "8", data_dir=data_dir, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout)
    assert outcome["failed"] == []
    # Sessions ended every 10 ms fail many calls; enough of them opened one meanwhile.
    assert outcome["attempts"] > 20 and outcome["served"] > 0, outcome


# Only the null provider: an OpenSSL that reads this configuration can fetch no algorithm at all.
NOTHING_BUT_THE_NULL_PROVIDER = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
null = null_sect
[null_sect]
activate = 1
"""

OPEN_AFTER_NAMING_A_CONFIGURATION = """
import os, sys
import rodad_ovizara as ro
os.environ["OPENSSL_CONF"] = sys.argv[2]
e = ro.Engine(sys.argv[1], "k")
print(bool(e.sign(b"m")))
"""


def test_the_libraries_read_the_environment_at_import_not_on_an_engine_thread(file_dsn, data_dir, tmp_path):
    # OpenSSL (its configuration) and SQLite read the environment as they start. Started at import,
    # while the interpreter lock keeps os.environ still, neither reads it later off the lock on an
    # engine thread: OpenSSL does not read a configuration named after the import.
    conf = tmp_path / "null.cnf"
    conf.write_text(NOTHING_BUT_THE_NULL_PROVIDER)
    done = run_script(OPEN_AFTER_NAMING_A_CONFIGURATION, file_dsn, str(conf), data_dir=data_dir)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr[-3000:]


OPEN_UNDER_THE_CONFIGURATION = """
import sys
import rodad_ovizara as ro
try:
    ro.Engine(sys.argv[1], "k")
except ro.VidiQueryError as exc:
    print(exc)
"""


def test_a_configuration_named_before_import_is_read_and_one_without_the_engines_algorithms_fails_the_open(
        file_dsn, data_dir, tmp_path, monkeypatch):
    # The other side: OpenSSL still reads the configuration the process starts with. One that leaves
    # libcrypto without SipHash fails the open with an error; it crashed the process.
    conf = tmp_path / "null.cnf"
    conf.write_text(NOTHING_BUT_THE_NULL_PROVIDER)
    monkeypatch.setenv("OPENSSL_CONF", str(conf))
    done = run_script(OPEN_UNDER_THE_CONFIGURATION, file_dsn, data_dir=data_dir)
    assert (done.returncode, done.stdout) == (0, "native_panic: SipHash-1-3 is not available from libcrypto\n"), \
        done.stderr[-3000:]


@pytest.mark.parametrize("how", ["close", "close twice", "reset_engine"])
def test_calls_in_flight_at_a_close_run_to_their_end_and_later_ones_meet_the_closed_engine(backend, file_dsn,
                                                                                           tmp_path, how):
    # A call that has passed its check runs on the store it began on; only calls that begin
    # after the close are refused, and the store is let go once the last call in flight is done.
    if backend == "sqlite":
        held = lambda: open_descriptors_of(str(tmp_path / "shared.db"))
    else:
        held = lambda: sessions_on(file_dsn)
    stored, refused, failed = [], [], []
    for round_ in range(3):
        e = ro.Engine(file_dsn, "test-deployment-key")
        started = threading.Semaphore(0)

        def write(n):
            i = 0
            while True:
                task_id = f"r{round_}-t{n}-{i}"
                try:
                    e.task_upsert(json.dumps(agent_records.task(task_id)))
                    stored.append(task_id)
                    e.task_list("{}", None, 5)
                except ro.EngineClosed:
                    refused.append(task_id)
                    return
                except Exception as exc:
                    failed.append(f"{task_id}: {exc!r}")
                    return
                started.release()
                i += 1

        threads = [threading.Thread(target=write, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for _ in range(12):  # every thread is well under way
            assert started.acquire(timeout=30)
        if how == "reset_engine":
            ro.reset_engine()
        else:
            e.close()
        if how == "close twice":  # the second finds the release asked for, and the calls still in flight
            e.close()
        for t in threads:
            t.join(timeout=60)
            assert not t.is_alive()
        assert failed == []
        deadline = time.monotonic() + 30  # a loaded server may take seconds to end a closed session
        while held() and time.monotonic() < deadline:  # a session's end reaches the server a little later
            time.sleep(0.02)
        assert not held()
    assert len(refused) == 12 and len(stored) < 1000
    again = ro.Engine(file_dsn, "test-deployment-key")
    listed = json.loads(again.task_list("{}", None, 1000))["items"]
    assert sorted(t["task_id"] for t in listed) == sorted(stored)


@pytest.mark.parametrize("dsn", ["sqlite://", "sqlite:///"])
def test_a_sqlite_dsn_without_a_path_is_refused_saying_what_to_give(dsn, tmp_path, monkeypatch):
    # SQLite would open a private temporary database, whose contents the close throws away.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as exc:
        ro.Engine(dsn, "test-deployment-key")
    assert str(exc.value).endswith(
        "sqlite open: the DSN names no database file; give its path (sqlite:///app.db for ./app.db, "
        "sqlite:////var/lib/app.db for an absolute one), or sqlite::memory: for a database in memory")
    assert list(tmp_path.iterdir()) == []
    # Memory is still asked for by name.
    for memory in ("sqlite::memory:", "sqlite:///:memory:"):
        ro.Engine(memory, "test-deployment-key").task_upsert(json.dumps(agent_records.task("m")))
        ro.reset_engine()


@pytest.mark.parametrize("tail", ["#frag", "#", "x#y"])
def test_a_fragment_in_a_sqlite_dsn_is_refused_rather_than_named_in_the_file(tmp_path, tail):
    with pytest.raises(ValueError) as exc:
        ro.Engine(f"sqlite:///{tmp_path}/app.db{tail}", "test-deployment-key")
    fragment = tail[tail.index("#"):]
    assert str(exc.value).endswith(
        f'the DSN carries a fragment ("{fragment}"), which the engine does not read; give the database file\'s '
        "path alone")
    assert list(tmp_path.iterdir()) == []


def test_a_nul_byte_in_a_postgresql_dsn_is_refused(pg_database):
    # libpq would read the DSN only up to the NUL, dropping what follows without a word.
    with pytest.raises(ValueError) as exc:
        ro.Engine(f"{pg_database}\x00?sslmode=require", "test-deployment-key")
    assert str(exc.value) == "dsn parse: the DSN contains a NUL byte"
    ro.Engine(pg_database, "test-deployment-key").task_list("{}", None, 1)


FORK_AFTER_THE_PARENT_LETS_GO = """
import gc, os, sys
import rodad_ovizara as ro
dsn, order = sys.argv[1], sys.argv[2]
e = ro.Engine(dsn, "k")
e.task_get("t1")
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(go_w)
    os.read(go_r, 1)  # the parent has let the store go, or reopened it, or kept it
    try:
        ro.reset_engine()
        child = ro.Engine(dsn, "k")
        child.task_get("t1")
        print("child opened", flush=True)
        os._exit(0)
    except BaseException as exc:
        print(f"child: {type(exc).__name__}: {exc}", flush=True)
        os._exit(3)
os.close(go_r)
if order != "keeps":
    ro.reset_engine()
    del e
    gc.collect()
    if order == "reopens":
        e = ro.Engine(dsn, "k")
        e.task_get("t1")
os.write(go_w, b"g")
_, status = os.waitpid(pid, 0)
print("child status", status)
"""


@pytest.mark.parametrize("order", ["keeps", "lets go", "reopens"])
def test_a_forked_child_opens_the_store_whatever_the_parent_did_with_it_after_the_fork(file_dsn, data_dir, order):
    # The child holds none of its parent's files: a store the parent let go after the fork, its log
    # removed and made anew, is the child's to open as any new one.
    done = run_script(FORK_AFTER_THE_PARENT_LETS_GO, file_dsn, order, data_dir=data_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["child opened", "child status 0"], done.stdout


CHILD_WRITES_WHILE_THE_PARENT_ACTS = r"""
import gc, json, os, sys
import rodad_ovizara as ro
dsn, order, tag = sys.argv[1], sys.argv[2], sys.argv[3]

def write(engine, who, first, count):
    for i in range(first, first + count):
        engine.task_upsert(json.dumps({
            "task_id": f"{tag}-{who}{i}", "channel_id": "ch", "description": "d", "status": "pending",
            "created_at": "2026-03-01T12:00:00Z", "updated_at": "2026-03-01T12:00:00Z",
            "agent_occurrence_id": "occ"}))
        os.write(1, f"stored {tag}-{who}{i}\n".encode())  # one write: both processes share the pipe

e = ro.Engine(dsn, "k")
write(e, "p", 0, 20)
opened_r, opened_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(opened_r)
    os.close(go_w)
    try:
        ro.reset_engine()
        child = ro.Engine(dsn, "k")
        write(child, "c", 0, 20)
        os.write(opened_w, b"o")
        os.read(go_r, 1)  # the parent has done its part (an end of file: it has exited)
        write(child, "c", 20, 40)
        ro.reset_engine()
        os.write(1, b"child done\n")
        os._exit(0)
    except BaseException as exc:
        os.write(1, f"child: {type(exc).__name__}: {exc}\n".encode())
        os._exit(3)
os.close(opened_w)
os.close(go_r)
os.read(opened_r, 1)
if order == "exits":
    sys.exit(0)  # with its engine open, as a program that is done
if order in ("resets", "reopens"):
    ro.reset_engine()
    del e
    gc.collect()
if order == "reopens":
    e = ro.Engine(dsn, "k")
os.write(go_w, b"g")
if order in ("reopens", "writes"):
    write(e, "q", 0, 60)
_, status = os.waitpid(pid, 0)
os.write(1, f"child status {status}\n".encode())
"""


def stored_task_ids(dsn, tag):
    """The ids of the round's tasks in the store, and whether the store is whole."""
    if dsn.startswith("sqlite:///"):
        import sqlite3

        db = sqlite3.connect(dsn[len("sqlite://"):])
        try:
            whole = db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            rows = db.execute("SELECT task_id FROM reruzuver_tasks WHERE task_id LIKE ?", (f"{tag}-%",)).fetchall()
        finally:
            db.close()
        return {r[0] for r in rows}, whole
    import psycopg

    with psycopg.connect(dsn) as db:
        rows = db.execute("SELECT task_id FROM reruzuver.tasks WHERE task_id LIKE %s", (f"{tag}-%",)).fetchall()
    return {r[0] for r in rows}, True


@pytest.mark.parametrize("order", ["keeps", "writes", "resets", "reopens", "exits"])
def test_every_commit_a_forked_child_was_told_of_is_stored_whatever_the_parent_does(file_dsn, data_dir, order):
    # The child opens the store while the parent's connections, copied by fork(), are still in its
    # memory; whatever the parent then does with its own, the child's commits must land in the store
    # and leave it whole. One store, ten rounds, each judged by the rows both were told were stored.
    failures = []
    for round_no in range(10):
        tag = f"r{round_no}"
        done = run_script(CHILD_WRITES_WHILE_THE_PARENT_ACTS, file_dsn, order, tag, data_dir=data_dir)
        told = {line.split()[1] for line in done.stdout.splitlines() if line.startswith("stored ")}
        rows, whole = stored_task_ids(file_dsn, tag)
        expected = 80 + (60 if order in ("reopens", "writes") else 0)
        if "child done" not in done.stdout or len(told) != expected or rows != told or not whole:
            failures.append((round_no, len(told), len(rows), len(told - rows), whole,
                             [line for line in done.stdout.splitlines() if not line.startswith("stored ")],
                             done.stderr[-400:]))
    assert failures == []


CHILD_OF_A_PLAIN_CLIENT = r"""
import json, os, sqlite3, sys
import rodad_ovizara as ro
dsn, path, client = sys.argv[1], sys.argv[2], sys.argv[3]

def task(name):
    return json.dumps({"task_id": name, "channel_id": "ch", "description": "d", "status": "pending",
                       "created_at": "2026-03-01T12:00:00Z", "updated_at": "2026-03-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})

e = ro.Engine(dsn, "k")
e.task_upsert(task("parent"))
plain = sqlite3.connect(path)
plain.execute("SELECT count(*) FROM reruzuver_tasks").fetchall()
if client == "closed before the fork":
    plain.close()
pid = os.fork()
if pid == 0:
    try:
        ro.reset_engine()
        ro.Engine(dsn, "k").task_upsert(task("child"))
        ro.reset_engine()
        print("child stored", flush=True)
    except BaseException as exc:
        print(f"child: {type(exc).__name__}: {exc}", flush=True)
    os._exit(0)
os.waitpid(pid, 0)
ro.reset_engine()
if client != "closed before the fork":
    plain.close()
"""


@pytest.mark.parametrize("client", ["open at the fork", "closed before the fork"])
def test_a_child_that_inherits_another_clients_connection_is_refused_before_it_writes(tmp_path, data_dir, client):
    # A plain client's connection that the parent holds at the fork is not the engine's to let go:
    # SQLite's record of the parent's locks stays in the child, whose own open would take none.
    path = tmp_path / "shared.db"
    done = run_script(CHILD_OF_A_PLAIN_CLIENT, f"sqlite:///{path}", str(path), client, data_dir=data_dir)
    assert done.returncode == 0, done.stderr
    import sqlite3

    db = sqlite3.connect(path)
    try:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        stored = {r[0] for r in db.execute("SELECT task_id FROM reruzuver_tasks")}
    finally:
        db.close()
    if client == "closed before the fork":
        assert done.stdout.splitlines() == ["child stored"]
        assert stored == {"parent", "child"}
        return
    assert done.stdout.splitlines() == [
        f'child: RuntimeError: sqlite open: backend: sqlite open: refused: the store "{path}" is also open through a '
        "connection this process inherited from its parent across fork(), which is not the engine's, so SQLite "
        "counts the parent's locks on it as this process's: this open would take none of its own, and what it "
        "commits could be lost when the parent lets the store go: open the store after the fork, with no "
        "connection to it open in the parent when it forks, or start the child another way (a new program, or "
        f'multiprocessing\'s "spawn" or "forkserver" start method): path "{path}"']
    assert stored == {"parent"}


def remove_store_files(path):
    for suffix in ("", "-wal", "-shm", "-journal"):
        try:
            os.remove(f"{path}{suffix}")
        except FileNotFoundError:
            pass


@pytest.mark.parametrize("how", ["close-then-reset", "reset_engine"])
def test_a_store_restored_at_the_path_after_a_close_opens_every_time(tmp_path, how):
    # A tool that recreates its store, or a process reopening after a restore: the start-up walk
    # of the store's audit chains may still be on the old file when the close comes, and must have
    # let its name go before the close returns.
    from test_audit import Actor, append_chain

    saved = tmp_path / "saved.db"
    e = ro.Engine(f"sqlite:///{saved}", "test-deployment-key")
    actor = Actor()
    for tenant in range(200):
        append_chain(e, actor, f"t{tenant}", 1)
    ro.reset_engine()
    path = tmp_path / "store.db"
    dsn = f"sqlite:///{path}"
    refused = []
    for round_ in range(100):
        shutil.copyfile(saved, path)
        try:
            e = ro.Engine(dsn, "test-deployment-key")
        except RuntimeError as exc:
            refused.append((round_, str(exc)))
        else:
            if how == "close-then-reset":
                e.close()
        ro.reset_engine()
        remove_store_files(path)
    assert refused == []
    shutil.copyfile(saved, path)
    e = ro.Engine(dsn, "test-deployment-key")
    assert json.loads(e.audit_next_chain_position("t199"))["next_sequence_number"] == 2


def test_a_store_made_again_while_a_capsule_still_holds_the_old_one_is_refused_until_it_goes(tmp_path):
    # A capsule keeps the closed engine's store open for the module holding it: a store made
    # again at that name meanwhile is another file under the name of one still held.
    path = tmp_path / "store.db"
    dsn = f"sqlite:///{path}"
    e = ro.Engine(dsn, "test-deployment-key")
    capsule = e.blob_storage_capsule()
    e.close()
    remove_store_files(path)
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(dsn, "test-deployment-key")
    assert f'the store file "{path}" is not the file the engine holds open under that name' in str(exc.value)
    del capsule
    ro.reset_engine()
    remove_store_files(path)
    again = ro.Engine(dsn, "test-deployment-key")
    assert json.loads(again.task_list("{}", None, 10))["items"] == []
