"""The SQLite back-end: open, settings, migrations and the timing log."""

import contextlib
import gc
import json
import os
import pathlib
import sqlite3
import stat
import subprocess
import sys
import threading
import time

import pytest

import rodad_ovizara as ro
import local_users
from local_users import in_open_folders, mend, private_group, second_user
from racing import construct_in_child, in_processes
from schema_catalogue import LAST_MIGRATION, SQLITE_VERSIONS, version_boundary_remedy

VERSIONS = SQLITE_VERSIONS


def open_file(path, **kw):
    return ro.Engine(f"sqlite:///{path}", "test-deployment-key", **kw)


def history(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT version, name, applied_on, checksum FROM schema_history ORDER BY version").fetchall()


def test_file_database_migrates_once(tmp_path):
    db = tmp_path / "engine.db"
    open_file(db)
    rows = history(db)
    assert [r[0] for r in rows] == VERSIONS
    assert rows[0][1] == "trace_events"  # the name part, without the V-number prefix
    assert all(r[2].endswith("Z") and "T" in r[2] for r in rows)
    assert all(r[3].isdigit() for r in rows)
    ro.reset_engine()
    open_file(db)
    assert history(db) == rows


@pytest.mark.parametrize("dsn", ["sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"])
def test_memory_forms(dsn, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ro.Engine(dsn, "k")
    ro.reset_engine()
    assert [p.name for p in tmp_path.iterdir() if p.name != "data"] == []  # no database on disk


def test_each_memory_engine_starts_from_the_migrated_schema_alone(tmp_path, monkeypatch):
    # A new in-memory database begins as a copy of a migrated one: nothing an earlier engine of
    # the process stored comes with it, and its run is logged as a migration from nothing.
    from agent_records import dumps, task

    monkeypatch.setenv("RODAD_OVIZARA_MIGRATION_TIMING_LOG", str(tmp_path / "mig-{pid}.log"))
    for _ in range(3):
        engine = ro.Engine("sqlite::memory:", "k")
        assert engine.task_get("t1") is None
        engine.task_upsert(dumps(task(task_id="t1")))
        assert engine.task_get("t1") is not None
        ro.reset_engine()
    runs = [json.loads(line) for line in (tmp_path / f"mig-{os.getpid()}.log").read_text().splitlines()]
    assert [(r["applied_count"], r["applied_versions"]) for r in runs][-3:] == [
        (len(VERSIONS), ",".join(map(str, VERSIONS)))] * 3


def test_connection_settings_hold(tmp_path):
    db = tmp_path / "engine.db"
    open_file(db)
    with sqlite3.connect(db) as c:
        assert c.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        tables = {r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"trace_events", "trace_llm_calls", "accord_public_keys", "schema_history"} <= tables


def test_open_waits_for_another_process_holding_the_file(tmp_path):
    # Another process may hold the database while this one opens it (a writer, or the last
    # connection checkpointing as it closes); the open must wait under the busy time-out, not fail.
    db = tmp_path / "engine.db"
    open_file(db)
    ro.reset_engine()
    holder = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
    holder.execute("PRAGMA locking_mode = EXCLUSIVE")
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("CREATE TABLE held (x)")
    release = threading.Timer(0.5, lambda: (holder.execute("COMMIT"), holder.close()))
    release.start()
    try:
        started = time.monotonic()
        open_file(db)
        assert time.monotonic() - started >= 0.4
    finally:
        release.join()


def test_tampered_history_fails_the_next_open(tmp_path):
    db = tmp_path / "engine.db"
    open_file(db)
    ro.reset_engine()
    with sqlite3.connect(db) as c:
        c.execute("UPDATE schema_history SET checksum = '1' WHERE version = 1")
    with pytest.raises(RuntimeError) as exc:
        open_file(db)
    assert str(exc.value) == ("migrations: migration: sqlite migrations: applied migration "
                              "V1__trace_events is different than filesystem one V1__trace_events"
": migration 1 of this store was applied by another build of the engine, whose text of it this build "
                              f"does not have; {version_boundary_remedy(LAST_MIGRATION['sqlite'], 'sqlite')}, or restore a copy of "
                              "the store made before that build opened it")


# The checksum recorded by stores that ran the edge-spelling step in its former text, which merged
# every spelling of a UUID into one row; such a store has run the step and opens as it is.
FORMER_EDGE_SPELLING_CHECKSUM = "11261414525395444118"


@pytest.mark.parametrize("checksum, opens", [(FORMER_EDGE_SPELLING_CHECKSUM, True), ("1", False)])
def test_a_store_that_ran_a_replaced_step_in_its_former_text_opens(tmp_path, checksum, opens):
    db = tmp_path / "engine.db"
    open_file(db)
    ro.reset_engine()
    with sqlite3.connect(db) as c:
        c.execute("UPDATE schema_history SET checksum = ? WHERE version = 146", (checksum,))
    if opens:
        open_file(db)
        assert [r[0] for r in history(db)] == VERSIONS
    else:
        with pytest.raises(RuntimeError) as exc:
            open_file(db)
        assert str(exc.value).endswith("applied migration V146__graph_edge_ids_one_spelling is different than "
                                       "filesystem one V146__graph_edge_ids_one_spelling: migration 146 of this store "
                                       "was applied by another build of the engine, whose text of it this build does "
                                       f"not have; {version_boundary_remedy(LAST_MIGRATION['sqlite'], 'sqlite')}, or restore a "
                                       "copy of the store made before that build opened it")


def test_history_from_a_newer_build_is_refused(tmp_path):
    db = tmp_path / "engine.db"
    open_file(db)
    ro.reset_engine()
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO schema_history VALUES (999, 'future', '2026-01-01T00:00:00Z', '1')")
    with pytest.raises(RuntimeError) as exc:
        open_file(db)
    assert str(exc.value).endswith(
        f"migration V999__future is missing from the filesystem: {version_boundary_remedy('V999__future', 'sqlite')}")


def test_missing_directory_fails_and_creates_nothing(tmp_path):
    target = tmp_path / "no" / "such" / "dir" / "x.db"
    with pytest.raises(RuntimeError) as exc:
        open_file(target)
    assert str(exc.value) == f'sqlite open: backend: sqlite open: unable to open database file: path "{target}"'
    assert not (tmp_path / "no").exists()
    open_file(tmp_path / "ok.db")  # the failure published nothing


def test_a_file_that_is_not_a_database_is_named_and_left_untouched(tmp_path):
    target = tmp_path / "notes.txt"
    target.write_bytes(b"these are notes, not a database\n" * 200)
    before = target.read_bytes()
    with pytest.raises(RuntimeError) as exc:
        open_file(target)
    assert str(exc.value) == f'sqlite open: backend: sqlite pragmas: file is not a database: path "{target}"'
    assert target.read_bytes() == before
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith("notes.txt-")]


NOBODY = 65534  # another user: the suite runs as root, so a file is simply given to this uid
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="planting a file as another uid needs root")


def planted_file(mode):
    """Another user's empty file at the store's path: whatever its mode, its owner can open it up again."""
    def plant(folder):
        path = folder / "engine.db"
        path.write_bytes(b"")
        os.chown(path, NOBODY, -1)
        path.chmod(mode)
        if mode & 0o022:
            return path, (f"the file belongs to uid {NOBODY} with mode {mode:04o}, so others can read and edit what the "
                          f"engine would store in it: if it is this deployment's database, run `chown {os.geteuid()}` "
                          "and `chmod go-w` on it; otherwise move it aside")
        return path, (f"the file belongs to uid {NOBODY} with mode {mode:04o}, so its owner can read and edit what the "
                      f"engine would store in it: if it is this deployment's database, run `chown {os.geteuid()}` on "
                      "it; otherwise move it aside")
    plant.__name__ = f"planted_file_{mode:o}"
    return plant


def link_in_shared_folder(mode):
    def plant(folder):
        shared = folder / "shared"
        shared.mkdir()
        shared.chmod(mode)
        os.chown(shared, -1, NOBODY)  # a group with another member: the engine's user's own group would be no other
        theirs = folder / "theirs.db"
        theirs.write_bytes(b"")
        path = shared / "engine.db"
        path.symlink_to(theirs)
        return path, (f'the path is a symbolic link in the folder "{shared}" (owned by uid {os.geteuid()}, mode '
                      f"{mode:04o}), which others can write, so the link could lead anywhere: put the database file "
                      "itself there, or keep the link in a folder only this user can write")
    plant.__name__ = f"link_in_a_{mode:o}_folder"
    return plant


def link_in_another_users_folder(folder):
    shared = folder / "theirs"
    shared.mkdir(0o755)
    os.chown(shared, NOBODY, -1)
    path = shared / "engine.db"
    path.symlink_to(folder / "mine.db")
    return path, (f'the path is a symbolic link in the folder "{shared}" (owned by uid {NOBODY}, mode 0755), which '
                  "others can write, so the link could lead anywhere: put the database file itself there, or keep "
                  "the link in a folder only this user can write")


def their_link_as_a_parent_folder(mode):
    def plant(folder):
        mine = folder / "mine"
        mine.mkdir(0o700)
        (mine / "engine.db").write_bytes(b"")
        shared = folder / "shared"
        shared.mkdir()
        shared.chmod(mode)
        link = shared / "dirlink"
        link.symlink_to(mine)
        os.lchown(link, NOBODY, NOBODY)
        which = ", which others can write" if mode & 0o022 else ""
        return link / "engine.db", (f'the path goes through the symbolic link "{link}" owned by uid {NOBODY} in the '
                                    f'folder "{shared}" (owned by uid {os.geteuid()}, mode {mode:04o}){which}, so the '
                                    "link could lead anywhere: name the folder it leads to itself, or keep the link in "
                                    "a folder only this user can write")
    plant.__name__ = f"their_link_as_a_parent_in_a_{mode:o}_folder"
    return plant


def my_link_as_a_parent_in_an_open_folder(folder):
    mine = folder / "mine"
    mine.mkdir(0o700)
    shared = folder / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    link = shared / "dirlink"
    link.symlink_to(mine)
    return link / "engine.db", (f'the path goes through the symbolic link "{link}" in the folder "{shared}" (owned by '
                                f"uid {os.geteuid()}, mode 0777), which others can write, so the link could lead "
                                "anywhere: name the folder it leads to itself, or keep the link in a folder only this "
                                "user can write")


def their_link_in_a_private_folder(folder):
    path = folder / "engine.db"
    path.symlink_to(folder / "mine.db")
    os.lchown(path, NOBODY, NOBODY)
    return path, (f'the path is a symbolic link owned by uid {NOBODY} in the folder "{folder}" (owned by uid '
                  f"{os.geteuid()}, mode 0700), so the link could lead anywhere: put the database file itself there, "
                  "or keep the link in a folder only this user can write")


@pytest.mark.parametrize("plant", [planted_file(0o666), planted_file(0o644), planted_file(0o600),
                                   link_in_shared_folder(0o777),
                                   link_in_shared_folder(0o770), link_in_another_users_folder,
                                   their_link_as_a_parent_folder(0o1777), their_link_as_a_parent_folder(0o755),
                                   my_link_as_a_parent_in_an_open_folder, their_link_in_a_private_folder])
@pytest.mark.parametrize("form", ["path", "uri"])
def test_a_store_file_another_user_could_plant_is_refused(tmp_path, plant, form):
    folder = tmp_path / "place"
    folder.mkdir(0o700)
    path, why = plant(folder)
    before = {p: (os.lstat(p).st_mode, p.read_bytes() if p.is_file() else None) for p in folder.rglob("*")}
    named = str(path) if form == "path" else f"file:{path}"
    with pytest.raises(RuntimeError) as exc:
        open_file(named)
    assert str(exc.value).startswith(f'sqlite open: backend: sqlite open: refused: {why}: path "{named}"')
    assert {p: (os.lstat(p).st_mode, p.read_bytes() if p.is_file() else None) for p in folder.rglob("*")} == before


def my_own_file(mode):
    """The deployment's own file: private, or shared with a group on purpose."""
    def place(folder):
        path = folder / "engine.db"
        path.write_bytes(b"")
        path.chmod(mode)
        return path
    place.__name__ = f"my_own_file_{mode:o}"
    return place


def link_in_a_private_folder(folder):
    mine = folder / "elsewhere.db"
    path = folder / "engine.db"
    path.symlink_to(mine)
    return path


def my_link_as_a_parent_in_a_private_folder(folder):
    mine = folder / "mine"
    mine.mkdir(0o700)
    link = folder / "dirlink"
    link.symlink_to(mine)
    return link / "engine.db"


def my_link_in_my_sticky_folder(folder):
    # Others may add names here, but only this user can rename or remove the link.
    shared = folder / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    path = shared / "engine.db"
    path.symlink_to(folder / "elsewhere.db")
    return path


@pytest.mark.parametrize("place", [my_own_file(0o600), my_own_file(0o660), link_in_a_private_folder,
                                   my_link_as_a_parent_in_a_private_folder, my_link_in_my_sticky_folder])
def test_a_store_file_the_deployment_placed_opens_as_before(tmp_path, place):
    folder = tmp_path / "place"
    folder.mkdir(0o700)
    path = place(folder)
    open_file(path)
    assert [r[0] for r in history(path)] == VERSIONS


@pytest.mark.parametrize("name", ["file:{}/%65ngine.db", "file://{}/engine%2edb", "file://localhost{}/engine.db",
                                  "file:{}/engine.db%00.ignored"])
def test_a_uri_names_the_file_sqlite_reads_in_it(tmp_path, name):
    folder = tmp_path / "place"
    folder.mkdir(0o700)
    open_file(name.format(folder))
    assert sorted(p.name for p in folder.iterdir()) == ["engine.db", "engine.db-shm", "engine.db-wal"]
    assert [r[0] for r in history(folder / "engine.db")] == VERSIONS


@pytest.mark.parametrize("dsn", ["sqlite:///tmp/no/demo.db", "sqlite://tmp/no/demo.db"])
def test_a_relative_path_that_fails_names_the_file_it_resolved_to(tmp_path, monkeypatch, dsn):
    # The quick start's own example of a mistaken DSN: three slashes, meant as /tmp.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(dsn, "k")
    assert str(exc.value) == (
        'sqlite open: backend: sqlite open: unable to open database file: path "tmp/no/demo.db" relative to the '
        f'working folder, "{tmp_path}/tmp/no/demo.db" (an absolute path takes four slashes: sqlite:////…)')


def test_relative_dsn_forms_name_the_same_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ro.Engine("sqlite:///x.db", "k")
    ro.reset_engine()
    ro.Engine("sqlite://x.db", "k")
    assert [r[0] for r in history(tmp_path / "x.db")] == VERSIONS


def test_timing_log(tmp_path, monkeypatch):
    monkeypatch.setenv("RODAD_OVIZARA_MIGRATION_TIMING_LOG", str(tmp_path / "mig-{pid}.log"))
    db = tmp_path / "engine.db"
    open_file(db)
    ro.reset_engine()
    open_file(db)
    lines = (tmp_path / f"mig-{os.getpid()}.log").read_text().splitlines()
    assert len(lines) == 2
    first, second = (json.loads(line) for line in lines)
    assert list(first) == ["unix_ms", "backend", "total_wall_us", "applied_count", "applied_versions"]
    assert first["backend"] == "sqlite" and first["applied_count"] == len(VERSIONS)
    assert first["applied_versions"] == ",".join(map(str, VERSIONS))
    assert second["applied_count"] == 0 and second["applied_versions"] == ""


def test_timing_log_into_a_missing_directory_is_silent(tmp_path, monkeypatch):
    monkeypatch.setenv("RODAD_OVIZARA_MIGRATION_TIMING_LOG", str(tmp_path / "missing" / "log"))
    open_file(tmp_path / "engine.db")
    assert not (tmp_path / "missing").exists()


def my_key(folder):
    """A file of the engine's own that a planted name could lead its appends into."""
    key = folder / "master.key"
    key.write_bytes(os.urandom(32))
    key.chmod(0o600)
    return key


def log_refusal(path, what):
    steps = mend(path, what)
    return (f"migration timing log {path} {what}; a migration timing log is trusted only when it is a regular file "
            f"owned by the engine's user (uid {os.geteuid()}) with one link: "
            + (f"if it is this engine's log, run {steps}; otherwise remove it" if steps else "remove it"))


def their_link_to_my_key(shared, mine, target):
    target.symlink_to(my_key(mine))
    os.lchown(target, NOBODY, NOBODY)
    return (f"migration timing log {target} is reached through the symbolic link {target} owned by uid {NOBODY} in "
            f"the folder {shared} (owned by uid {os.geteuid()}, mode 1777), which another user can write, so another "
            "user could point it at a file of their choosing: name the migration timing log itself, or keep the link "
            f"in a folder of the engine's user (uid {os.geteuid()}) or root that group and others cannot write")


def their_open_file(shared, mine, target):
    target.write_bytes(b"")
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o666)
    return log_refusal(target, f"is owned by uid {NOBODY} with mode 0666 and 1 link(s)")


def their_fifo(shared, mine, target):
    os.mkfifo(target)
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o666)
    return log_refusal(target, f"is a FIFO, owned by uid {NOBODY} with mode 0666")


def a_second_name_of_my_key(shared, mine, target):
    os.link(my_key(mine), target)
    return log_refusal(target, f"is owned by uid {os.geteuid()} with mode 0600 and 2 link(s)")


def nothing_planted(shared, mine, target):
    return None


def my_own_earlier_log(shared, mine, target):
    target.write_text("earlier\n")
    target.chmod(0o644)
    return None


PLANT_AND_OPEN = """
import json, os, pathlib, sys
sys.path.insert(0, sys.argv[1])
import rodad_ovizara as ro
import test_sqlite_store as t
shared, mine = pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
target = shared / f"mig.log.{os.getpid()}"
print(json.dumps([getattr(t, sys.argv[4])(shared, mine, target), str(target)]), flush=True)
ro.Engine(sys.argv[5], "test-deployment-key")
"""


def plant_and_open_in_child(plant, shared, mine, dsn, timeout=30):
    """The engine's open in a child, which plants first at the name the log takes there (the name
    holds the process id): an open a regression left waiting on a FIFO for a reader is killed past
    `timeout` seconds and fails the test. The plant's refusal text, the name, and the open's log."""
    folder = str(pathlib.Path(__file__).parent)
    try:
        done = subprocess.run([sys.executable, "-c", PLANT_AND_OPEN, folder, str(shared), str(mine), plant.__name__,
                               dsn], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the engine's open did not return within {timeout} s") from None
    assert done.returncode == 0, done.stderr  # the open goes on either way
    why, target = json.loads(done.stdout.splitlines()[0])
    return why, pathlib.Path(target), done.stderr


@as_root
@pytest.mark.parametrize("plant", [their_link_to_my_key, their_open_file, their_fifo, a_second_name_of_my_key,
                                   nothing_planted, my_own_earlier_log])
def test_the_timing_log_is_written_only_into_a_file_of_the_engines_own(tmp_path, monkeypatch, capfd, plant, backend,
                                                                        file_dsn):
    # The log goes into a shared folder, as /tmp is: anyone may put a name where it will be written.
    shared, mine = tmp_path / "shared", tmp_path / "mine"
    shared.mkdir()
    shared.chmod(0o1777)
    mine.mkdir(0o700)
    target = shared / f"mig.log.{os.getpid()}"
    in_child = plant is their_fifo  # a write into a FIFO would wait for a reader: bounded, in a child
    why = None if in_child else plant(shared, mine, target)
    others = {p: (os.lstat(p).st_size, p.read_bytes() if p.is_file() and not p.is_symlink() else None)
              for p in mine.iterdir()}
    earlier = target.read_text() if why is None and target.exists() else ""
    monkeypatch.setenv("RODAD_OVIZARA_MIGRATION_TIMING_LOG", str(shared / "mig.log"))
    if in_child:
        why, target, logged = plant_and_open_in_child(plant, shared, mine, file_dsn)
    else:
        capfd.readouterr()
        ro.Engine(file_dsn, "test-deployment-key")  # the open goes on either way
        logged = capfd.readouterr().err
    assert {p: (os.lstat(p).st_size, p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in mine.iterdir()} == others  # no file of the engine's grew
    if why is None:
        assert "migration timing log not written" not in logged
        assert target.read_text().startswith(earlier)
        line = json.loads(target.read_text()[len(earlier):])
        assert line["backend"] == backend  # a fresh SQLite file, or a PostgreSQL database made migrated
        assert line["applied_count"] == (len(VERSIONS) if backend == "sqlite" else 0)
    else:
        assert logged.count("migration timing log not written") == 1, logged
        assert why in logged, logged
        if stat.S_ISREG(os.lstat(target).st_mode) and os.lstat(target).st_nlink == 1:
            assert target.read_bytes() == b""


@as_root
@pytest.mark.parametrize("swapper", [True, False], ids=["swapped", "control"])
def test_a_timing_log_swapped_while_the_engine_starts_never_writes_another_file(tmp_path, reachable_shared_folder,
                                                                             monkeypatch, capfd, swapper):
    # Another uid holds the group of the log's folder, given to her process and listed nowhere (the folder
    # counts as this user's own), and swaps the log's name for her link to another file of this user's, in
    # a folder she cannot read, and back, while the engine starts again and again: each start appends to
    # its own log or skips her link with a warning; none appends to the other file.
    import pwd

    with local_users.made_group(pwd.getpwuid(os.geteuid()).pw_name) as gid:
        race, private = reachable_shared_folder / "race", reachable_shared_folder / "private"
        race.mkdir()
        race.chmod(0o770)
        os.chown(race, -1, gid)
        private.mkdir(0o700)
        log, other = race / f"mig.log.{os.getpid()}", private / "other.log"
        for path in (log, other):
            path.write_text("earlier\n")
            path.chmod(0o644)
        monkeypatch.setenv("RODAD_OVIZARA_MIGRATION_TIMING_LOG", str(race / "mig.log"))
        starts = 1000 if swapper else 300
        # Both back-ends write the log through one function; a thousand starts are made on SQLite, whose
        # open is the cheaper, and not on the PostgreSQL server the suite shares.
        dsn = f"sqlite:///{tmp_path / 'race.db'}"
        with contextlib.ExitStack() as stack:
            if swapper:
                stack.enter_context(local_users.swapping(race, log.name, other, NOBODY, [gid]))
            capfd.readouterr()
            for _ in range(starts):
                ro.Engine(dsn, "test-deployment-key")
                ro.reset_engine()
            logged = capfd.readouterr().err
        assert other.read_text() == "earlier\n"
        written = log.read_text().splitlines()[1:]
        skipped = logged.count("migration timing log not written")
        assert len(written) + skipped == starts, logged[-2000:]
        if swapper:
            assert written and skipped, (len(written), skipped)  # she swapped all along, and the log was written
        else:
            assert skipped == 0, logged[-2000:]


@as_root
@pytest.mark.parametrize("through", ["their-folder", "their-link-on-the-way"])
def test_a_timing_log_on_a_path_another_user_controls_is_skipped(tmp_path, monkeypatch, capfd, through):
    mine = tmp_path / "mine"
    mine.mkdir(0o700)
    if through == "their-folder":
        theirs = tmp_path / "theirs"
        theirs.mkdir(0o755)
        os.chown(theirs, NOBODY, NOBODY)
        value, target = theirs / "mig.log", theirs / f"mig.log.{os.getpid()}"
        why = in_open_folders(f"migration timing log {target}", [(theirs, NOBODY, 0o755, None, None)],
                              "put a file of their own in its place",
                              f"keep the file in a folder that only this user (uid {os.geteuid()}) or root can write")
    else:
        shared = tmp_path / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        link = shared / "logs"
        link.symlink_to(mine)
        os.lchown(link, NOBODY, NOBODY)
        value, target = link / "mig.log", link / f"mig.log.{os.getpid()}"
        why = (f"migration timing log {target} is reached through the symbolic link {link} owned by uid {NOBODY} in "
               f"the folder {shared} (owned by uid {os.geteuid()}, mode 1777), which another user can write")
    monkeypatch.setenv("RODAD_OVIZARA_MIGRATION_TIMING_LOG", str(value))
    capfd.readouterr()
    open_file(tmp_path / "engine.db")
    logged = capfd.readouterr().err
    assert logged.count("migration timing log not written") == 1 and why in logged, logged
    assert os.listdir(mine) == [] and not os.path.exists(target)


RACING_OPEN = """
import sys
import rodad_ovizara as ro
start_together()
try:
    ro.Engine("sqlite:///" + sys.argv[3], "k")
except Exception as exc:
    sys.exit(f"{type(exc).__name__}: {exc}")
"""


@pytest.mark.long
@pytest.mark.parametrize("processes", [2, 4])
def test_processes_opening_one_new_file_at_once_all_succeed(tmp_path, processes):
    # Whichever process comes second waits for the first to set up the file and then finds the
    # schema applied: none fails on the lock, and no migration is applied twice.
    failures = []
    for trial in range(20):
        folder = tmp_path / f"t{trial}"
        db = folder / "engine.db"
        envs = [{"NUVRA_DATA_DIR": str(folder / f"data{i}")} for i in range(processes)]
        for code, _, err in in_processes(RACING_OPEN, [[str(db)]] * processes, folder, envs):
            if code != 0:
                failures.append((err.strip().splitlines() or [f"exit {code}"])[-1])
        assert failures == [], f"trial {trial}"
        assert [r[0] for r in history(db)] == VERSIONS


def rows_in_main_file(path, tmp_path):
    # A copy of the database file alone shows what has been checkpointed into it, none of the log.
    copy = tmp_path / f"main-only-{time.monotonic_ns()}.db"
    copy.write_bytes(path.read_bytes())
    c = sqlite3.connect(copy)
    try:
        return c.execute("SELECT COUNT(*) FROM reruzuver_audit_log").fetchone()[0]
    except sqlite3.DatabaseError:  # the schema not there yet, or a copy taken mid-checkpoint
        return None
    finally:
        c.close()


def test_commits_are_checkpointed_before_sqlites_own_threshold(tmp_path):
    # The open leaves some hundred frames in the log and each append writes about ten more: SQLite's
    # own checkpoint, at 1000 frames, would leave all of it in the log, the schema included. The
    # worker is asked once 200 frames are pending, so the newest appends may still wait there.
    from test_audit import Actor, append_chain

    path = tmp_path / "engine.db"
    engine = open_file(path)
    append_chain(engine, Actor(), "t", 25)
    deadline = time.monotonic() + 10
    while not rows_in_main_file(path, tmp_path):
        assert time.monotonic() < deadline, "the appends never reached the database file"
        time.sleep(0.05)
    assert engine.audit_verify_chain("t", 1, None).endswith('"entries_walked":25,"outcome":{"outcome":"ok"}}')
    ro.reset_engine()
    del engine
    gc.collect()
    # The engine's close is still the file's last one: the log is folded in and removed.
    assert not (tmp_path / "engine.db-wal").exists()
    assert rows_in_main_file(path, tmp_path) == 25


def test_the_open_starts_the_log_its_first_call_would_create(tmp_path):
    # A close folds the log into the file and removes it; the first commit into a new log syncs
    # its header and its folder, which the open pays, so that the first call after it does not.
    path = tmp_path / "engine.db"
    open_file(path)
    ro.reset_engine()
    db = sqlite3.connect(path)
    db.execute("PRAGMA user_version = 7")
    db.close()
    assert not (tmp_path / "engine.db-wal").exists()
    open_file(path)
    wal = tmp_path / "engine.db-wal"
    assert wal.exists() and wal.stat().st_size >= 32 + 24 + 4096  # the header and one frame
    ro.reset_engine()
    db = sqlite3.connect(path)
    assert db.execute("PRAGMA user_version").fetchone() == (7,)  # written back unchanged
    db.close()



SIDE_ROLES = {"-wal": "write-ahead log", "-shm": "shared-memory file", "-journal": "rollback journal"}


def shown(path):
    suffix = path.name[path.name.rindex("-"):] if "-" in path.name else ""
    return f'the {SIDE_ROLES[suffix]} "{path}"' if suffix else "the file"


def theirs(path, mode, content=b""):
    path.write_bytes(content)
    os.chown(path, NOBODY, NOBODY)
    path.chmod(mode)
    return (f'{shown(path)} belongs to uid {NOBODY} with mode '
            f"{mode:04o}, so {'others' if mode & 0o022 else 'its owner'} can read and edit what the engine would "
            f"store in it: move it aside, and the engine makes its own (owned by uid {os.geteuid()}, mode 0600)")


def their_empty_file(path):
    return theirs(path, 0o666)


def their_read_only_file(path):
    return theirs(path, 0o444)


def their_random_bytes(path):
    return theirs(path, 0o644, os.urandom(4096))


def a_fifo(path):
    os.mkfifo(path, 0o600)
    return (f'{shown(path)} is a FIFO, owned by uid {os.geteuid()} '
            "with mode 0600, so it cannot hold the engine's pages: move it aside")


def a_second_name_of_a_file(path):
    other = path.parent / "elsewhere"
    other.write_bytes(b"")
    other.chmod(0o600)
    os.link(other, path)
    return (f'{shown(path)} has 2 links (owned by uid {os.geteuid()} '
            "with mode 0600), so whoever holds another of its names can read and edit it: remove its other names"
            + (", which keeps what it holds" if path.name.endswith(("-wal", "-journal")) else ""))


def snapshot(folder):
    return {p.name: (os.lstat(p).st_mode, os.lstat(p).st_uid, p.read_bytes() if p.is_file() and not p.is_symlink()
                     else None) for p in folder.iterdir()}


@as_root
@pytest.mark.parametrize("suffix", list(SIDE_ROLES))
@pytest.mark.parametrize("plant", [their_empty_file, their_read_only_file, their_random_bytes, a_fifo,
                                   a_second_name_of_a_file])
@pytest.mark.parametrize("store", ["new", "existing"])
def test_a_side_file_that_is_not_the_engines_own_is_refused(tmp_path, suffix, plant, store):
    # A shared folder: anyone may create a name beside the store, no one may remove another's.
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o1777)
    path = folder / "engine.db"
    if store == "existing":
        open_file(path)
        ro.reset_engine()
        gc.collect()
    why = plant(folder / f"engine.db{suffix}")
    before = snapshot(folder)
    assert refusal_of_open(path, plant) == ("RuntimeError", f'sqlite open: backend: sqlite open: refused: {why}: path "{path}"')
    assert snapshot(folder) == before  # nothing written, nothing made, no mode or owner changed


AS_NOBODY = """
import os, sys
import rodad_ovizara as ro
os.setgid(65534)
os.setuid(65534)
try:
    ro.Engine("sqlite:///" + sys.argv[1], "k")
    print("opened")
except Exception as exc:
    print(f"{type(exc).__name__}: {exc}")
"""


@as_root
@pytest.mark.parametrize("folder_owner", ["root", "the engine's user"])
def test_another_users_side_file_in_a_sticky_folder_names_who_can_move_it(reachable_shared_folder, folder_owner):
    # The engine runs as nobody; a second account's file sits at the log's name. In a sticky folder
    # only that account, the folder's owner and root can move it: the refusal says so where the
    # engine's user is not the folder's owner.
    import subprocess
    import sys

    owner = second_user()
    folder = reachable_shared_folder / "place"
    folder.mkdir()
    folder.chmod(0o1777)
    if folder_owner != "root":
        os.chown(folder, NOBODY, NOBODY)
    data = reachable_shared_folder / "data"
    data.mkdir(0o700)
    os.chown(data, NOBODY, NOBODY)
    path, wal = folder / "engine.db", folder / "engine.db-wal"
    wal.write_bytes(b"")
    os.chown(wal, owner, owner)
    wal.chmod(0o600)
    done = subprocess.run([sys.executable, "-c", AS_NOBODY, str(path)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "NUVRA_DATA_DIR": str(data)})
    aside = ("move it aside" if folder_owner != "root" else
             f"have its owner (uid {owner}) or root move it aside (in the sticky folder {folder} no one else can)")
    why = (f'the write-ahead log "{wal}" belongs to uid {owner} with mode 0600, so its owner can read and edit what '
           f"the engine would store in it: {aside}, and the engine makes its own (owned by uid {NOBODY}, mode 0600)")
    assert done.stdout.strip() == f'RuntimeError: sqlite open: backend: sqlite open: refused: {why}: path "{path}"', (
        done.stderr)
    assert os.stat(wal).st_uid == owner and not path.exists()


def refusal_of_open(path, plant):
    # An open that reads a FIFO would wait for a writer for ever: that case runs in a child.
    if plant is a_fifo:
        return construct_in_child(f"sqlite:///{path}", "test-deployment-key")
    with pytest.raises(Exception) as exc:
        open_file(path)
    return type(exc.value).__name__, str(exc.value)


@pytest.mark.parametrize("plant", [a_fifo, a_second_name_of_a_file])
def test_a_store_file_of_the_engines_user_that_is_no_file_of_one_name_is_refused(tmp_path, plant):
    # The engine's own user made these, so the look at the path lets them by: the descriptor the
    # open holds is what refuses them.
    folder = tmp_path / "place"
    folder.mkdir(0o700)
    path = folder / "engine.db"
    why = plant(path)
    before = snapshot(folder)
    assert refusal_of_open(path, plant) == ("RuntimeError", f'sqlite open: backend: sqlite open: refused: {why}: path "{path}"')
    assert snapshot(folder) == before


def side_files(path):
    return {s: stat.S_IMODE(os.stat(f"{path}{s}").st_mode) for s in ("", "-wal", "-shm")}


@pytest.mark.parametrize("umask", [0o077, 0o000])
@pytest.mark.parametrize("folder_mode", [0o700, 0o1777])
def test_the_engines_own_store_and_side_files_open_under_any_umask(tmp_path, umask, folder_mode):
    folder = tmp_path / "place"
    folder.mkdir()
    folder.chmod(folder_mode)
    path = folder / "engine.db"
    old = os.umask(umask)
    try:
        open_file(path)
        assert side_files(path) == {"": 0o600, "-wal": 0o600, "-shm": 0o600}
        ro.reset_engine()
        gc.collect()
        open_file(path)
    finally:
        os.umask(old)
    assert [r[0] for r in history(path)] == VERSIONS


LEAVE_OPEN = """
import os, sys
import rodad_ovizara as ro
ro.Engine("sqlite:///" + sys.argv[1], "k")
os._exit(0)  # no close: the log and the shared-memory file stay, as after a crash
"""


@as_root
def test_a_group_shared_store_opens_with_the_side_files_it_left(tmp_path):
    import subprocess
    import sys

    folder = tmp_path / "place"
    folder.mkdir(0o770)
    path = folder / "engine.db"
    path.write_bytes(b"")
    path.chmod(0o660)
    os.chown(path, -1, NOBODY)
    subprocess.run([sys.executable, "-c", LEAVE_OPEN, str(path)], check=True, timeout=60)
    assert side_files(path) == {"": 0o660, "-wal": 0o660, "-shm": 0o660}
    open_file(path)
    assert [r[0] for r in history(path)] == VERSIONS


def as_member(action, gid=NOBODY, groups=None):
    """Runs `action` in a child as uid 65534, a member of group 65534 (its primary group), or of
    `gid` and `groups` where given; returns the child's pid, or waits for it when `action` returns."""
    pid = os.fork()
    if pid == 0:
        try:
            if groups is not None:
                os.setgroups(groups)
            os.setgid(gid)
            os.setuid(NOBODY)
            action()
        finally:
            os._exit(0)  # no close: what SQLite made for the member stays, as after a reader is killed
    return pid


def member_reads(path, hold=None):
    def read():
        db = sqlite3.connect(path)
        db.execute("SELECT count(*) FROM schema_history").fetchone()
        if hold is not None:
            os.write(hold[1], b"r")
            os.read(hold[0], 1)
    return read


def group_store(reachable_shared_folder, mode=None, gid=NOBODY, folder_mode=0o2770, name="engine.db"):
    """The engine's store `name`, made and closed, in a 2770 folder (or `folder_mode`) of group 65534
    (or `gid`); given a `mode`, the store is given that mode and that group (else it stays the
    engine's 0600 file)."""
    folder = reachable_shared_folder / "group"
    folder.mkdir(0o700)  # the engine's own until the store is laid out as shared
    path = folder / name
    open_file(path)
    ro.reset_engine()
    gc.collect()
    if mode is not None:
        path.chmod(mode)
        os.chown(path, -1, gid)
    os.chown(folder, -1, gid)
    folder.chmod(folder_mode)
    return path


@as_root
@pytest.mark.parametrize("mode", [0o660, 0o640])
def test_a_group_shared_store_after_a_members_read(reachable_shared_folder, mode):
    path = group_store(reachable_shared_folder, mode)
    os.waitpid(as_member(member_reads(path)), 0)
    wal, shm = (os.lstat(f"{path}{suffix}") for suffix in ("-wal", "-shm"))
    assert (wal.st_uid, shm.st_uid) == (NOBODY, NOBODY)  # the member's reader made them
    if mode & 0o020:  # the group writes the store: its members' side files are the store's own
        open_file(path).task_get("t1")
        assert [r[0] for r in history(path)] == VERSIONS
        return
    # The group may rename what the folder holds, but the store is not theirs to write: the folder is refused
    # before any side file, with the way to share the store.
    with pytest.raises(RuntimeError) as exc:
        open_file(path)
    assert str(exc.value) == (f"sqlite open: backend: sqlite open: refused: "
                              f'{own_folder_refusal(path.parent, os.geteuid(), 0o2770, NOBODY)}: path "{path}"')


@as_root
def test_a_group_shared_store_opens_while_a_members_reader_is_open(reachable_shared_folder):
    path = group_store(reachable_shared_folder, 0o660)
    to_child, from_child = os.pipe(), os.pipe()
    pid = as_member(member_reads(path, hold=(to_child[0], from_child[1])))
    try:
        assert os.read(from_child[0], 1) == b"r"
        open_file(path).task_get("t1")
    finally:
        os.write(to_child[1], b"x")
        os.waitpid(pid, 0)


def plant_as(uid, path, mode, gid=None):
    path.write_bytes(b"")
    os.chown(path, uid, uid if gid is None else gid)
    path.chmod(mode)


@as_root
@pytest.mark.parametrize("beside", [["-wal"], ["-wal", "-shm"]])
def test_a_regrouping_remedy_names_every_side_file_it_applies_to(reachable_shared_folder, beside):
    # A member's log and shared memory took another group of theirs: a remedy that regroups the log
    # alone leaves the next start to refuse the shared memory.
    path = group_store(reachable_shared_folder, 0o660)
    sides = [pathlib.Path(f"{path}{suffix}") for suffix in beside]
    for side in sides:
        plant_as(NOBODY, side, 0o660, 0)
    with pytest.raises(RuntimeError) as exc:
        open_file(path)
    named = " ".join(str(side) for side in sides)
    assert f"have uid {NOBODY} run `chgrp {NOBODY} {named}`, which keeps what {'they hold' if len(sides) > 1 else 'it holds'}" \
        in str(exc.value)


@as_root
@pytest.mark.parametrize("owner, group, mode, reason", [
    (1000, None, 0o660, "no member"),      # a user outside the store's group
    (NOBODY, None, 0o666, "others reach it"),
    (NOBODY, 0, 0o660, "another group reaches it"),  # root's group: the member's file, not the store's group
])
def test_a_side_file_beside_a_group_shared_store_that_no_writer_of_it_made_is_refused(
        reachable_shared_folder, owner, group, mode, reason):
    try:
        import pwd
        if pwd.getpwuid(1000).pw_gid == NOBODY:
            pytest.skip("uid 1000 is a member of group 65534 here")
    except KeyError:
        pass
    path = group_store(reachable_shared_folder, 0o660)
    wal = pathlib.Path(f"{path}-wal")
    plant_as(owner, wal, mode, group)
    with pytest.raises(RuntimeError) as exc:
        open_file(path)
    if reason == "another group reaches it":
        why = (f'the write-ahead log "{wal}" belongs to uid {owner} with mode {mode:04o}, a member of the store\'s '
               f"group (gid {NOBODY}), but its own group (gid {group}) is neither the store's group nor that member's "
               f"alone, so its members can read or edit what the engine would store in it: have uid {owner} run "
               f"`chgrp {NOBODY} {wal}`, which keeps what it holds")
    elif reason == "no member":
        # A process may hold the store's group without a listing, and then write the store: the log is kept.
        why = (f'the write-ahead log "{wal}" belongs to uid {owner} with mode {mode:04o}, which is no listed member of '
               f"the store's group (gid {NOBODY}), so others can read and edit what the engine would store in it; the "
               f"store (mode 0660) is writable by more than its owner, so the file may hold transactions uid {owner} "
               f"committed: if uid {owner} is meant to write the store, list it among the members of group {NOBODY} "
               f"in /etc/group, which keeps what the file holds; only if uid {owner} can never have written the store, "
               f"move it aside, and the engine makes its own (owned by uid {os.geteuid()}, mode 0600)")
    else:
        why = (f'the write-ahead log "{wal}" belongs to uid {owner} with mode {mode:04o}, a member of the store\'s '
               f"group (gid {NOBODY}), but others can reach it, so they can read or edit what the engine would store "
               f"in it: have uid {owner} run `chmod o-rwx {wal}`, which keeps what it holds, and run `chmod o-rwx` on "
               "the store so that its readers' files keep others out")
    assert str(exc.value) == f'sqlite open: backend: sqlite open: refused: {why}: path "{path}"'


# A child's watch on a folder (`watch`, before it gives up root) and its wait for `name` to be made in it.
AWAIT_CREATION = """
import ctypes, os, struct, sys
def watch(folder):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    libc.inotify_add_watch(fd, folder.encode(), 0x100)  # IN_CREATE
    return fd
def await_creation(fd, name):
    while True:
        data, at = os.read(fd, 65536), 0
        while at < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, at)
            if data[at + 16:at + 16 + length].rstrip(b"\\0").decode() == name:
                return
            at += 16 + length
"""

PLANT_AT_CREATION = AWAIT_CREATION + """
folder, name = sys.argv[1], sys.argv[2]
kind = sys.argv[3] if len(sys.argv) > 3 else "files"
fd = watch(folder)
os.setgid(65534)
os.setuid(65534)
os.umask(0)
print("ready", flush=True)
await_creation(fd, name)
# A watcher's files, the moment the store appears: those the open needs next first.
log, planted = os.path.join(folder, name + "-wal"), False
try:
    if kind == "fifo":
        os.mkfifo(log, 0o666)
    elif kind == "link":
        os.symlink(os.path.join(folder, "elsewhere"), log)
    planted = kind != "files"
except FileExistsError:
    pass
print("planted" if planted else "late", flush=True)
for suffix in ("-shm", "-wal", "-journal") if kind == "files" else ():
    try:
        os.close(os.open(os.path.join(folder, name + suffix), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
    except FileExistsError:
        pass
"""


def opens_as_a_watcher_plants(reachable_shared_folder, kind, refused, rounds, enough=None):
    """Opens a new store in a fresh sticky folder, round after round (at most `rounds`, or until
    `enough` were refused), while a watcher of uid 65534 plants `kind` ("files"; or "fifo" or
    "link", at the log's name alone) beside it the moment it appears; `refused(text, path)` checks
    each refusal. A FIFO or link the watcher did plant is never the engine's to take or remove:
    that round must be refused. Returns how many were."""
    import subprocess
    import sys

    refusals = 0
    for attempt in range(rounds):
        if enough is not None and refusals >= enough:
            break
        folder = reachable_shared_folder / f"round{attempt}"
        folder.mkdir()
        folder.chmod(0o1777)
        path = folder / "engine.db"
        watcher = subprocess.Popen([sys.executable, "-c", PLANT_AT_CREATION, str(folder), path.name, kind],
                                   stdout=subprocess.PIPE, text=True)
        try:
            assert watcher.stdout.readline() == "ready\n"
            try:
                open_file(path)
            except RuntimeError as exc:
                refusals += 1
                refused(str(exc), path)
                assert not path.exists()  # the store it made is gone again: nothing of the engine's is left
            else:
                assert watcher.stdout.readline() != "planted\n", "the engine opened beside their plant"
                ro.reset_engine()  # the watcher was too slow this round
                gc.collect()
        finally:
            watcher.wait(timeout=30)
    return refusals


@as_root
def test_a_side_file_planted_as_the_store_appears_is_refused_and_no_store_is_left(reachable_shared_folder):
    import re

    def refused(text, path):
        assert re.fullmatch(
            r'sqlite open: backend: sqlite open: refused: the (write-ahead log|shared-memory file|rollback '
            rf'journal) "{re.escape(str(path))}-(wal|shm|journal)" belongs to uid {NOBODY} with mode 0666, '
            r"so others can read and edit what the engine would store in it: move it aside, and the engine "
            rf'makes its own \(owned by uid 0, mode 0600\): path "{re.escape(str(path))}"', text), text

    assert opens_as_a_watcher_plants(reachable_shared_folder, "files", refused, rounds=5) > 0


def fd_owners():
    owners = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            owners.append(os.stat(f"/proc/self/fd/{fd}").st_uid)
        except OSError:
            pass
    return owners


# The racers below publish each change of what they put at the name (a counter the test reads:
# odd while it is there, even once it is gone), so that each open can be started in the phase it
# aims at. Timing alone does not do on a loaded machine: there a racer's sleeps stretch, and opens
# that start at random moments may all land in one phase, so that no open ever meets its file.
# The counter file is the test's (root's): it is opened before the racer becomes another user.
PHASES = """
import mmap as _mmap, os as _os, struct as _struct, sys as _sys
_shown = _mmap.mmap(_os.open(_sys.argv.pop(), _os.O_RDWR), 8)
_changes = 0
def changed():
    global _changes
    _changes += 1
    _shown[:8] = _struct.pack("Q", _changes)
"""


class Phases:
    """The test's side of PHASES: the counter's path for the racer's last argument, and a wait for
    the next phase of the racer's of the kind wanted."""

    def __init__(self, path):
        import mmap
        path.write_bytes(bytes(8))
        self.path = path
        self.shown = mmap.mmap(os.open(path, os.O_RDWR), 8)
        self.seen = 0

    def changes(self):
        import struct
        return struct.unpack("Q", self.shown[:8])[0]

    def wait(self, present, timeout=5.0):
        """Until the racer has begun a phase after the last one waited for, with its thing at the
        name (`present`) or gone from it; whether it did within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.changes()
            if now != self.seen and now % 2 == int(present):
                self.seen = now
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.0001)


RACER = PHASES + """
import os, sys, time
name, stop = sys.argv[1], sys.argv[2]
os.setgid(65534)
os.setuid(65534)
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    try:
        fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666)
    except FileExistsError:  # the engine's store, until the test removes it
        time.sleep(0.0002)
        continue
    os.fchmod(fd, 0o666)
    changed()
    time.sleep(0.0005)
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass
    os.close(fd)
    changed()
    time.sleep(0.0005)
"""


def opens_beside_a_racer(folder, racer, racer_args, held):
    """Opens a new store at folder/engine.db, over and over for a few seconds, while `racer` runs
    as another user with the name, its own arguments, a stop file and the counter of its phases;
    the opens start alternately while the racer's thing is at the name and while it is gone, and
    stop at the first open after which `held()` counts a descriptor it must not.
    (what `held` counted, refusals)"""
    import random

    path, stop = folder / "engine.db", folder / "stop"
    phases = Phases(folder / "phases")
    proc = subprocess.Popen([sys.executable, "-c", racer, str(path), *racer_args, str(stop), str(phases.path)])
    held_wrong, opened, refused, aimed = 0, 0, 0, 0
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (opened < 5 or refused == 0) and held_wrong == 0:
            assert proc.poll() is None, "the racer stopped"
            aimed += 1
            if not phases.wait(present=aimed % 2 == 1):
                continue
            time.sleep(random.uniform(0, 0.0005))  # anywhere in the phase, or past it
            try:
                engine = open_file(path)
            except RuntimeError as exc:
                assert str(exc).startswith("sqlite open: backend: sqlite "), exc
                refused += 1
                continue
            opened += 1
            held_wrong += held()
            ro.reset_engine()
            del engine
            gc.collect()
            for leftover in (path, folder / "engine.db-wal", folder / "engine.db-shm"):
                # The engine's own files, which keep the racer from its name; never the racer's.
                if leftover.exists() and not leftover.is_symlink() and leftover.stat().st_uid == os.geteuid():
                    leftover.unlink(missing_ok=True)
    finally:
        stop.touch()
        proc.wait(timeout=30)
    return held_wrong, refused


@as_root
def test_a_store_name_another_user_creates_and_removes_in_a_loop_never_becomes_the_store(tmp_path,
                                                                                         reachable_shared_folder):
    # Their file appears between the look at the path and the open: what the open holds is
    # examined, so the engine never writes into it and never answers as if it were its own.
    held_theirs, refused = opens_beside_a_racer(reachable_shared_folder, RACER, [],
                                                lambda: fd_owners().count(NOBODY))
    assert held_theirs == 0
    assert refused > 0  # the racer was there: every open either refused its file or made its own


LINK_RACER = PHASES + """
import os, sys, time
name, target, stop = sys.argv[1], sys.argv[2], sys.argv[3]
os.setgid(65534)
os.setuid(65534)
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    try:
        os.symlink(target, name)
    except FileExistsError:  # the engine's store, until the test removes it
        time.sleep(0.0002)
        continue
    changed()
    time.sleep(0.0003)
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass
    changed()
    time.sleep(0.0003)
"""


def descriptors_of(path):
    st = os.stat(path)
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            held += os.path.samestat(os.stat(f"/proc/self/fd/{fd}"), st)
        except OSError:
            pass
    return held


@as_root
def test_a_link_another_user_puts_at_a_new_store_name_never_makes_another_of_my_files_the_store(
        tmp_path, reachable_shared_folder):
    # Their link leads to a file of the engine's own user, so the file itself passes every check of
    # owner, type and links: only the name the open found it under tells it from the new store.
    other = tmp_path / "other.db"
    open_file(other)
    ro.reset_engine()
    gc.collect()
    tmp_path.chmod(0o755)  # their link must lead somewhere the kernel lets them name
    held_other, refused = opens_beside_a_racer(reachable_shared_folder, LINK_RACER, [str(other)],
                                               lambda: descriptors_of(other))
    assert held_other == 0
    assert refused > 0
    assert [r[0] for r in history(other)] == VERSIONS  # untouched, still a store of its own


PLANT_LOG = """
import os, sys
os.setgid(65534)
os.setuid(65534)
os.unlink(sys.argv[1])
fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666)
os.fchmod(fd, 0o666)
os.write(fd, bytes(1 << 22))
os.close(fd)
"""


class Reads:
    """Counts reads and writes of one file by anyone, through inotify."""

    def __init__(self, path):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        assert self.libc.inotify_add_watch(self.fd, os.fsencode(path), 0x1 | 0x2) >= 0  # IN_ACCESS | IN_MODIFY

    def any(self):
        try:
            return len(os.read(self.fd, 65536)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.fd)


@as_root
def test_the_checkpoint_worker_reads_no_log_another_user_put_in_place_of_the_stores(reachable_shared_folder):
    # In a folder shared with a group, a member can take the log's name away from the engine's
    # open log and put a file of theirs there: the checkpoint worker, whose connection opens the
    # log later, must not take their pages for the store's.
    import subprocess
    import sys
    from test_audit import Actor, append_chain

    path = group_store(reachable_shared_folder, 0o660)
    engine = open_file(path)
    subprocess.run([sys.executable, "-c", PLANT_LOG, f"{path}-wal"], check=True, timeout=30)
    reads = Reads(f"{path}-wal")
    try:
        append_chain(engine, Actor(), "t", 30)  # some 300 frames: the worker is asked at 200
        time.sleep(0.3)
        assert not reads.any()
    finally:
        reads.close()
    # The writer's own log, open since before, still holds every commit.
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 31


def folder(path, mode, owner=None, gid=None):
    path.mkdir()
    os.chown(path, -1 if owner is None else owner, -1 if gid is None else gid)
    path.chmod(mode)
    return path


def above_refusal(above, owner, mode, others=None):
    """The refusal of a store under `above`, a folder of `owner` with `mode` that `others` can write."""
    me = os.geteuid()
    if others is None:
        return (f'the folder "{above}" on the store\'s path is owned by uid {owner} with mode {mode:04o}, so its owner '
                "can rename the folder in it that leads to the store away and put another in its place, another of "
                f"this user's store folders among them: if that folder is this deployment's own, run `chown {me} "
                f"{above}`; otherwise keep the store inside folders that only this user (uid {me}) or root can write")
    who, drop = others
    return (f'the folder "{above}" on the store\'s path is owned by uid {owner} with mode {mode:04o}, and {who} can '
            "write it, so they can rename the folder in it that leads to the store away and put another in its place, "
            f"another of this user's store folders among them: if that folder is this deployment's own, run `chmod "
            f"{drop} {above}` (or `chmod +t {above}`); otherwise keep the store inside folders that only this user "
            f"(uid {me}) or root can write")


def own_folder_refusal(at, owner, mode, gid=None, acl=False, store=True):
    """The refusal of a store in `at`, a folder of `owner` with `mode`; `gid` where other members of its
    group can write it, `acl` where the users and groups its access list names can."""
    me = os.geteuid()
    if owner != me:
        who, remedy = "its owner", f"`chown {me} {at}`"
    elif acl:
        who, remedy = "the users and groups its access list names", f"`setfacl -b {at}`"
    elif gid is not None:
        who = f"other members of its group (gid {gid})"
        # Only the steps not taken yet: a store file to make, a set-group-id bit the folder lacks.
        db = at / "engine.db"
        share = (f"give the store file its group (gid {gid}) and mode 0660" if store else
                 f"create the store file with `touch {db}`, `chgrp {gid} {db}` and `chmod 0660 {db}`")
        if not mode & stat.S_ISGID:
            share += f" and run `chmod g+s {at}`"
        remedy = f"`chmod g-w {at}` (or `chmod +t {at}`), or, to share the store with that group, {share}"
    else:
        who, remedy = "other users", f"`chmod o-w {at}` (or `chmod +t {at}`)"
    return (f'the store\'s folder "{at}" is owned by uid {owner} with mode {mode:04o}, so {who} can rename the store '
            f"away and put another file in its place, another of this user's stores among them: if the folder is this "
            f"deployment's own, run {remedy}; otherwise keep the store in a folder of this user (uid {me}) or root")


def a_folder_above(owner, mode, gid=None, acl=False):
    """shared/cur/engine.db, `cur` the engine's 0700 folder inside `shared`, which is given `owner`, `mode`, `gid`
    ("own": the user's private group; "memberless": a group the test makes with no member), and with `acl` an entry
    of its access list that lets uid 65534 write it."""
    def lay(base, groups):
        group = private_group() if gid in ("own", "acl") else groups() if gid == "memberless" else gid
        shared = folder(base / "shared", mode, owner, group)
        folder(shared / "cur", 0o700)
        if acl:
            local_users.grant_in_access_list(shared, *{"read": (NOBODY, 5), "me": (os.geteuid(), 7)}.get(acl, (NOBODY,)))
        shown = stat.S_IMODE(os.stat(shared).st_mode)  # an access list's mask stands in the group bits
        if owner is not None:
            return shared / "cur" / "engine.db", above_refusal(shared, owner, mode)
        others = (("other users", "o-w") if mode & 0o002 else
                  ("the users and groups its access list names", "g-w") if acl else
                  (f"other members of its group (gid {group})", "g-w"))
        return shared / "cur" / "engine.db", above_refusal(shared, os.geteuid(), shown, others)
    lay.__name__ = f"a_folder_above_of_{owner}_{mode:o}_{gid}{'' if not acl else '_acl' if acl is True else f'_acl_{acl}'}"
    return lay


def a_missing_folder_below(owner, mode):
    """shared/cur/engine.db where `cur` is not there (yet): whoever can write `shared` can make it."""
    def lay(base, groups):
        shared = folder(base / "shared", mode, owner)
        return shared / "cur" / "engine.db", above_refusal(shared, owner, mode)
    lay.__name__ = f"a_missing_folder_in_one_of_{owner}_{mode:o}"
    return lay


def the_stores_own_folder(owner, mode, gid=None, store=None, acl=False):
    """shared/engine.db, `shared` given `owner`, `mode` and `gid` ("own": the user's private group); `store` the
    mode of a store file laid out in the folder's group beforehand (else the open makes its own); with `acl` an
    entry of the folder's access list lets uid 65534 write it."""
    def lay(base, groups):
        group = private_group() if gid == "own" else gid
        at = folder(base / "shared", mode, owner, group)
        if store is not None:
            (at / "engine.db").write_bytes(b"")
            os.chown(at / "engine.db", -1, group)
            (at / "engine.db").chmod(store)
        if acl:
            local_users.grant_in_access_list(at, *{"read": (NOBODY, 5), "me": (os.geteuid(), 7)}.get(acl, (NOBODY,)))
        others = mode & 0o020 and gid != "own"
        mode_shown = stat.S_IMODE(os.stat(at).st_mode)  # an access list's mask stands in the group bits
        return at / "engine.db", own_folder_refusal(at, os.geteuid() if owner is None else owner, mode_shown,
                                                    group if others else None, acl, store is not None)
    lay.__name__ = f"the_stores_own_folder_of_{owner}_{mode:o}_{gid}_{store and oct(store)}{'' if not acl else '_acl' if acl is True else f'_acl_{acl}'}"
    return lay


@as_root
@pytest.mark.parametrize("lay, opens", [
    # Another user could swap `cur` for another of this user's store folders, or the store for another store.
    (a_folder_above(NOBODY, 0o755), False),
    (a_folder_above(None, 0o755), True),
    (a_folder_above(None, 0o777), False),
    (a_folder_above(None, 0o1777), True),
    (a_folder_above(None, 0o775, NOBODY), False),   # a group with another member
    (a_folder_above(None, 0o775, "own"), True),     # the user's own group is the user
    (a_folder_above(None, 0o775, "memberless"), False),  # a process may hold a group no file lists a member of
    (a_folder_above(None, 0o775, "own", acl=True), False),  # an access list names another writer
    (a_missing_folder_below(NOBODY, 0o755), False),
    (the_stores_own_folder(NOBODY, 0o755), False),
    (the_stores_own_folder(None, 0o755), True),
    (the_stores_own_folder(None, 0o777), False),
    (the_stores_own_folder(None, 0o1777), True),
    # A group with another member may rename the stores in it: only a store shared with that group makes its
    # members the store's writers, and only where the folder's set-group-id bit gives their files its group.
    (the_stores_own_folder(None, 0o770, NOBODY), False),
    (the_stores_own_folder(None, 0o2770, NOBODY), False),
    (the_stores_own_folder(None, 0o2770, NOBODY, store=0o600), False),
    (the_stores_own_folder(None, 0o770, NOBODY, store=0o660), False),
    (the_stores_own_folder(None, 0o2770, NOBODY, store=0o660), True),
    (the_stores_own_folder(None, 0o770, "own"), True),
    (the_stores_own_folder(None, 0o770, "own", acl=True), False),
    (the_stores_own_folder(None, 0o2770, NOBODY, store=0o660, acl=True), False),
    (the_stores_own_folder(None, 0o770, "own", acl="read"), True),  # an entry that may not write is no writer
    (the_stores_own_folder(None, 0o770, "own", acl="me"), True),    # an entry naming this user is this user
    (a_folder_above(None, 0o775, "own", acl="read"), True),
])
def test_a_store_path_through_a_folder_another_user_can_rename_in_is_refused(tmp_path, made_group, lay, opens):
    base = folder(tmp_path / "base", 0o755)
    path, why = lay(base, made_group)
    if opens:
        open_file(path)
        assert [r[0] for r in history(path)] == VERSIONS
        return
    before = {p: os.lstat(p).st_mode for p in base.rglob("*")}
    with pytest.raises(RuntimeError) as exc:
        open_file(path)
    assert str(exc.value) == f'sqlite open: backend: sqlite open: refused: {why}: path "{path}"'
    assert {p: os.lstat(p).st_mode for p in base.rglob("*")} == before  # nothing made


@as_root
@pytest.mark.parametrize("source", ["the group file", "a userdb membership record"])
def test_a_store_folder_of_a_group_the_membership_database_gives_another_user_is_refused_with_chmod(tmp_path,
                                                                                                   source):
    # The group file lists only the engine's user; the membership another user has (`id` shows it) may come
    # from another source of the system's membership database, which the group entry never lists. That
    # user could rename the store away and put another in its place.
    import grp
    import pwd

    other = pwd.getpwuid(second_user())
    with contextlib.ExitStack() as stack:
        me = pwd.getpwuid(os.geteuid()).pw_name
        if source == "the group file":
            gid = stack.enter_context(local_users.made_group(me, other.pw_name))
        else:
            gid = stack.enter_context(local_users.made_group(me))
            stack.enter_context(local_users.userdb_membership(other.pw_name, grp.getgrgid(gid).gr_name))
        assert gid in os.getgrouplist(other.pw_name, other.pw_gid)
        at = folder(folder(tmp_path / "base", 0o755) / "shared", 0o770, None, gid)
        with pytest.raises(RuntimeError) as exc:
            open_file(at / "engine.db")
    why = own_folder_refusal(at, os.geteuid(), 0o770, gid, store=False)
    assert str(exc.value) == f'sqlite open: backend: sqlite open: refused: {why}: path "{at / "engine.db"}"'
    assert "`chmod g-w" in why and os.listdir(at) == []


FOLDER_SWAPPER = """
import os, sys, time
shared, other, stop = sys.argv[1], sys.argv[2], sys.argv[3]
os.setgid(65534)
os.setuid(65534)
cur, aside = os.path.join(shared, "cur"), os.path.join(shared, "cur.aside")
swaps, deadline = 0, time.monotonic() + 30
print("ready", flush=True)
while not os.path.exists(stop) and time.monotonic() < deadline:
    os.rename(cur, aside)
    os.symlink(other, cur)
    time.sleep(0.0003)
    os.unlink(cur)
    os.rename(aside, cur)
    swaps += 1
    time.sleep(0.0003)
print(swaps, flush=True)
"""


def marked_store(path, mark):
    open_file(path)
    ro.reset_engine()
    gc.collect()
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE mark (who TEXT)")
        db.executemany("INSERT INTO mark VALUES (?)", [(mark,)] * 300)
    db.close()


def store_state(path):
    import hashlib
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    with sqlite3.connect(path) as db:
        marks = db.execute("SELECT who, count(*) FROM mark GROUP BY who").fetchall()
        check = db.execute("PRAGMA integrity_check").fetchall()
    db.close()
    return marks, check, digest


@as_root
def test_opens_of_a_store_whose_folder_another_user_swaps_for_a_link_are_refused_and_both_stores_kept(
        reachable_shared_folder):
    import re
    import subprocess
    import sys

    shared = folder(reachable_shared_folder / "shared", 0o755)
    cur = folder(shared / "cur", 0o700)
    other = folder(reachable_shared_folder / "other", 0o700)
    mine, theirs_target = cur / "s.db", other / "s.db"
    marked_store(mine, "named")
    marked_store(theirs_target, "other")
    os.chown(shared, NOBODY, -1)  # from now on another user's folder: they may rename `cur` in it
    before = store_state(mine), store_state(theirs_target)
    stop = reachable_shared_folder / "stop"
    swapper = subprocess.Popen([sys.executable, "-c", FOLDER_SWAPPER, str(shared), str(other), str(stop)],
                               stdout=subprocess.PIPE, text=True)
    named = re.compile(rf'folder "{re.escape(str(shared))}"( on the store\'s path is | \()owned by uid {NOBODY}')
    try:
        assert swapper.stdout.readline() == "ready\n"
        for _ in range(40):
            with pytest.raises(RuntimeError) as exc:
                open_file(f"{shared}/cur/s.db")
            assert str(exc.value).startswith("sqlite open: backend: sqlite open: refused: "), exc.value
            assert named.search(str(exc.value)), exc.value
    finally:
        stop.touch()
        out, _ = swapper.communicate(timeout=30)
    assert int(out.strip()) > 0  # the swapper ran among the opens
    assert os.path.isdir(shared / "cur") and not os.path.islink(shared / "cur")
    assert (store_state(mine), store_state(theirs_target)) == before


@as_root
@pytest.mark.parametrize("kind, what", [("fifo", f"a FIFO, owned by uid {NOBODY} with mode 0666"),
                                        ("link", f"a symbolic link, owned by uid {NOBODY} with mode 0777")])
def test_a_fifo_or_link_planted_at_the_log_as_the_store_appears_is_named_and_no_store_is_left(
        reachable_shared_folder, kind, what):
    # SQLite removes a log it finds beside an empty database, by name: that removal is the engine's
    # file layer's to refuse, as an open of the log would be, and theirs is left where it was.
    import re

    def refused(text, path):
        log = f"{path}-wal"
        assert re.fullmatch(
            rf'sqlite open: backend: sqlite open: refused: the write-ahead log "{re.escape(log)}" is {what}, so it '
            rf"cannot hold the engine's pages: .+: path \"{re.escape(str(path))}\"", text), text
        assert os.lstat(log).st_uid == NOBODY

    assert opens_as_a_watcher_plants(reachable_shared_folder, kind, refused, rounds=12, enough=3) > 0


FILE_SIZE_LIMITED = """
import resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails (EFBIG) instead of ending the process
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
import rodad_ovizara as ro
try:
    ro.Engine(sys.argv[1], "k")
except RuntimeError as exc:
    print(exc)
"""


@pytest.mark.parametrize("name", ["engine.db", "app-journal", "app-wal"])
@pytest.mark.parametrize("store", ["new", "the deployment's empty file"])
def test_an_open_that_fails_after_making_the_store_removes_it_and_only_it(tmp_path, store, name):
    # The migrations outgrow what the process may write: a failure that no file check names. A store
    # named as a side file would be is a store as much as any.
    import subprocess
    import sys

    path = tmp_path / name
    if store != "new":
        path.write_bytes(b"")
        path.chmod(0o600)
    done = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMITED, f"sqlite:///{path}"], capture_output=True,
                          text=True, timeout=60)
    assert done.stdout.startswith("migrations: migration: sqlite migrations: "), (done.stdout, done.stderr)
    assert path.exists() == (store != "new")


@pytest.fixture
def made_group():
    """Makes groups (`make(*member_names)` gives the gid of a new one); all are removed afterwards."""
    with contextlib.ExitStack() as stack:
        yield lambda *members: stack.enter_context(local_users.made_group(*members))


def engine_without_override(dsn, groups):
    """Builds an engine in a child that runs as this user (root) in `groups` but without the power
    to pass over file modes, so that modes bind it as they bind any other user. The exception's
    class name and text, or None when the engine was built."""
    import ctypes
    import json
    import subprocess
    import sys
    from racing import CONSTRUCT

    prctl = ctypes.CDLL(None, use_errno=True).prctl

    def drop():  # from the bounding set: the program the child runs never gets them
        for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                os._exit(97)

    args = json.dumps({"dsn": dsn, "signing_key_id": "test-deployment-key", "kwargs": {}})
    done = subprocess.run([sys.executable, "-c", CONSTRUCT, args], extra_groups=groups, preexec_fn=drop,
                          capture_output=True, text=True, timeout=60)
    if done.returncode == 97:
        pytest.skip("this process cannot give up the power to pass over file modes")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return tuple(result) if result else None


def member_commits(path):
    """A member's writer that commits a row and dies before any checkpoint: the row is in its log alone."""
    def commit():
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("CREATE TABLE member_mark (who TEXT)")
        db.execute("INSERT INTO member_mark VALUES ('member')")
    return commit


def run_remedy(text, member_uid, member_groups):
    """Runs the commands a refusal names, each as the user it names ("have uid N run `…`") or as this user."""
    import re
    import shlex
    for who, command in re.findall(r"(?:have uid (\d+) run )?`([^`]+)`", text):
        argv = shlex.split(command)
        if who:
            assert int(who) == NOBODY, text
            pid = os.fork()
            if pid == 0:
                try:
                    os.setgroups(member_groups)
                    os.setgid(member_groups[0])
                    os.setuid(member_uid)
                    os.execvp(argv[0], argv)
                finally:
                    os._exit(127)
            assert os.waitpid(pid, 0)[1] == 0, command
        else:
            subprocess.run(argv, check=True)


def regroup_refusal(path, role, files, members_own, shared):
    """The refusal of a member's side files (`files`, the first refused) that took the member's own group
    in the store's 2770 folder: its owner gives each of them the folder's group."""
    named = " ".join(str(p) for p in files)
    return (f'sqlite open: backend: sqlite open: refused: the {role} "{files[0]}" belongs to uid {NOBODY} and '
            f"group {members_own} with mode 0660, so the engine's user (uid {os.geteuid()}) cannot open it: it is "
            f'not in the group of the folder "{path.parent}" (group {shared}, mode 2770): have uid {NOBODY} run `chgrp '
            f'{shared} {named}`, which keeps what {"they hold" if len(files) > 1 else "it holds"}: path "{path}"')


@as_root
@pytest.mark.parametrize("folder_mode", [0o770, 0o2770], ids=["0770", "2770"])
def test_a_members_side_files_the_engine_cannot_open_are_named_with_a_remedy_that_keeps_what_they_hold(
        reachable_shared_folder, made_group, folder_mode):
    # The engine's user and uid 65534 share a group; the member's own group is theirs alone. The member
    # commits and dies before a checkpoint, so its log holds a transaction: the remedies must keep it.
    shared = made_group("root", "nobody")
    members_own = made_group("nobody")
    path = group_store(reachable_shared_folder, 0o660, gid=shared, folder_mode=folder_mode)
    folder = path.parent
    wal, shm = pathlib.Path(f"{path}-wal"), pathlib.Path(f"{path}-shm")
    os.waitpid(as_member(member_commits(path), gid=members_own, groups=[shared]), 0)
    assert wal.stat().st_size > 0

    dsn = f"sqlite:///{path}"
    if folder_mode & stat.S_ISGID:  # the member's files take the folder's group, which the engine is in
        assert {os.lstat(p).st_gid for p in (wal, shm)} == {shared}
        assert engine_without_override(dsn, [shared]) is None
    else:
        assert {os.lstat(p).st_gid for p in (wal, shm)} == {members_own}
        # Without the set-group-id bit the folder's members are no writers of the store: the folder first.
        refused = engine_without_override(dsn, [shared])
        assert refused == ("RuntimeError", "sqlite open: backend: sqlite open: refused: "
                           f'{own_folder_refusal(folder, os.geteuid(), 0o770, shared)}: path "{path}"')
        folder.chmod(0o2770)  # the store is already its group's and 0660: what is left of that remedy
        refused = engine_without_override(dsn, [shared])
        assert refused == ("RuntimeError", regroup_refusal(path, "write-ahead log", [wal, shm], members_own, shared))
        run_remedy(refused[1], NOBODY, [members_own, shared])
        assert engine_without_override(dsn, [shared]) is None
    assert [r[0] for r in history(path)] == VERSIONS
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT who FROM member_mark").fetchall() == [("member",)]
    db.close()


def member_leaves_a_hot_journal(path):
    """A member's writer in rollback-journal mode that dies inside its transaction: its journal is hot."""
    def write():
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA journal_mode = DELETE")
        db.execute("BEGIN IMMEDIATE")
        db.execute("CREATE TABLE member_mark (who TEXT)")
        db.execute("INSERT INTO member_mark VALUES ('member')")
    return write


@as_root
@pytest.mark.parametrize("left", ["its log and shared memory", "its log alone", "a hot rollback journal"])
def test_the_chgrp_remedy_for_a_members_files_names_the_files_it_left(reachable_shared_folder, made_group, left):
    # A member's files that took its own group in a folder that had no set-group-id bit then: the remedy
    # its owner runs names each of them, and only them, so that it runs as given and the next start opens.
    shared = made_group("root", "nobody")
    members_own = made_group("nobody")
    path = group_store(reachable_shared_folder, 0o660, gid=shared, folder_mode=0o770)
    folder = path.parent
    wal, shm, journal = (pathlib.Path(f"{path}{suffix}") for suffix in ("-wal", "-shm", "-journal"))
    action = member_leaves_a_hot_journal(path) if left == "a hot rollback journal" else member_commits(path)
    os.waitpid(as_member(action, gid=members_own, groups=[shared]), 0)
    if left == "its log alone":
        shm.unlink()  # holds nothing the log does not: a reader that went away may leave none
    left_files = {"its log and shared memory": [wal, shm], "its log alone": [wal], "a hot rollback journal": [journal]}[left]
    assert sorted(p for p in (wal, shm, journal) if p.exists()) == sorted(left_files)
    assert {os.lstat(p).st_gid for p in left_files} == {members_own}
    folder.chmod(0o2770)
    dsn = f"sqlite:///{path}"
    refused = engine_without_override(dsn, [shared])
    role = "rollback journal" if left == "a hot rollback journal" else "write-ahead log"
    assert refused == ("RuntimeError", regroup_refusal(path, role, left_files, members_own, shared))
    run_remedy(refused[1], NOBODY, [members_own, shared])
    assert engine_without_override(dsn, [shared]) is None
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        marks = db.execute("SELECT name FROM sqlite_master WHERE name = 'member_mark'").fetchall()
        if left != "a hot rollback journal":
            assert db.execute("SELECT who FROM member_mark").fetchall() == [("member",)]
        else:
            assert marks == []  # the member's transaction never committed: its journal rolled it back
    db.close()


FOLDER_TOGGLER = PHASES + """
import os, sys, time
name, kind, target, stop = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
os.setgid(65534)
os.setuid(65534)
os.umask(0)
toggles, found, deadline = 0, [], time.monotonic() + 60
print("ready", flush=True)
while not os.path.exists(stop) and time.monotonic() < deadline:
    if kind == "folder":
        os.mkdir(name, 0o777)
    else:
        os.symlink(target, name)
    changed()
    time.sleep(0.0002)
    if kind == "folder":
        for entry in os.listdir(name):  # whatever the engine made in their folder is theirs now
            found.append(entry)
            os.unlink(os.path.join(name, entry))
        os.rmdir(name)
    else:
        os.unlink(name)
    toggles += 1
    changed()
    time.sleep(0.0002)
print(toggles, ",".join(sorted(set(found))), flush=True)
"""


def starts_while_another_user_toggles(shared, kind, target="", starts=150):
    """Starts an engine on shared/d/x.db `starts` times while uid 65534 makes and removes `d` (a folder
    of theirs, or with `kind` "link" a link of theirs to `target`), alternately while `d` is there
    and while it is gone. Every start must fail: with the open's own text for a missing folder, or
    refused naming `d`. (missing, refused, toggles, found): `found` the names the engine left in
    their folder."""
    import random
    import re
    d, stop = shared / "d", shared / "stop"
    path = d / "x.db"
    phases = Phases(shared / "phases")
    toggler = subprocess.Popen([sys.executable, "-c", FOLDER_TOGGLER, str(d), kind, str(target), str(stop),
                                str(phases.path)], stdout=subprocess.PIPE, text=True)
    missing = refused = 0
    naming_d = re.compile(rf'^sqlite open: backend: sqlite open: refused: .*"{re.escape(str(d))}(/x\.db)?"')
    try:
        assert toggler.stdout.readline() == "ready\n"
        for start in range(starts):
            phases.wait(present=start % 2 == 0)
            time.sleep(random.uniform(0, 0.0002))  # anywhere in the phase, or past it
            try:
                engine = open_file(path)
            except RuntimeError as exc:
                text = str(exc)
                if text == f'sqlite open: backend: sqlite open: unable to open database file: path "{path}"':
                    missing += 1
                else:
                    assert naming_d.search(text), text
                    refused += 1
                continue
            ro.reset_engine()
            del engine
            gc.collect()
            pytest.fail("a start opened a store through a folder of another user's")
    finally:
        stop.touch()
        out, _ = toggler.communicate(timeout=60)
    toggles, _, found = out.strip().partition(" ")
    return missing, refused, int(toggles), found


@as_root
def test_starts_on_a_folder_another_user_makes_and_removes_never_make_the_store_in_it(reachable_shared_folder):
    # Their folder may appear between the look at the path and the open, and SQLite would make the
    # store in it a moment after its folder was missing: the open walks what was checked.
    missing, refused, toggles, found = starts_while_another_user_toggles(reachable_shared_folder, "folder")
    assert found == ""  # nothing of the engine's was ever made in their folder
    assert toggles > 0 and missing > 0 and refused > 0  # the two sides overlapped


@as_root
def test_starts_through_a_link_another_user_puts_at_a_folder_name_never_reach_my_other_store(
        tmp_path, reachable_shared_folder):
    mine = folder(tmp_path / "mine", 0o755)
    other = folder(mine / "other", 0o700)
    marked_store(other / "x.db", "other")
    before = store_state(other / "x.db")
    missing, refused, toggles, _ = starts_while_another_user_toggles(reachable_shared_folder, "link", other,
                                                                     starts=400)
    assert toggles > 0 and missing > 0 and refused > 0
    assert store_state(other / "x.db") == before
    assert sorted(p.name for p in other.iterdir()) == ["x.db"]  # no log or shared memory of a start's


SWAP_STORES = """
import os, sys
first, second, gid = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.setgroups([gid])
os.setgid(gid)
os.setuid(65534)
os.rename(first, first + ".swap")
os.rename(second, first)
os.rename(first + ".swap", second)
"""


@as_root
@pytest.mark.parametrize("name", ["engine.db", "app-journal"])
def test_a_held_store_reopened_by_name_after_a_member_swaps_two_stores_is_refused(reachable_shared_folder, made_group,
                                                                                   name):
    # In a folder shared with a store's group its members may rename the stores: the checkpoint
    # worker's connection, opened by name after the swap, must not take the other store for this one
    # and copy this one's log into it, whatever the store is called.
    from test_audit import Actor, append_chain

    gid = made_group("root", "nobody")
    path = group_store(reachable_shared_folder, 0o660, gid=gid, name=name)
    second = path.parent / "second.db"
    second.write_bytes(b"")  # another store shared with the group, laid out as the first
    os.chown(second, -1, gid)
    second.chmod(0o660)
    marked_store(second, "second")
    before = store_state(second)
    engine = open_file(path)
    swap = [sys.executable, "-c", SWAP_STORES, str(path), str(second), str(gid)]
    subprocess.run(swap, check=True, timeout=30)
    append_chain(engine, Actor(), "t", 40)  # some 400 frames: the worker is asked at 200, opens by name
    time.sleep(0.3)
    subprocess.run(swap, check=True, timeout=30)  # back
    assert json.loads(engine.audit_next_chain_position("t"))["next_sequence_number"] == 41
    ro.reset_engine()
    del engine
    gc.collect()
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    db.close()
    assert store_state(second)[:2] == before[:2]  # its rows, and whole
    assert json.loads(open_file(path).audit_next_chain_position("t"))["next_sequence_number"] == 41


LOCKED_OUT = """
import resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))
import rodad_ovizara as ro
try:
    ro.Engine(sys.argv[1], "k")
except RuntimeError as exc:
    print(exc)
"""

CLIENT_OF_A_NEW_STORE = AWAIT_CREATION + """
import sqlite3
folder, name = sys.argv[1], sys.argv[2]
fd = watch(folder)
print("ready", flush=True)
await_creation(fd, name)
try:
    db = sqlite3.connect(f"file:{os.path.join(folder, name)}?mode=rw", uri=True, isolation_level=None, timeout=60)
    db.execute("SELECT count(*) FROM sqlite_master").fetchone()
except sqlite3.OperationalError:
    print("late", flush=True)  # the engine's start had ended and removed its store
    sys.exit(0)
print("connected", flush=True)
sys.stdin.readline()  # until the engine's start has ended
try:
    db.execute("BEGIN IMMEDIATE")
    db.execute("CREATE TABLE client_mark (who TEXT)")
    db.execute("INSERT INTO client_mark VALUES ('client')")
    db.execute("COMMIT")
except sqlite3.OperationalError as exc:
    # The start's cleanup shut this connection out before it wrote and took the store away: its
    # write must fail here rather than commit into a file no name reaches.
    print("write failed:", exc, flush=True)
    sys.exit(0)
print("committed", flush=True)
db.close()
"""


def test_a_failed_first_open_leaves_the_store_another_client_opened_and_says_so(tmp_path):
    # Another client of the same user opens the new store while the engine's first open runs; that
    # open then fails (the migrations outgrow what the process may write). The store must stay where
    # its name is, for the client's commit to reach it; a store no one else opened goes, as before.
    kept = 0
    for attempt in range(5):
        folder = tmp_path / f"round{attempt}"
        folder.mkdir(0o700)
        path = folder / "engine.db"
        client = subprocess.Popen([sys.executable, "-c", CLIENT_OF_A_NEW_STORE, str(folder), path.name],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert client.stdout.readline() == "ready\n"
            done = subprocess.run([sys.executable, "-c", LOCKED_OUT, f"sqlite:///{path}", str(1 << 20)],
                                  capture_output=True, text=True, timeout=60)
            client.stdin.write("go\n")
            client.stdin.flush()
            client.stdin.close()
            client_said = client.stdout.readline()
            client_wrote = client.stdout.readline()
            assert client.wait(timeout=60) == 0
        finally:
            if client.poll() is None:
                client.kill()
        assert done.stdout.startswith("migrations: migration: sqlite migrations: "), (done.stdout, done.stderr)
        left = f'; the store file "{path}" that this open made is left in place, since another connection has it open'
        if done.stdout.rstrip("\n").endswith(left):
            assert client_said == "connected\n"
            assert client_wrote == "committed\n"
            with sqlite3.connect(path) as db:
                assert db.execute("SELECT who FROM client_mark").fetchall() == [("client",)]
            db.close()
            kept += 1
            break
        assert not path.exists()  # no one else had written into it: the store this open made is gone
        assert client_wrote != "committed\n"  # nothing committed into the file the start removed
    assert kept == 1  # a client was connected while the start failed


@pytest.mark.parametrize("limit", [1 << 12, 1 << 16, 200_000, 1 << 20])
def test_a_failed_first_open_no_one_else_opened_leaves_nothing_behind(tmp_path, limit):
    # No other client: whichever statement outgrew what the process may write (the first pragmas, an
    # early or a late migration), the only lock on the new store is this open's own failed connection's.
    # The store goes, and so do the log and shared memory the open made beside it.
    place = folder(tmp_path / "place", 0o700)
    path = place / "engine.db"
    done = subprocess.run([sys.executable, "-c", LOCKED_OUT, f"sqlite:///{path}", str(limit)],
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith(("sqlite open: backend: sqlite pragmas: ",
                                   "migrations: migration: sqlite migrations: ")), (done.stdout, done.stderr)
    assert "left in place" not in done.stdout
    assert sorted(os.listdir(place)) == []


@pytest.mark.parametrize("name", ["app-journal", "app-wal", "app-shm"])
@pytest.mark.parametrize("umask", [0o022, 0o000])
def test_a_store_named_as_a_side_file_would_be_is_made_as_a_store(tmp_path, name, umask):
    # What a file is comes from how SQLite opens it, not from its name.
    path = folder(tmp_path / "place", 0o700) / name
    old = os.umask(umask)
    try:
        open_file(path).task_get("t1")
    finally:
        os.umask(old)
    assert side_files(path) == {"": 0o600, "-wal": 0o600, "-shm": 0o600}
    assert [r[0] for r in history(path)] == VERSIONS


@as_root
@pytest.mark.parametrize("name", ["app-journal", "app-wal", "app-shm"])
def test_a_group_store_named_as_a_side_file_would_be_opens_as_laid_out(reachable_shared_folder, name):
    path = group_store(reachable_shared_folder, 0o660, name=name)
    os.waitpid(as_member(member_reads(path)), 0)  # a member's reader leaves its side files
    open_file(path).task_get("t1")
    assert [r[0] for r in history(path)] == VERSIONS


CLIENT_COMMITS_FROM_CREATION = AWAIT_CREATION + """
import sqlite3
folder, name, commits = sys.argv[1], sys.argv[2], int(sys.argv[3])
fd = watch(folder)
print("ready", flush=True)
await_creation(fd, name)
committed = 0
try:
    # As a plain client does: a connection for each commit, closed after it.
    for i in range(commits):
        db = sqlite3.connect(f"file:{os.path.join(folder, name)}?mode=rw", uri=True, isolation_level=None, timeout=60)
        db.execute("BEGIN IMMEDIATE")
        db.execute("CREATE TABLE IF NOT EXISTS client_mark (n INTEGER)")
        db.execute("INSERT INTO client_mark VALUES (?)", (i,))
        db.execute("COMMIT")
        db.close()
        committed += 1
except sqlite3.Error as exc:
    print("stopped:", exc, file=sys.stderr, flush=True)
print(committed, flush=True)
"""


def client_watching(script, place, name, *args):
    """A client in another process running `script` on the store `name` in `place`, once it watches for the
    store to appear."""
    client = subprocess.Popen([sys.executable, "-c", script, str(place), name, *args], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert client.stdout.readline() == "ready\n"
    return client


def client_rows(path):
    """The rows a plain client reads back from the store at `path`; 0 where no file or table is there."""
    if not path.exists():
        return 0
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return db.execute("SELECT count(*) FROM client_mark").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        db.close()


@pytest.mark.parametrize("commits", [1, 100])
def test_a_failed_first_open_never_removes_a_clients_commits(tmp_path, commits):
    # A client of the same user commits into the new store from the moment it appears, one connection
    # a commit (one commit alone: its connection is gone by the time the start fails); the start then
    # fails (the migrations outgrow what the process may write). Every commit the client was told of
    # must be in the file; a file the start removed held none.
    starts, overlapped = 16, 0
    for start in range(starts):
        place = folder(tmp_path / f"start{start}", 0o700)
        path = place / "engine.db"
        client = client_watching(CLIENT_COMMITS_FROM_CREATION, place, path.name, str(commits))
        try:
            done = subprocess.run([sys.executable, "-c", LOCKED_OUT, f"sqlite:///{path}", str(1 << 16)],
                                  capture_output=True, text=True, timeout=120)
            committed = int(client.stdout.readline())
            assert client.wait(timeout=120) == 0
        finally:
            if client.poll() is None:
                client.kill()
        assert done.stdout.startswith("migrations: migration: sqlite migrations: "), (done.stdout, done.stderr)
        assert client_rows(path) == committed, (done.stdout, committed)
        if path.exists():
            assert f'; the store file "{path}" that this open made is left in place, since ' in done.stdout
        if committed:
            overlapped += 1
    assert overlapped > 0  # the client's commits met the failed starts


CLIENT_HOLDS_A_WRITE = AWAIT_CREATION + """
import signal, sqlite3, time
folder, name = sys.argv[1], sys.argv[2]
fd = watch(folder)
print("ready", flush=True)
engine = int(sys.stdin.readline())
await_creation(fd, name)
# The engine stands still while the client asks for the write lock, and goes on once it has it.
os.kill(engine, signal.SIGSTOP)
db = sqlite3.connect(f"file:{os.path.join(folder, name)}?mode=rw", uri=True, isolation_level=None, timeout=0)
while True:
    try:
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("BEGIN IMMEDIATE")
        break
    except sqlite3.OperationalError:
        os.kill(engine, signal.SIGCONT)
        time.sleep(0.0005)
        os.kill(engine, signal.SIGSTOP)
os.kill(engine, signal.SIGCONT)
print("holding", flush=True)
sys.stdin.readline()  # until the engine's start has ended
try:
    for statement in ("CREATE TABLE client_mark (n INTEGER)", "INSERT INTO client_mark VALUES (1)", "COMMIT"):
        db.execute(statement)
    print("committed", flush=True)
except sqlite3.Error as exc:
    print("write failed:", exc, flush=True)
"""


@pytest.mark.long  # waits out the engine's 30-second busy wait
def test_a_failed_first_open_leaves_the_store_a_client_holds_a_write_on_past_the_busy_wait(tmp_path):
    # The client holds its write past the engine's 30-second wait: the start fails, its cleanup cannot
    # lock the store, and the store must be there for the client's commit. The client wins the write
    # lock only between two of the start's transactions; on a loaded machine the start can run
    # through all of them between two of the client's tries, and then succeeds with nothing to
    # show: that start is tried again in a folder of its own.
    for attempt in range(8):
        place = folder(tmp_path / f"place{attempt}", 0o700)
        path = place / "engine.db"
        client = client_watching(CLIENT_HOLDS_A_WRITE, place, path.name)
        try:
            engine = subprocess.Popen([sys.executable, "-c", LOCKED_OUT, f"sqlite:///{path}", str(1 << 30)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            client.stdin.write(f"{engine.pid}\n")
            client.stdin.flush()
            assert client.stdout.readline() == "holding\n"
            out, err = engine.communicate(timeout=120)
            client.stdin.write("go\n")
            client.stdin.close()
            client_said = client.stdout.readline()
            assert client.wait(timeout=60) == 0
        finally:
            for proc in (client, locals().get("engine")):
                if proc is not None and proc.poll() is None:
                    proc.kill()
        if out or err or engine.returncode != 0:
            break
    assert "database is locked" in out, (out, err)
    assert out.rstrip("\n").endswith(
        f'; the store file "{path}" that this open made is left in place, since another connection has it open'), out
    assert client_said == "committed\n"
    assert client_rows(path) == 1


FOLDER_EXCHANGER = """
import ctypes, os, sys
d, link, stop = sys.argv[1], sys.argv[2], sys.argv[3]
renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
print("ready", flush=True)
swaps = 0
while not os.path.exists(stop):
    renameat2(-100, d.encode(), -100, link.encode(), 2)  # RENAME_EXCHANGE: the name is always there
    swaps += 1
print(swaps, flush=True)
"""


@as_root
def test_a_link_swapped_in_for_a_checked_folder_is_refused_by_the_open_itself(tmp_path):
    # `d` is a folder the checks take, swapped again and again with another user's link to another
    # of this user's store folders: a start that checked the folder and meets the link as it walks
    # the path must refuse it there, and no start ever reaches the other store.
    mine = folder(tmp_path / "mine", 0o755)
    other = folder(mine / "other", 0o700)
    marked_store(other / "x.db", "other")
    before = store_state(other / "x.db")
    d, link, stop = mine / "d", mine / "d.link", mine / "stop"
    folder(d, 0o700)
    link.symlink_to(other)
    os.lchown(link, NOBODY, NOBODY)
    path = d / "x.db"
    exchanger = subprocess.Popen([sys.executable, "-c", FOLDER_EXCHANGER, str(d), str(link), str(stop)],
                                 stdout=subprocess.PIPE, text=True)
    walked = 0
    try:
        assert exchanger.stdout.readline() == "ready\n"
        # At least 300 starts, and more while none has met the link yet: on a loaded machine the
        # swaps may fall between the starts for a while.
        for start in range(3000):
            if walked and start >= 300:
                break
            try:
                engine = open_file(path)
            except RuntimeError as exc:
                # Refused by the checks or by the walk, or the store moved away under a start that opened it.
                text = str(exc)
                if f'the path went through the symbolic link "{d}" (owned by uid {NOBODY}) when the store was opened' \
                        in text:
                    walked += 1
                continue
            ro.reset_engine()
            del engine
            gc.collect()
    finally:
        stop.touch()
        exchanger.communicate(timeout=60)
    assert walked > 0  # starts met the link past the check
    assert store_state(other / "x.db") == before
    assert sorted(p.name for p in other.iterdir()) == ["x.db"]


LEAVE_COMMITS_IN_THE_LOG = """
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA journal_mode = WAL")
db.execute("PRAGMA wal_autocheckpoint = 0")
db.execute("CREATE TABLE client_mark (n INTEGER)")
for i in range(30):
    db.execute("INSERT INTO client_mark VALUES (?)", (i,))
os._exit(0)  # no close: the commits are in the log alone
"""


def test_a_log_with_a_second_name_is_refused_with_a_remedy_that_keeps_its_commits(tmp_path):
    # A hard-link backup of the log (`cp -al`): the refusal's remedy, followed as it reads, keeps every
    # commit the log holds.
    place = folder(tmp_path / "place", 0o700)
    path = place / "engine.db"
    open_file(path)
    ro.reset_engine()
    gc.collect()
    subprocess.run([sys.executable, "-c", LEAVE_COMMITS_IN_THE_LOG, str(path)], check=True, timeout=60)
    wal = pathlib.Path(f"{path}-wal")
    backup = place / "backup" / "engine.db-wal"
    backup.parent.mkdir()
    os.link(wal, backup)
    with pytest.raises(RuntimeError) as exc:
        open_file(path)
    assert str(exc.value) == (
        f'sqlite open: backend: sqlite open: refused: the write-ahead log "{wal}" has 2 links (owned by uid '
        f"{os.geteuid()} with mode {stat.S_IMODE(wal.stat().st_mode):04o}), so whoever holds another of its names can "
        f'read and edit it: remove its other names, which keeps what it holds: path "{path}"')
    backup.unlink()  # its other name
    open_file(path).task_get("t1")
    ro.reset_engine()
    gc.collect()
    assert client_rows(path) == 30


def former_owner_commits(path, suffix):
    """The store's former owner (uid 65534) commits 30 rows and dies: with "-wal" they are in its log
    alone; with "-journal" a larger transaction under way had spilled into the store, and only the hot
    journal it leaves can take the store back to those 30 rows."""
    def commit():
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA journal_mode = " + ("WAL" if suffix == "-wal" else "DELETE"))
        db.execute("PRAGMA wal_autocheckpoint = 0")
        db.execute("CREATE TABLE client_mark (n INTEGER, pad BLOB)")
        for i in range(30):
            db.execute("INSERT INTO client_mark VALUES (?, zeroblob(500))", (i,))
        if suffix == "-journal":
            db.execute("PRAGMA cache_size = 2")
            db.execute("BEGIN")
            db.execute("UPDATE client_mark SET pad = zeroblob(700)")
            for i in range(2000):
                db.execute("INSERT INTO client_mark VALUES (?, zeroblob(500))", (-i,))
    return commit


@as_root
@pytest.mark.parametrize("suffix", ["-wal", "-journal"])
def test_a_store_given_to_this_user_keeps_its_former_owners_log_by_the_remedies(reachable_shared_folder, suffix):
    # The store was another service user's, who committed and died with its log or hot journal beside
    # it; the store is then given to the engine's user. Each refusal's remedy, followed as it reads,
    # keeps every committed row.
    import re

    me = os.geteuid()
    place = folder(reachable_shared_folder / "place", 0o755)
    path = place / "engine.db"
    open_file(path)
    ro.reset_engine()
    gc.collect()
    for mine in (place, path):
        os.chown(mine, NOBODY, NOBODY)
    os.waitpid(as_member(former_owner_commits(path, suffix)), 0)
    side = pathlib.Path(f"{path}{suffix}")
    assert side.stat().st_uid == NOBODY and side.stat().st_size > 0
    os.chown(place, 0, 0)
    texts = []
    for _ in range(4):
        try:
            open_file(path).task_get("t1")
            break
        except RuntimeError as exc:
            text = str(exc)
            texts.append(text)
        if f"run `chown {me}` on it" in text:
            os.chown(path, me, -1)
        elif (named := re.search(r"run `chown (\d+) ([^`]+)`", text)) is not None:
            for each in named[2].split(" "):
                os.chown(each, int(named[1]), -1)
        else:
            moved = re.search(r'the [a-z -]+ "([^"]+)" .*: move it aside', text)
            assert moved is not None, text
            os.rename(moved[1], f"{moved[1]}.aside")
    else:
        pytest.fail(f"still refused: {texts}")
    ro.reset_engine()
    gc.collect()
    assert client_rows(path) == 30
    assert f"{SIDE_ROLES[suffix]} \"{side}\"" in "".join(texts)
    # The remedy names every file of the former owner's beside the store, its shared memory too where the
    # log left one: a start after it refuses none of them.
    shm = pathlib.Path(f"{path}-shm")
    remedy = f"`chown {me} {side} {shm}`, which keeps what they hold" if suffix == "-wal" else \
        f"`chown {me} {side}`, which keeps what it holds"
    assert f"if it is this store's, run {remedy}" in "".join(texts)
    assert not any(f'shared-memory file "{shm}"' in text for text in texts), texts


def members_log_refusal(path):
    """The text of the refused open of the store at `path`."""
    with pytest.raises(RuntimeError) as exc:
        open_file(path)
    return str(exc.value)


def members_log_refused(path, why):
    """The refusal of the log uid 65534, a member of the store's group 65534, left beside `path`, for `why`."""
    wal = pathlib.Path(f"{path}-wal")
    return (f'sqlite open: backend: sqlite open: refused: the write-ahead log "{wal}" belongs to uid {NOBODY} with '
            f"mode {stat.S_IMODE(wal.lstat().st_mode):04o}, a member of the store's group (gid {NOBODY}), but {why}: "
            f'path "{path}"')


def member_checkpoints(path):
    """A member's connection that reads the store and closes, its close checkpointing and removing the log."""
    def read_and_close():
        db = sqlite3.connect(path)
        db.execute("SELECT count(*) FROM member_mark").fetchone()
        db.close()
    return read_and_close


@as_root
@pytest.mark.parametrize("remedy", ["the group's write given back", "the member's own checkpoint first"])
def test_a_members_log_beside_a_store_its_group_may_no_longer_write_is_kept_by_the_remedy(reachable_shared_folder,
                                                                                          remedy):
    # A member committed while the store was its group's to write; then the group's write was taken
    # away (the folder too, so that the folder's rule lets it by). Each way out the refusal names keeps
    # the member's committed row.
    path = group_store(reachable_shared_folder, 0o660)
    os.waitpid(as_member(member_commits(path)), 0)  # its row is in its log alone
    path.chmod(0o640)
    path.parent.chmod(0o2750)
    wal = pathlib.Path(f"{path}-wal")
    assert members_log_refusal(path) == members_log_refused(path, (
        "the store (mode 0640) is not writable by its group, so its members are no writers of it: the file may hold "
        "transactions that member committed, so keep it and give the store its group write back with `chmod g+w "
        f"{path}`, which makes the file the store's own again; to take the group's write away for good, first have "
        f"uid {NOBODY} open the store and close it while the store and its folder have their group write, so that its "
        f"own connection checkpoints its log into the store and removes it, then run `chmod g-w {path}`"))
    path.chmod(0o660)  # `chmod g+w`
    if remedy == "the member's own checkpoint first":
        path.parent.chmod(0o2770)
        os.waitpid(as_member(member_checkpoints(path)), 0)
        assert not wal.exists()
        path.chmod(0o640)  # `chmod g-w`, and the folder's as before
        path.parent.chmod(0o2750)
    open_file(path).task_get("t1")
    ro.reset_engine()
    gc.collect()
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        assert db.execute("SELECT who FROM member_mark").fetchall() == [("member",)]
    db.close()


def can_open_as(uid, path):
    """Whether `uid` (in no group of the store's) may open `path` for reading."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            os.close(os.open(path, os.O_RDONLY))
            os._exit(0)
        except OSError:
            os._exit(1)
        finally:
            os._exit(2)
    return os.waitpid(pid, 0)[1] == 0


@as_root
def test_the_side_files_the_engine_makes_keep_a_default_access_lists_entries_out(reachable_shared_folder):
    # The store's folder, shared with its group, has a default access list naming a user outside the
    # group: a file made in it would take that entry, and a side file's group bits would let that user in.
    outsider = second_user()
    path = group_store(reachable_shared_folder, 0o660, folder_mode=0o2771)  # others may pass through, no more
    local_users.grant_in_access_list(path.parent, outsider, default=True)
    engine = open_file(path)
    engine.task_get("t1")
    for side in (pathlib.Path(f"{path}-wal"), pathlib.Path(f"{path}-shm")):
        assert stat.S_IMODE(side.stat().st_mode) == 0o660
        assert not can_open_as(outsider, side), side
    # The folder's own group still reaches them: a member's reader opens beside the engine.
    assert can_open_as(NOBODY, pathlib.Path(f"{path}-wal"))


@as_root
@pytest.mark.parametrize("default_list", [True, False])
def test_a_new_group_store_made_as_the_refusal_says_keeps_a_default_access_lists_entries_out(
        reachable_shared_folder, default_list):
    # A folder shared with group 65534, no store yet; its default access list, where it has one, names
    # a user outside the group. The store file made by the steps the refusal names, followed as they
    # read, is reached by the group and not by that user.
    import re
    import shlex

    outsider = second_user()
    place = folder(reachable_shared_folder / "group", 0o2771, gid=NOBODY)  # others may pass through, no more
    if default_list:
        local_users.grant_in_access_list(place, outsider, default=True)
    path = place / "engine.db"
    with pytest.raises(RuntimeError) as exc:
        open_file(path)
    text = str(exc.value)
    steps = text[text.index("create the store file with"):text.index("; otherwise")]
    for command in re.findall(r"`([^`]+)`", steps):
        argv = shlex.split(command)
        if argv[0] == "touch":
            pathlib.Path(argv[1]).touch()
        elif argv[:2] == ["setfacl", "-b"]:
            os.removexattr(argv[2], "system.posix_acl_access")
        elif argv[0] == "chgrp":
            os.chown(argv[2], -1, int(argv[1]))
        else:
            assert argv[0] == "chmod", command
            os.chmod(argv[2], int(argv[1], 8))
    open_file(path).task_get("t1")
    ro.reset_engine()
    gc.collect()
    assert not can_open_as(outsider, path)
    assert can_open_as(NOBODY, path)
    if default_list:
        assert f"`touch {path}`, `setfacl -b {path}`, `chgrp {NOBODY} {path}` and `chmod 0660 {path}`" in steps, text
    else:
        assert text == ("sqlite open: backend: sqlite open: refused: "
                        f'{own_folder_refusal(place, os.geteuid(), 0o2771, gid=NOBODY, store=False)}: path "{path}"')


@as_root
def test_a_members_side_files_that_took_a_default_access_lists_entries_are_refused_until_mended(
        reachable_shared_folder):
    # A member's reader made the side files in a folder whose default access list names a user
    # outside the store's group: they took that entry, so that user reaches the log.
    outsider = second_user()
    path = group_store(reachable_shared_folder, 0o660, folder_mode=0o2771)
    local_users.grant_in_access_list(path.parent, outsider, default=True)
    os.waitpid(as_member(member_reads(path)), 0)
    wal, shm = pathlib.Path(f"{path}-wal"), pathlib.Path(f"{path}-shm")
    assert can_open_as(outsider, wal)
    assert members_log_refusal(path) == members_log_refused(path, (
        "its access list lets other users or groups reach it (the entries of its folder's default list, say), so "
        f"they can read or edit what the engine would store in it: have uid {NOBODY} run `setfacl -b {wal}`, which "
        f"keeps what it holds, and run `setfacl -k {path.parent}` so that the files made in the folder take no "
        "entries from it"))
    for side in (wal, shm):  # `setfacl -b` on each, as the refusal of the next would say
        os.removexattr(side, "system.posix_acl_access")
    os.removexattr(path.parent, "system.posix_acl_default")  # `setfacl -k`
    open_file(path).task_get("t1")
    assert not can_open_as(outsider, wal)
