"""Starting calls at the same instant, in threads of this process or in child processes, with
every wait bounded, for the tests of writers that run at the same time."""

import os
import subprocess
import sys
import threading
import time

# The child's part of `in_processes`: after its own set-up it says it is ready and waits for the
# start signal, so that interpreter start-up does not stagger the racing calls.
CHILD_PRELUDE = """
import os as _os, sys as _sys, time as _time
def start_together():
    open(_sys.argv[1], "w").close()
    deadline = _time.monotonic() + 60
    while not _os.path.exists(_sys.argv[2]):
        if _time.monotonic() > deadline:
            _sys.exit("no start signal")
        _time.sleep(0.0005)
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


def in_processes(script, argvs, folder, envs=None, timeout=120):
    """Runs `script` (which calls `start_together()` right before its racing call) once per entry
    of `argvs`, each a list of its further arguments; the children start their racing calls when
    all are ready. Returns (return code, stdout, stderr) per child."""
    folder.mkdir(parents=True, exist_ok=True)
    go = folder / "go"
    procs, readies = [], []
    for i, argv in enumerate(argvs):
        ready = folder / f"ready-{i}"
        readies.append(ready)
        env = {**os.environ, **(envs[i] if envs else {})}
        procs.append(subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + script, str(ready), str(go), *argv],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    try:
        deadline = time.monotonic() + timeout
        while not all(r.exists() for r in readies):
            if any(p.poll() is not None for p in procs) or time.monotonic() > deadline:
                break
            time.sleep(0.001)
        go.touch()
        out = []
        for p in procs:
            stdout, stderr = p.communicate(timeout=timeout)
            out.append((p.returncode, stdout, stderr))
        return out
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()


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
