"""The PQC completion sweep on both back-ends: the engine completes with its ML-DSA-65 half only the
hybrid-pending rows it scrubbed itself whose Ed25519 half verifies; every other pending row stays
pending. Rows are made pending by an engine without an ML-DSA-65 key and swept by one with it."""

import base64
import json
import threading
import time

import pytest

import rodad_ovizara
from conftest import raises
from test_federation_keys import (NODE, OTHER, Key, Own, canonical, expected_row_hash, record, stored, text,
                                  wait_for)

ED_SEED = bytes(range(32))
PQC_SEED = b"\x11" * 32
NO_PQC = "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)"
TABLES = ["federation_keys", "federation_attestations", "federation_revocations"]


def report(keys=(0, 0, 0), attestations=(0, 0, 0), revocations=(0, 0, 0)):
    per = [dict(zip(("scanned", "signed", "failed"), c)) for c in (keys, attestations, revocations)]
    total = {k: sum(p[k] for p in per) for k in ("scanned", "signed", "failed")}
    return dict(total, by_table=dict(zip(TABLES, per)))


@pytest.fixture
def seeds(tmp_path):
    (tmp_path / "ed.seed").write_bytes(ED_SEED)
    (tmp_path / "ed.seed").chmod(0o600)
    (tmp_path / "pqc.seed").write_bytes(PQC_SEED)
    (tmp_path / "pqc.seed").chmod(0o600)
    return tmp_path


def open_engine(dsn, seeds, pqc=True, **kwargs):
    """A fresh engine on `dsn` with the local Ed25519 identity and, with `pqc`, its ML-DSA-65 half."""
    rodad_ovizara.reset_engine()
    local = dict(local_key_id="lk", local_key_path=str(seeds / "ed.seed"))
    if pqc:
        local.update(local_pqc_key_id="pk", local_pqc_key_path=str(seeds / "pqc.seed"))
    kwargs.setdefault("pqc_sweep_on_init", False)
    return rodad_ovizara.Engine(dsn, "test-key", **local, **kwargs)


def keys_table(db):
    return db.table("reruzuver", "federation_keys")


def pending(engine, key_id):
    return "pqc_completed_at" not in stored(engine, key_id)


def test_an_empty_database_sweeps_nothing(db, seeds):
    engine = open_engine(db.dsn, seeds)
    result = engine.run_pqc_sweep()
    assert result == report()
    assert list(result) == ["scanned", "signed", "failed", "by_table"] and list(result["by_table"]) == TABLES
    assert list(result["by_table"]["federation_keys"]) == ["scanned", "signed", "failed"]
    assert engine.run_pqc_sweep(0) == report() and engine.run_pqc_sweep(batch_size=5) == report()


def test_only_the_engines_own_rows_are_completed(db, seeds):
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    subject_with_key = Key(4, "subject-with-key")
    engine.put_public_key(text(record(NODE, scrubber=own, pqc=False)))
    engine.put_public_key(text(record(subject_with_key, scrubber=own, pqc=False,
                                      envelope={"pubkey_ml_dsa_65_base64": subject_with_key.ml_pub},
                                      pubkey_ml_dsa_65_base64=subject_with_key.ml_pub)))
    engine.put_public_key(text(record(OTHER, pqc=False)))  # a peer's own row
    for key_id, classical in (("bad-b64", "not base64!"), ("bad-sig", base64.b64encode(b"\x01" * 64).decode())):
        engine.put_public_key(text(record(Key(5, key_id), scrubber=own, pqc=False)))
        db.execute(f"UPDATE {keys_table(db)} SET scrub_signature_classical = ? WHERE key_id = ?", (classical, key_id))

    engine = open_engine(db.dsn, seeds)
    # Only the rows the engine scrubbed are listed: the peer's own row is not even scanned.
    assert engine.run_pqc_sweep() == report(keys=(5, 3, 2))

    row = stored(engine, own.key_id)
    assert row["pubkey_ml_dsa_65_base64"] == own.ml_pub == engine.local_pqc_public_key_b64()
    body = canonical(row["registration_envelope"])
    own.ml.public_key().verify(base64.b64decode(row["scrub_signature_pqc"]),
                               body + base64.b64decode(row["scrub_signature_classical"]))
    # Another key's row the engine scrubbed gets the scrub half only: its own ML-DSA-65 field
    # describes the subject and keeps what it held.
    assert "pubkey_ml_dsa_65_base64" not in stored(engine, NODE.key_id)
    assert stored(engine, subject_with_key.key_id)["pubkey_ml_dsa_65_base64"] == subject_with_key.ml_pub
    for key_id in (own.key_id, NODE.key_id, subject_with_key.key_id):
        row = stored(engine, key_id)
        assert row["vazariv_row_hash"] == expected_row_hash(row)
        assert engine.verify_signed_key_record(text(row), "strict")["outcome"] == "hybrid_verified"
    for key_id in (OTHER.key_id, "bad-b64", "bad-sig"):
        assert pending(engine, key_id)
    # What stays pending is met again, and the failures again count as failed.
    assert engine.run_pqc_sweep() == report(keys=(2, 0, 2))


@pytest.mark.long
def test_a_backlog_drains_in_batches_oldest_first(db, seeds):
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    engine = open_engine(db.dsn, seeds)
    assert engine.run_pqc_sweep() == report(keys=(1, 1, 0))  # the engine's own row first
    engine = open_engine(db.dsn, seeds, pqc=False)
    bulk = Key(6, "bulk")  # one key pair under many ids: a pair per row costs an ML-DSA-65 key generation
    for i in range(2500):
        bulk.key_id = f"bulk-{i:04d}"
        engine.put_public_key(text(record(bulk, scrubber=own, pqc=False, envelope={"n": i},
                                          valid_from=f"2025-01-01T{i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}Z")))
    engine = open_engine(db.dsn, seeds)
    assert [engine.run_pqc_sweep(1000)["by_table"]["federation_keys"] for _ in range(4)] == [
        {"scanned": n, "signed": n, "failed": 0} for n in (1000, 1000, 500, 0)]
    done = db.execute(f"SELECT count(*) FROM {keys_table(db)} WHERE pqc_completed_at IS NOT NULL").fetchone()[0]
    assert done == 2501


def test_pending_rows_of_other_keys_never_hold_back_the_engines_own(db, seeds):
    # Anyone may publish pending keys; a full batch of them, older than the engine's row, must not
    # keep the engine's row pending through the default pass.
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    for i in range(1000):
        engine.put_public_key(text(record(Key(10, f"foreign-{i:04d}"), pqc=False, envelope={"n": i},
                                          valid_from=f"2020-01-01T{i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}Z")))
    engine = open_engine(db.dsn, seeds)
    assert engine.run_pqc_sweep() == report(keys=(1, 1, 0))
    assert not pending(engine, own.key_id)
    left = db.execute(f"SELECT count(*) FROM {keys_table(db)} WHERE pqc_completed_at IS NULL").fetchone()[0]
    assert left == 1000


def test_the_first_batch_takes_the_oldest_rows(db, seeds):
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    for i in (3, 1, 2):
        engine.put_public_key(text(record(Key(7, f"aged-{i}"), scrubber=own, pqc=False,
                                          valid_from=f"2025-0{i}-01T00:00:00Z")))
    engine = open_engine(db.dsn, seeds)
    assert engine.run_pqc_sweep(2)["by_table"]["federation_keys"] == {"scanned": 2, "signed": 2, "failed": 0}
    assert [pending(engine, f"aged-{i}") for i in (1, 2, 3)] == [False, False, True]


def test_concurrent_sweeps_complete_each_row_once(db, seeds):
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    for i in range(30):
        engine.put_public_key(text(record(Key(8, f"race-{i:02d}"), scrubber=own, pqc=False)))
    engine = open_engine(db.dsn, seeds)
    results = []
    threads = [threading.Thread(target=lambda: results.append(engine.run_pqc_sweep())) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(r["signed"] for r in results) == 31 and all(r["failed"] == 0 for r in results)


def test_refusals_of_the_method(make_engine, seeds):
    engine = make_engine()
    raises(ValueError, NO_PQC, engine.run_pqc_sweep)
    rodad_ovizara.reset_engine()
    engine = make_engine(local_key_id="lk", local_key_path=str(seeds / "ed.seed"))
    raises(ValueError, NO_PQC, engine.run_pqc_sweep, 10)
    rodad_ovizara.reset_engine()
    engine = make_engine(local_key_id="lk", local_key_path=str(seeds / "ed.seed"), local_pqc_key_id="pk",
                         local_pqc_key_path=str(seeds / "pqc.seed"), pqc_sweep_on_init=False)
    raises(ValueError, "batch_size must be >= 0, got -1", engine.run_pqc_sweep, -1)
    with pytest.raises(TypeError):
        engine.run_pqc_sweep("x")
    with pytest.raises(TypeError):
        engine.run_pqc_sweep(batch_size=1.5)
    with pytest.raises(OverflowError):
        engine.run_pqc_sweep(2**64)
    engine.close()
    with pytest.raises(TypeError):  # arguments are judged before the usable check
        engine.run_pqc_sweep("x")
    raises(rodad_ovizara.EngineClosed, "engine has been closed — construct a new Engine(...)", engine.run_pqc_sweep)


@pytest.mark.parametrize("on_init", [True, False])
def test_the_start_up_sweep_runs_on_postgresql_only(db, seeds, on_init):
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    engine = open_engine(db.dsn, seeds, pqc_sweep_on_init=on_init)
    if db.kind == "postgres" and on_init:
        assert wait_for(lambda: not pending(engine, own.key_id))
    else:
        time.sleep(0.5)
        assert pending(engine, own.key_id)


def test_the_cold_path_adds_only_the_scrub_half_to_another_keys_row(db, seeds):
    engine = open_engine(db.dsn, seeds)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    subject = Key(9, "cold-subject")
    engine.put_public_key(text(record(subject, scrubber=own, pqc=False, envelope={"pubkey_ml_dsa_65_base64": subject.ml_pub},
                                      pubkey_ml_dsa_65_base64=subject.ml_pub)))
    engine.put_public_key(text(record(NODE, pqc=False)))
    assert wait_for(lambda: not pending(engine, subject.key_id))
    row = stored(engine, subject.key_id)
    assert row["pubkey_ml_dsa_65_base64"] == subject.ml_pub
    assert engine.verify_signed_key_record(json.dumps({"record": row}), "strict")["outcome"] == "hybrid_verified"
    assert pending(engine, NODE.key_id)


def test_a_close_during_the_start_up_sweep_ends_it_quietly(db, seeds, capfd):
    if db.kind != "postgres":
        pytest.skip("the start-up sweep runs on PostgreSQL only")
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1"))
    for i in range(300):
        engine.put_public_key(text(record(Key(6, f"bulk-{i:04d}"), scrubber=own, pqc=False, envelope={"n": i})))
    capfd.readouterr()
    open_engine(db.dsn, seeds, pqc_sweep_on_init=True)
    # Closed while the sweep signs its backlog: the pool it used is closed under it, which is the
    # close at work, not a failure of the rows.
    rodad_ovizara.reset_engine()
    time.sleep(1.0)
    err = capfd.readouterr().err
    assert "failed" not in err and "pool closed" not in err, err
    left = db.execute(f"SELECT count(*) FROM {keys_table(db)} WHERE pqc_completed_at IS NULL").fetchone()[0]
    assert left > 0, "the sweep ended before the close: nothing met it"


# A deployment registers its own key while it runs with its Ed25519 key alone, then starts with its
# ML-DSA-65 key configured and makes the same call at every start. The row with the half the engine
# added (by a sweep, or by this call where no sweep has run yet) is the same key; only a row that
# holds another ML-DSA-65 key is a conflict.
@pytest.mark.parametrize("completed_by", ["run_pqc_sweep", "start_up_sweep", "the_call"])
def test_the_engines_own_key_registered_again_once_its_ml_dsa_65_key_is_added(db, seeds, completed_by):
    engine = open_engine(db.dsn, seeds, pqc=False)
    own = Own(engine.register_self_federation_key("node", "node-1", roles=["relay"]))
    classical = stored(engine, own.key_id)
    assert "pubkey_ml_dsa_65_base64" not in classical
    engine = open_engine(db.dsn, seeds, pqc_sweep_on_init=completed_by == "start_up_sweep")
    if completed_by == "run_pqc_sweep":
        assert engine.run_pqc_sweep() == report(keys=(1, 1, 0))
    elif completed_by == "start_up_sweep" and db.kind == "postgres":
        assert wait_for(lambda: not pending(engine, own.key_id))
    for _ in range(2):  # the start, then the next one
        assert engine.register_self_federation_key("node", "node-1", roles=["relay"]) == own.key_id
        row = stored(engine, own.key_id)
        assert row["pubkey_ml_dsa_65_base64"] == own.ml_pub == engine.local_pqc_public_key_b64()
        # What was signed stays as it was; the row hash covers the added half too.
        assert {k: row[k] for k in classical if k != "vazariv_row_hash"} == {
            k: v for k, v in classical.items() if k != "vazariv_row_hash"}
        own.ml.public_key().verify(base64.b64decode(row["scrub_signature_pqc"]),
                                   canonical(row["registration_envelope"])
                                   + base64.b64decode(row["scrub_signature_classical"]))
        assert row["vazariv_row_hash"] == expected_row_hash(row)
        assert engine.verify_signed_key_record(text(row), "strict")["outcome"] == "hybrid_verified"
        engine = open_engine(db.dsn, seeds)
    # Other inputs are still another registration.
    raises(ValueError, "federation_conflict", engine.register_self_federation_key, "node", "node-2", roles=["relay"])
    # A start with another ML-DSA-65 key finds a row holding a key that is not its own.
    (seeds / "pqc.seed").write_bytes(b"\x22" * 32)
    engine = open_engine(db.dsn, seeds)
    raises(ValueError, "federation_conflict", engine.register_self_federation_key, "node", "node-1", roles=["relay"])
    assert stored(engine, own.key_id) == row


# The other way round: a deployment registered its key while both halves were configured, then
# starts with its Ed25519 key alone (the ML-DSA-65 seed not mounted this time). The call at that
# start is the same registration with its ML-DSA-65 half left out: it answers the key id and the
# row keeps its ML-DSA-65 key and both halves. Other inputs are still another registration.
@pytest.mark.parametrize("sent_again, answer", [
    ((("node", "node-1"), {"roles": ["relay"]}), "the key id"),
    ((("node", "node-1"), {"roles": ["relay"], "valid_until": "2030-01-01T00:00:00Z"}), "federation_conflict"),
    ((("node", "node-2"), {"roles": ["relay"]}), "federation_conflict"),
    ((("node", "node-1"), {}), "federation_conflict"),
])
def test_the_engines_hybrid_key_registered_again_with_its_ed25519_key_alone(db, seeds, sent_again, answer):
    engine = open_engine(db.dsn, seeds)
    own = Own(engine.register_self_federation_key("node", "node-1", roles=["relay"]))
    hybrid = stored(engine, own.key_id)
    assert hybrid["pubkey_ml_dsa_65_base64"] == own.ml_pub and "pqc_completed_at" in hybrid
    engine = open_engine(db.dsn, seeds, pqc=False)
    args, kwargs = sent_again
    for _ in range(2):
        if answer == "the key id":
            assert engine.register_self_federation_key(*args, **kwargs) == own.key_id
        else:
            raises(ValueError, answer, engine.register_self_federation_key, *args, **kwargs)
        assert stored(engine, own.key_id) == hybrid
    # Started with both halves again, the call is the one it first was.
    engine = open_engine(db.dsn, seeds)
    assert engine.register_self_federation_key("node", "node-1", roles=["relay"]) == own.key_id
    assert stored(engine, own.key_id) == hybrid
