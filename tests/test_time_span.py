"""Instants across the whole span the engine holds, on SQLite and PostgreSQL: the usual "never"
(9999-12-31T23:59:59.999999Z) and the first day of the era (0001-01-01T00:00:00Z) where a method
takes any instant, each stored, read back exactly and ordered against a time of this century; and
arithmetic that would carry an instant past the span, refused before anything is written."""

import base64
import json
import re

import pytest

import rodad_ovizara as ro
from agent_records import dumps
from conftest import raises
from test_audit import identity  # noqa: F401 (a fixture)
from test_graph import node as graph_node
from test_organizations import KEYS, ROOT, ROOTS, ids as feed_ids, org
from test_organizations import at as org_at
from test_outbound_queue import queue  # noqa: F401 (a fixture)
from test_tickets import ticket
from test_trust_grants import GRANTEE, g, grant  # noqa: F401 (g is a fixture)
from test_wa_cert import cert
from trace_signing import Key, batch, register, sign, unsigned_trace

FIRST = "0001-01-01T00:00:00Z"
NOW = "2026-03-01T12:00:00Z"
LAST = "9999-12-31T23:59:59.999999Z"
# The latest instant the engine holds.
LATEST = "+294246-12-31T23:59:59.999999Z"


def ticket_deadlines_and_bounds(g):
    e = g.engine
    for tid, deadline in (("first", FIRST), ("now", NOW), ("last", LAST)):
        e.ticket_upsert(dumps(ticket(tid, deadline=deadline, last_updated=deadline)))
        assert json.loads(e.ticket_get(tid))["deadline"] == deadline

    def listed(**bounds):
        return sorted(i["ticket_id"] for i in json.loads(e.ticket_list(dumps(bounds), None, 10))["items"])

    # The bounds include their own instant.
    assert listed(deadline_before=LAST) == ["first", "last", "now"]
    assert listed(deadline_before="9999-12-31T23:59:59.999998Z") == ["first", "now"]
    assert listed(deadline_before=NOW) == ["first", "now"]
    assert listed(deadline_before=FIRST) == ["first"]
    assert listed(last_updated_after=FIRST) == ["first", "last", "now"]
    assert listed(last_updated_after=NOW) == ["last", "now"]
    assert listed(last_updated_before=LAST) == ["first", "last", "now"]
    # Newest first, so the far-future ticket leads and the far-past one closes the list.
    order = [i["ticket_id"] for i in json.loads(e.ticket_list("{}", None, 10))["items"]]
    assert order == ["last", "now", "first"]


def trust_grant_expiries(g):
    never = grant(g, scope="never", expires_at=LAST)
    row = json.loads(g.engine.get_trust_grant(never["grant_id"]))
    assert row["expires_at"] == LAST and "revoked_at" not in row
    # An expiry in year 1 has passed: the first emission revokes it at once.
    old = grant(g, scope="old", expires_at=FIRST)
    row = json.loads(g.engine.get_trust_grant(old["grant_id"]))
    assert row["expires_at"] == FIRST and row["revoked_by"] == g.me
    payloads = [i["payload"] for i in json.loads(g.engine.audit_list_entries('{"tenant_id": "t1"}', None, 10))["items"]]
    assert sorted(p["expires_at"] for p in payloads if "expires_at" in p) == [FIRST, LAST]
    live = json.loads(g.engine.list_trust_grants("{}"))
    assert [r["scope"] for r in live] == ["never"]


def public_key_expiries(g):
    key = GRANTEE.ed_pub
    for key_id, expires in (("first", FIRST), ("last", LAST)):
        assert g.engine.register_public_key(key_id, key, "Ed25519", None, expires)["status"] == "registered"
    db = g.db
    rows = dict(db.execute(f"SELECT key_id, {db.as_text('expires_at')} FROM "
                           f"{db.table('reruzuver', 'accord_public_keys')} WHERE key_id IN ('first', 'last')"))
    if db.kind == "sqlite":
        assert rows == {"first": "0001-01-01T00:00:00+00:00", "last": "9999-12-31T23:59:59.999999+00:00"}
    else:
        assert rows == {"first": "0001-01-01 00:00:00+00", "last": "9999-12-31 23:59:59.999999+00"}


def blackhole_expiries(g):
    e = g.engine
    for n, until in ((1, FIRST), (2, NOW), (3, LAST)):
        e.blackhole_upsert(bytes([n]) * 16, until, None)
    listed = {base64.b64decode(r["identity_hash"])[0]: r["until"] for r in json.loads(e.blackhole_list_json())}
    assert listed == {1: FIRST, 2: NOW, 3: LAST}
    assert e.blackhole_prune_expired_iso("0001-01-01T00:00:00.000001Z") == 1
    assert e.blackhole_prune_expired_iso("2262-04-12T00:00:00Z") == 1
    assert e.blackhole_prune_expired_iso(LAST) == 0
    assert [base64.b64decode(r["identity_hash"])[0] for r in json.loads(e.blackhole_list_json())] == [3]


def certificate_times(g):
    e = g.engine
    for wa_id, when in (("first", FIRST), ("last", LAST)):
        assert e.wa_cert_upsert(dumps(cert(wa_id, created=when))) is None
        assert e.wa_cert_update_last_login(wa_id, when) is True
        shown = json.loads(e.wa_cert_get(wa_id))
        assert (shown["created"], shown["last_login"]) == (when, when)
    assert e.wa_cert_upsert(dumps(cert("now", created=NOW))) is None
    # The role listing is newest first.
    assert [c["wa_id"] for c in json.loads(e.wa_cert_list_by_role("authority", 10))] == ["last", "now", "first"]


def local_attestation_expiries(g):
    from test_attestation_local import ATTESTER, SUBJECT, as_time, local
    from test_federation_keys import record as key_record, text as key_text

    for key in (ATTESTER, SUBJECT):
        g.engine.put_public_key(key_text(key_record(key)))
    for when in (LAST, NOW, FIRST):
        g.engine.attestation_insert_local(json.dumps(local({"dimension": "memory:v1", "at": when}, expires_at=when)))
    db = g.db
    got = [as_time(t) for (t,) in db.execute(
        f"SELECT expires_at FROM {db.table('reruzuver', 'federation_attestations')} WHERE attesting_key_id = ? "
        "ORDER BY expires_at", (ATTESTER.key_id,)).fetchall()]
    assert got == [as_time(t.replace("Z", "+00:00")) for t in (FIRST, NOW, LAST)]


def organisation_feed_bounds(g):
    e = g.engine
    from test_federation_keys import record as key_record, text as key_text
    from test_organizations import ALICE, BOB, CAROL

    for key in (ROOT, ALICE, BOB, CAROL):
        e.put_public_key(key_text(key_record(key)))
    for att, second in (("a", 0), ("b", 7200)):
        assert e.put_organization(org(att, ROOT, asserted=org_at(second)), KEYS, ROOTS) is None
    assert feed_ids(e.list_organizations_since(FIRST, 10)) == ["a", "b"]
    assert feed_ids(e.list_organizations_since(org_at(1), 10)) == ["b"]
    assert e.list_organizations_since(LAST, 10) == "[]"


@pytest.mark.parametrize("case", [ticket_deadlines_and_bounds, trust_grant_expiries, public_key_expiries,
                                  blackhole_expiries, certificate_times, local_attestation_expiries,
                                  organisation_feed_bounds],
                         ids=lambda case: case.__name__)
def test_far_instants_are_kept_exactly_and_ordered(g, case):
    case(g)


# ---------------------------------------------------------------------------------------------
# Arithmetic past the span

@pytest.mark.parametrize("call, cls, message", [
    (lambda e: e.register_occurrence("o", "id", 2**63 - 1), ro.Permanent,
     f"invalid argument: ttl_seconds {2**63 - 1} carries expires_at past {LATEST}"),
    (lambda e: e.heartbeat_occurrence("o", 10**16), ro.Permanent,
     f"invalid argument: ttl_seconds {10**16} carries expires_at past {LATEST}"),
    # The queue's refusals reach Python as their kind; the detail goes to the log.
    (lambda e: e.claim_pending_outbound(1, 9_223_372_036_854_775, "w"), ValueError, "outbound_invalid_argument"),
])
def test_an_instant_carried_past_the_span_is_refused(engine, call, cls, message):
    raises(cls, message, call, engine)
    assert json.loads(engine.list_live_occurrences("id")) == []


# ---------------------------------------------------------------------------------------------
# What a caller gives outside the years 0001 to 9999
#
# A caller's instant has a four-digit year and lies, in UTC, within 0001-01-01T00:00:00Z to
# 9999-12-31T23:59:59.999999999Z. Outside that (a signed year, the year 0000, an offset that
# carries the instant out), every method refuses it alike on both back-ends, before anything is
# written, so no row is stored that one back-end cannot read back or orders differently.

TRACE_KEY = Key(11, "agent-key-11")
PARSE_REASON = {
    "+10000-01-01T00:00:00Z": "input contains invalid characters",
    "0000-01-01T00:00:00Z": "input is out of range",
    "0001-01-01T00:00:00+01:00": "input is out of range",
    "9999-12-31T23:59:59-01:00": "input is out of range",
    "0000-01-01T00:00:00+23:59": "input is out of range",
}
OUTSIDE = list(PARSE_REASON)


def graph_updated_at(e, when):
    e.nuvragraph_upsert_node(graph_node("far", updated_at=when), 0)


def graph_still_reads(e):
    # A node stored beside the refused one is read and queried as before.
    e.nuvragraph_upsert_node(graph_node("near"), 0)
    assert json.loads(e.nuvragraph_get_node("near", "LOCAL"))["node_id"] == "near"
    assert e.nuvragraph_get_node("far", "LOCAL") is None


def secrets_created_before(e, when):
    e.secrets_list_stored(5, json.dumps({"created_before": when}))


def tsdb_window_start(e, when):
    e.tsdb_consolidate_tasks(json.dumps({"tenant_id": "t1", "period_start": when,
                                         "period_end": "2026-01-01T00:00:00Z", "locked_by": "w"}))


def tsdb_window_end(e, when):
    e.tsdb_consolidate_tasks(json.dumps({"tenant_id": "t1", "period_start": "2026-01-01T00:00:00Z",
                                         "period_end": when, "locked_by": "w"}))


def tsdb_still_reads(e):
    assert e.tsdb_query_summary_nodes("task_summary", "basic", "t1", FIRST, LAST) == "[]"


def scheduled_next_trigger(e, when):
    from agent_records import task, thought
    from test_scheduled_tasks import scheduled

    e.task_upsert(dumps(task()))
    e.thought_upsert(dumps(thought("h1")))
    e.scheduled_task_upsert(dumps(scheduled("far", next_trigger_at=when)))


def scheduled_still_reads(e):
    assert e.scheduled_task_list_due("default", NOW, 10) == "[]"


def telemetry_period_end(e, when):
    e.telemetry_consolidate_period(json.dumps({"tenant_id": "t1", "period_start": NOW, "period_end": when,
                                               "locked_by": "w"}))


def trace_step_time(e, when):
    register(e, TRACE_KEY)
    t = unsigned_trace(trace_id="far", n=2)
    t["components"][1]["timestamp"] = when
    e.receive_and_vazariv(batch(sign(t, TRACE_KEY)))


def ticket_deadline(e, when):
    e.ticket_upsert(dumps(ticket("far", deadline=when)))


def ticket_still_reads(e):
    e.ticket_upsert(dumps(ticket("near")))
    assert [i["ticket_id"] for i in json.loads(e.ticket_list("{}", None, 10))["items"]] == ["near"]
    assert e.ticket_get("far") is None


# (call, what a later read must still do, the refusal's text before the parser's reason)
CALLER_INSTANTS = {
    "graph_updated_at": (graph_updated_at, graph_still_reads, "GraphNode decode: "),
    "secrets_created_before": (secrets_created_before, None, "SecretsListFilter JSON decode: "),
    "tsdb_window_start": (tsdb_window_start, tsdb_still_reads, "ConsolidationRequest decode: period_start: "),
    "tsdb_window_end": (tsdb_window_end, tsdb_still_reads, "ConsolidationRequest decode: period_end: "),
    "scheduled_next_trigger": (scheduled_next_trigger, scheduled_still_reads, "ScheduledTask decode: next_trigger_at: "),
    "telemetry_period_end": (telemetry_period_end, None, "ConsolidationRequest decode: period_end: "),
    "trace_step_time": (trace_step_time, None, "schema_malformed_json"),
    "ticket_deadline": (ticket_deadline, ticket_still_reads, "Ticket decode: deadline: "),
}


@pytest.mark.parametrize("when", OUTSIDE)
@pytest.mark.parametrize("method", list(CALLER_INSTANTS))
def test_a_caller_instant_outside_the_years_1_to_9999_is_refused_alike(engine, method, when):
    call, still_reads, prefix = CALLER_INSTANTS[method]
    with pytest.raises(ValueError) as exc:
        call(engine, when)
    assert type(exc.value) is ValueError
    # A trace batch's refusal is its token and the detail; the records name the member and quote
    # the parser's reason with the place of the value.
    args = exc.value.args if method == "trace_step_time" else (prefix, exc.value.args[0][len(prefix):])
    assert args[0] == prefix and re.fullmatch(rf"{PARSE_REASON[when]} at line 1 column \d+", args[1]), args
    if still_reads:
        still_reads(engine)


# Instants at the edges of what a caller gives, some written with an offset: admitted alike and
# read back as the same UTC instant on both back-ends.
INSIDE = [
    ("0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00Z"),
    ("9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59Z"),
    ("9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"),
    # Digits below the microsecond are cut on both back-ends, never rounded into the year 10000.
    ("9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.999999Z"),
]


@pytest.mark.parametrize("given, utc", INSIDE)
def test_a_caller_instant_at_the_edges_is_kept_alike(engine, given, utc):
    engine.ticket_upsert(dumps(ticket("edge", deadline=given)))
    assert json.loads(engine.ticket_get("edge"))["deadline"] == utc
    listed = json.loads(engine.ticket_list(dumps({"deadline_before": utc}), None, 10))["items"]
    assert [i["ticket_id"] for i in listed] == ["edge"]
    engine.nuvragraph_upsert_node(graph_node("edge", updated_at=given), 0)
    assert json.loads(engine.nuvragraph_get_node("edge", "LOCAL"))["updated_at"] == utc


# ---------------------------------------------------------------------------------------------
# Instants the engine computes past the year 9999 keep their plus-signed year and their order

SOME_8016_YEARS = 8000 * 366 * 86400


def test_an_occurrence_expiring_past_9999_is_live_on_both_back_ends(engine):
    engine.register_occurrence("far", "id", SOME_8016_YEARS)
    engine.register_occurrence("soon", "id", 60)
    live = {o["occurrence_id"]: o["expires_at"] for o in json.loads(engine.list_live_occurrences("id"))}
    assert sorted(live) == ["far", "soon"]
    assert live["far"].startswith("+100")


def test_a_claim_held_past_9999_is_not_swept(queue):
    from test_outbound_queue import DUE, claimed, enqueue

    engine, _db = queue
    qid = enqueue(engine, initial_next_attempt_after_rfc3339=DUE)
    row = claimed(engine, qid, duration=SOME_8016_YEARS)
    assert row["claimed_until"].startswith("+100")
    assert engine.sweep_expired_claims() == 0
    assert engine.outbound_status(qid)["status"] == "sending"


@pytest.mark.parametrize("record", ["one", "batch"])
def test_a_telemetry_expiry_past_9999_is_stored_and_read_back(engine, record):
    # The default expiry is a day after the observation; on the last day of 9999 that is 10000.
    from test_telemetry import obs, page

    observation = obs(at="9999-12-31T12:00:00Z")
    if record == "one":
        engine.telemetry_record_metric(json.dumps(observation))
    else:
        engine.telemetry_record_metrics_batch(json.dumps([observation]))
    (item,) = page(engine)["items"]
    assert (item["observed_at"], item["expires_at"]) == ("9999-12-31T12:00:00Z", "+10000-01-01T12:00:00Z")
