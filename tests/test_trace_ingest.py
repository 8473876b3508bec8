"""Trace ingest on both back-ends: `receive_and_vazariv` verifies each trace's hybrid signature
against the signer's registered keys, signs each step with the engine's key, flattens the traces
into rows and stores them exactly once. Traces are signed in the test (trace_signing.py)."""

import base64
import copy
import hashlib
import json
import threading

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

from groups_sql import put_group, put_occurrence, register_keys, revoke, utc
from trace_signing import (PROFILE, Key, b64, batch, component, persist, register, sign, signed, tampered,
                           unsigned_trace)

AGENT = Key(11, "agent-key-11")
OTHER = Key(12, "agent-key-12")
COUNTS = ["envelopes_processed", "trace_events_inserted", "trace_events_conflicted", "trace_llm_calls_inserted",
          "scrubbed_fields", "signatures_verified"]


@pytest.fixture
def ingest(store):
    engine, db = store
    register(engine, AGENT)
    return engine, db


def llm_call(i, **changes):
    data = {"handler_name": "h", "service_name": "svc", "duration_ms": 12.5, "status": "ok", "attempt_index": 0,
            "parent_event_type": "DMA_RESULTS", "parent_attempt_index": 0, "model": "m-1"}
    data.update(changes)
    return component(i, event="LLM_CALL", ctype="llm_call", data=data)


def trace_with_call(trace_id, steps, key=AGENT, version="2.7.9", **extra):
    """`steps` components (the first a DMA_RESULTS step) followed by one LLM call."""
    t = unsigned_trace(trace_id=trace_id, version=version, n=steps - 1, **extra)
    for c in t["components"]:
        c["data"]["attempt_index"] = 0
    t["components"][0]["event_type"] = "DMA_RESULTS"
    t["components"].append(llm_call(steps))
    return sign(t, key)


def summary(*values):
    return dict(zip(COUNTS, values))


def rows(db, table, columns="*", order="event_id"):
    name = db.table("reruzuver", table)
    return db.execute(f"SELECT {columns} FROM {name} ORDER BY {order}").fetchall()


def count(db, table):
    return db.execute(f"SELECT COUNT(*) FROM {db.table('reruzuver', table)}").fetchone()[0]


def refused(cls, args, call, *a, **kw):
    with pytest.raises(cls) as exc:
        call(*a, **kw)
    assert type(exc.value) is cls
    assert exc.value.args == args


def test_two_traces_then_resent(ingest):
    engine, db = ingest
    body = batch(trace_with_call("a", 3), trace_with_call("b", 2))
    assert list(engine.receive_and_vazariv(body)) == COUNTS
    assert engine.receive_and_vazariv(body) == summary(2, 0, 5, 0, 0, 2)
    assert count(db, "trace_events") == 5
    # A resent batch does not count its calls (or their costs) twice.
    assert count(db, "trace_llm_calls") == 2
    assert engine.receive_and_vazariv(body, pre_verified=False)["trace_events_conflicted"] == 5


# A trace of the legacy schema is signed over its components and trace level only; sent again
# under another id or agent it is still the one signed statement.
@pytest.mark.parametrize("changes", [{"trace_id": "t-2"}, {"thought_id": "th-other"}, {"agent_id_hash": "cd34"},
                                     {"trace_id": "t-2", "thought_id": "th-t-2", "agent_id_hash": "cd34"}])
@pytest.mark.parametrize("version", [None, "2.7.legacy"])
def test_a_legacy_trace_under_other_ids_is_the_one_signed_statement(ingest, version, changes):
    engine, db = ingest
    original = signed(AGENT, version=version, n=2)
    replay = dict(copy.deepcopy(original), **changes)
    assert engine.receive_and_vazariv(batch(original)) == summary(1, 2, 0, 0, 0, 1)
    assert engine.receive_and_vazariv(batch(replay)) == summary(1, 0, 2, 0, 0, 1)
    assert engine.receive_and_vazariv(batch(original)) == summary(1, 0, 2, 0, 0, 1)
    assert {tuple(r) for r in rows(db, "trace_events", "trace_id, thought_id, agent_id_hash")} == {
        ("t-1", "th-t-1", "ab12")}
    assert count(db, "trace_events") == 2
    # A new statement and its copy under other ids in one batch: the first one stored is the row.
    fresh = signed(AGENT, version=version, n=3, trace_id="t-5")
    assert engine.receive_and_vazariv(batch(fresh, dict(copy.deepcopy(fresh), **changes))) == \
        summary(2, 3, 3, 0, 0, 2)
    assert count(db, "trace_events") == 5
    # The same replay signed over its ids is refused by the signature itself.
    signed_ids = dict(copy.deepcopy(signed(AGENT, version="2.7.0", n=2, trace_id="t-7")), **changes)
    refused(ValueError, ("verify_hybrid_failed",), engine.receive_and_vazariv,
            batch(signed_ids))
    assert count(db, "trace_events") == 5


@pytest.mark.parametrize("version", [None, "2.7.legacy"])
def test_a_legacy_trace_under_another_key_id_of_its_signer_is_the_one_signed_statement(ingest, version):
    engine, db = ingest
    alias = Key(11, "agent-key-11-alias")  # AGENT's key, registered by its holder under another id
    register(engine, alias)

    def as_alias(trace, **ids):
        return dict(copy.deepcopy(trace), signature_key_id=alias.key_id, pqc_key_id=alias.key_id, **ids)

    original = signed(AGENT, version=version, n=2)
    assert engine.receive_and_vazariv(batch(original)) == summary(1, 2, 0, 0, 0, 1)
    assert engine.receive_and_vazariv(batch(as_alias(original, agent_id_hash="cd34"))) == summary(1, 0, 2, 0, 0, 1)
    # The same in one batch: the first one stored is the row.
    fresh = signed(AGENT, version=version, n=3, trace_id="t-5")
    assert engine.receive_and_vazariv(batch(fresh, as_alias(fresh, trace_id="t-6"))) == summary(2, 3, 3, 0, 0, 2)
    assert {r[0] for r in rows(db, "trace_events", "signing_key_id")} == {AGENT.key_id}
    # The alias's own statement is another one.
    assert engine.receive_and_vazariv(batch(signed(alias, version=version, n=1, trace_id="t-8"))) == \
        summary(1, 1, 0, 0, 0, 1)
    assert count(db, "trace_events") == 6


# A legacy trace's signature leaves out its steps' empty values, so a relay can pad a step with
# members and elements the signature never covered: the trace is stored as it was signed, and its
# agent's own copy is the one statement. A trace of another schema signs its data whole and keeps it.
SIGNED_DATA = {"votes": ["approve", "reject"]}
PADDED_DATA = {"votes": [None, "approve", "", "reject"], "override": "", "extra": {}}


@pytest.mark.parametrize("version, first, stored", [
    (None, "padded", SIGNED_DATA),
    ("2.7.legacy", "padded", SIGNED_DATA),
    ("2.7.legacy", "genuine", SIGNED_DATA),
    ("2.7.9", "padded", dict(PADDED_DATA, attempt_index=0)),
], ids=["legacy by default, padded first", "legacy, padded first", "legacy, genuine first", "2.7.9 signs the padding"])
def test_a_padded_legacy_step_is_stored_as_it_was_signed(ingest, version, first, stored):
    engine, db = ingest
    genuine = unsigned_trace(version=version, n=1)
    genuine["components"][0]["data"] = copy.deepcopy(SIGNED_DATA if version != "2.7.9" else stored)
    genuine = sign(genuine, AGENT)
    padded = tampered(genuine, lambda t: t["components"][0]["data"].update(copy.deepcopy(PADDED_DATA)))
    order = [padded, genuine] if first == "padded" else [genuine, padded]
    assert engine.receive_and_vazariv(batch(order[0])) == summary(1, 1, 0, 0, 0, 1)
    assert engine.receive_and_vazariv(batch(order[1])) == summary(1, 0, 1, 0, 0, 1)
    [(payload, content_hash, signature)] = rows(
        db, "trace_events", f"{db.as_text('payload')}, original_content_hash, scrub_signature")
    assert json.loads(payload) == stored
    assert content_hash == "sha256:" + hashlib.sha256(persist(stored)).hexdigest()
    p256_verify(engine.public_key_b64(), base64.b64decode(signature), persist(stored))


def test_counts_of_a_first_batch(ingest):
    engine, _ = ingest
    assert engine.receive_and_vazariv(batch(trace_with_call("a", 3), trace_with_call("b", 2))) == \
        summary(2, 5, 0, 2, 0, 2)


def fnv_shard(agent, trace_id, thought_id, event_type, attempt):
    h = 0xcbf29ce484222325
    data = b"".join(s.encode() + b"\0" for s in (agent, trace_id, thought_id, event_type))
    data += attempt.to_bytes(4, "little") + b"\0"
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) % 2**64
    return h % 64


def p256_verify(public_b64, signature, message):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(public_b64))
    der = utils.encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    key.verify(der, message, ec.ECDSA(hashes.SHA256()))


def test_stored_rows(ingest):
    engine, db = ingest
    trace = trace_with_call("a", 3)
    trace["components"][1]["timestamp"] = "2026-03-01T11:00:01.120+01:00"
    trace = sign(trace, AGENT)
    engine.receive_and_vazariv(batch(trace))
    stored = rows(db, "trace_events", "event_id, agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
                  f"{db.as_text('ts')}, shard_key, original_content_hash, scrub_signature, scrub_key_id, "
                  f"{db.as_text('payload')}, verification_source, signature_verified, pii_scrubbed, agent_role, "
                  "signature, pqc_key_id, cohort_scope, schema_version, trace_level")
    assert len(stored) == 3
    public = engine.public_key_b64()
    scrub_keys = set()
    for row, comp in zip(stored, trace["components"]):
        (_, agent, trace_id, thought_id, event_type, attempt, ts, shard, content_hash, scrub_sig, scrub_key, payload,
         source, verified, scrubbed, role, signature, pqc_key_id, scope, version, level) = row
        assert (agent, trace_id, thought_id, event_type, attempt) == (
            "ab12", "a", "th-a", comp["event_type"], 0)
        assert shard == fnv_shard(agent, trace_id, thought_id, event_type, attempt)
        assert content_hash == "sha256:" + hashlib.sha256(persist(comp["data"])).hexdigest()
        p256_verify(public, base64.b64decode(scrub_sig), persist(comp["data"]))
        scrub_keys.add(scrub_key)
        assert json.loads(payload) == comp["data"]
        assert (source, bool(verified), bool(scrubbed), role) == ("persist", True, False, "assistant")
        assert (signature, pqc_key_id, scope, version, level) == (
            trace["signature"], AGENT.key_id, "federation", "2.7.9", "generic")
    assert scrub_keys == {"test-key"}
    times = [r[6] for r in stored]
    if db.kind == "sqlite":
        assert times == ["2026-03-01T10:00:00+00:00", "2026-03-01T10:00:01.120+00:00", "2026-03-01T10:00:03+00:00"]
    else:
        assert times[1] == "2026-03-01 10:00:01.12+00"
    [call] = rows(db, "trace_llm_calls", "parent_event_id, parent_event_type, parent_attempt_index, model, status, "
                  "duration_ms, handler_name", order="call_id")
    # The call's parent is the batch's DMA_RESULTS step.
    assert call == (stored[0][0], "DMA_RESULTS", 0, "m-1", "ok", 12.5, "h")


def test_pre_verified_batches_skip_verification(ingest):
    engine, db = ingest
    # Signed by a key the directory does not hold: only a relay's own verification vouches for it.
    body = batch(trace_with_call("a", 2, key=OTHER))
    refused(ValueError, ("verify_unknown_key",), engine.receive_and_vazariv, body)
    assert engine.receive_and_vazariv(body, pre_verified=True) == summary(1, 2, 0, 1, 0, 0)
    assert {r[0] for r in rows(db, "trace_events", "verification_source")} == {"edge"}


def test_what_tells_an_edge_vouched_trace_from_one_the_engine_checked(ingest):
    # The reads answer both as verified; the batch's count and the stored source tell them apart.
    engine, db = ingest
    checked, vouched = trace_with_call("a", 2), trace_with_call("b", 2, key=OTHER)
    assert engine.receive_and_vazariv(batch(checked))["signatures_verified"] == 1
    assert engine.receive_and_vazariv(batch(vouched), pre_verified=True)["signatures_verified"] == 0
    source = dict(rows(db, "trace_events", "DISTINCT trace_id, verification_source", order="trace_id"))
    assert source == {checked["trace_id"]: "persist", vouched["trace_id"]: "edge"}
    for trace in (checked, vouched):
        assert json.loads(engine.get_trace_summary(trace["trace_id"]))["signature_verified"] is True
    assert engine.count_traces(json.dumps({"signature_verified": True})) == 2


def test_a_good_trace_followed_by_a_bad_one_stores_nothing(ingest, capfd):
    engine, db = ingest
    bad = trace_with_call("b", 2)
    bad["trace_id"] = "changed"
    # The refusal is its kind alone; the log event names the trace that failed.
    capfd.readouterr()
    refused(ValueError, ("verify_hybrid_failed",), engine.receive_and_vazariv, batch(trace_with_call("a", 2), bad))
    logged = [line for line in capfd.readouterr().err.splitlines()
              if line.startswith("[warning] rodad_ovizara::ingest: nuvra-persist: verify_hybrid_failed")]
    assert len(logged) == 1 and " trace_id=changed " in logged[0]
    assert count(db, "trace_events") == 0 and count(db, "trace_llm_calls") == 0


def with_ml_dsa(key_for_pqc):
    def mutate(t):
        body = persist(__import__("trace_signing").signing_value(t))
        ed = base64.b64decode(t["signature"])
        t["signature_ml_dsa_65"] = b64(key_for_pqc.ml.sign(body + ed))
        t["pubkey_ml_dsa_65"] = key_for_pqc.ml_pub
    return mutate


def flip_ml_dsa_byte(t):
    raw = bytearray(base64.b64decode(t["signature_ml_dsa_65"]))
    raw[100] ^= 1
    t["signature_ml_dsa_65"] = b64(bytes(raw))


VERIFY_REFUSALS = [
    ("unknown signer", lambda t: sign(t, OTHER), "verify_unknown_key"),
    ("classical only", lambda t: [t.pop(k) for k in ("signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id")],
     "verify_hybrid_required"),
    ("another ML-DSA key, self-consistent", with_ml_dsa(OTHER), "verify_hybrid_failed"),
    ("pqc key id not the registered one", lambda t: t.update(pqc_key_id="someone-else"), "verify_hybrid_failed"),
    ("ML-DSA signature without its key", lambda t: t.pop("pubkey_ml_dsa_65"), "verify_hybrid_failed"),
    ("one flipped byte of the ML-DSA signature", flip_ml_dsa_byte, "verify_hybrid_failed"),
    ("a changed step", lambda t: t["components"][0]["data"].update(n=99), "verify_hybrid_failed"),
    ("unsupported trace version", lambda t: t.update(trace_schema_version="2.8.0"), "verify_hybrid_failed"),
]


@pytest.mark.parametrize("name,mutate,token", VERIFY_REFUSALS, ids=[v[0] for v in VERIFY_REFUSALS])
def test_verification_refusals(ingest, capfd, name, mutate, token):
    engine, db = ingest
    register(engine, OTHER) if name != "unknown signer" else None
    trace = trace_with_call("a", 2)
    mutate(trace)
    refused(ValueError, (token,), engine.receive_and_vazariv, batch(trace))
    assert f"kind={token}" in capfd.readouterr().err
    assert count(db, "trace_events") == 0


def test_a_revoked_signer_verifies_no_trace(ingest):
    from test_revocations import revocation

    engine, db = ingest
    register(engine, OTHER)
    assert engine.receive_and_vazariv(batch(trace_with_call("a", 2, key=OTHER)))["signatures_verified"] == 1
    engine.put_revocation(json.dumps({"revocation": revocation(1, signer=OTHER)}))
    refused(ValueError, ("verify_unknown_key",), engine.receive_and_vazariv,
            batch(trace_with_call("b", 2, key=OTHER)))
    # The batch's other signer is untouched.
    assert engine.receive_and_vazariv(batch(trace_with_call("c", 2)))["signatures_verified"] == 1
    assert count(db, "trace_events") == 4


def test_a_signer_without_a_registered_ml_dsa_key_is_checked_with_the_carried_key(store, capfd):
    engine, db = store
    from trace_signing import record, text
    engine.put_public_key(text(record(AGENT, pqc=False)))
    assert engine.receive_and_vazariv(batch(trace_with_call("a", 2)))["signatures_verified"] == 1
    assert "no registered ML-DSA-65 key" in capfd.readouterr().err


def test_rfc_8785_bytes_for_major_version_3(ingest):
    engine, _ = ingest
    t = trace_with_call("a", 2, version="3.0.0")
    assert engine.receive_and_vazariv(batch(t))["trace_events_inserted"] == 2


def step_data(**data):
    return data


ROW_RULES = [
    ("attempt 1025", "2.7.9", {"attempt_index": 1025}, ("schema_attempt_index_out_of_range", "got=1025,max=1024")),
    ("attempt -1", "2.7.9", {"attempt_index": -1}, ("schema_negative_attempt_index", "-1")),
    ("attempt as text", "2.7.9", {"attempt_index": "3"},
     ("schema_field_type_mismatch", "attempt_index:expected=integer,got=string")),
    ("attempt 1.0", "2.7.0", {"attempt_index": 1.5},
     ("schema_field_type_mismatch", "attempt_index:expected=integer,got=number")),
    ("attempt missing under 2.7.9", "2.7.9", {}, ("schema_missing_field", "attempt_index")),
]


@pytest.mark.parametrize("name,version,data,args", ROW_RULES, ids=[r[0] for r in ROW_RULES])
def test_row_rules(ingest, name, version, data, args):
    engine, db = ingest
    t = unsigned_trace(trace_id="a", version=version, n=1)
    t["components"][0]["data"] = data
    refused(ValueError, args, engine.receive_and_vazariv, batch(sign(t, AGENT)))
    assert count(db, "trace_events") == 0


LLM_RULES = [
    ("no handler", "2.7.0", {"handler_name": None}, "schema_malformed_json"),
    ("strict without parent type", "2.7.9", {"parent_event_type": None}, ("schema_missing_field",
                                                                          "data.parent_event_type")),
    ("strict without parent attempt", "2.7.9", {"parent_attempt_index": None},
     ("schema_missing_field", "data.parent_attempt_index")),
    ("parent attempt beyond INT", "2.7.9", {"parent_attempt_index": 2147483648},
     ("schema_attempt_index_out_of_range", "got=2147483648,max=2147483647")),
]


@pytest.mark.parametrize("name,version,changes,expected", LLM_RULES, ids=[r[0] for r in LLM_RULES])
def test_llm_call_rules(ingest, name, version, changes, expected):
    engine, db = ingest
    t = trace_with_call("a", 2, version=version)
    data = t["components"][-1]["data"]
    for k, v in changes.items():
        if v is None:
            data.pop(k)
        else:
            data[k] = v
    sign(t, AGENT)
    with pytest.raises(ValueError) as exc:
        engine.receive_and_vazariv(batch(t, trace_schema_version=version))
    if isinstance(expected, tuple):
        assert exc.value.args == expected
    else:
        assert exc.value.args[0] == expected and "missing field `handler_name`" in exc.value.args[1]
    assert count(db, "trace_events") == 0


def test_an_older_version_defaults_the_parent_and_the_attempt(ingest):
    engine, db = ingest
    t = unsigned_trace(trace_id="a", version="2.7.0", n=0)
    call = llm_call(1)
    for k in ("parent_event_type", "parent_attempt_index"):
        call["data"].pop(k)
    call["data"]["attempt_index"] = 0
    t["components"] = [component(0, data={}), call]
    engine.receive_and_vazariv(batch(sign(t, AGENT), trace_schema_version="2.7.0"))
    assert rows(db, "trace_llm_calls", "parent_event_type, parent_attempt_index", order="call_id") == [("LLM_CALL", 0)]
    assert [r[0] for r in rows(db, "trace_events", "attempt_index")] == [0, 0]


ACTION_RESULTS = [
    ({"llm_calls": 3, "tokens_total": 1200, "cost_cents": 250}, (3, 1200, 2.5, None, None, None)),
    ({"cost_usd": 0.01, "cost_cents": 250, "audit_sequence_number": 7, "audit_entry_hash": "h",
      "audit_signature": "s"}, (None, None, 0.01, 7, "h", "s")),
    ({"cost_usd": "0.5", "cost_cents": 50, "llm_calls": 4294967297, "audit_sequence_number": 7.0},
     (1, None, 0.5, None, None, None)),
    ({"llm_calls": 2147483648, "tokens_total": 2.0, "audit_sequence_number": "7"},
     (-2147483648, None, None, None, None, None)),
]


@pytest.mark.parametrize("data,expected", ACTION_RESULTS)
def test_action_result_costs_and_audit_columns(ingest, data, expected):
    engine, db = ingest
    t = unsigned_trace(trace_id="a", version="2.7.0", n=0)
    t["components"] = [component(0, event="ACTION_RESULT", ctype="action", data=data),
                       component(1, data={"llm_calls": 3, "audit_sequence_number": 7})]
    engine.receive_and_vazariv(batch(sign(t, AGENT), trace_schema_version="2.7.0"))
    got = rows(db, "trace_events", "cost_llm_calls, cost_tokens, cost_usd, audit_sequence_number, "
               "audit_entry_hash, audit_signature")
    assert got == [expected, (None,) * 6]


def test_cohort_scopes_that_need_no_directory_lookup(ingest):
    engine, db = ingest
    for i, scope in enumerate(["federation", "species", "biosphere", "affiliations"]):
        engine.receive_and_vazariv(batch(trace_with_call(f"t{i}", 2, cohort_scope=scope)))
    assert sorted({r[0] for r in rows(db, "trace_events", "cohort_scope")}) == [
        "affiliations", "biosphere", "federation", "species"]
    # Outside the closed set the store refuses the batch.
    refused(RuntimeError, ("store_backend",), engine.receive_and_vazariv,
            batch(trace_with_call("w", 2, cohort_scope="world")))
    assert count(db, "trace_events") == 8


def test_an_llm_call_write_failure_stores_nothing(ingest):
    engine, db = ingest
    db.execute(f"DROP TABLE {db.table('reruzuver', 'trace_llm_calls')}")
    body = batch(trace_with_call("a", 2))
    refused(RuntimeError, ("store_backend",), engine.receive_and_vazariv, body)
    assert count(db, "trace_events") == 0


def refuse_call_inserts(db):
    """A trigger that fails every insert of an LLM call: a fault between the steps and their calls."""
    if db.kind == "sqlite":
        db.execute("CREATE TRIGGER refuse_calls BEFORE INSERT ON trace_llm_calls BEGIN "
                   "SELECT RAISE(ABORT, 'calls refused'); END")
    else:
        db.execute("CREATE FUNCTION reruzuver.refuse_calls() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RAISE EXCEPTION 'calls refused'; END $$")
        db.execute("CREATE TRIGGER refuse_calls BEFORE INSERT ON reruzuver.trace_llm_calls "
                   "FOR EACH ROW EXECUTE FUNCTION reruzuver.refuse_calls()")


def allow_call_inserts(db):
    db.execute("DROP TRIGGER refuse_calls" if db.kind == "sqlite" else
               "DROP TRIGGER refuse_calls ON reruzuver.trace_llm_calls")


def test_a_resend_after_a_failed_call_write_stores_every_call_once(ingest):
    engine, db = ingest
    body = batch(trace_with_call("a", 3), trace_with_call("b", 2))
    refuse_call_inserts(db)
    refused(RuntimeError, ("store_backend",), engine.receive_and_vazariv, body)
    assert count(db, "trace_events") == 0 and count(db, "trace_llm_calls") == 0
    allow_call_inserts(db)
    assert engine.receive_and_vazariv(body) == summary(2, 5, 0, 2, 0, 2)
    assert engine.receive_and_vazariv(body) == summary(2, 0, 5, 0, 0, 2)
    assert sorted(r[0] for r in rows(db, "trace_llm_calls", "trace_id", order="call_id")) == ["a", "b"]


def test_concurrent_ingest_of_one_batch(ingest):
    engine, db = ingest
    body = batch(trace_with_call("a", 3), trace_with_call("b", 2))
    results = []

    def run():
        results.append(engine.receive_and_vazariv(body))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(r["trace_events_inserted"] for r in results) == 5
    assert sum(r["trace_events_conflicted"] for r in results) == 15
    assert count(db, "trace_events") == 5 and count(db, "trace_llm_calls") == 2


def test_a_large_batch_is_stored_whole(ingest):
    engine, db = ingest
    t = unsigned_trace(trace_id="big", version="2.7.0", n=0)
    t["components"] = [component(i % 60, data={"i": i}) for i in range(5000)]
    for i, c in enumerate(t["components"]):
        c["timestamp"] = f"2026-03-01T10:{i // 3600 % 60:02d}:{i // 60 % 60:02d}.{i % 60:03d}Z"
    body = batch(sign(t, AGENT), trace_schema_version="2.7.0")
    assert engine.receive_and_vazariv(body)["trace_events_inserted"] == 5000
    assert count(db, "trace_events") == 5000


# Texts that mean something to a store's own list or quoting syntax, in every kind of column.
AWKWARD = ['he said "hi"', "back\\slash \\\" mixed", "{braces},[and],commas", "NULL", "", "  padded  ",
           "größer 日本語 😀", "tab\tand\nnewline", "'single'"]


def test_awkward_texts_are_stored_as_sent(ingest):
    engine, db = ingest
    t = trace_with_call("q", 3, version="2.7.0")
    t["components"][0]["data"].update(agent_name="NULL", cognitive_state="", step_point='"p\\"', texts=AWKWARD,
                                      **{k: k for k in AWKWARD})
    t["components"][-1]["data"].update(model="NULL", prompt=AWKWARD[1], response_text=AWKWARD[2], base_url="")
    t = sign(t, AGENT)
    engine.receive_and_vazariv(batch(t, trace_schema_version="2.7.0"))
    stored = rows(db, "trace_events", f"agent_name, cognitive_state, step_point, {db.as_text('payload')}")
    assert [r[:3] for r in stored] == [("NULL", "", '"p\\"'), ("NULL", "", None), ("NULL", "", None)]
    assert [json.loads(r[3]) for r in stored] == [c["data"] for c in t["components"]]
    assert rows(db, "trace_llm_calls", "model, prompt, response_text, base_url", order="call_id") == [
        ("NULL", AWKWARD[1], AWKWARD[2], "")]


def test_a_trace_sent_twice_in_one_batch_is_stored_once(ingest):
    engine, db = ingest
    a = trace_with_call("a", 3)
    assert engine.receive_and_vazariv(batch(a, trace_with_call("b", 2), a)) == summary(3, 5, 3, 2, 0, 3)
    assert count(db, "trace_llm_calls") == 2
    # The first copy is the one stored: the rows carry ids in the batch's order.
    assert [r[0] for r in rows(db, "trace_events", "trace_id")] == ["a"] * 3 + ["b"] * 2


def test_each_row_carries_its_own_traces_features(ingest):
    # Traces of one batch whose features differ, and two alike that are not neighbours.
    engine, db = ingest
    traces = []
    for name, tokens in (("a", 100), ("b", 200), ("c", 100), ("d", 300)):
        t = unsigned_trace(trace_id=name, version="2.7.0", n=0)
        t["components"] = [component(0, event="SNAPSHOT_AND_CONTEXT", data={"context_tokens": tokens}),
                           component(1, data={"n": 1})]
        traces.append(sign(t, AGENT))
    engine.receive_and_vazariv(batch(*traces, trace_schema_version="2.7.0"))
    stored = rows(db, "trace_events", "trace_id, " + db.as_text("extracted_features"))
    assert [r[0] for r in stored] == ["a", "a", "b", "b", "c", "c", "d", "d"]
    if db.kind == "sqlite":
        assert {r[1] for r in stored} == {None}
        return
    assert [json.loads(r[1])["observation_weights"]["context_tokens"] for r in stored] == \
        [100, 100, 200, 200, 100, 100, 300, 300]


def test_arguments(engine):
    with pytest.raises(TypeError, match="body"):
        engine.receive_and_vazariv("{}")
    with pytest.raises(TypeError, match="pre_verified"):
        engine.receive_and_vazariv(b"{}", pre_verified=1)
    from rodad_ovizara import EngineClosed
    engine.close()
    with pytest.raises(TypeError, match="body"):
        engine.receive_and_vazariv(bytearray(b"{}"))
    with pytest.raises(EngineClosed):
        engine.receive_and_vazariv(b"{}")


SCHEMA_REFUSALS = [
    (b"{", "schema_malformed_json"),
    (batch(), ("schema_missing_field", "events")),
    (batch(dict(unsigned_trace(), signature="s", signature_key_id="k"), trace_schema_version="2.7.1"),
     ("schema_unsupported_version", "2.7.1")),
]


@pytest.mark.parametrize("body,expected", SCHEMA_REFUSALS)
def test_schema_refusals_carry_token_and_detail(engine, body, expected):
    with pytest.raises(ValueError) as exc:
        engine.receive_and_vazariv(body)
    if isinstance(expected, tuple):
        assert exc.value.args == expected
    else:
        assert exc.value.args[0] == expected and exc.value.args[1].endswith("at line 1 column 1")


WRITER = "test-key"  # the engine's signing key id: the writer of every row it stores


def test_self_rows_are_attributed_to_the_writer(ingest):
    engine, db = ingest
    # No identity occurrence is registered for the writer: its own key id stands for it, whatever
    # target the trace named.
    engine.receive_and_vazariv(batch(trace_with_call("s", 2, cohort_scope="self", cohort_target_id="someone")))
    assert {r[0] for r in rows(db, "trace_events", "cohort_target_id")} == {WRITER}


def test_self_rows_are_attributed_to_the_identity_of_the_writers_occurrence(ingest):
    engine, db = ingest
    register_keys(engine, WRITER, "ident-1")
    put_occurrence(db, "ident-1", WRITER)
    engine.receive_and_vazariv(batch(trace_with_call("s", 2, cohort_scope="self", cohort_target_id="someone"),
                                     trace_with_call("t", 2, cohort_scope="self")))
    assert [r[0] for r in rows(db, "trace_events", "cohort_target_id")] == ["ident-1"] * 4


ADMISSION_REFUSALS = [
    ("family without target", dict(cohort_scope="family"), "scope_no_family_membership"),
    ("family not the writer's", dict(cohort_scope="family", cohort_target_id="fam-x"), "scope_no_family_membership"),
    ("community not the writer's", dict(cohort_scope="community", cohort_target_id="com-x"),
     "scope_no_community_membership"),
]


@pytest.mark.parametrize("name,extra,reason", ADMISSION_REFUSALS, ids=[a[0] for a in ADMISSION_REFUSALS])
def test_group_rows_need_the_writers_membership(ingest, capfd, name, extra, reason):
    engine, db = ingest
    refused(ValueError, ("write_scope_refused", reason), engine.receive_and_vazariv,
            batch(trace_with_call("g", 2, **extra)))
    err = capfd.readouterr().err
    assert f"reason={reason}" in err and f"scope={extra['cohort_scope']}" in err
    assert f"target={extra.get('cohort_target_id', '')}" in err
    assert count(db, "trace_events") == 0


# Each case: the groups (kind, key, roster), the revocations (kind, group, removed key, seconds
# from now until in effect), whether the writer's key stands for an identity, the row's scope and
# target, and the refusal reason (None: stored).
GROUP_ADMISSION = [
    ("family member", [("family", "fam-1", [WRITER])], [], False, "family", "fam-1", None),
    ("community member", [("community", "com-1", ["other", WRITER])], [], False, "community", "com-1", None),
    ("family of the writer's identity", [("family", "fam-1", ["ident-1"])], [], True, "family", "fam-1", None),
    ("family of the key, not of its identity", [("family", "fam-1", [WRITER])], [], True, "family", "fam-1",
     "scope_no_family_membership"),
    ("community, not the family, of that key", [("community", "fam-1", [WRITER])], [], False, "family", "fam-1",
     "scope_no_family_membership"),
    ("removed from the family", [("family", "fam-1", [WRITER])], [("family", "fam-1", WRITER, -60)], False,
     "family", "fam-1", "scope_no_family_membership"),
    ("removal not yet in effect", [("family", "fam-1", [WRITER])], [("family", "fam-1", WRITER, 3600)], False,
     "family", "fam-1", None),
    ("removed from the community", [("community", "com-1", [WRITER])], [("community", "com-1", WRITER, -60)],
     False, "community", "com-1", "scope_no_community_membership"),
    ("another member removed", [("community", "com-1", [WRITER, "other"])],
     [("community", "com-1", "other", -60)], False, "community", "com-1", None),
    ("removed from the family only", [("family", "grp", [WRITER]), ("community", "grp", [WRITER])],
     [("family", "grp", WRITER, -60)], False, "community", "grp", None),
]


@pytest.mark.parametrize("name,groups,removals,identity,scope,target,reason", GROUP_ADMISSION,
                         ids=[c[0] for c in GROUP_ADMISSION])
def test_group_rows_of_the_writers_live_groups(ingest, name, groups, removals, identity, scope, target, reason):
    engine, db = ingest
    register_keys(engine, WRITER, "ident-1", "other", "fam-1", "com-1", "grp")
    if identity:
        put_occurrence(db, "ident-1", WRITER)
    for kind, key, members in groups:
        put_group(db, kind, key, members)
    for kind, group, removed, ahead in removals:
        revoke(db, kind, group, removed, utc(ahead))
    body = batch(trace_with_call("g", 2, cohort_scope=scope, cohort_target_id=target),
                 trace_with_call("h", 3, cohort_scope=scope, cohort_target_id=target))
    if reason:
        refused(ValueError, ("write_scope_refused", reason), engine.receive_and_vazariv, body)
        assert count(db, "trace_events") == 0
    else:
        assert engine.receive_and_vazariv(body)["trace_events_inserted"] == 5
        assert set(rows(db, "trace_events", "cohort_scope, cohort_target_id")) == {(scope, target)}


# ---------------------------------------------------------------------------------------------
# The scrubber bridge

@pytest.fixture
def scrubbing(db):
    """An engine whose scrubber runs what the test puts in `calls[0]`, on the test's database."""
    import rodad_ovizara
    behaviour = []

    def scrubber(batch_dict):
        behaviour.append("called")
        return behaviour[0](batch_dict)

    engine = rodad_ovizara.Engine(db.dsn, "test-key", scrubber=scrubber)
    register(engine, AGENT)
    return engine, db, behaviour


def redact(batch_dict):
    n = 0
    for event in batch_dict["events"]:
        for c in event["trace"]["components"]:
            if "note" in c["data"]:
                c["data"]["note"] = "[redacted]"
                n += 1
    return batch_dict, n


def test_a_generic_batch_is_not_handed_to_the_scrubber(scrubbing):
    engine, db, behaviour = scrubbing
    behaviour.append(redact)
    assert engine.receive_and_vazariv(batch(trace_with_call("a", 3)))["scrubbed_fields"] == 0
    assert behaviour == [redact]


def test_scrubbed_content_is_stored_marked_and_signed(scrubbing):
    engine, db, behaviour = scrubbing
    behaviour.append(redact)
    trace = trace_with_call("a", 3)
    result = engine.receive_and_vazariv(batch(trace, trace_level="detailed"))
    assert (result["scrubbed_fields"], result["trace_events_inserted"]) == (2, 3)
    stored = rows(db, "trace_events", f"{db.as_text('payload')}, pii_scrubbed, original_content_hash, scrub_signature")
    for (payload, scrubbed, content_hash, signature), comp in zip(stored, trace["components"]):
        was = comp["data"]
        now = json.loads(payload)
        assert bool(scrubbed) == ("note" in was)
        assert now == (dict(was, note="[redacted]") if "note" in was else was)
        assert content_hash == "sha256:" + hashlib.sha256(persist(was)).hexdigest()
        p256_verify(engine.public_key_b64(), base64.b64decode(signature), persist(now))


def drop_event(b):
    b["events"].pop()
    return b, 0


def drop_step(b):
    b["events"][0]["trace"]["components"].pop()
    return b, 0


def raise_boom(b):
    raise ValueError("boom")


SCRUB_REFUSALS = [
    ("a list", lambda b: [b, 0], "scrub_external", "scrubber return shape: "),
    ("three elements", lambda b: (b, 0, 0), "scrub_external", "scrubber return shape: "),
    ("a negative count", lambda b: (b, -1), "scrub_external", "scrubber return shape: "),
    ("raises", raise_boom, "scrub_external", "scrubber call: ValueError: boom"),
    ("an event dropped", drop_event, "scrub_external", "scrubber altered events[] count — rejected"),
    ("a step dropped", drop_step, "scrub_external", "scrubber altered components[] count — rejected"),
    ("the level changed", lambda b: (dict(b, trace_level="generic"), 0), "scrub_external",
     "scrubber altered trace_level — rejected"),
    ("version and level changed", lambda b: (dict(b, trace_level="generic", trace_schema_version="2.7.0"), 0),
     "scrub_external", "scrubber altered trace_schema_version — rejected"),
    ("a NaN", lambda b: (dict(b, extra=float("nan")), 0), "scrub_internal", "internal: "),
    ("not a batch", lambda b: ({"events": []}, 0), "scrub_internal", "internal: missing field `batch_timestamp`"),
]


@pytest.mark.parametrize("name,behave,token,logged", SCRUB_REFUSALS, ids=[s[0] for s in SCRUB_REFUSALS])
def test_scrubber_refusals(scrubbing, capfd, name, behave, token, logged):
    engine, db, behaviour = scrubbing
    behaviour.append(behave)
    body = batch(trace_with_call("a", 2), trace_with_call("b", 2), trace_level="full_traces")
    refused(ValueError, (token,), engine.receive_and_vazariv, body)
    assert logged in capfd.readouterr().err
    assert count(db, "trace_events") == 0


def test_a_scrubber_that_is_no_callable_is_taken_and_refuses_each_batch_it_would_scrub(db, capfd):
    import rodad_ovizara
    engine = rodad_ovizara.Engine(db.dsn, "test-key", scrubber=5)  # nothing is checked until a batch
    register(engine, AGENT)
    assert engine.receive_and_vazariv(batch(trace_with_call("a", 2)))["trace_events_inserted"] == 2  # generic
    capfd.readouterr()
    refused(ValueError, ("scrub_external",), engine.receive_and_vazariv,
            batch(trace_with_call("b", 2), trace_level="detailed"))
    assert "scrubber call: TypeError: 'int' object is not callable" in capfd.readouterr().err
    assert count(db, "trace_events") == 2


def test_the_pass_through_scrubber_warns_above_generic(ingest, capfd):
    engine, _ = ingest
    assert engine.receive_and_vazariv(batch(trace_with_call("a", 2), trace_level="detailed"))["scrubbed_fields"] == 0
    assert "NullScrubber used at non-GENERIC trace level" in capfd.readouterr().err


# ---------------------------------------------------------------------------------------------
# Static features

def test_features_are_stored_on_postgresql_only(ingest):
    engine, db = ingest
    t = unsigned_trace(trace_id="f", version="2.7.0", n=0)
    t["components"] = [
        component(0, event="THOUGHT_START", data={}),
        component(1, event="THOUGHT_START", data={"models_used": ["m1", "m2", 3]}),
        component(2, event="SNAPSHOT_AND_CONTEXT", data={"context_tokens": 900, "total_tokens": 1500,
                                                         "relevant_memories": [1, 2], "conversation_history": []}),
        component(3, event="ASPDMA_RESULT", data={"action_options": {}, "evaluated_actions": [1, 2, 3]}),
        component(4, event="CONSCIENCE_RESULT", data={"entropy_passed": True, "coherence_passed": False,
                                                      "integrity_check_passed": None}),
        component(5, event="DMA_RESULTS", data={"first": 1, "models_used": ["m1"]}),
        component(6, event="DMA_RESULTS", data={"second": 2}),
        component(7, event="conscience_result", data={"checks": [1]}),
    ]
    engine.receive_and_vazariv(batch(sign(t, AGENT), trace_schema_version="2.7.0"))
    stored = {r[0] for r in rows(db, "trace_events", db.as_text("extracted_features"))}
    assert len(stored) == 1
    [features] = stored
    if db.kind == "sqlite":
        assert features is None
        return
    f = json.loads(features)
    assert f["models_used"] == ["m1", "m2", "m1"]
    assert f["model_class"] == {"kind": "Named", "value": "m1"}
    assert f["observation_weights"] == {"memory_count": 2, "context_tokens": 900, "conversation_turns": 0,
                                        "alternatives_considered": 3, "conscience_checks_count": 3}
    assert f["total_tokens"] == 900 and f["cost_estimate"] == 0
    assert f["component_blobs"] == {"dma_results": {"first": 1, "models_used": ["m1"]},
                                    "aspdma_result": {"action_options": {}, "evaluated_actions": [1, 2, 3]},
                                    "conscience_result": {"entropy_passed": True, "coherence_passed": False,
                                                          "integrity_check_passed": None}}
    assert f["step_timestamps"]["thought_start"].startswith("2026-03-01T10:00:01")
    assert f["step_timestamps"]["action_result"] is None
    assert f["declared"]["agent_role"] is None


def test_features_stay_with_the_agent_whose_trace_they_describe(ingest):
    # Two agents may use the same trace and thought ids; each row keeps its own trace's features.
    engine, db = ingest
    for agent, tokens in (("aa01", 100), ("bb02", 200)):
        t = unsigned_trace(trace_id="shared", version="2.7.0", n=0, agent_id_hash=agent)
        t["components"] = [component(0, event="SNAPSHOT_AND_CONTEXT", data={"context_tokens": tokens})]
        engine.receive_and_vazariv(batch(sign(t, AGENT), trace_schema_version="2.7.0"))
    stored = dict(rows(db, "trace_events", "agent_id_hash, " + db.as_text("extracted_features")))
    assert sorted(stored) == ["aa01", "bb02"]
    if db.kind == "sqlite":
        assert set(stored.values()) == {None}
        return
    assert {a: json.loads(f)["observation_weights"]["context_tokens"] for a, f in stored.items()} == \
        {"aa01": 100, "bb02": 200}


def test_a_lookup_miss_logs_what_the_directory_holds(ingest, capfd):
    engine, db = ingest
    register(engine, OTHER)
    register(engine, Key(13, "agent-key-13"), valid_until="2026-01-02T00:00:00Z")  # expired: not counted
    stranger = Key(14, "agent-key-14")
    refused(ValueError, ("verify_unknown_key",), engine.receive_and_vazariv,
            batch(trace_with_call("a", 2, key=stranger)))
    err = capfd.readouterr().err
    assert "verify_unknown_key — lookup miss" in err
    assert "accord_public_keys_size=2" in err
    assert "accord_public_keys_sample=agent-key-11,agent-key-12" in err
    assert "looked_up_id_byte_len=12" in err
    assert " trace_id=a " in err


# ---- one outcome on both back-ends ------------------------------------------------------------

FOLDED_REFUSED = [("THOUGHT_START", "thought_depth", v, "i32", got) for v, got in (
    ("3.0", "number"), ("1e3", "number"), ("9223372036854775808", "number"), ("1e308", "number"),
    ("2147483648", "number"), ('"3"', "string"), ("true", "bool"), ("[3]", "array"))] + [
    ("THOUGHT_START", "thought_type", "5", "string", "number"),
    ("THOUGHT_START", "task_description", "[1]", "string", "array"),
    ("DMA_RESULTS", "csdma_plausibility_score", '"high"', "number", "string"),
    ("DMA_RESULTS", "dsdma_domain_alignment", "1e400", "number", "number"),
    ("IDMA_RESULT", "idma_fragility_flag", "2", "bool", "number"),
    ("CONSCIENCE_RESULT", "conscience_passed", '"yes"', "bool", "string"),
    ("ACTION_RESULT", "success", '"true"', "bool", "string"),
]


@pytest.mark.parametrize("event,key,value,expected,got", FOLDED_REFUSED,
                         ids=[f"{f[1]}={f[2]}" for f in FOLDED_REFUSED])
def test_a_member_the_summaries_cannot_read_is_refused(ingest, event, key, value, expected, got):
    """Stored, such a step would fail every listing that folds its trace, for every caller."""
    engine, db = ingest
    good = trace_with_call("good", 2)
    t = unsigned_trace(trace_id="deep", n=2)
    for c in t["components"]:
        c["event_type"] = event
        c["data"] = {"attempt_index": 0, key: "VALUE"}
    raw = {"VALUE": value}
    refused(ValueError, ("schema_field_type_mismatch", f"data.{key}:expected={expected},got={got}"),
            engine.receive_and_vazariv, batch(good, sign(t, AGENT, raw=raw), raw=raw))
    assert count(db, "trace_events") == 0
    engine.receive_and_vazariv(batch(good))
    assert [i["trace_id"] for i in json.loads(engine.list_trace_summaries("{}"))["items"]] == ["good"]


@pytest.mark.parametrize("depth,expected", [("7", 7), ("-1", -1), ("2147483647", 2147483647), ("null", None)])
def test_a_thought_depth_the_summaries_read_is_stored(ingest, depth, expected):
    engine, db = ingest
    t = unsigned_trace(trace_id="deep", n=1)
    t["components"][0]["data"] = {"attempt_index": 0, "thought_depth": "DEPTH"}
    raw = {"DEPTH": depth}
    engine.receive_and_vazariv(batch(sign(t, AGENT, raw=raw), raw=raw))
    [item] = json.loads(engine.list_trace_summaries("{}"))["items"]
    assert item["thought_depth"] == expected == json.loads(engine.get_trace_summary("deep"))["thought_depth"]


NUMBERS = [("1e999999", False), ("-1e-999999", False), ("1e131072", False), ("0.00001e131077", False),
           ("1.5e-16383", False), ("0e-16384", False), ("1e4294967296", False),
           ("1e131071", True), ("0.5e131072", True), ("1e-16383", True), ("-0e5000", True), ("1E+2", True)]


@pytest.mark.parametrize("number,stored", NUMBERS, ids=[n[0] for n in NUMBERS])
def test_a_number_one_back_end_cannot_hold_has_one_outcome_on_both(ingest, number, stored):
    engine, db = ingest
    good = trace_with_call("good", 2)
    t = trace_with_call("big", 2)
    t["components"][1]["data"]["score"] = {"list": [1, "NUMBER"]}
    raw = {"NUMBER": number}
    body = batch(good, sign(t, AGENT, raw=raw), raw=raw)
    if stored:
        assert engine.receive_and_vazariv(body)["trace_events_inserted"] == 4
        # The stored number reads back (PostgreSQL writes it out in full: no JSON parse here).
        assert '"event_type":"LLM_CALL"' in engine.get_trace_detail("big")
        return
    refused(ValueError, ("schema_field_type_mismatch",
                         "big components[1].data.score.list[1]:expected=number of at most 131072 integer and 16383 "
                         "fraction digits,got=number"), engine.receive_and_vazariv, body)
    assert count(db, "trace_events") == 0


SUB_MICROSECOND = [
    ("steps 100 ns apart", "components", "2026-03-01T10:00:00.0000001Z"),
    ("a step at a nanosecond", "components", "2026-03-01T10:00:00.123456789+01:00"),
    ("a call's own time", "call", "2026-03-01T10:00:05.0000005Z"),
]


@pytest.mark.parametrize("name,where,stamp", SUB_MICROSECOND, ids=[s[0] for s in SUB_MICROSECOND])
def test_a_time_below_the_microsecond_is_refused_on_both(ingest, name, where, stamp):
    engine, db = ingest
    t = trace_with_call("fine", 3)
    if where == "components":
        t["components"][1]["timestamp"] = stamp
        field = "fine components[1].timestamp"
    else:
        t["components"][-1]["data"]["timestamp"] = stamp
        field = "fine components[2].data.timestamp"
    sign(t, AGENT)
    refused(ValueError, ("schema_field_type_mismatch",
                         f"{field}:expected=timestamp to the microsecond,got=timestamp below the microsecond"),
            engine.receive_and_vazariv, batch(t))
    assert count(db, "trace_events") == 0


def test_steps_a_microsecond_apart_are_two_steps_on_both(ingest):
    engine, db = ingest
    t = trace_with_call("fine", 3)
    t["components"][0]["timestamp"] = "2026-03-01T10:00:00.000001Z"
    t["components"][1]["timestamp"] = "2026-03-01T10:00:00.000002Z"
    t["components"][1]["event_type"] = "DMA_RESULTS"
    assert engine.receive_and_vazariv(batch(sign(t, AGENT)))["trace_events_inserted"] == 3
    s = json.loads(engine.get_trace_summary("fine"))
    assert s["started_at"] == "2026-03-01T10:00:00.000001Z"


# ---- whose LLM call it is ---------------------------------------------------------------------

def test_an_llm_call_is_read_through_its_own_writers_rows(ingest):
    """A self-scoped call without a parent step in its batch, and a public LLM_CALL step its signer
    wrote for another agent under the same trace and thought ids (a trace id is one signer's): the
    call stays its writer's."""
    engine, db = ingest
    private = trace_with_call("shared", 2, cohort_scope="self")
    private["components"][-1]["data"].update(parent_event_type="ASPDMA_RESULT", prompt="private prompt",
                                             model="private-model", cost_usd=9.0)
    engine.receive_and_vazariv(batch(sign(private, AGENT)))
    public = trace_with_call("shared", 2, agent_id_hash="cd34")
    public["components"][-1]["data"].update(model="public-model", cost_usd=1.0)
    assert engine.receive_and_vazariv(batch(sign(public, AGENT)))["trace_events_inserted"] == 2
    anon = json.loads(engine.list_llm_calls("{}", None, 10, None))["items"]
    assert [c["model"] for c in anon] == ["public-model"]
    costs = json.loads(engine.aggregate_llm_costs("{}"))
    assert (costs["totals"]["call_count"], costs["totals"]["cost_usd"]) == (1, 1.0)
    assert [c["model"] for c in json.loads(engine.get_trace_detail("shared"))["llm_calls"]] == ["public-model"]
    mine = json.loads(engine.list_llm_calls("{}", None, 10, WRITER))["items"]
    assert sorted(c["model"] for c in mine) == ["private-model", "public-model"]
    # The call without a parent is its own writer's in the per-agent and per-domain reads too.
    mine_costs = json.loads(engine.aggregate_llm_costs("{}", WRITER))
    assert {k: b["call_count"] for k, b in mine_costs["by_agent"].items()} == {"ab12": 1, "cd34": 1}
    assert mine_costs["by_domain"]["general"]["call_count"] == 2
    by_agent = json.loads(engine.list_llm_calls('{"agent_id_hash": "ab12"}', None, 10, WRITER))["items"]
    assert [c["model"] for c in by_agent] == ["private-model"]


def long_trace(trace_id, steps):
    """A signed 2.7.0 trace of `steps` steps: a few of them fill more than one store statement."""
    t = unsigned_trace(trace_id=trace_id, version="2.7.0", n=0)
    t["components"] = [component(i % 60, data={"i": i}) for i in range(steps)]
    for i, c in enumerate(t["components"]):
        c["timestamp"] = f"2026-03-01T10:{i // 3600 % 60:02d}:{i // 60 % 60:02d}.{i % 60:03d}Z"
    return sign(t, AGENT)


def fractional_attempt(trace_id):
    t = unsigned_trace(trace_id=trace_id, version="2.7.0", n=1)
    t["components"][0]["data"] = {"attempt_index": 1.5}
    return sign(t, AGENT)


def unsigned_copy(trace_id):
    t = trace_with_call(trace_id, 2, version="2.7.0")
    t["trace_id"] = "changed"
    return t


# A trace that cannot be stored, of each kind, and the refusal it brings.
FAULTY = {
    "signature": (unsigned_copy, ValueError, ("verify_hybrid_failed",)),
    "schema": (fractional_attempt, ValueError,
               ("schema_field_type_mismatch", "attempt_index:expected=integer,got=number")),
    "scope": (lambda tid: trace_with_call(tid, 2, version="2.7.0", cohort_scope="family"), ValueError,
              ("write_scope_refused", "scope_no_family_membership")),
    "store": (lambda tid: trace_with_call(tid, 2, version="2.7.0", cohort_scope="world"), RuntimeError,
              ("store_backend",)),
}


@pytest.mark.parametrize("ahead", [False, True], ids=["behind", "ahead"])
@pytest.mark.parametrize("fault", list(FAULTY))
def test_a_fault_behind_many_stored_rows_stores_nothing(ingest, fault, ahead):
    # The traces ahead are in the store's transaction before the last one is ready: its fault
    # takes them back out. A fault in the first statement is met while later ones are on their
    # way: the batch is refused alike and the next one finds the store as it was.
    engine, db = ingest
    make, cls, args = FAULTY[fault]
    traces = [long_trace("a", 400), long_trace("b", 400)]
    traces.insert(0 if ahead else 2, make("z"))
    body = batch(*traces, trace_schema_version="2.7.0")
    refused(cls, args, engine.receive_and_vazariv, body)
    assert count(db, "trace_events") == 0 and count(db, "trace_llm_calls") == 0
    assert engine.receive_and_vazariv(batch(long_trace("a", 400), trace_schema_version="2.7.0")) == summary(
        1, 400, 0, 0, 0, 1)


# Faulty traces in batch order, and the fault reported: a bad signature anywhere comes first, then
# the first trace that cannot be stored.
REFUSAL_ORDER = [
    (["schema", "scope", "signature"], "signature"),
    (["scope", "signature", "schema"], "signature"),
    (["schema", "scope"], "schema"),
    (["scope", "schema"], "scope"),
    (["store", "schema"], "schema"),
]


@pytest.mark.parametrize("faults,reported", REFUSAL_ORDER, ids=["-".join(f) for f, _ in REFUSAL_ORDER])
def test_the_refusal_of_a_batch_with_several_faults(ingest, faults, reported):
    engine, db = ingest
    traces = [long_trace("ok", 300)] + [FAULTY[f][0](f"t{i}") for i, f in enumerate(faults)]
    _, cls, args = FAULTY[reported]
    refused(cls, args, engine.receive_and_vazariv, batch(*traces, trace_schema_version="2.7.0"))
    assert count(db, "trace_events") == 0


def test_a_trace_repeated_statements_apart_is_stored_once(ingest):
    # The copy travels in a later statement than the first: the transaction's own rows dedup it,
    # and its LLM call is stored once, bound to the first copy's step.
    engine, db = ingest
    a = trace_with_call("a", 3, version="2.7.0")
    body = batch(a, long_trace("long", 600), a, trace_schema_version="2.7.0")
    assert engine.receive_and_vazariv(body) == summary(3, 603, 3, 1, 0, 3)
    first_steps = [r[0] for r in rows(db, "trace_events", "event_id")][:3]
    calls = rows(db, "trace_llm_calls", "own_event_id, parent_event_id", order="call_id")
    assert calls == [(first_steps[2], first_steps[0])]


# How many stored steps a resend carries ahead of a new trace: the new trace's steps then start
# just before, at and after the places where the store splits a batch into statements.
@pytest.mark.parametrize("ahead", [1, 15, 16, 17, 49, 50, 125, 126, 127, 128, 129, 249, 250, 255])
def test_new_steps_among_stored_ones_are_each_bound_to_their_own_id(ingest, ahead):
    engine, db = ingest
    old = long_trace("old", ahead)
    engine.receive_and_vazariv(batch(old, trace_schema_version="2.7.0"))
    new = trace_with_call("new", 3, version="2.7.0")
    assert engine.receive_and_vazariv(batch(old, new, old, trace_schema_version="2.7.0")) == summary(
        3, 3, 2 * ahead, 1, 0, 3)
    stored = rows(db, "trace_events", "event_id, trace_id, event_type")
    assert [r[1] for r in stored] == ["old"] * ahead + ["new"] * 3
    ids = {r[2]: r[0] for r in stored if r[1] == "new"}
    assert rows(db, "trace_llm_calls", "own_event_id, parent_event_id", order="call_id") == [
        (ids["LLM_CALL"], ids["DMA_RESULTS"])]
