"""Trace reads and erasures on both back-ends: summaries, counts, pages of summaries, the detail,
the raw event page, the task list and the two erasures. Rows are written directly by `seed`, and a
few through `receive_and_vazariv` to prove the reads take what ingest stores."""

import copy
import json
import threading
import uuid
from datetime import datetime

import pytest
import rodad_ovizara

from conftest import raises
from test_attestations import ATTESTER, SUBJECT, attestation, put
from test_audit import identity  # noqa: F401 (a fixture)
from test_federation_key_listing import insert_keys
from test_federation_keys import b64, record, text
from trace_signing import Key, batch, register, sign, unsigned_trace

AGENT = Key(21, "agent-key-21")
STRANGER = Key(22, "stranger-key")
# ATTESTER's own key pair under another key id.
ATTESTER_ALIAS = Key(11, "attester-alias")


def ts(second, frac=""):
    return f"2024-05-01T10:00:{second:02d}{frac}+00:00"


def seed(db, trace_id, event_type="THOUGHT_START", second=0, payload=None, agent="ag", key="k1", scope="federation",
         target=None, task=None, thought=None, verified=True, attempt=0, level="generic", domain=None, frac="",
         step=None, costs=(None, None, None)):
    """One trace_events row; its event_id. A `payload` given as text is stored as written."""
    t = db.table("reruzuver", "trace_events")
    row = db.execute(
        f"INSERT INTO {t} (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
        "agent_id_hash, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
        "signature_verified, schema_version, deployment_domain, cohort_scope, cohort_target_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING event_id",
        (trace_id, thought or f"th-{trace_id}", task, step, event_type, attempt, ts(second, frac), "name-" + agent,
         agent, level, payload if isinstance(payload, str) else json.dumps(payload or {}), *costs, "sig-" + key, key, verified, "2.7.0", domain, scope,
         target)).fetchone()
    return row[0]


def seed_call(db, trace_id, parent_event_id=None, second=5, status="ok", model="m-1", cost=0.5, thought=None,
              attempt=0, own_event_id=None):
    t = db.table("reruzuver", "trace_llm_calls")
    own = ("", "", ()) if own_event_id is None else (", own_event_id", ", ?", (own_event_id,))
    db.execute(
        f"INSERT INTO {t} (trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
        f"attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, completion_tokens, cost_usd, "
        f"status{own[0]}) VALUES (?, ?, NULL, ?, 'DMA_RESULTS', 0, ?, ?, 12, 'h', 's', ?, 10, 20, ?, ?{own[1]})",
        (trace_id, thought or f"th-{trace_id}", parent_event_id, attempt, ts(second), model, cost, status, *own[2]))


def count(db, table, schema="reruzuver"):
    return db.execute(f"SELECT COUNT(*) FROM {db.table(schema, table)}").fetchone()[0]


def summary_of(engine, trace_id, caller=None):
    text = engine.get_trace_summary(trace_id, caller)
    return None if text is None else json.loads(text)


SUMMARY_KEYS = [
    "trace_id", "thought_id", "task_id", "agent_id_hash", "agent_name", "agent_role", "deployment_domain",
    "deployment_type", "started_at", "completed_at", "trace_level", "schema_version", "signature_verified",
    "cognitive_state", "thought_type", "thought_depth", "csdma_plausibility_score", "dsdma_domain_alignment",
    "dsdma_domain", "idma_k_eff", "idma_correlation_risk", "idma_fragility_flag", "idma_phase", "conscience_passed",
    "action_was_overridden", "entropy_passed", "coherence_passed", "optimization_veto_passed",
    "epistemic_humility_passed", "selected_action", "action_success", "llm_calls", "tokens_total", "cost_usd"]


# ---- summaries ------------------------------------------------------------------------------

def test_summary_folds_the_events_of_each_type(store):
    engine, db = store
    seed(db, "t1", "THOUGHT_START", 0, {"thought_type": "standard", "thought_depth": 2}, frac=".250")
    seed(db, "t1", "DMA_RESULTS", 1, {"csdma_plausibility_score": 0.25, "dsdma_domain": "a"}, costs=(1, 10, 0.5))
    seed(db, "t1", "DMA_RESULTS", 2, {"csdma_plausibility_score": 0.75, "dsdma_domain": "b"}, attempt=1,
         costs=(3, 40, 2.0))
    seed(db, "t1", "CONSCIENCE_RESULT", 3, {"conscience_passed": True, "action_was_overridden": False})
    seed(db, "t1", "CONSCIENCE_RESULT", 4, {"conscience_passed": False, "action_was_overridden": True}, attempt=1,
         verified=False)
    seed(db, "t1", "ACTION_RESULT", 5, {"action_executed": "speak", "success": True})
    text = engine.get_trace_summary("t1")
    s = json.loads(text)
    assert list(s) == SUMMARY_KEYS
    assert text.startswith('{"trace_id":"t1","thought_id":"th-t1","task_id":null,"agent_id_hash":"ag",')
    assert (s["started_at"], s["completed_at"]) == ("2024-05-01T10:00:00.250Z", "2024-05-01T10:00:05Z")
    assert (s["thought_type"], s["thought_depth"], s["dsdma_domain"]) == ("standard", 2, "b")
    assert s["csdma_plausibility_score"] == 0.5 and s["dsdma_domain_alignment"] is None
    assert (s["conscience_passed"], s["action_was_overridden"], s["signature_verified"]) == (False, True, False)
    assert (s["selected_action"], s["action_success"]) == ("speak", True)
    assert (s["llm_calls"], s["tokens_total"], s["cost_usd"]) == (3, 40, 2.0)
    assert '"cost_usd":2.0}' in text
    assert s["idma_k_eff"] is None and s["entropy_passed"] is None
    assert engine.get_trace_summary("nope") is None


def seed_scoped(db):
    seed(db, "shared", "THOUGHT_START", 1, agent="pub")
    seed(db, "shared", "ACTION_RESULT", 9, {"action_executed": "secret", "success": False}, agent="me",
         scope="self", target="me-key")
    seed(db, "hidden", "THOUGHT_START", 1, scope="self", target="me-key")
    seed(db, "fam", "THOUGHT_START", 1, scope="family", target="fam-key")


def test_read_scope_is_applied_to_every_row(store):
    """A trace id shared by a public writer and a self-scoped one: the unauthenticated caller sees
    only the public rows, through every read."""
    engine, db = store
    seed_scoped(db)
    anon = summary_of(engine, "shared")
    assert (anon["completed_at"], anon["selected_action"], anon["agent_id_hash"]) == \
        ("2024-05-01T10:00:01Z", None, "pub")
    for trace_id in ("hidden", "fam"):
        assert engine.get_trace_summary(trace_id) is None
        assert engine.get_trace_detail(trace_id) is None
    assert engine.count_traces("{}") == 1
    assert [i["trace_id"] for i in json.loads(engine.list_trace_summaries("{}"))["items"]] == ["shared"]
    detail = json.loads(engine.get_trace_detail("shared"))
    assert [c["event_type"] for c in detail["components"]] == ["THOUGHT_START"]
    assert detail["summary"]["completed_at"] == "2024-05-01T10:00:01Z"


def authenticated(call, *args):
    """Runs a read as an authenticated caller (the caller's key is the last argument)."""
    return call(*args)


def test_the_callers_own_rows_are_visible_to_it(store):
    engine, db = store
    seed_scoped(db)
    mine = json.loads(authenticated(engine.get_trace_summary, "shared", "me-key"))
    assert (mine["completed_at"], mine["selected_action"]) == ("2024-05-01T10:00:09Z", "secret")
    assert json.loads(engine.get_trace_summary("hidden", "me-key"))["trace_id"] == "hidden"
    assert engine.get_trace_summary("fam", "me-key") is None
    assert engine.count_traces("{}", "me-key") == 2
    assert [c["event_type"] for c in json.loads(engine.get_trace_detail("shared", "me-key"))["components"]] == \
        ["THOUGHT_START", "ACTION_RESULT"]


# ---- counts and lists -----------------------------------------------------------------------

@pytest.mark.parametrize("filter_json, expected", [
    ("{}", 4),
    ('{"agent_id_hash": "a2"}', 1),
    ('{"agent_name": null, "trace_level": "detailed"}', 1),
    ('{"signature_verified": false}', 1),
    ('{"deployment_domain": "d"}', 2),
    ('{"time_window": {"since": "2024-05-01T10:00:02Z", "until": "2024-05-01T10:00:03Z"}}', 1),
    ('{"time_window": {"since": "2024-05-01T10:00:03Z", "until": "2024-05-01T10:00:03Z"}}', 0),
    ('{"time_window": {"since": "2024-05-01T11:00:01+01:00", "until": "2024-05-01T10:00:02Z"}}', 1),
    ('[null, null, null, null, null, null, null, null, null]', 4),
])
def test_count_traces_by_filter(store, filter_json, expected):
    engine, db = store
    seed(db, "t1", second=1, domain="d")
    seed(db, "t1", "DMA_RESULTS", second=2, domain="d")
    seed(db, "t2", second=3, agent="a2", level="detailed", domain="d")
    seed(db, "t3", second=4, verified=False)
    seed(db, "t4", second=5)
    assert engine.count_traces(filter_json) == expected
    page = json.loads(engine.list_trace_summaries(filter_json))
    assert len(page["items"]) == expected


@pytest.mark.parametrize("call, cls, message", [
    (lambda e: e.count_traces("null"), ValueError,
     "TraceFilter decode: invalid type: null, expected struct TraceFilter at line 1 column 4"),
    (lambda e: e.count_traces('{"trace_level":"verbose"}'), ValueError,
     "TraceFilter decode: unknown variant `verbose`, expected one of `generic`, `detailed`, `full_traces` "
     "at line 1 column 24"),
    (lambda e: e.list_trace_summaries('{"agent_name":"a","agent_name":"b"}'), ValueError,
     "TraceFilter JSON decode: duplicate field `agent_name` at line 1 column 30"),
    (lambda e: e.list_trace_summaries("{}", "null"), ValueError,
     "TraceCursor JSON decode: invalid type: null, expected struct TraceCursor at line 1 column 4"),
    (lambda e: e.list_trace_summaries("{}", '{"version":"v1","last_started_at":"2024-01-01T00:00:00Z"}'),
     ValueError, "TraceCursor JSON decode: missing field `last_trace_id` at line 1 column 57"),
    (lambda e: e.list_trace_summaries("{}", '{"version":"v2","last_started_at":"2024-01-01T00:00:00Z",'
                                            '"last_trace_id":"x"}'), ValueError, "read_invalid_cursor"),
    (lambda e: e.list_trace_summaries("{}", limit=0), ValueError, "read_invalid_argument"),
    (lambda e: e.list_trace_summaries("{}", limit=10001), ValueError, "read_invalid_argument"),
    (lambda e: e.list_trace_summaries("{}", limit=-1), ValueError, "read_invalid_argument"),
    (lambda e: e.list_tasks("{}", None, 0, None), ValueError, "read_invalid_argument"),
    (lambda e: e.fetch_trace_events_page(0, -1), ValueError, "limit must be >= 0, got -1"),
    (lambda e: e.fetch_trace_events_page(0, -(2 ** 63), "ag"), ValueError,
     "limit must be >= 0, got -9223372036854775808"),
    (lambda e: e.list_tasks('{"task_class":"QA_EVAL"}', None, 5, None), ValueError,
     "TaskFilter JSON decode: unknown variant `QA_EVAL`, expected one of `qa_eval`, `discord`, `real_user_discord`, "
     "`real_user_cli`, `real_user_api`, `wakeup_ritual`, `other` at line 1 column 23"),
    (lambda e: e.list_tasks("{}", '{"version":"v2","last_earliest_at":"2024-01-01T00:00:00Z","last_task_id":"x"}',
                            5, None), ValueError, "read_invalid_cursor"),
])
def test_argument_errors(store, call, cls, message):
    engine, _ = store
    raises(cls, message, call, engine)


def test_pages_of_summaries_visit_every_trace_once(store):
    engine, db = store
    # t-b and t-c start at the same time: they come by trace id, descending.
    for trace_id, second in [("t-a", 1), ("t-b", 3), ("t-c", 3), ("t-d", 5), ("t-e", 7)]:
        seed(db, trace_id, second=second)
    seed(db, "t-a", "ACTION_RESULT", second=9)
    seen, cursor = [], None
    while True:
        page = json.loads(engine.list_trace_summaries("{}", cursor, 2))
        seen += [i["trace_id"] for i in page["items"]]
        if page["next_cursor"] is None:
            break
        assert list(page["next_cursor"]) == ["version", "last_started_at", "last_trace_id"]
        cursor = json.dumps(page["next_cursor"])
    assert seen == ["t-e", "t-d", "t-c", "t-b", "t-a"]
    # A full last page carries a cursor that leads to an empty page.
    full = json.loads(engine.list_trace_summaries("{}", None, 5))
    assert full["next_cursor"] == {"version": "v1", "last_started_at": "2024-05-01T10:00:01Z", "last_trace_id": "t-a"}
    assert json.loads(engine.list_trace_summaries("{}", json.dumps(full["next_cursor"]), 5)) == \
        {"items": [], "next_cursor": None}
    assert engine.count_traces("{}") == len(seen)


# ---- detail ---------------------------------------------------------------------------------

def test_detail_components_calls_and_envelope(store):
    engine, db = store
    parent = seed(db, "t1", "DMA_RESULTS", 2, '{"b": 1, "a": {"z": 1.50, "y": [2, 1e3]}}', step="dma")
    seed(db, "t1", "THOUGHT_START", 1, [1, 2])
    seed(db, "t1", "LLM_CALL", 3, {"attempt_index": 0})
    seed_call(db, "t1", parent, second=4)
    text = engine.get_trace_detail("t1")
    d = json.loads(text)
    assert list(d) == ["summary", "components", "llm_calls", "envelope"]
    assert [(c["event_type"], c["ts"], c["step_point"]) for c in d["components"]] == [
        ("THOUGHT_START", "2024-05-01T10:00:01Z", None), ("DMA_RESULTS", "2024-05-01T10:00:02Z", "dma"),
        ("LLM_CALL", "2024-05-01T10:00:03Z", None)]
    assert d["components"][0]["payload"] == {}
    # Keys sorted, numbers as stored on both back-ends (1.50 and 1e3 as written).
    assert '"payload":{"a":{"y":[2,1e3],"z":1.50},"b":1}' in text
    assert d["envelope"] == {"signature": "sig-k1", "signature_key_id": "k1", "original_content_hash": None,
                             "scrub_signature": None, "scrub_key_id": None, "scrub_timestamp": None,
                             "pii_scrubbed": False}
    [call] = d["llm_calls"]
    assert list(call)[:5] == ["trace_id", "thought_id", "task_id", "parent_event_id", "parent_event_type"]
    assert (call["parent_event_id"], call["status"], call["ts"], call["duration_ms"]) == \
        (parent, "ok", "2024-05-01T10:00:04Z", 12.0)
    assert engine.get_trace_detail("nope") is None


def test_detail_hides_the_llm_calls_of_rows_the_caller_may_not_see(store):
    engine, db = store
    public = seed(db, "t1", "DMA_RESULTS", 1, agent="pub")
    private = seed(db, "t1", "DMA_RESULTS", 2, agent="me", scope="self", target="me-key")
    seed_call(db, "t1", public, model="public-model")
    seed_call(db, "t1", private, model="private-model")
    # A call without a parent is judged by its own LLM_CALL step.
    own = seed(db, "t1", "LLM_CALL", 3, agent="me", scope="self", target="me-key", thought="th-x", attempt=4)
    seed_call(db, "t1", None, model="own-step", thought="th-x", attempt=4, own_event_id=own)
    anon = json.loads(engine.get_trace_detail("t1"))
    assert [c["model"] for c in anon["llm_calls"]] == ["public-model"]
    mine = json.loads(authenticated(engine.get_trace_detail, "t1", "me-key"))
    assert sorted(c["model"] for c in mine["llm_calls"]) == ["own-step", "private-model", "public-model"]


def test_a_bad_stored_row_fails_the_read(store):
    engine, db = store
    seed(db, "t1", level="Generic")
    raises(RuntimeError, "read_backend", engine.get_trace_summary, "t1")
    seed(db, "t2", "thought_start")
    raises(RuntimeError, "read_backend", engine.get_trace_detail, "t2")


def ingestible(trace_id, n=3):
    t = unsigned_trace(trace_id=trace_id, n=n)
    for c in t["components"]:
        c["data"]["attempt_index"] = 0
    return sign(t, AGENT)


# ---- raw event page -------------------------------------------------------------------------

def test_raw_page_dicts_and_paging(store):
    engine, db = store
    ids = [seed(db, f"t{i}", second=i, agent="a" if i % 2 else "b", payload='{"z": 1, "a": [1.50]}',
                frac=[".120", "", ".000001"][i % 3], costs=(2, 3, 1.5)) for i in range(5)]
    first = engine.fetch_trace_events_page()
    assert [r["event_id"] for r in first] == ids
    row = first[1]
    assert list(row) == [
        "event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index", "ts",
        "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload", "cost_llm_calls", "cost_tokens",
        "cost_usd", "signature", "signing_key_id", "signature_verified", "schema_version", "pii_scrubbed",
        "agent_role", "agent_template", "deployment_domain", "deployment_type", "deployment_region",
        "deployment_trust_mode"]
    assert [r["ts"] for r in first[:3]] == [ts(0, ".120"), ts(1), ts(2, ".000001")]
    assert row["payload"] == '{"a":[1.50],"z":1}'
    assert (row["cost_llm_calls"], row["cost_usd"], row["signature_verified"], row["pii_scrubbed"]) == \
        (2, 1.5, True, False)
    seen, after = [], 0
    while page := engine.fetch_trace_events_page(after, 2):
        seen += [r["event_id"] for r in page]
        after = page[-1]["event_id"]
    assert seen == ids
    assert [r["event_id"] for r in engine.fetch_trace_events_page(0, 10, "a")] == ids[1::2]
    assert engine.fetch_trace_events_page(0, 10, "") == []
    assert engine.fetch_trace_events_page(0, 0) == []
    assert engine.fetch_trace_events_page(-5, 1)[0]["event_id"] == ids[0]


def test_raw_page_sees_every_row_once_under_concurrent_ingest(store):
    """Writers commit batches while a reader pages from 0; a skipped id shows as a row the reader
    never saw. Two rounds, since a race shows only in some runs."""
    engine, db = store
    register(engine, AGENT)
    writers, per_writer = 8, 8
    seen, failures = [], []

    def write(round_, w):
        try:
            for n in range(per_writer):
                engine.receive_and_vazariv(batch(ingestible(f"r{round_}-w{w}-{n}")))
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)

    def read(done):
        after = seen[-1] if seen else 0
        while True:
            finished = done.is_set()
            page = engine.fetch_trace_events_page(after, 3)
            seen.extend(r["event_id"] for r in page)
            if page:
                after = page[-1]["event_id"]
            elif finished:
                return

    for round_ in range(2):
        done = threading.Event()
        threads = [threading.Thread(target=write, args=(round_, w)) for w in range(writers)]
        reader = threading.Thread(target=read, args=(done,))
        reader.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        reader.join()
    assert failures == []
    stored = [r[0] for r in db.execute(
        f"SELECT event_id FROM {db.table('reruzuver', 'trace_events')} ORDER BY event_id").fetchall()]
    assert len(stored) == 2 * writers * per_writer * 3
    assert seen == stored


# ---- task list ------------------------------------------------------------------------------

def test_task_list_groups_traces_by_task(store):
    engine, db = store
    seed(db, "t1", second=1, task="qa_1", payload={"task_description": "first", "thought_depth": 2})
    seed(db, "t2", second=2, task="qa_1", payload={"thought_depth": 1})
    seed(db, "t3", "DMA_RESULTS", second=3, task="qa_1")
    seed(db, "t4", second=4, task="discord_wakeup_1")
    seed(db, "t5", second=5, task="real_user_discord")
    seed(db, "t6", second=6)
    seed(db, "t7", second=7, task="qa_1", scope="self", target="other-key")
    page = json.loads(engine.list_tasks("{}", None, 10, None))
    assert [(i["task_id"], i["task_class"]) for i in page["items"]] == [
        ("real_user_discord", "other"), ("discord_wakeup_1", "wakeup_ritual"), ("qa_1", "qa_eval")]
    qa = page["items"][2]
    assert list(qa) == ["task_id", "initial_observation", "task_class", "earliest_at", "latest_at", "traces"]
    assert (qa["initial_observation"], qa["earliest_at"], qa["latest_at"]) == \
        ("first", "2024-05-01T10:00:01Z", "2024-05-01T10:00:03Z")
    # By thought depth, traces without one last.
    assert [s["trace_id"] for s in qa["traces"]] == ["t2", "t1", "t3"]
    assert page["next_cursor"] is None
    by_class = json.loads(engine.list_tasks('{"task_class": "discord"}', None, 10, None))
    assert [(i["task_id"], i["task_class"]) for i in by_class["items"]] == [("discord_wakeup_1", "wakeup_ritual")]
    first = json.loads(engine.list_tasks("{}", None, 2, None))
    assert first["next_cursor"] == {"version": "v1", "last_earliest_at": "2024-05-01T10:00:04Z",
                                    "last_task_id": "discord_wakeup_1"}
    rest = json.loads(engine.list_tasks("{}", json.dumps(first["next_cursor"]), 2, None))
    assert [i["task_id"] for i in rest["items"]] == ["qa_1"] and rest["next_cursor"] is None


# ---- erasures -------------------------------------------------------------------------------

def detection(db, n, trace_id, erased_at=None):
    detection_id = f"00000000-0000-4000-8000-00000000000{n}"
    t = db.table("dudaravid_aradevu", "detection_events")
    db.execute(
        f"INSERT INTO {t} (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
        "conformity_payload, vidi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
        "ml_dsa_65_sig, signing_key_id, ts, erased_at) VALUES (?, ?, ?, 'd', 'info', '{}', 'numeric', '{}', '1', 1, ?, "
        "?, ?, 'k', ?, ?)",
        (detection_id, trace_id, b"\1" * 32, b"x", b"\2" * 64, b"\3" * 3309, ts(0), erased_at))


def test_full_erasure(store):
    engine, db = store
    weird = 'a","b'
    e1 = seed(db, weird, "DMA_RESULTS", 1, agent="gone")
    seed(db, "t2", second=2, agent="gone", key="k2")
    seed(db, "shared", "DMA_RESULTS", second=3, agent="gone")
    other = seed(db, "shared", "DMA_RESULTS", second=4, agent="stays")
    seed_call(db, weird, e1)
    seed_call(db, "shared", other, model="theirs")
    detection(db, 1, weird)
    detection(db, 2, "t2", erased_at=ts(0))
    detection(db, 3, "unrelated")
    result = engine.delete_traces_for_agent_id_hash("gone")
    assert list(result) == ["trace_events", "trace_llm_calls", "detection_events_tombstoned", "erased_at"]
    assert (result["trace_events"], result["trace_llm_calls"], result["detection_events_tombstoned"]) == (3, 1, 1)
    assert result["erased_at"].endswith("+00:00")
    assert count(db, "trace_events") == 1
    # The other writer's call on the shared trace stays.
    assert [r[0] for r in db.execute(f"SELECT model FROM {db.table('reruzuver', 'trace_llm_calls')}")] == ["theirs"]
    d = db.table("dudaravid_aradevu", "detection_events")
    rows = db.execute(f"SELECT trace_id, body_sha256 IS NULL, canonical_bytes IS NULL, erased_at IS NOT NULL "
                      f"FROM {d} ORDER BY detection_id").fetchall()
    assert [tuple(bool(v) if i else v for i, v in enumerate(r)) for r in rows] == [
        (None, True, True, True), ("t2", False, False, True), ("unrelated", False, False, False)]
    hc = db.table("reruzuver", "hard_case_events")
    [(kind, target, subject, detail)] = db.execute(
        f"SELECT kind, target_key_id, subject_key_id, {db.as_text('detail')} FROM {hc}").fetchall()
    assert (kind, target, subject) == ("trace_erasure", "gone", None)
    assert json.loads(detail) == {"agent_id_hash": "gone", "detection_events_tombstoned": 1, "trace_events": 3,
                                  "trace_llm_calls": 1}
    if db.kind == "sqlite":
        assert detail == ('{"agent_id_hash":"gone","detection_events_tombstoned":1,"trace_events":3,'
                          '"trace_llm_calls":1}')
    again = engine.delete_traces_for_agent_id_hash("gone")
    assert (again["trace_events"], again["trace_llm_calls"], again["detection_events_tombstoned"]) == (0, 0, 0)
    assert count(db, "hard_case_events") == 1


def test_a_failing_erasure_changes_nothing(store):
    engine, db = store
    e = seed(db, "t1", "DMA_RESULTS", 1, agent="gone")
    seed_call(db, "t1", e)
    detection(db, 1, "t1")
    db.execute(f"DROP TABLE {db.table('reruzuver', 'hard_case_events')}")
    # A store that lost a table fails every attempt alike: the back-end's RuntimeError, not a
    # failure a caller retries (a lost connection is the lost-commit tests').
    with pytest.raises(RuntimeError) as exc:
        engine.delete_traces_for_agent_id_hash("gone")
    assert type(exc.value) is RuntimeError
    assert str(exc.value).startswith("backend: emit trace_erasure audit: " if db.kind == "postgres"
                                     else "backend: erasure tx: ")
    assert (count(db, "trace_events"), count(db, "trace_llm_calls")) == (1, 1)
    d = db.table("dudaravid_aradevu", "detection_events")
    assert db.execute(f"SELECT trace_id FROM {d}").fetchone()[0] == "t1"


def test_per_key_erasure(store):
    engine, db = store
    e1 = seed(db, "t1", "DMA_RESULTS", 1, agent="ag", key="k1")
    seed(db, "t1", "DMA_RESULTS", 2, agent="ag", key="k2")
    e3 = seed(db, "t2", "DMA_RESULTS", 3, agent="ag", key="k1")
    seed_call(db, "t1", e1)
    seed_call(db, "t2", e3)
    result = engine.delete_traces_for_agent("ag", "k1")
    assert list(result) == ["trace_events_deleted", "trace_llm_calls_deleted", "federation_keys_deleted",
                            "federation_attestations_deleted", "federation_revocations_deleted", "deleted_at"]
    assert [result[k] for k in list(result)[:5]] == [2, 2, 0, 0, 0]
    assert [r[0] for r in db.execute(f"SELECT signing_key_id FROM {db.table('reruzuver', 'trace_events')}")] == ["k2"]
    assert engine.delete_traces_for_agent("ag", "k1", include_federation_key=True)["trace_events_deleted"] == 0
    with pytest.raises(TypeError):
        engine.delete_traces_for_agent("ag", "k1", None)
    with pytest.raises(TypeError):
        engine.delete_traces_for_agent_id_hash(None)


# ---- through ingest -------------------------------------------------------------------------

def test_reads_take_what_ingest_stores(store):
    engine, db = store
    register(engine, AGENT)
    engine.receive_and_vazariv(batch(ingestible("ing-1")))
    s = summary_of(engine, "ing-1")
    assert (s["trace_id"], s["agent_id_hash"], s["started_at"], s["completed_at"], s["signature_verified"]) == \
        ("ing-1", "ab12", "2026-03-01T10:00:00Z", "2026-03-01T10:00:02Z", True)
    detail = json.loads(engine.get_trace_detail("ing-1"))
    assert len(detail["components"]) == 3 and detail["envelope"]["signature_key_id"]
    assert [r["trace_id"] for r in engine.fetch_trace_events_page()] == ["ing-1"] * 3
    assert engine.count_traces('{"agent_id_hash": "ab12"}') == 1
    assert engine.delete_traces_for_agent_id_hash("ab12")["trace_events"] == 3
    assert engine.get_trace_summary("ing-1") is None


def revocation(db, revoked, revoking):
    T = "2026-01-01T00:00:00+00:00"
    db.execute(
        "INSERT INTO " + db.table("reruzuver", "federation_revocations") + " (revocation_id, revoked_key_id, "
        "revoking_key_id, revoked_at, effective_at, revocation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) "
        "VALUES (?, ?, ?, ?, ?, '{}', ?, 's', ?, ?, 'h')",
        (str(uuid.uuid4()), revoked, revoking, T, T, b"\0" * 32, revoking, T))


def stating(db, key_id, envelope):
    """The key row's registration envelope replaced by `envelope`."""
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET registration_envelope = ? WHERE key_id = ?",
               (json.dumps(envelope), key_id))


# A registration that names the agent, with its type or without one.
@pytest.mark.parametrize("envelope", [{"identity_type": "agent", "identity_ref": "ag"}, {"identity_ref": "ag"}])
def test_per_key_erasure_takes_the_key_and_what_is_said_about_it(store, envelope):
    engine, db = store
    T = "2026-01-01T00:00:00+00:00"
    insert_keys(db, [("k1", T, "agent", "ag", True), ("judge", T, "agent", "x", True)], stated=True)
    stating(db, "k1", envelope)
    seed(db, "t1", agent="ag", key="k1")
    revocation(db, "k1", "judge")
    result = engine.delete_traces_for_agent("ag", "k1", include_federation_key=True)
    assert [result[k] for k in list(result)[:5]] == [1, 0, 1, 0, 1]
    assert [r[0] for r in db.execute(f"SELECT key_id FROM {db.table('reruzuver', 'federation_keys')}")] == ["judge"]


@pytest.mark.parametrize("identity_type, ref", [("agent", "someone-else"), ("steward", "ag")])
def test_per_key_erasure_leaves_keys_of_another_identity(store, identity_type, ref):
    engine, db = store
    insert_keys(db, [("k1", "2026-01-01T00:00:00+00:00", identity_type, ref, True)], stated=True)
    seed(db, "t1", agent="ag", key="k1")
    result = engine.delete_traces_for_agent("ag", "k1", True)
    assert [result[k] for k in list(result)[:5]] == [1, 0, 0, 0, 0]
    assert count(db, "federation_keys") == 1


# The row's columns say "agent" and "ag"; its registration does not say the key is ag's.
@pytest.mark.parametrize("envelope", [
    {},
    {"identity_type": "agent"},
    {"identity_type": "agent", "identity_ref": "someone-else"},
    {"identity_type": "steward", "identity_ref": "ag"},
    {"identity_type": None, "identity_ref": "ag"},
    {"identity_type": "agent", "identity_ref": ["ag"]},
    {"identity_type": "agent", "identity_ref": None},
    ["ag"],
    "ag",
])
def test_per_key_erasure_counts_only_what_the_registration_states(store, envelope):
    engine, db = store
    T = "2026-01-01T00:00:00+00:00"
    insert_keys(db, [("k1", T, "agent", "ag", True), ("judge", T, "agent", "x", True)])
    stating(db, "k1", envelope)
    seed(db, "t1", agent="ag", key="k1")
    revocation(db, "k1", "judge")
    result = engine.delete_traces_for_agent("ag", "k1", True)
    assert [result[k] for k in list(result)[:5]] == [1, 0, 0, 0, 0]
    assert (count(db, "federation_keys"), count(db, "federation_revocations")) == (2, 1)


DOORS = {
    "put_public_key": lambda engine, rec: engine.put_public_key(text(rec)),
    "register_federation_key": lambda engine, rec: engine.register_federation_key(text(rec)),
    "apply_replicated_key_record": lambda engine, rec: engine.apply_replicated_key_record(text(rec)),
}


def said_about(engine, db):
    """SUBJECT registered; an attestation by ATTESTER about SUBJECT, one by SUBJECT about ATTESTER,
    and SUBJECT's revocation of ATTESTER."""
    engine.put_public_key(text(record(SUBJECT)))
    assert put(engine, attestation(0)) is None
    assert put(engine, attestation(1, signer=SUBJECT, attesting_key_id=SUBJECT.key_id,
                                   attested_key_id=ATTESTER.key_id, scrub_key_id=SUBJECT.key_id)) is None
    revocation(db, ATTESTER.key_id, SUBJECT.key_id)
    seed(db, "t1", agent="ag", key=ATTESTER.key_id)


@pytest.mark.parametrize("door", DOORS)
def test_an_identity_a_relay_put_beside_the_registration_erases_nothing(store, door):
    engine, db = store
    # The holder's registration states its type but names no agent; the relay's copy names "ag".
    honest = record(ATTESTER)
    assert "identity_ref" not in honest["registration_envelope"]
    DOORS[door](engine, dict(honest, identity_ref="ag"))
    assert engine.put_public_key(text(honest)) is None
    assert json.loads(engine.lookup_public_key(ATTESTER.key_id))["identity_ref"] == "ag"
    said_about(engine, db)
    result = engine.delete_traces_for_agent("ag", ATTESTER.key_id, include_federation_key=True)
    assert [result[k] for k in list(result)[:5]] == [1, 0, 0, 0, 0]
    assert (count(db, "federation_keys"), count(db, "federation_attestations"),
            count(db, "federation_revocations")) == (2, 2, 1)


@pytest.mark.parametrize("door", DOORS)
def test_a_key_its_registration_names_as_the_agents_is_erased(store, door):
    engine, db = store
    DOORS[door](engine, record(ATTESTER, envelope={"purpose": "test", "identity_type": "agent", "identity_ref": "ag"},
                               identity_ref="ag"))
    said_about(engine, db)
    result = engine.delete_traces_for_agent("ag", ATTESTER.key_id, include_federation_key=True)
    assert [result[k] for k in list(result)[:5]] == [1, 0, 1, 2, 1]
    assert [r[0] for r in db.execute(f"SELECT key_id FROM {db.table('reruzuver', 'federation_keys')}")] == \
        [SUBJECT.key_id]
    assert count(db, "federation_attestations") == 0 and count(db, "federation_revocations") == 0


# ATTESTER's row under ATTESTER's id, naming the agent in an envelope its filer signed: another key
# holding none of ATTESTER's keys (its operator, as an operator registers its fleet), or ATTESTER's
# own key registered under another id. Either way the row is the key's standing, and the erasure
# takes it with what the key said and what was said about it. Where the key's holder stands behind
# another row of its own (registered after another key vouched for this one), the row vouched for
# is that key's word alone, and its erasure takes nothing of the holder's key.
FILERS = {"its operator": STRANGER, "the key under another id": ATTESTER_ALIAS,
          "a stranger, the holder's own row beside": STRANGER}


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("filer, erased", [("its operator", True), ("the key under another id", True),
                                           ("a stranger, the holder's own row beside", False)])
def test_per_key_erasure_takes_a_row_that_is_the_keys_standing(store, door, filer, erased):
    engine, db = store
    engine.put_public_key(text(record(FILERS[filer])))
    DOORS[door](engine, record(ATTESTER, scrubber=FILERS[filer], identity_ref="ag",
                               envelope={"identity_type": "agent", "identity_ref": "ag"}))
    assert json.loads(engine.lookup_public_key(ATTESTER.key_id))["scrub_key_id"] == FILERS[filer].key_id
    said_about(engine, db)
    if filer.endswith("own row beside"):
        assert engine.put_public_key(text(record(ATTESTER_ALIAS))) is None
    result = engine.delete_traces_for_agent("ag", ATTESTER.key_id, include_federation_key=True)
    assert [result[k] for k in list(result)[:5]] == ([1, 0, 1, 2, 1] if erased else [1, 0, 0, 0, 0])
    assert (count(db, "federation_keys"), count(db, "federation_attestations"),
            count(db, "federation_revocations")) == ((2, 0, 0) if erased else (4, 2, 1))
    assert (engine.lookup_public_key(ATTESTER.key_id) is None) == erased


# An agent's row its operator vouched for, with what the agent's key said; then a stranger files a
# row holding the agent's keys under an id of its own, naming an agent of its own. The erasure of
# the stranger's agent under that id takes that row and nothing of the operator's agent's row or
# of what was filed under it; the control erases the operator's agent under its row and takes it
# with what was filed under it, leaving the stranger's row.
@pytest.mark.parametrize("erased_agent, erased_id, erased", [("evil", "strangers-row", False), ("ag", None, True)])
def test_per_key_erasure_of_a_row_a_stranger_filed_later_takes_nothing_of_the_key(store, erased_agent, erased_id,
                                                                                  erased):
    engine, db = store
    voucher = Key(33, "strangers-voucher")
    for key in (STRANGER, voucher):
        engine.put_public_key(text(record(key)))
    engine.put_public_key(text(record(ATTESTER, scrubber=STRANGER, identity_ref="ag",
                                      envelope={"identity_type": "agent", "identity_ref": "ag"})))
    said_about(engine, db)
    strangers = copy.copy(ATTESTER)
    strangers.key_id = "strangers-row"
    assert engine.put_public_key(text(record(strangers, scrubber=voucher, identity_ref="evil",
                                             envelope={"identity_type": "agent", "identity_ref": "evil"}))) is None
    result = engine.delete_traces_for_agent(erased_agent, erased_id or ATTESTER.key_id, include_federation_key=True)
    if erased:
        assert [result[k] for k in list(result)[:5]] == [1, 0, 1, 2, 1]
        assert engine.lookup_public_key(ATTESTER.key_id) is None
        assert engine.lookup_public_key("strangers-row") is not None
    else:
        assert [result[k] for k in list(result)[:5]] == [0, 0, 1, 0, 0]
        assert (count(db, "federation_attestations"), count(db, "federation_revocations")) == (2, 1)
        assert engine.lookup_public_key(ATTESTER.key_id) is not None
        assert engine.lookup_public_key("strangers-row") is None


def scenario_a_row_a_founder_anchored_is_erased(dsn):
    """ATTESTER's agent row as founder A1 signed it, with what ATTESTER and others said."""
    import rodad_ovizara
    import deployment_genesis as genesis
    from test_federation_keys import signed_over

    engine = rodad_ovizara.Engine(dsn, "k")
    envelope = {"key_id": ATTESTER.key_id, "pubkey_ed25519_base64": ATTESTER.ed_pub,
                "pubkey_ml_dsa_65_base64": ATTESTER.ml_pub, "identity_type": "agent", "identity_ref": "ag"}
    engine.put_public_key(text(signed_over(record(ATTESTER, identity_ref="ag"), envelope, genesis.A1)))
    engine.put_public_key(text(record(SUBJECT)))
    assert put(engine, attestation(0)) is None
    assert put(engine, attestation(1, signer=SUBJECT, attesting_key_id=SUBJECT.key_id,
                                   attested_key_id=ATTESTER.key_id, scrub_key_id=SUBJECT.key_id)) is None
    result = engine.delete_traces_for_agent("ag", ATTESTER.key_id, include_federation_key=True)
    assert [result[k] for k in list(result)[:5]] == [0, 0, 1, 2, 0], result
    assert engine.lookup_public_key(ATTESTER.key_id) is None
    assert engine.lookup_public_key(SUBJECT.key_id) is not None


def test_per_key_erasure_takes_a_row_a_founder_anchored(file_dsn, deployment_genesis, data_dir):
    import deployment_genesis as genesis

    genesis.run_scenario("test_trace_reads", "scenario_a_row_a_founder_anchored_is_erased", file_dsn,
                         deployment_genesis, data_dir)


ERASURES = [
    ("delete_traces_for_agent_id_hash", lambda e: e.delete_traces_for_agent_id_hash("gone"),
     "backend: delete trace_llm_calls: ", "backend: erasure tx: "),
    ("delete_traces_for_agent", lambda e: e.delete_traces_for_agent("gone", "k1", False),
     "backend: delete trace_llm_calls: ", "backend: dsar tx: "),
]


@pytest.mark.parametrize("name, erase, pg_text, sqlite_text", ERASURES, ids=[c[0] for c in ERASURES])
def test_an_erasure_that_meets_a_table_renamed_away_is_the_back_ends_runtime_error(store, name, erase, pg_text,
                                                                                   sqlite_text):
    engine, db = store
    e = seed(db, "t1", "DMA_RESULTS", 1, agent="gone")
    seed_call(db, "t1", e)
    calls = db.table("reruzuver", "trace_llm_calls")
    db.execute(f"ALTER TABLE {calls} RENAME TO trace_llm_calls_away")
    with pytest.raises(Exception) as exc:
        erase(engine)
    assert type(exc.value) is RuntimeError, exc.value
    assert str(exc.value).startswith(pg_text if db.kind == "postgres" else sqlite_text), str(exc.value)
    assert count(db, "trace_events") == 1
    db.execute(f"ALTER TABLE {db.table('reruzuver', 'trace_llm_calls_away')} RENAME TO trace_llm_calls")
    erase(engine)  # the table back, the same call erases
    assert (count(db, "trace_events"), count(db, "trace_llm_calls")) == (0, 0)


def test_per_key_erasure_never_drops_revocations_the_key_issued(store):
    """Dropping them would make the revoked key valid again: the call fails and changes nothing."""
    engine, db = store
    T = "2026-01-01T00:00:00+00:00"
    insert_keys(db, [("k1", T, "agent", "ag", True), ("revoked", T, "agent", "x", True)], stated=True)
    e = seed(db, "t1", "DMA_RESULTS", agent="ag", key="k1")
    seed_call(db, "t1", e)
    revocation(db, "revoked", "k1")
    with pytest.raises(RuntimeError) as exc:
        engine.delete_traces_for_agent("ag", "k1", True)
    assert str(exc.value).startswith("backend: dsar tx: ")
    assert (count(db, "federation_revocations"), count(db, "federation_keys")) == (1, 2)
    assert (count(db, "trace_events"), count(db, "trace_llm_calls")) == (1, 1)


# The agent's key as its own registration names it, and the same key under another id of its holder's.
ERASED = Key(31, "erased-agent-key")
ERASED_ALIAS = Key(31, "erased-agent-key-alias")


def agent_registration(key):
    return record(key, envelope={"purpose": "test", "identity_type": "agent", "identity_ref": "ag"},
                  identity_ref="ag")


def refusal(key_id, *held):
    return (f'backend: dsar tx: key "{key_id}" cannot be erased while rows the erasure keeps name it '
            f'({"; ".join(held)}); nothing was deleted, its traces included')


def grant_then_revoke(engine):
    engine.grant_trust("t1", ERASED.key_id, "technical", "*", None, "")
    engine.revoke_trust_grant("t1", ERASED.key_id, "technical", "*")


def message_given_up(engine, sender, destination):
    queue_id = engine.enqueue_outbound(sender, destination, "edge.msg", "1", b"envelope", b"\1" * 32, 8, False, 3,
                                       3600, "2200-01-01T00:00:00Z")
    engine.cancel_outbound(queue_id)
    assert engine.outbound_status(queue_id)["status"] == "abandoned"


# What still names the agent's key keeps it (a trust grant, revoked or not, since no method deletes
# one; a queued message, even one given up on; a revocation the key issued): the refusal names each,
# alike on both back-ends, and the call deletes nothing. Without them the same call erases the key.
def two_messages_and_a_grant(engine, db, me):
    for _ in range(2):
        message_given_up(engine, ERASED.key_id, me)
    grant_then_revoke(engine)


def a_revocation_it_issued(engine, db, me):
    engine.put_public_key(text(record(STRANGER)))
    revocation(db, STRANGER.key_id, ERASED.key_id)


HOLDERS = {
    "nothing": (lambda engine, db, me: None, ()),
    "a revoked trust grant": (lambda engine, db, me: grant_then_revoke(engine),
                              ("trust grants to the key, revoked ones included: 1",)),
    "an abandoned message to the key": (
        lambda engine, db, me: message_given_up(engine, me, ERASED.key_id),
        ("outbound messages from or to the key, delivered and abandoned ones included: 1",)),
    "two messages from the key and a grant": (
        two_messages_and_a_grant,
        ("trust grants to the key, revoked ones included: 1",
         "outbound messages from or to the key, delivered and abandoned ones included: 2")),
    "a revocation the key issued": (a_revocation_it_issued, ("revocations of other keys the key issued: 1",)),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_key_other_rows_still_name_is_refused_naming_them(db, identity, holder):
    import rodad_ovizara

    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    me = engine.register_self_federation_key("node", "node-1")
    assert engine.put_public_key(text(agent_registration(ERASED))) is None
    seed(db, "t1", agent="ag", key=ERASED.key_id)
    make, held = HOLDERS[holder]
    make(engine, db, me)
    before = {t: count(db, t) for t in ("federation_keys", "federation_revocations", "trace_events")}
    if not held:
        result = engine.delete_traces_for_agent("ag", ERASED.key_id, True)
        assert [result[k] for k in list(result)[:5]] == [1, 0, 1, 0, 0]
        assert engine.lookup_public_key(ERASED.key_id) is None
        return
    raises(RuntimeError, refusal(ERASED.key_id, *held), engine.delete_traces_for_agent, "ag", ERASED.key_id, True)
    assert {t: count(db, t) for t in before} == before
    assert engine.lookup_public_key(ERASED.key_id) is not None
    # Without the key the traces go, and the key stays.
    result = engine.delete_traces_for_agent("ag", ERASED.key_id)
    assert [result[k] for k in list(result)[:5]] == [1, 0, 0, 0, 0]


def verifies(engine, key_id, key=ERASED):
    body = b"the agent's statement"
    ed = key.ed.sign(body)
    try:
        answer = engine.verify_hybrid_via_directory(body, key_id, b64(ed), b64(key.ml.sign(body + ed)), "strict")
    except ValueError as exc:
        assert str(exc) == "verify_hybrid_crypto"
        return False
    assert answer["outcome"] == "hybrid_verified"
    return True


# An erasure takes the revoked key's row and its revocation, but not the fact that the key was
# revoked: the key's public registration sent again, under its own id or another, stands revoked
# as it would have without the erasure. A key that was never revoked comes back in force.
@pytest.mark.parametrize("replayed", ["same id", "another id"])
@pytest.mark.parametrize("erased, revoked", [(True, True), (False, True), (True, False)],
                         ids=["erased-revoked", "revoked-not-erased", "erased-never-revoked"])
def test_an_erased_key_stays_revoked_whatever_registration_comes_again(store, replayed, erased, revoked):
    from test_revocations import put as put_revocation, revocation

    engine, db = store
    registration = text(agent_registration(ERASED))
    assert engine.put_public_key(registration) is None
    seed(db, "t1", agent="ag", key=ERASED.key_id)
    if revoked:
        assert put_revocation(engine, revocation(1, signer=ERASED)) is None
    assert not verifies(engine, ERASED.key_id) if revoked else verifies(engine, ERASED.key_id)
    if erased:
        result = engine.delete_traces_for_agent("ag", ERASED.key_id, True)
        assert [result[k] for k in list(result)[:5]] == [1, 0, 1, 0, 1 if revoked else 0]
        assert engine.lookup_public_key(ERASED.key_id) is None
        assert (count(db, "federation_keys"), count(db, "federation_revocations")) == (0, 0)
    if replayed == "same id":
        assert engine.put_public_key(registration) is None
        key_id = ERASED.key_id
    else:
        assert engine.put_public_key(text(agent_registration(ERASED_ALIAS))) is None
        key_id = ERASED_ALIAS.key_id
    assert verifies(engine, key_id) is not revoked
    # What the key vouches for follows from its standing too.
    vouched = record(Key(32, "vouched-by-erased"), scrubber=Key(31, key_id))
    if revoked:
        raises(ValueError, "federation_signature_invalid", engine.put_public_key, text(vouched))
    else:
        assert engine.put_public_key(text(vouched)) is None


def test_a_stored_call_without_status_reads_as_none(store):
    engine, db = store
    parent = seed(db, "t1", "DMA_RESULTS", 1)
    seed_call(db, "t1", parent, status=None)
    [call] = json.loads(engine.get_trace_detail("t1"))["llm_calls"]
    assert call["status"] is None
    [listed] = json.loads(engine.list_llm_calls("{}", None, 10, None))["items"]
    assert listed["status"] is None


def summaries_by_grouping(engine, db, where="", args=()):
    """Every visible trace's summary as a single-trace read gives it, ordered as the pages are."""
    t = db.table("reruzuver", "trace_events")
    ids = [r[0] for r in db.execute(f"SELECT DISTINCT trace_id FROM {t} {where}", args).fetchall()]
    out = [s for s in (summary_of(engine, i) for i in ids) if s is not None]
    return sorted(out, key=page_order, reverse=True)


def page_order(summary):
    return datetime.fromisoformat(summary["started_at"].replace("Z", "+00:00")), summary["trace_id"]


def test_pages_equal_the_traces_folded_whole(store):
    """Traces interleaved in time, a trace id two writers share (one of them hidden), ties in start
    and events of one trace at one instant: every page holds the traces a full grouping orders
    first, with the same summaries."""
    engine, db = store
    for i in range(12):
        seed(db, f"t{i:02d}", "THOUGHT_START", second=i % 5, payload={"thought_depth": i})
        seed(db, f"t{i:02d}", "DMA_RESULTS", second=(i * 7) % 11 + 1, payload={"csdma_plausibility_score": i / 10})
        seed(db, f"t{i:02d}", "ACTION_RESULT", second=i % 5, attempt=1, payload={"success": i % 2 == 0})
    # Its earliest event is hidden from the anonymous caller, who orders it by the next one.
    seed(db, "t03", "SNAPSHOT_AND_CONTEXT", second=0, agent="me", scope="self", target="me-key")
    seed(db, "t03", "ACTION_RESULT", second=20, frac=".5", agent="other")
    expected = summaries_by_grouping(engine, db)
    for limit in (1, 4, 12, 13):
        seen, cursor = [], None
        while True:
            page = json.loads(engine.list_trace_summaries("{}", cursor, limit))
            seen += page["items"]
            if page["next_cursor"] is None:
                break
            cursor = json.dumps(page["next_cursor"])
        assert seen == expected, limit
    window = '{"time_window": {"since": "2024-05-01T10:00:02Z", "until": "2024-05-01T10:00:09Z"}}'
    windowed = json.loads(engine.list_trace_summaries(window, None, 100))["items"]
    assert [s["trace_id"] for s in windowed] == [
        s["trace_id"] for s in sorted(windowed, key=page_order, reverse=True)]
    assert {s["started_at"] for s in windowed} <= {ts(n).replace("+00:00", "Z") for n in range(2, 9)}
    assert len(windowed) == engine.count_traces(window)
