"""What a wrong call raises, on both back-ends: one class per kind of failure within each family of
methods, whichever check catches the fault, with the exception's one argument; and what each
method answers about a record that is not there, which its docstring states."""

import json
import uuid

import pytest

import rodad_ovizara as ro
from agent_records import T0, column, dumps, task

MISSING_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
LONG_ID = "t" * 600
NODE = {"node_id": "n", "scope": "LOCAL", "node_type": "agent", "attributes": {}, "version": 1,
        "updated_by": "w", "updated_at": T0, "created_at": T0}
EDGE = {"edge_id": "x", "source_node_id": "a", "target_node_id": "b", "scope": "LOCAL", "relationship": "R",
        "created_at": T0}
METRIC = {"metric_name": "m", "tenant_id": "t", "value": 1, "observed_at": T0, "metric_id": MISSING_ID}
HOPS = {"max_depth": 100, "edge_relationships": ["R"], "direction": "outgoing"}


def decode(record, text, at):
    """The reader's refusal of `text` for `record`, reported after the last byte of `at`."""
    return f"{record} decode: {{}}{column(text, at)}"


TASK_NO_CHANNEL = dumps(task(channel_id=None))
TASK_BAD_TIME = dumps(task(created_at="nope"))
TASK_LONG_ID = dumps(task(LONG_ID))
FILTER_UPDATE_NO_CONFIG = dumps({"config_id": "c"})
METRIC_NO_TIME = dumps({"metric_name": "m", "tenant_id": "t", "value": 1})


def metric_twice(engine):
    engine.telemetry_record_metric(dumps(METRIC))
    engine.telemetry_record_metric(dumps({**METRIC, "value": 2}))


def node_twice(engine):
    engine.nuvragraph_upsert_node(dumps(NODE), 0)
    engine.nuvragraph_upsert_node(dumps(NODE), 0)


# (case, call, class, text): the text is the exception's only argument, the same on both back-ends
# unless it is a dict by back-end.
REFUSALS = [
    # A JSON argument that does not read as its record: ValueError naming the record, whatever the
    # member's fault (missing, of a wrong form, beyond the id bound).
    ("task_upsert.missing_member", lambda e: e.task_upsert(TASK_NO_CHANNEL), ValueError,
     decode("Task", TASK_NO_CHANNEL, TASK_NO_CHANNEL).format("missing field `channel_id`")),
    ("task_upsert.bad_time", lambda e: e.task_upsert(TASK_BAD_TIME), ValueError,
     decode("Task", TASK_BAD_TIME, '"nope"').format("created_at: input contains invalid characters")),
    ("task_upsert.long_id", lambda e: e.task_upsert(TASK_LONG_ID), ValueError,
     decode("Task", TASK_LONG_ID, f'"{LONG_ID}"').format("task_id is longer than 512 bytes")),
    ("task_list.filter", lambda e: e.task_list("[", None, 10), ValueError,
     "TaskFilter decode: EOF while parsing a list at line 1 column 1"),
    ("task_update_status.status", lambda e: e.task_update_status("t1", "zz", None), ValueError,
     "unknown TaskStatus: zz"),
    ("secrets_update_filter_config.missing_new_config",
     lambda e: e.secrets_update_filter_config(FILTER_UPDATE_NO_CONFIG, "ops"), ValueError,
     decode("FilterUpdateRequest", FILTER_UPDATE_NO_CONFIG, FILTER_UPDATE_NO_CONFIG).format(
         "missing field `new_config`")),
    ("telemetry_record_metric.missing_member", lambda e: e.telemetry_record_metric(METRIC_NO_TIME), ValueError,
     decode("MetricObservation", METRIC_NO_TIME, METRIC_NO_TIME).format("missing field `observed_at`")),
    # A value the record stores refuse once it has read: Permanent "invalid argument: ...".
    ("task_upsert.nul", lambda e: e.task_upsert(dumps(task(description="a\0b"))), ro.Permanent,
     "invalid argument: description holds a NUL byte"),
    ("task_upsert.numeric_correlation_id", lambda e: e.task_upsert(dumps(task(context={"correlation_id": 5}))),
     ro.Permanent, "invalid argument: context.correlation_id must be a non-empty string"),
    ("task_upsert.empty_id", lambda e: e.task_upsert(dumps(task(""))), ro.Permanent,
     "invalid argument: task_id required"),
    ("task_list.limit_0", lambda e: e.task_list("{}", None, 0), ro.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    ("nuvragraph_upsert_edge.edge_id", lambda e: e.nuvragraph_upsert_edge(dumps(EDGE)), ro.Permanent,
     "invalid argument: edge_id parse: invalid length: expected 32, 36, 38 or 45 characters, found 1"),
    ("nuvragraph_traverse_k_hop.max_depth", lambda e: e.nuvragraph_traverse_k_hop("a", "LOCAL", dumps(HOPS)),
     ro.Permanent, "invalid argument: max_depth 100 exceeds bound MAX_KHOP_DEPTH=16"),
    ("telemetry_record_metric.metric_id", lambda e: e.telemetry_record_metric(dumps({**METRIC, "metric_id": "x"})),
     ro.Permanent, "invalid argument: metric_id parse: invalid length: expected 32, 36, 38 or 45 characters, found 1"),
    ("secrets_decrypt.base64", lambda e: e.secrets_decrypt("zz"), ro.Permanent,
     "invalid argument: base64 decode: Invalid padding"),
    # A repeated metric_id: telemetry has no conflict kind and retrying cannot mend it, so it is
    # the invalid-argument refusal, in the same words on both back-ends (not the database's).
    ("telemetry_record_metric.repeated_metric_id", metric_twice, ro.Permanent,
     "invalid argument: record_metric: metric_id already stored"),
    ("telemetry_record_metrics_batch.repeated_metric_id",
     lambda e: e.telemetry_record_metrics_batch(dumps([METRIC, METRIC])), ro.Permanent,
     "invalid argument: record_metrics_batch: metric_id already stored"),
    # The families whose exceptions carry their kind token alone.
    ("list_outbound.limit", lambda e: e.list_outbound(-1), ValueError, "outbound_invalid_argument"),
    ("get_blob_json.hex", lambda e: e.get_blob_json("zz"), ValueError,
     "sha256 hex decode: Invalid character 'z' at position 0"),
    # A taken key of a record store.
    ("nuvragraph_upsert_node.taken", node_twice, ro.Conflict, {
        "sqlite": "conflict: version mismatch: expected_version=0 did not match current row for (n, LOCAL)",
        "postgres": "conflict: version mismatch: expected_version=0 did not match current row (or insert raced "
                    "with concurrent writer)"}),
]


@pytest.mark.parametrize("call, cls, text", [pytest.param(*c[1:], id=c[0]) for c in REFUSALS])
def test_a_wrong_call_raises_its_kinds_class_with_one_argument(engine, backend, call, cls, text):
    with pytest.raises(Exception) as exc:
        call(engine)
    expected = text[backend] if isinstance(text, dict) else text
    assert (type(exc.value), exc.value.args) == (cls, (expected,))


def test_a_repeated_metric_id_keeps_the_first_row(engine):
    with pytest.raises(ro.Permanent):
        metric_twice(engine)
    with pytest.raises(ro.Permanent):
        engine.telemetry_record_metrics_batch(dumps([{**METRIC, "metric_id": str(uuid.uuid4())}, METRIC]))
    page = json.loads(engine.telemetry_list_metrics(dumps({"tenant_id": "t"}), None, 10))
    assert [(i["metric_id"], i["value"]) for i in page["items"]] == [(MISSING_ID, 1.0)]


def stated(answer):
    """The words a docstring uses for an answer: the value itself, or the exception with its token."""
    if isinstance(answer, tuple):
        cls, token = answer
        return f"{cls.__name__}('{token}')" if token else f"raises {cls.__name__}"
    return answer if isinstance(answer, str) else repr(answer)


# (method, call with an id no record has, its answer: a value, or (class, token or None)).
MISSING = [
    ("task_get", lambda e: e.task_get("nope"), None),
    ("task_update_status", lambda e: e.task_update_status("nope", "active", None), False),
    ("task_delete", lambda e: e.task_delete("nope"), False),
    ("thought_get", lambda e: e.thought_get("nope"), None),
    ("thought_update_status", lambda e: e.thought_update_status("nope", "completed", None), False),
    ("thought_delete", lambda e: e.thought_delete("nope"), False),
    ("ticket_get", lambda e: e.ticket_get("nope"), None),
    ("ticket_update_status", lambda e: e.ticket_update_status("nope", "completed", None), False),
    ("ticket_assign", lambda e: e.ticket_assign("nope", "occ"), False),
    ("correlation_get", lambda e: e.correlation_get("nope"), None),
    ("correlation_update_status", lambda e: e.correlation_update_status("nope", "completed", None), False),
    ("scheduled_task_update_after_trigger", lambda e: e.scheduled_task_update_after_trigger("nope", T0, T0, 0),
     False),
    ("deferral_get", lambda e: e.deferral_get("nope"), None),
    ("ceremony_get", lambda e: e.ceremony_get("nope"), None),
    ("wa_cert_get", lambda e: e.wa_cert_get("nope"), None),
    ("wa_cert_update_last_login", lambda e: e.wa_cert_update_last_login("nope", T0), False),
    ("thought_get_descendants", lambda e: e.thought_get_descendants("nope"), "[]"),
    ("lock_get", lambda e: e.lock_get("nope"), None),
    ("lock_release", lambda e: e.lock_release("nope", "me"), False),
    ("nuvragraph_get_node", lambda e: e.nuvragraph_get_node("nope", "LOCAL"), None),
    ("nuvragraph_delete_node", lambda e: e.nuvragraph_delete_node("nope", "LOCAL", True), False),
    ("incident_transition",
     lambda e: e.incident_transition(dumps({"incident_id": MISSING_ID, "new_state": "investigating"})),
     (ro.NotFound, None)),
    ("secrets_retrieve_secret", lambda e: e.secrets_retrieve_secret("nope", "ops"), None),
    ("secrets_recall_secret", lambda e: e.secrets_recall_secret(MISSING_ID, "p", "ops", True),
     '{"found":false,"value":null,"error":null}'),
    ("secrets_forget_secret", lambda e: e.secrets_forget_secret(MISSING_ID, "ops"), False),
    ("outbound_status", lambda e: e.outbound_status(MISSING_ID), None),
    ("cancel_outbound", lambda e: e.cancel_outbound(MISSING_ID), None),
    ("cancel_outbound", lambda e: e.cancel_outbound("nope"), None),
    ("mark_replay_resolved", lambda e: e.mark_replay_resolved(MISSING_ID), None),
    ("replay_abandoned", lambda e: e.replay_abandoned(MISSING_ID), (ValueError, "outbound_invalid_transition")),
    ("mark_transport_delivered", lambda e: e.mark_transport_delivered(MISSING_ID, "t"),
     (ValueError, "outbound_invalid_transition")),
    ("mark_transport_failed", lambda e: e.mark_transport_failed(MISSING_ID, "c", "d", "t", T0),
     (ValueError, "outbound_invalid_transition")),
    ("mark_ack_received", lambda e: e.mark_ack_received(MISSING_ID, b"ack"),
     (ValueError, "outbound_invalid_transition")),
    ("get_trust_grant", lambda e: e.get_trust_grant(MISSING_ID), None),
    ("trust_grant_inclusion_proof", lambda e: e.trust_grant_inclusion_proof(MISSING_ID), (KeyError, None)),
    ("lookup_public_key", lambda e: e.lookup_public_key("nope"), None),
    ("get_blob_json", lambda e: e.get_blob_json("00" * 32), None),
    ("has_blob_json", lambda e: e.has_blob_json("00" * 32), False),
    ("nuvranode_get_goal_json", lambda e: e.nuvranode_get_goal_json(MISSING_ID), None),
    ("nuvranode_retire_goal_json", lambda e: e.nuvranode_retire_goal_json(MISSING_ID, T0),
     (ValueError, "federation_invalid_argument")),
    ("peer_metadata_for_json", lambda e: e.peer_metadata_for_json("nope"), None),
    ("remove_peer_record", lambda e: e.remove_peer_record("nope", True), (ValueError, "federation_peer_not_found")),
    ("update_peer_alias", lambda e: e.update_peer_alias("nope", '"a"'), (ValueError, "federation_peer_not_found")),
    ("update_peer_notes", lambda e: e.update_peer_notes("nope", '"a"'), (ValueError, "federation_peer_not_found")),
    ("update_peer_trust", lambda e: e.update_peer_trust("nope", "trusted"),
     (ValueError, "federation_peer_not_found")),
    ("update_peer_policy", lambda e: e.update_peer_policy("nope", "{}"), (ValueError, "federation_peer_not_found")),
]
MISSING_IDS = [f"{m}-{i}" for i, (m, _, _) in enumerate(MISSING)]


@pytest.mark.parametrize("method, call, answer", MISSING, ids=MISSING_IDS)
def test_a_missing_record_gets_the_answer_the_docstring_states(engine, method, call, answer):
    if isinstance(answer, tuple):
        cls, token = answer
        with pytest.raises(Exception) as exc:
            call(engine)
        assert type(exc.value) is cls
        if token:
            assert exc.value.args == (token,)
    else:
        assert call(engine) == answer
    doc = getattr(ro.Engine, method).__doc__.split("\n\nArguments:")[0]
    assert stated(answer) in doc, f"{method}: the docstring does not say {stated(answer)}: {doc!r}"


def test_cancel_outbound_answers_none_for_an_unknown_id_and_only_status_tells(store):
    """An unknown id and a row it abandons both answer None; a finished row is not touched."""
    from test_outbound_queue import args
    from test_federation_keys import AUTHORITY, NODE, record, text
    engine, _ = store
    for key in (AUTHORITY, NODE):
        engine.put_public_key(text(record(key)))
    queue_id = engine.enqueue_outbound(**args())
    assert engine.cancel_outbound(MISSING_ID) is None
    assert engine.outbound_status(MISSING_ID) is None
    assert engine.outbound_status(queue_id)["status"] == "pending"
    assert engine.cancel_outbound(queue_id) is None
    first = engine.outbound_status(queue_id)
    assert (first["status"], first["abandoned_reason"]) == ("abandoned", "operator_cancel")
    assert engine.cancel_outbound(queue_id) is None
    assert engine.outbound_status(queue_id) == first
