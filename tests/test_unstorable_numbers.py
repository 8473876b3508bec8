"""Numbers PostgreSQL's numeric cannot hold (more than 131072 integer or 16383 fraction digits,
such as 1e999999) inside a JSON argument: SQLite would store them and PostgreSQL refuse them
with a back-end error that tells the caller to retry, so every method refuses them the same on
both back-ends, before any store work, as its domain's invalid argument naming the member, and
stores nothing. Numbers within numeric's range, and strings that only spell a huge number, are
stored as before."""

import json
from decimal import Decimal

import pytest

import rodad_ovizara as ro
from test_nul_refusal import row_counts

BIG = "__BIG__"
DETAIL = "holds a number of more than 131072 integer or 16383 fraction digits"


def J(**members):
    return json.dumps(members)


# (method, call taking the number's text, class, field): the number sits in the JSON member named.
CASES = [
    ("register_occurrence", lambda e, n: e.register_occurrence("o1", "id", 60, '{"n": %s}' % n),
     ro.Permanent, "n"),
    ("scheduled_task_update_after_trigger",
     lambda e, n: e.scheduled_task_update_after_trigger("s1", "2026-03-01T12:00:00Z", None, 1, '[{"n": %s}]' % n),
     ro.Permanent, "n"),
    ("task_try_claim_shared",
     lambda e, n: e.task_try_claim_shared(J(task_id="t1", channel_id="ch", description="d", status="pending",
                                            created_at="2026-03-01T12:00:00Z", updated_at="2026-03-01T12:00:00Z",
                                            agent_occurrence_id="occ", context={"n": BIG}).replace('"__BIG__"', n)),
     ro.Permanent, "context.n"),
    ("telemetry_record_metric",
     lambda e, n: e.telemetry_record_metric(J(metric_name="cpu", tenant_id="t1", value=1.0,
                                              observed_at="2026-01-01T07:00:00Z",
                                              labels={"n": BIG}).replace('"__BIG__"', n)),
     ro.Permanent, "labels.n"),
    ("telemetry_record_metric (the value)",
     lambda e, n: e.telemetry_record_metric(J(metric_name="cpu", tenant_id="t1", value=BIG,
                                              observed_at="2026-01-01T07:00:00Z").replace('"__BIG__"', n)),
     ro.Permanent, "value"),
    ("wa_cert_upsert",
     lambda e, n: e.wa_cert_upsert(J(wa_id="wa1", name="A", role="authority", pubkey="pk", jwt_kid="kid",
                                     scopes=["read"], created="2026-03-01T12:00:00Z",
                                     oauth_links={"n": BIG}).replace('"__BIG__"', n)),
     ro.Permanent, "oauth_links.n"),
    ("continuity_record",
     lambda e, n: e.continuity_record(J(id="s1", agent_id="agent", shutdown_timestamp="2026-03-01T12:00:00Z",
                                        is_terminal=False, shutdown_reason="m", initiated_by="op", final_thoughts="b",
                                        preservation_node_id="mem", preservation_scope="IDENTITY",
                                        reactivation_count=0, unfinished_tasks=[BIG]).replace('"__BIG__"', n)),
     ro.Permanent, "unfinished_tasks"),
    ("deferral_record",
     lambda e, n: e.deferral_record(J(message_id="m1", task_id="t1", thought_id="h1", created_at="2026-03-01T12:00:00Z",
                                      package={"n": BIG}).replace('"__BIG__"', n)),
     ro.Permanent, "package.n"),
    ("nuvragraph_upsert_edge",
     lambda e, n: e.nuvragraph_upsert_edge(J(edge_id="00000000-0000-4000-8000-000000000001", source_node_id="a",
                                             target_node_id="b", scope="LOCAL", relationship="OWNS",
                                             created_at="2026-03-01T12:00:00Z",
                                             attributes={"n": BIG}).replace('"__BIG__"', n)),
     ro.Permanent, "attributes.n"),
    ("put_edge_detection_event",
     lambda e, n: e.put_edge_detection_event(J(detection_id="00000000-0000-4000-8000-000000000001", tenant_id="t",
                                               detector_kind="excessive_recursion", subject_key_id="k",
                                               observed_at="2026-03-01T12:00:00Z", evidence={"depth": BIG},
                                               severity="warn", signing_key_id="k", signature="c2ln",
                                               signature_verified=False,
                                               vazariv_row_hash="h").replace('"__BIG__"', n)),
     ValueError, "evidence.depth"),
]
UNSTORABLE = {"1e999999": "1e999999", "-1e-999999": "-1e-999999", "1e131072": "1e131072", "1.5e-16383": "1.5e-16383",
              "131073 integer digits": "9" * 131073, "16384 fraction digits": "0." + "0" * 16383 + "1"}


@pytest.mark.parametrize("number", UNSTORABLE.values(), ids=UNSTORABLE.keys())
@pytest.mark.parametrize("name, call, cls, field", CASES, ids=[c[0] for c in CASES])
def test_a_number_numeric_cannot_hold_is_refused_alike_and_stores_nothing(store, name, call, cls, field, number):
    engine, db = store
    before = row_counts(db)
    with pytest.raises(Exception) as exc:
        call(engine, number)
    assert (type(exc.value), str(exc.value)) == (cls, f"invalid argument: {field} {DETAIL}")
    assert row_counts(db) == before


# Within numeric's range on both sides of each limit, a repeated exponent zero, and a string.
ADMITTED = ["1e131071", "0.5e131072", "1e-16383", "-0e999999", "1e00000000000000000005", '"1e999999"']


@pytest.mark.parametrize("number", ADMITTED)
def test_numbers_numeric_holds_are_stored_alike(engine, number):
    assert engine.register_occurrence("o1", "id", 60, '{"n": %s}' % number) is None
    # Read as text: PostgreSQL writes some of these out in full, beyond what Python's int reads.
    listed = engine.list_live_occurrences("id")
    assert '"occurrence_id":"o1"' in listed and '"metadata":{"n":' in listed
    # The stored number is the given one, whatever text a back-end writes it out in.
    [row] = [r for r in json.loads(listed, parse_int=Decimal, parse_float=Decimal) if r["occurrence_id"] == "o1"]
    given = json.loads(number, parse_int=Decimal, parse_float=Decimal)
    assert row["metadata"]["n"] == given and type(row["metadata"]["n"]) is type(given)
