"""The executor capsule, driven as a sibling native module would: through ctypes. Its record and
table layout, the one capsule per handle, and how the engine's runtime polls and releases a task
of the consumer's making, after close() and in a forked child too."""

import ctypes
import os
import threading

import pytest

import rodad_ovizara as ro
from capsule_abi import AsyncExecutor, ConsumerTask, api, executor_of, record_of, spawn

EXECUTOR = b"rodad_ovizara::executor_capsule_v1"


def test_one_capsule_per_handle_object(engine):
    capsule = engine.executor_capsule()
    assert api.PyCapsule_GetName(capsule) == EXECUTOR
    assert engine.executor_capsule() is capsule
    other = engine.engine_handle()
    second = other.executor_capsule()
    assert second is not capsule and other.executor_capsule() is second
    assert record_of(second, EXECUTOR) != record_of(capsule, EXECUTOR)
    # Both records reach the one runtime: each runs a task.
    for c in (capsule, second):
        task = ConsumerTask()
        spawn(c, task.cell)
        assert task.destroyed.wait(10)


def test_table_layout_and_abi_version(engine):
    capsule = engine.executor_capsule()
    executor = executor_of(capsule)
    table_address = ctypes.cast(executor.vtable, ctypes.c_void_p).value
    words = ctypes.cast(table_address, ctypes.POINTER(ctypes.c_uint64 * 3)).contents
    assert words[0] == 1  # read as 64 bits: the four bytes after the version are zero
    assert ctypes.cast(table_address, ctypes.POINTER(ctypes.c_uint32)).contents.value == 1
    assert words[1] and words[2]  # spawn and drop
    assert executor.data


@pytest.mark.parametrize("name", [
    b"rodad_ovizara::signer_ops_v1",
    b"rodad_ovizara::executor_capsule_v2",
    b"rodad_ovizara::executor_capsule",
    b"",
])
def test_a_wrong_name_is_refused(engine, name):
    capsule = engine.executor_capsule()
    with pytest.raises(ValueError):
        api.PyCapsule_GetPointer(capsule, name)
    assert api.PyCapsule_GetPointer(capsule, EXECUTOR)


@pytest.mark.parametrize("pending, size", [(0, 8), (0, 0), (3, 8)])
def test_a_task_is_polled_until_finished_then_destroyed_once(engine, pending, size):
    task = ConsumerTask(pending_polls=pending, size=size)
    spawn(engine.executor_capsule(), task.cell)
    assert task.finished.wait(10) and task.destroyed.wait(10)
    threading.Event().wait(0.05)  # room for a wrong second poll or destroy to show
    assert (task.polls, task.destroys) == (pending + 1, 1)
    assert threading.get_ident() not in task.poll_threads


def test_tasks_run_after_close_and_after_the_engine_is_gone(make_engine):
    engine = make_engine()
    capsule = engine.executor_capsule()
    engine.close()
    assert engine.executor_capsule() is capsule
    task = ConsumerTask(pending_polls=1)
    spawn(capsule, task.cell)
    assert task.destroyed.wait(10) and task.polls == 2
    del engine
    ro.reset_engine()
    task = ConsumerTask()
    spawn(capsule, task.cell)
    assert task.destroyed.wait(10) and (task.polls, task.destroys) == (1, 1)


def test_a_capsule_taken_after_close_runs_tasks(engine):
    engine.close()
    task = ConsumerTask()
    spawn(engine.executor_capsule(), task.cell)
    assert task.destroyed.wait(10) and task.polls == 1


def test_a_forked_child_never_reaches_the_runtime(engine):
    capsule = engine.executor_capsule()
    other = engine.engine_handle()
    pid = os.fork()
    if pid == 0:
        try:
            # The child's copy of the runtime has no threads: the task is released unpolled.
            task = ConsumerTask()
            spawn(capsule, task.cell)
            released = (task.polls, task.destroys) == (0, 1)
            # A capsule first taken in the child is no way around it.
            late = ConsumerTask()
            spawn(other.executor_capsule(), late.cell)
            os._exit(0 if released and (late.polls, late.destroys) == (0, 1) else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    task = ConsumerTask()
    spawn(capsule, task.cell)
    assert task.destroyed.wait(10) and task.polls == 1
    assert engine.sign(b"x")


# A consumer whose task table ends with its task: the destroy entry hands the table's memory back
# (overwritten first, as a block reused at once would be). The task's object is the consumer's own
# (size 0), not the engine's to free. The engine runs in a process of its own, which a wrong free
# ends.
TABLE_ENDS_WITH_ITS_TASK = """
import ctypes, sys, threading
sys.path.insert(0, sys.argv[2])
import rodad_ovizara as ro
from capsule_abi import DESTROY, POLL, TaskVTable, libc, spawn

libc.free.argtypes = [ctypes.c_void_p]
engine = ro.Engine(sys.argv[1], "k")
capsule = engine.executor_capsule()
for round_ in range(20):
    done = threading.Event()
    table = libc.malloc(ctypes.sizeof(TaskVTable))
    own = ctypes.create_string_buffer(64)  # the consumer's storage, inside a Python object

    def destroy(task, table=table, done=done):
        ctypes.memset(table, 0xA5, ctypes.sizeof(TaskVTable))
        libc.free(table)
        done.set()

    entries = (POLL(lambda task, context: 0), DESTROY(destroy))
    t = TaskVTable.from_address(table)
    t.destroy, t.size, t.align, t.poll = entries[1], 0, 8, entries[0]
    cell = libc.malloc(16)
    ctypes.cast(cell, ctypes.POINTER(ctypes.c_void_p * 2)).contents[:] = [ctypes.addressof(own), table]
    spawn(capsule, cell)
    assert done.wait(10)
    threading.Event().wait(0.02)  # the engine's clean-up after the destroy entry
    assert own.raw == bytes(64)  # still the consumer's, untouched
print(engine.sign(b"still running") is not None)
"""


def test_a_task_table_that_ends_with_its_task_is_not_read_after_destroy(dsn, data_dir):
    import pathlib
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", TABLE_ENDS_WITH_ITS_TASK, dsn, str(pathlib.Path(__file__).parent)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "NUVRA_DATA_DIR": str(data_dir)})
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr[-3000:]
