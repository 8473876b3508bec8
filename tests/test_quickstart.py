"""The examples a new user runs first: the README's first command ends in the quick start, which must
keep running to its end and showing each job's result, on SQLite and on PostgreSQL."""
import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_example(name, tmp_path, *args, data_dir=None, ends=0):
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env={**os.environ, "NUVRA_DATA_DIR": str(data_dir or tmp_path)})
    assert done.returncode == ends, done.stderr
    return done.stdout if ends == 0 else done.stderr


def test_the_engine_lifecycle_demo_runs_to_its_end(tmp_path):
    out = run_example("engine_lifecycle.py", tmp_path)
    assert "after close, every handle is closed: True" in out
    assert "file database created and migrated: True" in out


def test_the_quickstart_shows_every_job_on_each_backend(dsn, tmp_path):
    out = run_example("quickstart.py", tmp_path, "--dsn", dsn)
    for shown in ["1. tasks: [('task-", "'completed', {'summary': 'sunny, 21 C'})]",
                  "chain verified: ok over 2 entries; signed tree head: size 2",
                  "inclusion proof of leaf 1 in the tree of 2: verified",
                  "recalled by name: 'wk-3f9a-demo'", "recalled by uuid: 'wk-3f9a-demo'",
                  "[('quickstart agent', 0), ('Lisbon', 1), ('sunny, 21 C', 2)]",
                  "'signatures_verified': 1}", "'signature_verified': True, 'selected_action': 'speak'",
                  "stored and read back whole; bytes 0..19: b'Forecast for Lisbon:'"]:
        assert shown in out, shown


def test_a_second_quickstart_on_a_kept_database_adds_beside_the_first(tmp_path):
    dsn = f"sqlite:///{tmp_path / 'kept.db'}"
    run_example("quickstart.py", tmp_path, "--dsn", dsn)
    out = run_example("quickstart.py", tmp_path, "--dsn", dsn)
    assert "audit entry 3 appended; the trust grant is entry 4" in out
    assert "inclusion proof of leaf 3 in the tree of 4: verified" in out


# Run again on its store with another keys folder (another NUVRA_DATA_DIR, as a run without it set
# makes a new temporary one), the quick start holds none of the node keys that signed the store's
# audit chain: it stops before it writes anything, saying which folder to run with, rather than
# signing into the chain.
def test_a_second_quickstart_with_another_keys_folder_stops_before_it_writes(db, tmp_path):
    run_example("quickstart.py", tmp_path, "--dsn", db.dsn, data_dir=tmp_path / "first")
    tables = [db.table("reruzuver", t) for t in ("audit_log", "merkle_sth_log", "federation_keys", "tasks")]
    before = [db.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in tables]
    err = run_example("quickstart.py", tmp_path, "--dsn", db.dsn, data_dir=tmp_path / "second", ends=1)
    # The engine's boot check of the chains writes its own warnings beside it, whole lines from
    # another thread, which may fall between the message and its line end.
    assert (
        "quickstart: this store's audit chain does not verify under this run's node keys (tree_head_mismatch at "
        "entry 1); run again with the NUVRA_DATA_DIR of the run that made the store (this run's keys are in "
        f"{tmp_path / 'second'})") in err
    assert [db.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in tables] == before
    # With its own folder it goes on from the entries the first run left.
    assert "audit entry 3 appended; the trust grant is entry 4" in run_example(
        "quickstart.py", tmp_path, "--dsn", db.dsn, data_dir=tmp_path / "first")


def test_the_quickstart_agent_is_registered_so_that_its_erasure_takes_its_key(db, tmp_path, monkeypatch):
    # Its signed registration names the agent its traces carry, so the agent's per-key erasure
    # takes the key too, once no other row names it (here the quick start's trust grant, which the
    # test drops first).
    import re

    import rodad_ovizara as ro

    out = run_example("quickstart.py", tmp_path, "--dsn", db.dsn)
    agent_key = re.search(r"agent key registered: (\S+)", out).group(1)
    agent_hash = re.search(r"1\. tasks: \[\('task-(\w+)'", out).group(1)
    db.execute(f"DELETE FROM {db.table('reruzuver', 'federation_trust_grants')} WHERE grantee_key = ?", (agent_key,))
    if db.kind == "sqlite":
        db.conn.commit()
    monkeypatch.setenv("NUVRA_DATA_DIR", str(tmp_path))
    try:
        engine = ro.Engine(db.dsn, "quickstart-deployment")
        erased = engine.delete_traces_for_agent(agent_hash, agent_key, True)
        assert (erased["trace_events_deleted"], erased["federation_keys_deleted"]) == (2, 1), erased
        assert engine.lookup_public_key(agent_key) is None
    finally:
        ro.reset_engine()


def test_the_demos_leave_no_temporary_keys_folder_and_keep_a_given_one(tmp_path):
    # Without NUVRA_DATA_DIR a demo makes its keys folder in the temporary folder and, its in-memory
    # database gone with it, takes the folder away; one the caller names is the caller's and stays.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "NUVRA_DATA_DIR"}
    for name in ("engine_lifecycle.py", "quickstart.py"):
        done = subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=tmp_path, capture_output=True, text=True,
                              timeout=120, env={**env, "TMPDIR": str(temporary)})
        assert done.returncode == 0, done.stderr
        assert list(temporary.iterdir()) == [], name
    kept = tmp_path / "kept"
    run_example("engine_lifecycle.py", tmp_path, data_dir=kept)
    assert any(kept.iterdir())
