"""Shared fixtures: every test gets its own data directory, and the process's engine is reset
after each test so that no engine outlives the test that built it."""

import contextlib
import gc
import json
import os
import pathlib
import queue
import shutil
import tempfile
import threading
import uuid

import psycopg
import pytest

# Every result the suite sees is checked against the type its method's docstring and the type stub
# state (a mismatch raises TypeError), so no stated type can drift from what a method gives.
os.environ.setdefault("RODAD_OVIZARA_CHECK_RETURNS", "1")

import rodad_ovizara  # noqa: E402
from dbaccess import Db, migrated_sqlite_file, sqlite_connection

REPO = pathlib.Path(__file__).resolve().parent.parent

BACKENDS = ["sqlite", "postgres"]

# A server where the tests may create and drop databases; every PostgreSQL test gets a new one.
PG_ADMIN_DSN = os.environ.get("RODAD_TEST_PG_ADMIN_DSN", "postgresql://postgres@127.0.0.1:5432/test")


def pytest_configure(config):
    config.addinivalue_line("markers", "long: a test of a minute or more on a small machine, or one that waits "
                            "ten seconds or more; run first")


# CI runs a set of tests on the sanitized module alone (.ci/run): a collection of that set writes
# the ids it selected to the file RODAD_TESTS_SELECTED_TO names, and the run on the plain module
# leaves out the ids of the file RODAD_TESTS_LEFT_OUT names. An id there that this collection does
# not hold fails it: the two runs would no longer cover the suite between them.
def pytest_collection_finish(session):
    selected_to = os.environ.get("RODAD_TESTS_SELECTED_TO")
    if selected_to:
        pathlib.Path(selected_to).write_text("".join(f"{item.nodeid}\n" for item in session.items))
    # What the collection built lives as long as the run. Frozen, it is left out of the collector's
    # full passes, which walked it again and again: a fifth of the interpreter's time in the tests.
    gc.freeze()


def pytest_collection_modifyitems(config, items):
    left_out_file = os.environ.get("RODAD_TESTS_LEFT_OUT")
    if left_out_file:
        left_out = set(pathlib.Path(left_out_file).read_text().splitlines())
        kept, deselected = [], []
        for item in items:
            (deselected if item.nodeid in left_out else kept).append(item)
        missing = left_out - {item.nodeid for item in deselected}
        if missing:
            raise pytest.UsageError(f"{left_out_file} names tests this run does not collect: "
                                    + ", ".join(sorted(missing)[:5]))
        config.hook.pytest_deselected(items=deselected)
        items[:] = kept
    # The longest tests start first, so that no worker is left running one alone at the end while
    # the others wait. Every worker sorts its collection alike, as the distribution needs.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


@pytest.fixture(autouse=True)
def data_dir(tmp_path, monkeypatch):
    path = tmp_path / "data"
    monkeypatch.setenv("NUVRA_DATA_DIR", str(path))
    # Test data directories live under /tmp, which the engine rightly warns about.
    monkeypatch.setenv("RODAD_OVIZARA_KEYRING_PATH_OK", "1")
    yield path
    rodad_ovizara.reset_engine()


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


def pg_admin():
    import psycopg

    return psycopg.connect(PG_ADMIN_DSN, autocommit=True)


def pg_dsn(name):
    return f"{PG_ADMIN_DSN.rsplit('/', 1)[0]}/{name}"


_creating_session = None


def creating_session():
    """The session this process creates test databases in, opened once: a session of its own for
    every database cost the server a process start per test. Used from the tests' thread only."""
    global _creating_session
    if _creating_session is None or _creating_session.closed:
        _creating_session = pg_admin()
    return _creating_session


def create_pg_database(template=None):
    name = f"rodad_t_{uuid.uuid4().hex[:16]}"
    admin = creating_session()
    copy = ""
    if template:
        # A copy of the template's files rather than a write-ahead log of its every page: half
        # the server's work per test database (the server keeps no durable state for tests).
        strategy = " STRATEGY FILE_COPY" if admin.info.server_version >= 150000 else ""
        copy = f' TEMPLATE "{template}"{strategy}'
    admin.execute(f'CREATE DATABASE "{name}"{copy}')
    return name


def drop_pg_database(name):
    rodad_ovizara.reset_engine()  # the engine's pool must let go before the drop
    with pg_admin() as admin:
        admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


class LaterDrops:
    """Drops the tests' databases on threads of their own. A DROP DATABASE waits for a checkpoint
    of the whole server, which took most of a PostgreSQL test's time when the test waited for it;
    drops waiting side by side share one checkpoint, and a few databases waiting to go (at most
    `backlog`) cost only disk. A drop that fails fails the run when the drops are drained, as it
    failed the test before.

    Each thread's session is opened here, on the tests' own thread: libpq reads the environment as
    it connects, and the tests write it (monkeypatch) while the drops run; glibc's getenv on one
    thread against a setenv on another crashed a worker."""

    def __init__(self, threads=4, backlog=16):
        self.names = queue.Queue(maxsize=backlog)
        self.errors = []
        self.threads = [threading.Thread(target=self.run, args=(pg_admin(),), name="pg-drops", daemon=True)
                        for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def run(self, admin):
        while (name := self.names.get()) is not None:
            try:
                if admin.closed:  # a session the server ended is opened again, here
                    admin = pg_admin()
                admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            except Exception as exc:  # reported by drain()
                self.errors.append(f"{name}: {exc}")
        admin.close()

    def drop(self, name):
        rodad_ovizara.reset_engine()  # the engine's pool must let go before the drop
        self.names.put(name)

    def drain(self):
        for _ in self.threads:
            self.names.put(None)
        for thread in self.threads:
            thread.join()
        assert not self.errors, "test databases not dropped: " + "; ".join(self.errors)


@pytest.fixture(scope="session")
def later_drops():
    drops = LaterDrops()
    yield drops
    drops.drain()


@contextlib.contextmanager
def engine_environment(data):
    """The environment an engine of a session fixture opens in: a data folder of its own, outside
    any test's; the engine is let go of before and after."""
    saved = {k: os.environ.get(k) for k in ("NUVRA_DATA_DIR", "RODAD_OVIZARA_KEYRING_PATH_OK")}
    os.environ.update(NUVRA_DATA_DIR=str(data), RODAD_OVIZARA_KEYRING_PATH_OK="1")
    try:
        rodad_ovizara.reset_engine()
        yield
        rodad_ovizara.reset_engine()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.fixture(scope="session")
def pg_template(tmp_path_factory):
    """A database migrated once per run; test databases are copies of it, so no test pays for the
    whole catalogue."""
    name = create_pg_database()
    with engine_environment(tmp_path_factory.mktemp("template-data")):
        rodad_ovizara.Engine(pg_dsn(name), "template-key")
    yield name
    drop_pg_database(name)


@pytest.fixture
def pg_database(pg_template, later_drops):
    """A PostgreSQL database of this test's own, already holding the migrated schema; its DSN."""
    name = create_pg_database(template=pg_template)
    yield pg_dsn(name)
    later_drops.drop(name)


@pytest.fixture
def pg_relay(pg_database):
    """A relay in front of this test's PostgreSQL database that can lose the answer to one chosen
    statement (pg_relay.py); `relay.dsn` reaches the database through it."""
    from pg_relay import StatementCutter

    relay = StatementCutter(pg_database)
    yield relay
    rodad_ovizara.reset_engine()
    relay.close()


@pytest.fixture
def pg_empty_database(later_drops):
    """A fresh, empty PostgreSQL database for one test (nothing migrated yet); its DSN."""
    name = create_pg_database()
    yield pg_dsn(name)
    later_drops.drop(name)


@pytest.fixture
def dsn(backend, request):
    if backend == "postgres":
        return request.getfixturevalue("pg_database")
    return "sqlite::memory:"


@pytest.fixture
def make_engine(dsn):
    """Builds an engine on the test's back-end; keyword arguments go to the constructor."""

    def make(signing_key_id="test-deployment-key", **kwargs):
        return rodad_ovizara.Engine(kwargs.pop("dsn", dsn), signing_key_id, **kwargs)

    return make


@pytest.fixture
def engine(make_engine):
    return make_engine()


def tools_folder():
    """Folder of the C++ helper programs built with the tests (RODAD_TEST_TOOLS_DIR)."""
    return pathlib.Path(os.environ.get("RODAD_TEST_TOOLS_DIR", REPO / "build" / "ci" / "tools"))


@pytest.fixture
def tools_dir():
    """Folder of the C++ helper programs built with the tests (RODAD_TEST_TOOLS_DIR)."""
    path = tools_folder()
    if not path.is_dir():
        pytest.skip(f"test tools not built: {path} (set RODAD_TEST_TOOLS_DIR)")
    return path


@pytest.fixture(scope="session")
def sqlite_template(tmp_path_factory):
    """A SQLite file migrated once per run, closed (so its log is folded in); `db` files are copies
    of it, as PostgreSQL's databases are of `pg_template`."""
    path = tmp_path_factory.mktemp("sqlite-template") / "schema.db"
    with engine_environment(tmp_path_factory.mktemp("sqlite-template-data")):
        migrated_sqlite_file(path).close()
    return path


@pytest.fixture
def db(backend, request, tmp_path):
    """A direct connection to a migrated database of the test's back-end, no engine open on it."""
    if backend == "sqlite":
        path = tmp_path / "schema.db"
        shutil.copyfile(request.getfixturevalue("sqlite_template"), path)
        conn, dsn = sqlite_connection(path), f"sqlite:///{path}"
    else:
        dsn = request.getfixturevalue("pg_database")
        conn = psycopg.connect(dsn, autocommit=True)
    yield Db(backend, conn, dsn)
    conn.close()


@pytest.fixture
def store(db):
    """An engine and a direct connection on the same database."""
    return rodad_ovizara.Engine(db.dsn, "test-key"), db


def raises(cls, message, call, *args, **kwargs):
    """Calls and checks that exactly `cls` is raised with exactly `message`."""
    with pytest.raises(cls) as exc:
        call(*args, **kwargs)
    assert type(exc.value) is cls
    assert str(exc.value) == message
    return exc.value


@pytest.fixture(scope="session")
def deployment_genesis(tmp_path_factory):
    """The path of a full deployment genesis file the engine accepts (deployment_genesis.py)."""
    import deployment_genesis as genesis

    path = tmp_path_factory.mktemp("genesis") / "genesis.json"
    path.write_text(json.dumps(genesis.genesis_file()))
    return path


@pytest.fixture
def file_dsn(backend, request, tmp_path):
    """A database an engine in another interpreter and this test can both open."""
    if backend == "postgres":
        return request.getfixturevalue("pg_database")
    return f"sqlite:///{tmp_path / 'shared.db'}"


@pytest.fixture
def reachable_shared_folder():
    """A sticky 1777 folder under /tmp that another uid can reach (a test's own folder is root's
    alone), for the tests in which a second user plants files while the engine works."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="shared-", dir="/tmp"))
    folder.chmod(0o1777)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)
