"""The ticket store: whole-ticket upsert, lookup, assignment, keyset listing and status updates,
each on SQLite and PostgreSQL."""

import datetime as dt
import json

import pytest

import rodad_ovizara as ro
from agent_records import T0, dumps, raises, walk_pages

TICKET_KEYS = ["ticket_id", "sop", "ticket_type", "status", "priority", "email", "user_identifier",
               "submitted_at", "deadline", "last_updated", "completed_at", "metadata", "notes", "automated",
               "correlation_id", "agent_occurrence_id", "created_at"]


def ticket(ticket_id="k1", **fields):
    """A minimal ticket's members, with `fields` added or replaced (None removes a member)."""
    record = {"ticket_id": ticket_id, "sop": "sop", "ticket_type": "t", "email": "a@b.c",
              "submitted_at": T0, "last_updated": T0, "created_at": T0}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def put(engine, ticket_id="k1", **fields):
    assert engine.ticket_upsert(dumps(ticket(ticket_id, **fields))) is None


def get(engine, ticket_id="k1"):
    return json.loads(engine.ticket_get(ticket_id))


def ids(page_text):
    return [item["ticket_id"] for item in json.loads(page_text)["items"]]


def stored(db, column, ticket_id="k1"):
    return db.execute(f"SELECT {db.as_text(column)} FROM {db.table('reruzuver', 'tickets')} WHERE ticket_id = ?",
                      (ticket_id,)).fetchone()[0]


def utc(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


# ---------------------------------------------------------------------------------------------
# Upsert and get

def test_a_minimal_ticket_takes_the_defaults_and_leaves_absent_members_out(store):
    engine, db = store
    put(engine)
    assert engine.ticket_get("k1") == (
        '{"ticket_id":"k1","sop":"sop","ticket_type":"t","status":"pending","priority":5,"email":"a@b.c",'
        '"submitted_at":"2026-03-01T12:00:00Z","last_updated":"2026-03-01T12:00:00Z","metadata":{},'
        '"automated":false,"agent_occurrence_id":"__shared__","created_at":"2026-03-01T12:00:00Z"}')
    if db.kind == "sqlite":
        assert stored(db, "created_at") == "2026-03-01T12:00:00.000000Z"
        assert stored(db, "metadata") == "{}"


def test_every_member_round_trips_in_column_order(store):
    engine, db = store
    full = ticket(status="in_progress", priority=10, user_identifier="u", deadline="2026-04-01T00:00:00.25+02:00",
                  completed_at="2026-03-02T00:00:00.123456Z", metadata={"z": [1, {"y": 2, "x": 1}], "a": "1.50"},
                  notes="", automated=True, correlation_id="c", agent_occurrence_id="occ",
                  submitted_at="2026-01-02T03:04:05.123456789+02:00")
    put(engine, **{k: v for k, v in full.items() if k != "ticket_id"})
    text = engine.ticket_get("k1")
    assert list(json.loads(text)) == TICKET_KEYS
    assert '"submitted_at":"2026-01-02T01:04:05.123456Z"' in text
    assert '"deadline":"2026-03-31T22:00:00.250Z"' in text
    assert '"metadata":{"a":"1.50","z":[1,{"x":1,"y":2}]}' in text
    assert '"notes":"","automated":true,"correlation_id":"c","agent_occurrence_id":"occ"' in text
    if db.kind == "sqlite":
        assert stored(db, "submitted_at") == "2026-01-02T01:04:05.123456Z"
        assert stored(db, "deadline") == "2026-03-31T22:00:00.250000Z"
        assert stored(db, "automated") == 1


def test_metadata_keeps_its_number_text_and_a_null(engine):
    engine.ticket_upsert(dumps(ticket())[:-1] + ',"metadata":{"n":1.50}}')
    assert '"metadata":{"n":1.50}' in engine.ticket_get("k1")
    engine.ticket_upsert(dumps(ticket())[:-1] + ',"metadata":null}')
    assert '"metadata":null' in engine.ticket_get("k1")


def test_a_second_upsert_keeps_the_creation_times_and_replaces_the_rest(engine):
    put(engine, user_identifier="u", deadline=T0, completed_at=T0, notes="n", correlation_id="c",
        metadata={"a": 1}, status="completed")
    put(engine, sop="other", created_at="2027-01-01T00:00:00Z", submitted_at="2027-01-01T00:00:00Z",
        last_updated="2026-05-05T00:00:00Z", status="blocked", priority=1, agent_occurrence_id="occ")
    again = get(engine)
    assert again == {"ticket_id": "k1", "sop": "other", "ticket_type": "t", "status": "blocked", "priority": 1,
                     "email": "a@b.c", "submitted_at": T0, "last_updated": "2026-05-05T00:00:00Z", "metadata": {},
                     "automated": False, "agent_occurrence_id": "occ", "created_at": T0}


VALIDATION_CASES = [
    (ticket(ticket_id="", sop=""), "ticket_id required"),
    (ticket(sop=""), "sop required"),
    (ticket(ticket_type=""), "ticket_type required"),
    (ticket(email=""), "email required"),
    (ticket(agent_occurrence_id=""), "agent_occurrence_id required"),
    (ticket(priority=0), "priority must be in [1, 10], got 0"),
    (ticket(priority=11), "priority must be in [1, 10], got 11"),
    (ticket(priority=-2147483648), "priority must be in [1, 10], got -2147483648"),
]


@pytest.mark.parametrize("record,message", VALIDATION_CASES)
def test_write_rules_refuse_before_the_store(engine, record, message):
    raises(ro.Permanent, "invalid argument: " + message, engine.ticket_upsert, dumps(record))
    assert engine.ticket_list("{}", None, 10) == '{"items":[]}'


def test_blank_texts_and_the_priority_bounds_pass(engine):
    put(engine, " ", sop=" ", priority=1)
    put(engine, "k10", priority=10)
    assert ids(engine.ticket_list("{}", None, 10)) == ["k10", " "]


@pytest.mark.parametrize("text,error", [
    ("{}", "missing field `ticket_id`"),
    (dumps(ticket(created_at=None)), "missing field `created_at`"),
    (dumps(ticket(status="COMPLETED")), "unknown variant `COMPLETED`"),
    (dumps(ticket(status="done")), "unknown variant `done`"),
    (dumps(ticket(submitted_at="2026-03-01T12:00:00")), "submitted_at: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
    (dumps(ticket()) + " x", "trailing characters"),
    (dumps(ticket())[:-1] + ',"sop":"again"}', "duplicate field `sop`"),
    ("null", "invalid type: null, expected struct Ticket"),
])
def test_ticket_json_that_does_not_decode(engine, text, error):
    with pytest.raises(ValueError) as exc:
        engine.ticket_upsert(text)
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("Ticket decode: " + error), str(exc.value)
    assert engine.ticket_list("{}", None, 10) == '{"items":[]}'


def test_get_answers_none_for_unknown_ids_and_refuses_the_empty_one(engine):
    put(engine, agent_occurrence_id="elsewhere")
    assert get(engine)["agent_occurrence_id"] == "elsewhere"
    for other in ("K1", "k1 ", "missing"):
        assert engine.ticket_get(other) is None
    raises(ro.Permanent, "invalid argument: ticket_id required", engine.ticket_get, "")
    for bad in (None, 1):
        with pytest.raises(TypeError):
            engine.ticket_get(bad)


# ---------------------------------------------------------------------------------------------
# Assignment

def test_assignment_sets_user_status_and_stamp_once(engine):
    put(engine)
    started = dt.datetime.now(dt.timezone.utc)
    assert engine.ticket_assign("k1", "alice") is True
    first = get(engine)
    assert first["user_identifier"] == "alice" and first["status"] == "assigned"
    assert abs((utc(first["last_updated"]) - started).total_seconds()) < 5
    # The same call again writes nothing.
    assert engine.ticket_assign("k1", "alice") is True
    assert engine.ticket_assign("k1", "alice", None) is True
    assert engine.ticket_assign("k1", "alice", "assigned") is True
    assert get(engine) == first
    assert engine.ticket_assign("missing", "alice") is False
    assert engine.ticket_get("missing") is None


def test_the_same_assignee_with_another_status_gets_the_status(engine):
    put(engine)
    assert engine.ticket_assign("k1", "alice") is True
    before = get(engine)
    assert engine.ticket_assign("k1", "alice", "in_progress") is True
    after = get(engine)
    assert after["status"] == "in_progress" and after["user_identifier"] == "alice"
    assert utc(after["last_updated"]) >= utc(before["last_updated"])


def test_reassignment_and_reopening(engine):
    put(engine, status="completed", completed_at=T0, user_identifier="alice")
    # Same user, no status asked for: a completed ticket stays completed.
    assert engine.ticket_assign("k1", "alice") is True
    assert get(engine)["status"] == "completed"
    # Letter case counts: another user, so the ticket is reopened and keeps its completion time.
    assert engine.ticket_assign("k1", "Alice") is True
    after = get(engine)
    assert (after["user_identifier"], after["status"], after["completed_at"]) == ("Alice", "assigned", T0)
    assert engine.ticket_assign("k1", " ", "failed") is True
    assert (get(engine)["user_identifier"], get(engine)["status"]) == (" ", "failed")


def test_assignment_refusals(engine):
    put(engine)
    for word in ("Assigned", "ASSIGNED", "done", ""):
        raises(ValueError, f"unknown TicketStatus: {word}", engine.ticket_assign, "", "", word)
    raises(ro.Permanent, "invalid argument: ticket_id required", engine.ticket_assign, "", "", None)
    raises(ro.Permanent, "invalid argument: user_identifier required", engine.ticket_assign, "k1", "")
    with pytest.raises(TypeError):
        engine.ticket_assign("k1", None)
    assert get(engine)["status"] == "pending"


def test_assignment_stamps_the_engine_clock_in_the_fixed_form(store):
    engine, db = store
    put(engine)
    engine.ticket_assign("k1", "alice")
    engine.ticket_update_status("k1", "blocked")
    if db.kind == "sqlite":
        text = stored(db, "last_updated")
        assert len(text) == 27 and text[10] == "T" and text.endswith("Z") and text[19] == "."


# ---------------------------------------------------------------------------------------------
# Status updates

def test_status_updates_write_only_what_they_are_given(store):
    engine, db = store
    put(engine, notes="keep", user_identifier="u", metadata={"m": 1})
    before = get(engine)
    assert engine.ticket_update_status("k1", "completed", "2026-03-01T10:00:00+02:00", "done") is True
    after = get(engine)
    assert (after["status"], after["completed_at"], after["notes"]) == ("completed", "2026-03-01T08:00:00Z", "done")
    assert {k: v for k, v in after.items() if k not in ("status", "completed_at", "notes", "last_updated")} == \
        {k: v for k, v in before.items() if k not in ("status", "notes", "last_updated")}
    if db.kind == "sqlite":
        assert stored(db, "completed_at") == "2026-03-01T08:00:00.000000Z"
    # Back to pending: the completion time and notes stay; the same status again still stamps.
    assert engine.ticket_update_status("k1", "pending") is True
    assert (get(engine)["completed_at"], get(engine)["notes"]) == ("2026-03-01T08:00:00Z", "done")
    stamp = get(engine)["last_updated"]
    assert engine.ticket_update_status("k1", "pending", None, "") is True
    assert get(engine)["notes"] == "" and utc(get(engine)["last_updated"]) >= utc(stamp)
    assert engine.ticket_update_status("k1", "in_progress", completed_at_iso="2026-03-01 10:00:00z") is True
    assert get(engine)["completed_at"] == "2026-03-01T10:00:00Z"
    assert engine.ticket_update_status("missing", "failed") is False


def test_status_update_refusals(engine):
    put(engine)
    raises(ValueError, "unknown TicketStatus: COMPLETED", engine.ticket_update_status, "", "COMPLETED", "bad")
    raises(ValueError, "unknown TicketStatus: done", engine.ticket_update_status, "missing", "done")
    for bad in ("2026-03-01T10:00:00", ""):
        with pytest.raises(ValueError, match=r"^completed_at_iso parse: "):
            engine.ticket_update_status("k1", "completed", bad)
    raises(ro.Permanent, "invalid argument: ticket_id required", engine.ticket_update_status, "", "completed")
    assert get(engine)["status"] == "pending"


# ---------------------------------------------------------------------------------------------
# Listing

def test_pages_follow_the_cursor_through_ties_to_an_empty_last_page(engine):
    for name in ["a", "c", "b", "e", "d"]:
        put(engine, name, last_updated="2026-03-01T12:00:00.123456Z")
    put(engine, "older", last_updated="2026-03-01T11:00:00Z")
    for limit in (1, 2, 3, 6):
        pages = walk_pages(engine.ticket_list, "{}", limit)
        assert [i["ticket_id"] for p in pages for i in p["items"]] == ["e", "d", "c", "b", "a", "older"], limit
        assert "next_cursor" not in pages[-1]
    pages = walk_pages(engine.ticket_list, "{}", 3)
    assert [len(p["items"]) for p in pages] == [3, 3, 0]
    assert pages[0]["next_cursor"] == {"version": "v1", "last_ts": "2026-03-01T12:00:00.123456Z", "last_id": "c"}
    assert "next_cursor" not in json.loads(engine.ticket_list("{}", None, 7))
    # The cursor's time may carry any offset.
    cursor = dumps({"version": "v1", "last_ts": "2026-03-01T14:00:00.123456+02:00", "last_id": "c"})
    assert ids(engine.ticket_list("{}", cursor, 10)) == ["b", "a", "older"]


def test_filters(engine):
    put(engine, "p1", status="pending", deadline="2026-03-05T00:00:00Z", last_updated="2026-03-01T10:00:00Z")
    put(engine, "p2", sop="other", automated=True, email="x@y", last_updated="2026-03-01T11:00:00Z")
    put(engine, "p3", ticket_type="x", status="blocked", agent_occurrence_id="occ",
        deadline="2026-03-06T00:00:00Z", last_updated="2026-03-01T12:00:00Z")
    cases = [
        ({}, ["p3", "p2", "p1"]),
        ({"sop": "other"}, ["p2"]),
        ({"ticket_type": "x"}, ["p3"]),
        ({"status": "blocked"}, ["p3"]),
        ({"status": None, "priority": 7}, ["p3", "p2", "p1"]),
        ({"email": "x@y"}, ["p2"]),
        ({"email": ""}, []),
        ({"agent_occurrence_id": "__shared__"}, ["p2", "p1"]),
        ({"automated": True}, ["p2"]),
        ({"automated": False}, ["p3", "p1"]),
        ({"deadline_before": "2026-03-05T00:00:00Z"}, ["p1"]),
        ({"deadline_before": "2026-03-06T02:00:00+02:00"}, ["p3", "p1"]),
        ({"last_updated_after": "2026-03-01T11:00:00Z"}, ["p3", "p2"]),
        ({"last_updated_before": "2026-03-01T11:00:00Z"}, ["p2", "p1"]),
        ({"last_updated_after": "2026-03-01T11:00:00Z", "automated": False}, ["p3"]),
    ]
    for filter_value, expected in cases:
        assert ids(engine.ticket_list(dumps(filter_value), None, 10)) == expected, filter_value
    assert ids(engine.ticket_list(dumps([None, None, "pending", None, None, None, None, None, None]), None, 10)) == \
        ["p2", "p1"]


def test_listing_refusals(engine):
    for limit in (0, -5, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}",
               engine.ticket_list, "{}", None, limit)
    assert engine.ticket_list("{}", None, 10000) == '{"items":[]}'
    bad_version = dumps({"version": "v2", "last_ts": T0, "last_id": "x"})
    raises(ro.Permanent, "invalid argument: TicketCursor version v2 unsupported", engine.ticket_list, "{}",
           bad_version, 5)
    raises(ro.Permanent, "invalid argument: limit must be in [1, 10000], got 0", engine.ticket_list, "{}",
           bad_version, 0)
    for text in ("null", "", '{"status":"PENDING"}', '{"sop":"a","sop":"b"}'):
        with pytest.raises(ValueError, match=r"^TicketFilter decode: "):
            engine.ticket_list(text, "", 0)
    for text in ("", dumps({"version": 1, "last_ts": T0, "last_id": "x"}), dumps({"version": "v1", "last_ts": T0})):
        with pytest.raises(ValueError, match=r"^TicketCursor decode: "):
            engine.ticket_list("{}", text, 0)
    with pytest.raises(TypeError):
        engine.ticket_list(None, None, 5)
    with pytest.raises(TypeError):
        engine.ticket_list("{}", None, "5")


# ---------------------------------------------------------------------------------------------
# Stored rows

def test_stored_rows_that_do_not_read_fail_the_call(store):
    engine, db = store
    put(engine)
    table = db.table("reruzuver", "tickets")
    if db.kind == "sqlite":
        db.execute(f"UPDATE {table} SET created_at = '2024-03-01 12:00:00'")
        assert get(engine)["created_at"] == "2024-03-01T12:00:00Z"
        db.execute(f"UPDATE {table} SET metadata = '{{oops'")
        with pytest.raises(ro.Transient, match=r"^backend: json decode: .* \(raw=\{oops\)$"):
            engine.ticket_get("k1")
        db.execute("PRAGMA ignore_check_constraints = ON")
        db.execute(f"UPDATE {table} SET metadata = '{{}}', priority = 3000000000")
        with pytest.raises(ro.Transient, match=r"^backend: decode priority: "):
            engine.ticket_list("{}", None, 5)
    else:
        db.execute(f"ALTER TABLE {table} DROP CONSTRAINT tickets_status_check")
        db.execute(f"UPDATE {table} SET status = 'Pending'")
        raises(ro.Transient, "backend: unknown status: Pending", engine.ticket_get, "k1")
        raises(ro.Transient, "backend: unknown status: Pending", engine.ticket_list, "{}", None, 10)


def test_a_refused_null_is_the_callers_fault_on_both_back_ends(store):
    engine, db = store
    if db.kind == "sqlite":
        version = db.execute("PRAGMA schema_version").fetchone()[0]
        db.execute("PRAGMA writable_schema = ON")
        db.execute("UPDATE sqlite_schema SET sql = replace(sql, 'notes TEXT,', 'notes TEXT NOT NULL,') "
                   "WHERE name = 'reruzuver_tickets'")
        db.execute(f"PRAGMA schema_version = {version + 1}")
        db.execute("PRAGMA writable_schema = OFF")
        expected = "invalid argument: upsert_ticket insert: NOT NULL constraint failed: reruzuver_tickets.notes"
    else:
        db.execute(f"ALTER TABLE {db.table('reruzuver', 'tickets')} ALTER COLUMN notes SET NOT NULL")
        expected = ('invalid argument: upsert_ticket NOT NULL: null value in column "notes" of relation "tickets" '
                    'violates not-null constraint')
    raises(ro.Permanent, expected, engine.ticket_upsert, dumps(ticket()))
    assert engine.ticket_get("k1") is None


def test_closed_engine(engine):
    engine.close()
    calls = [
        lambda: engine.ticket_upsert("{bad"),
        lambda: engine.ticket_get(""),
        lambda: engine.ticket_list("{bad", None, 0),
        lambda: engine.ticket_assign("", "", "BAD"),
        lambda: engine.ticket_update_status("k1", "BAD"),
    ]
    for call in calls:
        with pytest.raises(ro.EngineClosed):
            call()


@pytest.mark.parametrize("method,signature", [
    ("ticket_upsert", "($self, ticket_json)"),
    ("ticket_get", "($self, ticket_id)"),
    ("ticket_list", "($self, filter_json, cursor_json, limit)"),
    ("ticket_assign", "($self, ticket_id, user_identifier, new_status=None)"),
    ("ticket_update_status", "($self, ticket_id, new_status, completed_at_iso=None, notes=None)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
