"""A trace is its signer's, on both back-ends: a trace id holds one signer's steps whichever signer
came second (a batch bringing another signer's steps under it is refused whole), the agent a trace
names is its signer's word and no key row naming an agent admits or refuses a trace, an erasure
takes only what the erased agent's own rows hold, and a task's observation is its own agent's.
Traces are signed in the test (trace_signing.py) and go in through ingest."""

import json
import threading

import pytest

from test_detection import event as detection_event
from test_detection import put as put_detection
from test_federation_keys import record, text
from test_trace_ingest import COUNTS
from trace_signing import Key, batch, component, register, sign, tampered, unsigned_trace

HONEST = Key(41, "k-honest-c")
STRANGER = Key(42, "k-stranger-c")
# HONEST's own key pair under another key id: the same signer.
HONEST_ALIAS = Key(41, "k-honest-alias")

@pytest.fixture
def signers(store):
    engine, db = store
    for key in (HONEST, STRANGER):
        register(engine, key)
    return engine, db


def llm_call(i, **changes):
    data = {"handler_name": "h", "service_name": "svc", "duration_ms": 12.5, "status": "ok", "attempt_index": 0,
            "parent_event_type": "CONSCIENCE_RESULT", "parent_attempt_index": 0, "model": "m-1",
            "prompt_tokens": 10, "completion_tokens": 5, "cost_usd": 0.5}
    data.update(changes)
    return component(i, event="LLM_CALL", ctype="llm_call", data=data)


def honest_trace(trace_id="t-1", agent="alice", thought="th-1", version="2.7.9", key=HONEST, task="task-1",
                 observation="what alice saw", second=0):
    t = unsigned_trace(trace_id=trace_id, version=version, n=0, agent_id_hash=agent, thought_id=thought,
                       task_id=task)
    t["components"] = [
        component(second, data={"task_description": observation, "attempt_index": 0}),
        component(second + 1, "CONSCIENCE_RESULT", "conscience",
                  data={"conscience_passed": True, "action_was_overridden": False, "attempt_index": 0}),
        component(second + 2, "ACTION_RESULT", "action", data={"action_executed": "speak", "success": True,
                                                               "attempt_index": 0}),
        llm_call(second + 3),
    ]
    t["completed_at"] = f"2026-03-01T10:00:{second + 3:02d}Z"
    return sign(t, key)


def stranger_trace(trace_id="t-1", agent="mallory", key=STRANGER, task="task-1", observation="zzz forged"):
    t = unsigned_trace(trace_id=trace_id, n=0, agent_id_hash=agent, thought_id="th-mallory", task_id=task)
    t["components"] = [
        component(30, data={"task_description": observation, "attempt_index": 0}),
        component(31, "CONSCIENCE_RESULT", "conscience",
                  data={"conscience_passed": False, "action_was_overridden": True, "attempt_index": 0}),
        component(32, "ACTION_RESULT", "action", data={"action_executed": "forge", "success": True,
                                                       "attempt_index": 0}),
    ]
    t["completed_at"] = "2026-03-01T10:00:32Z"
    return sign(t, key)


def ingest(engine, *traces, **kw):
    return engine.receive_and_vazariv(batch(*traces), **kw)


def summary_of(engine, trace_id):
    found = engine.get_trace_summary(trace_id)
    return None if found is None else json.loads(found)


def signers_of(db, trace_id):
    t = db.table("reruzuver", "trace_events")
    return sorted({r[0] for r in db.execute(f"SELECT signing_key_id FROM {t} WHERE trace_id = ?", (trace_id,))})


HONEST_SUMMARY = {"agent_id_hash": "alice", "thought_id": "th-1", "conscience_passed": True,
                  "action_was_overridden": False, "selected_action": "speak", "completed_at": "2026-03-01T10:00:03Z",
                  "signature_verified": True}
STRANGER_SUMMARY = {"agent_id_hash": "mallory", "thought_id": "th-mallory", "conscience_passed": False,
                    "action_was_overridden": True, "selected_action": "forge",
                    "completed_at": "2026-03-01T10:00:32Z", "signature_verified": True}


def folded(summary, expected):
    return {k: summary[k] for k in expected}


def held(trace_id):
    return ("verify_hybrid_failed", f"trace id {trace_id} is held by another signer")


def refused_as_held(engine, trace_id, *traces, **kw):
    """The batch is refused, naming the trace id another signer holds."""
    with pytest.raises(ValueError) as exc:
        ingest(engine, *traces, **kw)
    assert type(exc.value) is ValueError and exc.value.args == held(trace_id)


# ---- a trace id is one signer's -----------------------------------------------------------------

# (the stranger's trace id, which of the two comes first, the stranger's agent hash)
ARRIVALS = [
    pytest.param("t-1", "honest", "mallory", id="stranger-second"),
    pytest.param("t-1", "stranger", "mallory", id="stranger-first"),
    pytest.param("t-1", "honest", "aaa", id="stranger-sorting-first"),
    pytest.param("t-other", "honest", "mallory", id="control-own-id"),
    pytest.param("t-other", "stranger", "mallory", id="control-own-id-first"),
]


@pytest.mark.parametrize("stranger_id, first, stranger_agent", ARRIVALS)
def test_a_trace_id_holds_the_first_signers_trace_alone(signers, stranger_id, first, stranger_agent):
    engine, db = signers
    honest = honest_trace()
    stranger = stranger_trace(stranger_id, stranger_agent)
    order = [honest, stranger] if first == "honest" else [stranger, honest]
    shared = stranger_id == "t-1"
    first_answer = ingest(engine, order[0])
    assert first_answer["trace_events_conflicted"] == 0 and first_answer["trace_events_inserted"] == \
        len(order[0]["components"])
    # The second, under a trace id another signer holds, is refused with its batch, naming the id:
    # never counted as conflicts, which would read as a resend of the caller's own stored trace.
    if shared:
        refused_as_held(engine, "t-1", order[1])
        # and so is a trace of the same signer under an id of its own beside it
        second_key = HONEST if order[1] is honest else STRANGER
        refused_as_held(engine, "t-1", honest_trace("t-beside", key=second_key), order[1])
        assert summary_of(engine, "t-beside") is None
    else:
        assert ingest(engine, order[1]) == dict(zip(COUNTS, [1, len(order[1]["components"]), 0,
                                                             int(order[1] is honest), 0, 1]))
    # The control: a resend of the first signer's own trace is counted as conflicts.
    assert ingest(engine, order[0]) == dict(zip(COUNTS, [1, 0, len(order[0]["components"]), 0, 0, 1]))
    winner_is_honest = first == "honest" or not shared
    s = summary_of(engine, "t-1")
    if winner_is_honest:
        assert folded(s, HONEST_SUMMARY) == HONEST_SUMMARY
        assert signers_of(db, "t-1") == [HONEST.key_id]
    else:
        assert folded(s, STRANGER_SUMMARY) == dict(STRANGER_SUMMARY, agent_id_hash=stranger_agent)
        assert signers_of(db, "t-1") == [STRANGER.key_id]
    detail = json.loads(engine.get_trace_detail("t-1"))
    assert len(detail["components"]) == len((honest if winner_is_honest else stranger)["components"])
    assert detail["envelope"]["signature_key_id"] == (HONEST if winner_is_honest else STRANGER).key_id
    assert len(detail["llm_calls"]) == (1 if winner_is_honest else 0)
    assert engine.count_traces("{}") == (1 if shared else 2)
    listed = json.loads(engine.list_trace_summaries("{}", None, 10, None))["items"]
    assert sorted((i["trace_id"], i["agent_id_hash"]) for i in listed) == sorted(
        [("t-1", "alice" if winner_is_honest else stranger_agent)] + ([] if shared else [("t-other", stranger_agent)]))
    # The losing signer's steps are nowhere: not in the raw pages either.
    assert {(r["trace_id"], r["signing_key_id"]) for r in engine.fetch_trace_events_page(0, 100)} == (
        {("t-1", (HONEST if winner_is_honest else STRANGER).key_id)} if shared
        else {("t-1", HONEST.key_id), ("t-other", STRANGER.key_id)})


@pytest.mark.parametrize("first", ["honest", "stranger"])
@pytest.mark.parametrize("pre_verified", [False, True])
def test_two_signers_in_one_batch_the_first_holds_the_id(signers, first, pre_verified):
    engine, db = signers
    traces = [honest_trace(), stranger_trace()]
    if first == "stranger":
        traces.reverse()
    refused_as_held(engine, "t-1", *traces, pre_verified=pre_verified)
    assert signers_of(db, "t-1") == [] and engine.fetch_trace_events_page(0, 10) == []
    # The first alone is stored; the batch sent again is refused and stores nothing of the second.
    assert ingest(engine, traces[0], pre_verified=pre_verified)["trace_events_inserted"] == \
        len(traces[0]["components"])
    refused_as_held(engine, "t-1", *traces, pre_verified=pre_verified)
    assert signers_of(db, "t-1") == [(HONEST if first == "honest" else STRANGER).key_id]


def test_a_signer_held_out_of_a_trace_id_leaves_the_id_to_its_holder(signers):
    """The stored trace is HONEST's; a batch brings the stranger's steps under its id, then HONEST's
    next thought under it: the batch is refused whole; HONEST's next thought alone is stored."""
    engine, db = signers
    ingest(engine, honest_trace())
    refused_as_held(engine, "t-1", stranger_trace(), honest_trace(thought="th-2", second=10))
    assert ingest(engine, honest_trace(thought="th-2", second=10))["trace_events_inserted"] == 4
    assert signers_of(db, "t-1") == [HONEST.key_id]
    assert len(json.loads(engine.get_trace_detail("t-1"))["components"]) == 8


def test_a_legacy_statement_held_out_of_a_trace_id_is_not_stored_under_another_in_that_batch(signers):
    """A legacy signature does not cover the trace id: the stranger's statement sent under the held
    id, then under its own, in one batch, is refused with the batch; sent again alone under its own
    id it is stored, and then under the held id it is the one statement already stored. The same
    on both back-ends."""
    engine, db = signers
    ingest(engine, honest_trace())
    held_copy = stranger_trace()
    del held_copy["trace_schema_version"], held_copy["deployment_profile"]
    held_copy = sign(held_copy, STRANGER)
    own = dict(held_copy, trace_id="t-mine")
    refused_as_held(engine, "t-1", held_copy, own)
    assert ingest(engine, own)["trace_events_inserted"] == 3
    assert ingest(engine, held_copy)["trace_events_conflicted"] == 3
    assert signers_of(db, "t-1") == [HONEST.key_id] and signers_of(db, "t-mine") == [STRANGER.key_id]


# Honest traffic: one signer's many thoughts, attempts and steps under one trace id, whatever
# agent hash each step carries, under either of its key ids, in every schema version.
@pytest.mark.parametrize("version", ["2.7.0", "2.7.9", "3.0.0", "2.7.legacy"])
def test_one_signers_thoughts_and_attempts_share_its_trace_id(signers, version):
    engine, db = signers
    register(engine, HONEST_ALIAS)
    first = honest_trace(version=version)
    second = honest_trace(thought="th-2", version=version, second=10)
    for c in second["components"]:
        c["agent_id_hash"] = "a-step-of-another-agent"
        c["data"]["attempt_index"] = 1
    second = sign(second, HONEST)
    third = honest_trace(thought="th-3", version=version, key=HONEST_ALIAS, second=20)
    assert ingest(engine, first)["trace_events_inserted"] == 4
    assert ingest(engine, second, third)["trace_events_inserted"] == 8
    assert signers_of(db, "t-1") == sorted([HONEST.key_id, HONEST_ALIAS.key_id])
    assert engine.count_traces("{}") == 1


# HONEST's Ed25519 half beside the stranger's ML-DSA-65 half, under a key id the stranger
# registers: another signer, though half of its key is HONEST's. Its traces here are signed as one
# who holds that Ed25519 half would sign them.
MIXED_HALVES = Key(41, "k-mixed-halves")
MIXED_HALVES.ml, MIXED_HALVES.ml_pub = STRANGER.ml, STRANGER.ml_pub


@pytest.mark.parametrize("pre_verified", [False, True])
@pytest.mark.parametrize("one_batch", [False, True], ids=["two-batches", "one-batch"])
@pytest.mark.parametrize("first", ["honest", "other"])
@pytest.mark.parametrize("other, same", [(HONEST_ALIAS, True), (MIXED_HALVES, False)], ids=["alias", "mixed-halves"])
def test_a_signer_is_both_halves_of_its_key(signers, other, same, first, one_batch, pre_verified):
    engine, db = signers
    register(engine, HONEST_ALIAS)
    engine.register_federation_key(text(record(MIXED_HALVES, scrubber=STRANGER)))
    traces = [honest_trace(), honest_trace(thought="th-2", key=other, second=10)]
    if first == "other":
        traces.reverse()
    if same:
        answers = [ingest(engine, *traces, pre_verified=pre_verified)] if one_batch else [
            ingest(engine, t, pre_verified=pre_verified) for t in traces]
        counts = tuple(sum(a[k] for a in answers) for k in ("trace_events_inserted", "trace_events_conflicted"))
        assert counts == (8, 0)
        assert signers_of(db, "t-1") == sorted([HONEST.key_id, other.key_id])
        return
    if one_batch:
        refused_as_held(engine, "t-1", *traces, pre_verified=pre_verified)
        assert signers_of(db, "t-1") == []
        return
    assert ingest(engine, traces[0], pre_verified=pre_verified)["trace_events_inserted"] == 4
    refused_as_held(engine, "t-1", traces[1], pre_verified=pre_verified)
    assert signers_of(db, "t-1") == [traces[0]["signature_key_id"]]


def test_two_signers_racing_on_one_trace_id_never_both_store(signers):
    engine, db = signers
    rounds = 12
    failures = []

    def send(trace):
        try:
            ingest(engine, trace)
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)

    for r in range(rounds):
        go = threading.Barrier(2)
        traces = [honest_trace(f"race-{r}"), stranger_trace(f"race-{r}")]
        threads = [threading.Thread(target=lambda t=t: (go.wait(), send(t))) for t in traces]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    # Each round one batch stores and the other is refused, naming the id.
    assert sorted(e.args for e in failures) == sorted(held(f"race-{r}") for r in range(rounds))
    for r in range(rounds):
        assert len(signers_of(db, f"race-{r}")) == 1


# ---- the agent a trace names is its signer's word --------------------------------------------

def register_for(engine, key, agent, voucher=None, identity_type="agent", door="register_federation_key"):
    """`key` registered for `agent` as the quick start registers an agent's key (its row and its
    signed registration name the agent), vouched for by `voucher` (itself by default)."""
    rec = record(key, scrubber=voucher, envelope={"purpose": "test", "identity_type": identity_type,
                                                  "identity_ref": agent, "pubkey_ed25519_base64": key.ed_pub},
                 identity_ref=agent, identity_type=identity_type)
    getattr(engine, door)(text(rec))


AGENT_A = Key(43, "k-agent-a")
AGENT_B = Key(44, "k-agent-b")
OPERATOR = Key(47, "k-operator")
# agent-a's second key, which its operator registered for it
AGENT_A_SECOND = Key(48, "k-agent-a-second")
# an agent whose own row names another hash than the one its traces carry
AGENT_D = Key(49, "k-agent-d")
# strangers' self-signed rows naming agent-a (as a set of roles too) and agent-d
NAMES_A = Key(50, "k-stranger-names-a")
NAMES_A_AS_SET = Key(51, "k-stranger-names-a-set")
NAMES_D = Key(52, "k-stranger-names-d")
# the vouchers a caller of this deployment trusts for its agents' keys
TRUSTED = {AGENT_A.key_id, AGENT_B.key_id, OPERATOR.key_id}

# (the agent the trace names, the key that signs it, whether a caller holding it to that agent's
# keys finds its signer among them)
NAMED = [
    pytest.param("agent-a", AGENT_A, True, id="A-signs-as-A"),
    pytest.param("agent-a", AGENT_A_SECOND, True, id="As-second-key-its-operator-registered"),
    pytest.param("agent-d", AGENT_D, False, id="D-beside-a-strangers-row-naming-D"),
    pytest.param("agent-a", NAMES_A, False, id="a-stranger-naming-A-in-its-own-row"),
    pytest.param("agent-a", NAMES_A_AS_SET, False, id="a-stranger-naming-A-with-a-set-of-roles"),
    pytest.param("agent-a", AGENT_B, False, id="B-signs-as-A"),
    pytest.param("nobody-registered", AGENT_B, False, id="B-signs-for-an-agent-no-row-names"),
]


@pytest.mark.parametrize("door", ["register_federation_key", "put_public_key"])
@pytest.mark.parametrize("version", ["2.7.0", "2.7.legacy"])
@pytest.mark.parametrize("agent, key, vouched", NAMED)
def test_a_trace_is_checked_against_the_key_it_names_alone(signers, agent, key, vouched, version, door):
    """No key row naming an agent admits or refuses a trace: each is stored as its signature
    under the key it names verifies, the agent it names as given (its signer's word), beside an
    honest trace of agent-a in the same batch; the signing key is named by `get_trace_detail`, and
    a caller that holds a trace to an agent's keys finds them with `lookup_keys_for_identity`."""
    engine, db = signers
    register_for(engine, AGENT_A, "agent-a")
    register_for(engine, AGENT_B, "agent-b")
    register(engine, OPERATOR)
    register_for(engine, AGENT_A_SECOND, "agent-a", voucher=OPERATOR)
    register(engine, AGENT_D)
    register_for(engine, NAMES_A, "agent-a", door=door)
    register_for(engine, NAMES_A_AS_SET, "agent-a", identity_type="agent,partner", door=door)
    register_for(engine, NAMES_D, "agent-d", door=door)
    trace = honest_trace("named", agent=agent, version=version, key=key)
    answer = ingest(engine, honest_trace("beside", agent="agent-a", key=AGENT_A), trace)
    assert (answer["signatures_verified"], answer["trace_events_inserted"]) == (2, 8)
    assert folded(summary_of(engine, "named"), HONEST_SUMMARY) == dict(HONEST_SUMMARY, agent_id_hash=agent)
    assert engine.count_traces(json.dumps({"agent_id_hash": agent})) == (2 if agent == "agent-a" else 1)
    signer = json.loads(engine.get_trace_detail("named"))["envelope"]["signature_key_id"]
    assert signer == key.key_id
    keys = json.loads(engine.lookup_keys_for_identity(agent))
    assert (signer in {k["key_id"] for k in keys if k["scrub_key_id"] in TRUSTED}) is vouched
    # The control: a forged signature under the same key is refused with its batch.
    forged = tampered(trace, lambda t: t["components"][0]["data"].update(task_description="changed"))
    with pytest.raises(ValueError) as exc:
        ingest(engine, honest_trace("beside-2", agent="agent-a", key=AGENT_A), dict(forged, trace_id="forged"))
    assert exc.value.args[0] in ("verify_hybrid_failed", "verify_signature_mismatch")
    assert summary_of(engine, "beside-2") is None


# ---- an erasure takes the erased agent's own rows -----------------------------------------------

def detections(engine):
    return [(d["trace_id"], d["signing_key_id"]) for d in
            json.loads(engine.get_detection_events(None))]


@pytest.mark.parametrize("stranger_id", ["t-1", "t-other"])
@pytest.mark.parametrize("first", ["honest", "stranger"])
def test_the_second_signers_erasure_takes_nothing_of_the_firsts(signers, stranger_id, first):
    engine, db = signers
    order = [honest_trace(), stranger_trace(stranger_id)]
    if first == "stranger":
        order.reverse()
    ingest(engine, order[0])
    if stranger_id == "t-1":
        refused_as_held(engine, "t-1", order[1])
    else:
        ingest(engine, order[1])
    # The first signer's key files a detection about its trace.
    first_key, first_trace = (HONEST, "t-1") if first == "honest" else (STRANGER, stranger_id)
    assert put_detection(engine, detection_event(1, key=first_key, trace_id=first_trace)) is None
    first_agent, second_agent = ("alice", "mallory") if first == "honest" else ("mallory", "alice")
    erased = engine.delete_traces_for_agent_id_hash(second_agent)
    if stranger_id == "t-1":
        assert (erased["trace_events"], erased["trace_llm_calls"], erased["detection_events_tombstoned"]) == (0, 0, 0)
    else:
        assert erased["detection_events_tombstoned"] == 0 and erased["trace_events"] > 0
    assert detections(engine) == [(first_trace, first_key.key_id)]
    assert summary_of(engine, first_trace)["agent_id_hash"] == first_agent
    # The first signer's own erasure takes its detection.
    assert engine.delete_traces_for_agent_id_hash(first_agent)["detection_events_tombstoned"] == 1
    d = db.table("dudaravid_aradevu", "detection_events")
    assert db.execute(f"SELECT trace_id, erased_at IS NOT NULL FROM {d}").fetchall() == [(None, True)]


# One signer's trace for two agents, the second agent's thought under the first's key id or under
# another key id of the same key: the trace's detection goes with either agent's erasure, whoever
# filed it, as the trace holds no other signer's steps.
@pytest.mark.parametrize("detection_key", [HONEST, HONEST_ALIAS, STRANGER], ids=lambda k: k.key_id)
@pytest.mark.parametrize("second_key", [HONEST, HONEST_ALIAS], ids=lambda k: k.key_id)
def test_one_signers_trace_under_two_key_ids_is_each_agents_to_erase(signers, second_key, detection_key):
    engine, db = signers
    register(engine, HONEST_ALIAS)
    ingest(engine, honest_trace(), honest_trace(agent="bob", thought="th-2", key=second_key, second=10))
    assert put_detection(engine, detection_event(1, key=detection_key, trace_id="t-1")) is None
    assert engine.delete_traces_for_agent_id_hash("bob")["detection_events_tombstoned"] == 1
    assert engine.delete_traces_for_agent_id_hash("alice")["detection_events_tombstoned"] == 0
    assert detections(engine) == []


def seed(db, trace_id, agent, key, second, task=None, payload=None, event_type="THOUGHT_START"):
    t = db.table("reruzuver", "trace_events")
    db.execute(
        f"INSERT INTO {t} (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_id_hash, trace_level, "
        "payload, signature, signing_key_id, signature_verified, schema_version, cohort_scope) "
        "VALUES (?, ?, ?, ?, 0, ?, ?, 'generic', ?, ?, ?, ?, '2.7.0', 'federation')",
        (trace_id, f"th-{agent}", task, event_type, f"2024-05-01T10:00:{second:02d}+00:00", agent,
         json.dumps(payload or {}), "sig-" + key, key, True))


def seed_detection(db, trace_id, key):
    d = db.table("dudaravid_aradevu", "detection_events")
    db.execute(
        f"INSERT INTO {d} (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
        "conformity_payload, vidi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
        "ml_dsa_65_sig, signing_key_id, ts) VALUES ('00000000-0000-4000-8000-000000000001', ?, ?, 'd', 'info', "
        "'{}', 'numeric', '{}', '1', 1, ?, ?, ?, ?, '2024-05-01T10:00:00+00:00')",
        (trace_id, b"\1" * 32, b"x", b"\2" * 64, b"\3" * 3309, key))


# Steps stored before a trace id was held to one signer: alice's (signed by k-a) and mallory's
# (k-m) under one id. A detection its trace's agent's key signed goes with that agent; one the
# trace's other signer made, or a third party, stays while another signer's steps remain.
@pytest.mark.parametrize("detection_key, erased, tombstoned", [
    ("k-a", "mallory", 0), ("k-m", "mallory", 1), ("k-a", "alice", 1), ("k-detector", "alice", 0),
    ("k-detector", "mallory", 0),
])
def test_a_shared_trace_ids_detections_go_with_their_own_agent(store, detection_key, erased, tombstoned):
    engine, db = store
    seed(db, "t-1", "alice", "k-a", 1)
    seed(db, "t-1", "mallory", "k-m", 2)
    seed_detection(db, "t-1", detection_key)
    assert engine.delete_traces_for_agent_id_hash(erased)["detection_events_tombstoned"] == tombstoned
    # Once no other signer's steps remain, the trace's detections go with the last agent's erasure.
    last = "alice" if erased == "mallory" else "mallory"
    assert engine.delete_traces_for_agent_id_hash(last)["detection_events_tombstoned"] == 1 - tombstoned


def test_one_signers_trace_for_two_agents_is_each_agents_to_erase(store):
    engine, db = store
    seed(db, "t-1", "alice", "k-a", 1)
    seed(db, "t-1", "alice-helper", "k-a", 2)
    seed_detection(db, "t-1", "k-detector")
    assert engine.delete_traces_for_agent_id_hash("alice-helper")["detection_events_tombstoned"] == 1


# ---- a task's observation is its own agent's ----------------------------------------------------

@pytest.mark.parametrize("first", ["honest", "stranger"])
def test_a_tasks_observation_is_its_first_agents(signers, first):
    engine, db = signers
    order = [honest_trace(), stranger_trace("t-other")]
    if first == "stranger":
        order.reverse()
    for t in order:
        ingest(engine, t)
    [task] = json.loads(engine.list_tasks("{}", None, 10, None))["items"]
    assert task["task_id"] == "task-1"
    assert task["initial_observation"] == ("what alice saw" if first == "honest" else "zzz forged")
    assert sorted(s["trace_id"] for s in task["traces"]) == ["t-1", "t-other"]
    # The other agent's erasure leaves the task's observation as it was.
    if first == "honest":
        engine.delete_traces_for_agent_id_hash("mallory")
        [task] = json.loads(engine.list_tasks("{}", None, 10, None))["items"]
        assert task["initial_observation"] == "what alice saw"


def test_a_tasks_observation_follows_the_callers_view_and_filter(store):
    engine, db = store
    seed(db, "t-1", "alice", "k-a", 1, task="task-1", payload={"task_description": "alice's"})
    seed(db, "t-2", "mallory", "k-m", 0, task="task-1", payload={"task_description": "zzz"})
    seed(db, "t-3", "bob", "k-b", 3, task="task-2", payload={"task_description": "bob's"})
    items = json.loads(engine.list_tasks("{}", None, 10, None))["items"]
    assert [(i["task_id"], i["initial_observation"]) for i in items] == [("task-2", "bob's"), ("task-1", "alice's")]
    # Filtered to mallory's steps, the task is mallory's.
    items = json.loads(engine.list_tasks('{"agent_id_hash": "mallory"}', None, 10, None))["items"]
    assert [(i["task_id"], i["initial_observation"]) for i in items] == [("task-1", "zzz")]


# ---- token counts -------------------------------------------------------------------------------

# (the step: its LLM call or its action, the member, its value, the value read back)
TOKEN_COUNTS = [
    (-1, "prompt_tokens", -2147483648, -2147483648), (-1, "prompt_tokens", -1, -1),
    (-1, "completion_tokens", -5, -5), (2, "tokens_total", -5, -5),
    # stored as its low 32 bits
    (2, "tokens_total", 4294967295, -1),
    (-1, "prompt_tokens", 0, 0), (-1, "completion_tokens", 2147483647, 2147483647), (-1, "prompt_tokens", None, None),
    (2, "tokens_total", 0, 0), (2, "tokens_total", 2147483647, 2147483647),
]


@pytest.mark.parametrize("step, member, value, read", TOKEN_COUNTS)
def test_token_counts_are_read_as_given(signers, step, member, value, read):
    engine, db = signers
    t = honest_trace()
    t["components"][step]["data"][member] = value
    t = sign(t, HONEST)
    # beside another trace of the batch, which is stored too
    answer = ingest(engine, t, honest_trace("t-2", thought="th-2"))
    assert (answer["trace_events_inserted"], answer["trace_llm_calls_inserted"]) == (8, 2)
    if member == "tokens_total":
        assert summary_of(engine, "t-1")["tokens_total"] == read
    else:
        calls = json.loads(engine.list_llm_calls(json.dumps({"trace_id": "t-1"}), None, 10, None))["items"]
        assert [c[member] for c in calls] == [read]


@pytest.mark.parametrize("member, value", [("prompt_tokens", 2147483648), ("completion_tokens", 1.5),
                                           ("prompt_tokens", "5")])
def test_a_token_count_outside_a_signed_32_bit_integer_refuses_the_batch(signers, member, value):
    engine, db = signers
    t = honest_trace()
    t["components"][-1]["data"][member] = value
    with pytest.raises(ValueError) as exc:
        ingest(engine, sign(t, HONEST), honest_trace("t-2", thought="th-2"))
    assert exc.value.args[0] == "schema_malformed_json"
    assert engine.fetch_trace_events_page(0, 10) == []
