"""The C layouts of the engine's capsules as ctypes sees them, for the tests that drive a
capsule the way a sibling native module would."""

import ctypes

api = ctypes.pythonapi
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

POLL = ctypes.CFUNCTYPE(ctypes.c_uint8, ctypes.c_void_p, ctypes.c_void_p)
DESTROY = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
SPAWN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


class TaskVTable(ctypes.Structure):
    _fields_ = [("destroy", DESTROY), ("size", ctypes.c_size_t), ("align", ctypes.c_size_t), ("poll", POLL)]


class ExecutorVTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("spawn", ctypes.c_void_p), ("drop", ctypes.c_void_p)]


class AsyncExecutor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(ExecutorVTable))]


def record_of(capsule, name):
    """The record behind a versioned capsule: its pointer addresses three words, the record's
    address first; the engine never makes the name copy of the second."""
    holder = api.PyCapsule_GetPointer(capsule, name)
    words = ctypes.cast(holder, ctypes.POINTER(ctypes.c_void_p * 3)).contents
    assert words[1] is None
    return words[0]


def executor_of(capsule):
    return ctypes.cast(record_of(capsule, b"rodad_ovizara::executor_capsule_v1"), ctypes.POINTER(AsyncExecutor)).contents


def spawn(executor_capsule, task):
    """Hands a task cell to the executor, which takes ownership."""
    executor = executor_of(executor_capsule)
    SPAWN(executor.vtable.contents.spawn)(executor.data, task)


RESULT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint64)
BUILD_OP = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64, RESULT_CALLBACK,
                            ctypes.c_void_p)


class DirectoryVTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint64), ("build_op", ctypes.c_void_p), ("drop", ctypes.c_void_p)]


class Directory(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(DirectoryVTable))]


class TaskOpaque(ctypes.Structure):
    _fields_ = [("task", ctypes.c_void_p), ("vtable", ctypes.POINTER(TaskVTable))]


def directory_of(capsule):
    return ctypes.cast(record_of(capsule, b"rodad_ovizara::directory_ops_v1"), ctypes.POINTER(Directory)).contents


libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]


class ConsumerTask:
    """A task of the consumer's own making, counting how often the runtime polls and destroys it.
    It answers pending `pending_polls` times, then finished; its object lives in malloc'ed storage
    of `size` bytes (0: no storage to release)."""

    def __init__(self, pending_polls=0, size=8):
        import threading

        self.polls, self.destroys, self.poll_threads = 0, 0, []
        self.finished, self.destroyed = threading.Event(), threading.Event()

        def poll(task, context):
            self.polls += 1
            self.poll_threads.append(threading.get_ident())
            if self.polls <= pending_polls:
                return 1
            self.finished.set()
            return 0

        def destroy(task):
            self.destroys += 1
            self.destroyed.set()

        self._keep = (POLL(poll), DESTROY(destroy))
        self.table = TaskVTable(self._keep[1], size, 8, self._keep[0])
        self.cell = libc.malloc(16)
        task = libc.malloc(size) if size else None
        ctypes.cast(self.cell, ctypes.POINTER(ctypes.c_void_p * 2)).contents[:] = [task, ctypes.addressof(self.table)]
