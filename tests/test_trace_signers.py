"""A trace is its signer's, on both back-ends: a trace id holds one signer's steps whichever signer
came second, a trace naming an agent that key rows are registered for must be signed by one of
them, an erasure takes only what the erased agent's own rows hold, and a task's observation is its
own agent's. Traces are signed in the test (trace_signing.py) and go in through ingest."""

import json
import threading

import pytest

from test_detection import event as detection_event
from test_detection import put as put_detection
from test_federation_keys import record, text
from test_trace_ingest import COUNTS
from trace_signing import Key, batch, component, register, sign, unsigned_trace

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
    answers = [ingest(engine, t) for t in order]
    shared = stranger_id == "t-1"
    # The first is stored whole; the second, under a trace id another signer holds, is conflicted
    # step for step (its LLM call is not stored either), and still counted as verified.
    assert answers[0]["trace_events_conflicted"] == 0 and answers[0]["trace_events_inserted"] == \
        len(order[0]["components"])
    assert answers[1] == dict(zip(COUNTS, [1, 0 if shared else len(order[1]["components"]),
                                           len(order[1]["components"]) if shared else 0,
                                           0 if shared else int(order[1] is honest), 0, 1]))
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
    answer = ingest(engine, *traces, pre_verified=pre_verified)
    assert (answer["trace_events_inserted"], answer["trace_events_conflicted"]) == (
        len(traces[0]["components"]), len(traces[1]["components"]))
    assert signers_of(db, "t-1") == [(HONEST if first == "honest" else STRANGER).key_id]
    # The batch sent again conflicts step for step, and still stores nothing of the second.
    again = ingest(engine, *traces, pre_verified=pre_verified)
    assert (again["trace_events_inserted"], again["trace_events_conflicted"]) == (0, 7)


def test_a_signer_held_out_of_a_trace_id_leaves_the_id_to_its_holder_in_the_same_batch(signers):
    """The stored trace is HONEST's; a batch brings the stranger's steps under its id, then HONEST's
    next thought under it: the first are conflicts, the second is stored."""
    engine, db = signers
    ingest(engine, honest_trace())
    answer = ingest(engine, stranger_trace(), honest_trace(thought="th-2", second=10))
    assert (answer["trace_events_inserted"], answer["trace_events_conflicted"]) == (4, 3)
    assert signers_of(db, "t-1") == [HONEST.key_id]


def test_a_legacy_statement_held_out_of_a_trace_id_is_not_stored_under_another_in_that_batch(signers):
    """A legacy signature does not cover the trace id: the stranger's statement sent under the held
    id, then under its own, in one batch, is one statement, refused where it came first; sent
    again alone under its own id it is stored. The same on both back-ends."""
    engine, db = signers
    ingest(engine, honest_trace())
    held = stranger_trace()
    del held["trace_schema_version"], held["deployment_profile"]
    held = sign(held, STRANGER)
    own = dict(held, trace_id="t-mine")
    answer = ingest(engine, held, own)
    assert (answer["trace_events_inserted"], answer["trace_events_conflicted"]) == (0, 6)
    assert ingest(engine, own)["trace_events_inserted"] == 3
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
    answers = [ingest(engine, *traces, pre_verified=pre_verified)] if one_batch else [
        ingest(engine, t, pre_verified=pre_verified) for t in traces]
    counts = tuple(sum(a[k] for a in answers) for k in ("trace_events_inserted", "trace_events_conflicted"))
    assert counts == ((8, 0) if same else (4, 4))
    assert signers_of(db, "t-1") == (sorted([HONEST.key_id, other.key_id]) if same
                                     else [traces[0]["signature_key_id"]])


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
    assert failures == []
    for r in range(rounds):
        assert len(signers_of(db, f"race-{r}")) == 1


# ---- a trace speaks for the agent it names ------------------------------------------------------

def register_for(engine, key, agent):
    """`key` registered as the quick start registers an agent's key: its row and its signed
    registration name the agent."""
    engine.register_federation_key(text(record(
        key, envelope={"purpose": "test", "identity_type": "agent", "identity_ref": agent,
                       "pubkey_ed25519_base64": key.ed_pub}, identity_ref=agent)))


AGENT_A = Key(43, "k-agent-a")
AGENT_B = Key(44, "k-agent-b")
# Rows whose columns name an agent beside a registration that does not say whose key it is: the
# columns are only their sender's word, which registers the key for nobody.
COLUMNS_A = Key(45, "k-columns-a")
COLUMNS_C = Key(46, "k-columns-c")

# (the agent the trace names, the key that signs it, whether it is stored)
NAMED = [
    pytest.param("agent-a", AGENT_B, False, id="B-signs-as-A"),
    pytest.param("agent-a", STRANGER, False, id="unregistered-key-signs-as-A"),
    pytest.param("agent-a", AGENT_A, True, id="A-signs-as-A"),
    pytest.param("agent-b", AGENT_B, True, id="B-signs-as-B"),
    pytest.param("nobody-registered", AGENT_B, True, id="B-signs-for-an-agent-no-row-names"),
    pytest.param("agent-a", COLUMNS_A, False, id="a-row-whose-columns-alone-name-A-signs-as-A"),
    pytest.param("agent-c", AGENT_B, True, id="B-signs-for-an-agent-only-row-columns-name"),
    pytest.param("agent-c", COLUMNS_C, True, id="the-columns-only-key-signs-for-its-agent"),
]


@pytest.mark.parametrize("version", ["2.7.0", "2.7.9", "3.0.0", "2.7.legacy"])
@pytest.mark.parametrize("agent, key, stored", NAMED)
def test_a_trace_naming_a_registered_agent_is_that_agents_keys(signers, agent, key, stored, version):
    engine, db = signers
    register_for(engine, AGENT_A, "agent-a")
    register_for(engine, AGENT_B, "agent-b")
    register(engine, COLUMNS_A, identity_ref="agent-a")
    register(engine, COLUMNS_C, identity_ref="agent-c")
    trace = honest_trace("named", agent=agent, version=version, key=key)
    if stored:
        assert ingest(engine, trace)["signatures_verified"] == 1
        assert summary_of(engine, "named")["agent_id_hash"] == agent
        return
    with pytest.raises(ValueError) as exc:
        ingest(engine, trace)
    assert exc.value.args == ("verify_hybrid_failed",)
    assert summary_of(engine, "named") is None
    assert engine.count_traces(json.dumps({"agent_id_hash": agent})) == 0
    # Refused with the whole batch, as a forged signature is: the honest trace beside it neither.
    with pytest.raises(ValueError):
        ingest(engine, honest_trace("beside", agent="agent-a", key=AGENT_A), trace)
    assert engine.fetch_trace_events_page(0, 10) == []


@pytest.mark.parametrize("own_first", [True, False])
def test_traces_posted_as_a_registered_agent_leave_its_rates_alone(signers, own_first):
    engine, db = signers
    register_for(engine, AGENT_A, "agent-a")
    if own_first:
        ingest(engine, honest_trace("own", agent="agent-a", key=AGENT_A))
    for n in range(3):
        with pytest.raises(ValueError):
            ingest(engine, stranger_trace(f"posted-{n}", agent="agent-a"))
    if not own_first:
        ingest(engine, honest_trace("own", agent="agent-a", key=AGENT_A))
    assert engine.count_traces(json.dumps({"agent_id_hash": "agent-a"})) == 1
    s = summary_of(engine, "own")
    assert (s["conscience_passed"], s["action_was_overridden"]) == (True, False)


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
    for t in order:
        ingest(engine, t)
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

# (the step: its LLM call or its action, the member, its value, the refusal or None)
TOKEN_COUNTS = [
    (-1, "prompt_tokens", -2147483648, "schema_malformed_json"), (-1, "prompt_tokens", -1, "schema_malformed_json"),
    (-1, "completion_tokens", -2, "schema_malformed_json"), (2, "tokens_total", -5, "schema_field_type_mismatch"),
    # stored as its low 32 bits, which fall below zero
    (2, "tokens_total", 4294967295, "schema_field_type_mismatch"),
    (-1, "prompt_tokens", 0, None), (-1, "completion_tokens", 2147483647, None), (-1, "prompt_tokens", None, None),
    (2, "tokens_total", 0, None), (2, "tokens_total", 2147483647, None),
]


@pytest.mark.parametrize("step, member, value, refusal", TOKEN_COUNTS)
def test_token_counts_below_zero_are_refused(signers, step, member, value, refusal):
    engine, db = signers
    t = honest_trace()
    t["components"][step]["data"][member] = value
    t = sign(t, HONEST)
    if refusal:
        with pytest.raises(ValueError) as exc:
            ingest(engine, t)
        assert exc.value.args[0] == refusal
        assert engine.fetch_trace_events_page(0, 10) == []
        return
    assert ingest(engine, t)["trace_llm_calls_inserted"] == 1
    if member == "tokens_total":
        assert summary_of(engine, "t-1")["tokens_total"] == value
    else:
        [call] = json.loads(engine.list_llm_calls("{}", None, 10, None))["items"]
        assert call[member] == value
