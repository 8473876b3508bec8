"""The incident store: recording with deduplication by correlation key, the forward-only state
machine, the lookup by key and keyset listing, each on SQLite and PostgreSQL."""

import datetime as dt
import json
import pathlib
import sqlite3
import threading
import uuid

import pytest

import rodad_ovizara as ro
from agent_records import dumps, raises
from timetext import instant

T0 = "2026-03-01T12:00:00Z"
STATES = ["open", "investigating", "resolved", "closed", "recurring"]
NAMES = {s: s.capitalize() for s in STATES}
RANK = {"open": 0, "investigating": 1, "resolved": 2, "closed": 3, "recurring": 0}


def new_id():
    return str(uuid.uuid4())


def incident(incident_id=None, **fields):
    """A minimal incident's members, with `fields` added or replaced (None removes a member)."""
    record = {"incident_id": incident_id or new_id(), "tenant_id": "t", "severity": "error", "category": "svc",
              "title": "down", "correlation_keys": [], "state": "open", "first_seen_at": T0,
              "last_seen_at": T0, "occurrences": 1}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def record(engine, **fields):
    return engine.incident_record(dumps(incident(**fields)))


def transition(engine, incident_id, new_state, notes=None):
    t = {"incident_id": incident_id, "new_state": new_state}
    if notes is not None:
        t["resolution_notes"] = notes
    return engine.incident_transition(dumps(t))


def row(db, incident_id, *columns):
    cols = ", ".join(db.as_text(c) for c in columns)
    key = "incident_id::text" if db.kind == "postgres" else "incident_id"
    return db.execute(f"SELECT {cols} FROM {db.table('reruzuver', 'incident_records')} WHERE {key} = ?",
                      (incident_id,)).fetchone()


def page(engine, filter_, cursor=None, limit=10):
    return json.loads(engine.incident_list(dumps(filter_), cursor, limit))


def listed_ids(engine, filter_, limit=10):
    return [i["incident_id"] for i in page(engine, filter_, limit=limit)["items"]]


# ---------------------------------------------------------------------------------------------
# Recording

def test_a_new_incident_is_stored_as_given_and_answers_its_id(store):
    engine, db = store
    iid = new_id()
    before = dt.datetime.now(dt.timezone.utc)
    assert record(engine, incident_id=iid, occurrences=0, correlation_keys=["b", "a", "b"], description="d",
                  line_number=7, filename="f.py", resolved_at=T0, resolution_notes="x",
                  first_seen_at="2026-03-01T14:00:00+02:00") == iid
    got = page(engine, {"tenant_id": "t"})["items"]
    assert got == [{"incident_id": iid, "tenant_id": "t", "severity": "error", "category": "svc", "title": "down",
                    "description": "d", "correlation_keys": ["b", "a", "b"], "state": "open",
                    "first_seen_at": T0, "last_seen_at": T0, "occurrences": 1, "filename": "f.py",
                    "line_number": 7}]
    # The hash column carries the id itself; the creation time is the engine's.
    row_hash, created = row(db, iid, "vazariv_row_hash", "created_at")
    assert row_hash == iid
    assert before - dt.timedelta(seconds=1) <= instant(created) <= dt.datetime.now(dt.timezone.utc)


def test_occurrences_below_one_are_stored_as_one(engine):
    for given, stored in [(0, 1), (-5, 1), (7, 7)]:
        iid = record(engine, occurrences=given)
        items = page(engine, {"tenant_id": "t"}, limit=100)["items"]
        assert [i["occurrences"] for i in items if i["incident_id"] == iid] == [stored]


def test_ids_keep_the_callers_text_on_sqlite_and_are_canonical_on_postgres(engine, backend):
    upper = new_id().upper()
    braced = "{" + new_id() + "}"
    for given in (upper, braced):
        answered = record(engine, incident_id=given)
        assert answered == (str(uuid.UUID(given)) if backend == "postgres" else given)


@pytest.mark.parametrize("fields,detail", [
    ({"tenant_id": ""}, "tenant_id required"),
    ({"category": ""}, "category required"),
    ({"title": ""}, "title required"),
    ({"category": "", "title": ""}, "category required"),
    ({"state": "investigating"}, "record_incident: initial state must be Open or Recurring, got Investigating"),
    ({"state": "resolved"}, "record_incident: initial state must be Open or Recurring, got Resolved"),
    ({"state": "closed"}, "record_incident: initial state must be Open or Recurring, got Closed"),
    ({"correlation_keys": [f"k{i}" for i in range(33)]}, "correlation_keys: 33 exceeds MAX_CORRELATION_KEYS=32"),
    ({"correlation_keys": ["a", ""]}, "correlation_keys: empty strings not allowed"),
    ({"correlation_keys": ["x" * 257]}, "correlation_keys: one key is 257 bytes, exceeds MAX_CORRELATION_KEY_BYTES=256"),
    ({"correlation_keys": ["x" * 300, ""]},
     "correlation_keys: one key is 300 bytes, exceeds MAX_CORRELATION_KEY_BYTES=256"),
    ({"correlation_keys": ["é" * 129]}, "correlation_keys: one key is 258 bytes, exceeds MAX_CORRELATION_KEY_BYTES=256"),
])
def test_reports_breaking_a_rule_are_refused_and_nothing_is_stored(engine, fields, detail):
    raises(ro.Permanent, f"invalid argument: {detail}", lambda: record(engine, **fields))
    assert page(engine, {"tenant_id": "t"})["items"] == []


def test_the_key_limits_themselves_are_accepted(engine):
    record(engine, correlation_keys=[f"k{i}" for i in range(32)])
    record(engine, correlation_keys=["x" * 256])
    record(engine, correlation_keys=["é" * 100])  # 200 bytes
    record(engine, state="recurring")
    assert len(page(engine, {"tenant_id": "t"})["items"]) == 4


def test_a_malformed_id_is_refused_first_alike(engine):
    parse = "invalid argument: incident_id parse: "
    with pytest.raises(ro.Permanent) as exc:
        record(engine, incident_id="nope", tenant_id="")
    assert str(exc.value).startswith(parse)
    with pytest.raises(ro.Permanent) as exc:
        record(engine, incident_id="nope", correlation_keys=["k"])
    assert str(exc.value).startswith(parse)
    # A report whose keys match a stored incident still needs an id that reads as a UUID.
    first = record(engine, correlation_keys=["k"])
    with pytest.raises(ro.Permanent) as exc:
        record(engine, incident_id="nope", correlation_keys=["k"])
    assert str(exc.value).startswith(parse)
    assert record(engine, correlation_keys=["k"]) == first


def test_a_taken_id_is_a_conflict(engine):
    iid = record(engine)
    raises_prefix(ro.Conflict, "conflict: record_incident insert: ", record, engine, incident_id=iid)
    assert len(page(engine, {"tenant_id": "t"})["items"]) == 1


SPELLINGS = {
    "upper": lambda u: str(u).upper(),
    "braced": lambda u: "{" + str(u).upper() + "}",
    "bare": lambda u: u.hex,
    "urn": lambda u: u.urn,
}


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_an_incident_id_in_another_spelling_is_the_taken_id(engine, spelling):
    iid, other = uuid.uuid4(), uuid.uuid4()
    first = record(engine, incident_id=SPELLINGS[spelling](iid), correlation_keys=["a"])
    # Another spelling under another key is no second incident: the id is taken.
    raises_prefix(ro.Conflict, "conflict: record_incident insert: ", record, engine, incident_id=str(iid),
                  correlation_keys=["b"])
    raises_prefix(ro.Conflict, "conflict: record_incident insert: ", record, engine,
                  incident_id=SPELLINGS[spelling](iid).lower(), correlation_keys=["c"])
    assert listed_ids(engine, {"tenant_id": "t"}) == [first]
    # A transition names it in any spelling.
    transition(engine, str(iid), "investigating")
    transition(engine, SPELLINGS[spelling](iid), "resolved", "fixed")
    assert [i["state"] for i in page(engine, {"tenant_id": "t"})["items"]] == ["resolved"]
    # Control: another UUID in that spelling is a new incident.
    assert record(engine, incident_id=SPELLINGS[spelling](other), correlation_keys=["b"]) != first
    assert len(listed_ids(engine, {"tenant_id": "t"})) == 2


INCIDENT_IDS_MIGRATION = (pathlib.Path(__file__).resolve().parent.parent / "src" / "store" / "migrations" / "sqlite" /
                          "V172__incident_ids_one_uuid.sql")


def test_stored_spellings_of_one_incident_id_merge_only_where_they_are_one_incident(store):
    """SQLite kept each spelling as its own incident; the upgrade merges copies of one incident into
    the first written (its correlation keys go with the copy) and leaves incidents that differ."""
    engine, db = store
    if db.kind == "postgres":
        pytest.skip("PostgreSQL holds one value per UUID")
    iid = uuid.uuid4()
    first = record(engine, incident_id=str(iid), correlation_keys=["k"])
    table = db.table("reruzuver", "incident_records")
    columns = [r[1] for r in db.execute(f"PRAGMA table_info({table})")
               if r[1] not in ("incident_id", "vazariv_row_hash", "title", "created_at")]
    copy = (f"INSERT INTO {table} (incident_id, vazariv_row_hash, title, created_at, {', '.join(columns)}) "
            f"SELECT ?1, ?1, ?2, '2027-01-01 00:00:00.000', {', '.join(columns)} FROM {table} WHERE incident_id = ?3")
    db.execute(copy, (str(iid).upper(), "down", first))             # the same incident, written later: goes
    db.execute(copy, ("{" + str(iid) + "}", "other", first))        # another title: stays
    db.conn.executescript(f"BEGIN;\n{INCIDENT_IDS_MIGRATION.read_text()}\nCOMMIT;")
    assert sorted(listed_ids(engine, {"tenant_id": "t"})) == sorted([first, "{" + str(iid) + "}"])
    keys = db.execute("SELECT incident_id FROM reruzuver_incident_correlation_keys ORDER BY incident_id")
    assert [r[0] for r in keys] == sorted([first, "{" + str(iid) + "}"])
    assert row(db, first, "vazariv_row_hash") == (first,)
    raises_prefix(ro.Conflict, "conflict: record_incident insert: ", record, engine, incident_id=iid.hex,
                  correlation_keys=["new"])
    fresh = str(uuid.uuid4()).upper()
    assert record(engine, incident_id=fresh) == fresh and len(listed_ids(engine, {"tenant_id": "t"})) == 3


# --- A store of a release that kept each spelling as its own incident -------------------------------

STORES = pathlib.Path(__file__).resolve().parent / "stores"
SHARED = "5a4c0d5e-8f4b-4d1e-9c3a-2b7e6f1d0a93"
ALONE = "0f7d3c2a-6b1e-4a59-8d4c-3e2f1a0b9c87"


@pytest.fixture
def spelled_incidents(backend, request, tmp_path):
    """SQLite: the store stores/incident_spellings.py wrote with that release's module ("title-0"
    under SHARED, "title-1" under its upper-case spelling, "alone" under ALONE), opened by this
    build. PostgreSQL, which holds one value per UUID: the same reports, the second refused as the
    taken id it is there."""
    if backend == "sqlite":
        path = tmp_path / "upgraded.db"
        conn = sqlite3.connect(path)
        conn.executescript((STORES / "incident_spellings.sqlite.sql").read_text())
        conn.close()
        engine = ro.Engine(f"sqlite:///{path}", "test-key")
        # The upgrade keeps both incidents of the UUID, as that release listed them.
        written = json.loads((STORES / "incident_spellings.answers.json").read_text())["stored"]
        assert sorted([i, t] for t, (i, _) in states(engine).items()) == written
        return engine
    engine = ro.Engine(request.getfixturevalue("pg_database"), "test-key")
    assert record(engine, incident_id=SHARED, title="title-0") == SHARED
    raises_prefix(ro.Conflict, "conflict: ", record, engine, incident_id=SHARED.upper(), title="title-1")
    assert record(engine, incident_id=ALONE, title="alone") == ALONE
    return engine


def states(engine):
    return {i["title"]: (i["incident_id"], i["state"]) for i in page(engine, {"tenant_id": "t"})["items"]}


SHARED_SPELLINGS = {"upper": SHARED.upper(), "lower": SHARED, "braced": "{" + SHARED + "}",
                    "bare": SHARED.replace("-", ""), "urn": "urn:uuid:" + SHARED.upper()}


# Where stored rows hold spellings of one UUID, the id a row is stored under moves that row and no
# other; a spelling that is none of theirs is refused naming them, and changes nothing. Where one
# row holds the UUID (PostgreSQL always), every spelling moves it.
@pytest.mark.parametrize("spelling", SHARED_SPELLINGS)
def test_a_transition_moves_the_incident_its_id_is_stored_under(spelled_incidents, backend, spelling):
    engine = spelled_incidents
    given = SHARED_SPELLINGS[spelling]
    if backend == "postgres":
        assert states(engine) == {"title-0": (SHARED, "open"), "alone": (ALONE, "open")}
        transition(engine, given, "resolved", "fixed")
        assert states(engine) == {"title-0": (SHARED, "resolved"), "alone": (ALONE, "open")}
        return
    before = {"title-0": (SHARED, "open"), "title-1": (SHARED.upper(), "open"), "alone": (ALONE, "open")}
    assert states(engine) == before
    if spelling in ("upper", "lower"):
        title = "title-1" if spelling == "upper" else "title-0"
        transition(engine, given, "resolved", "fixed")
        assert states(engine) == dict(before, **{title: (given, "resolved")})
        return
    raises(ro.Permanent, f"invalid argument: incident_id {given} is a spelling of the UUID of several incidents, "
           f"stored as {SHARED.upper()}, {SHARED}: name the one to move as it is stored",
           transition, engine, given, "resolved", "fixed")
    assert states(engine) == before
    # Another UUID in that spelling still finds its one row.
    transition(engine, given.replace(SHARED, ALONE).replace(SHARED.upper(), ALONE.upper())
               .replace(SHARED.replace("-", ""), ALONE.replace("-", "")), "investigating")
    assert states(engine) == dict(before, alone=(ALONE, "investigating"))


def test_each_spelling_of_a_uuid_held_by_several_incidents_is_the_taken_id(spelled_incidents):
    engine = spelled_incidents
    for given in SHARED_SPELLINGS.values():
        raises_prefix(ro.Conflict, "conflict: record_incident insert: ", record, engine, incident_id=given,
                      title="new")
    assert "new" not in states(engine)


def raises_prefix(cls, prefix, call, *args, **kwargs):
    with pytest.raises(cls) as exc:
        call(*args, **kwargs)
    assert type(exc.value) is cls
    assert str(exc.value).startswith(prefix), str(exc.value)
    return str(exc.value)


@pytest.mark.parametrize("text,error", [
    ("{}", "missing field `incident_id` at line 1 column 2"),
    (dumps({k: v for k, v in incident().items() if k != "correlation_keys"}), "missing field `correlation_keys`"),
    (dumps(incident(state="Open")), "unknown variant `Open`, expected one of `open`, `investigating`, `resolved`, "
                                    "`closed`, `recurring`"),
    (dumps(incident(severity="fatal")), "unknown variant `fatal`"),
    (dumps(incident(correlation_keys=None)) , "missing field `correlation_keys`"),
    (dumps(incident()) + " {}", "trailing characters"),
    (dumps(incident()).replace('"correlation_keys":[]', '"correlation_keys":null'), "invalid type: null"),
], ids=["empty", "no-keys", "state-case", "severity", "keys-none", "trailing", "keys-null"])
def test_incident_json_that_does_not_decode_is_a_value_error(engine, text, error):
    with pytest.raises(ValueError) as exc:
        engine.incident_record(text)
    assert str(exc.value).startswith("Incident decode: " + error), str(exc.value)


def test_trailing_whitespace_and_unknown_keys_are_accepted(engine):
    assert engine.incident_record(dumps(incident(extra={"x": [1]})) + "\n\n")


# ---------------------------------------------------------------------------------------------
# Deduplication

def test_a_report_sharing_a_key_bumps_the_open_incident(store, backend):
    engine, db = store
    first = record(engine, correlation_keys=["a", "b"], title="first")
    old_last_seen = instant(row(db, first, "last_seen_at")[0])
    before = dt.datetime.now(dt.timezone.utc)
    again = record(engine, correlation_keys=["z", "b"], title="second", severity="critical", state="recurring",
                   occurrences=40)
    assert again == first
    (item,) = page(engine, {"tenant_id": "t"})["items"]
    assert (item["occurrences"], item["title"], item["correlation_keys"], item["severity"], item["state"]) == \
        (2, "first", ["a", "b"], "error", "open")
    # The bump takes the engine's clock, in the form the store keeps every engine time.
    (stored,) = row(db, first, "last_seen_at")
    assert before - dt.timedelta(seconds=1) <= instant(stored) <= dt.datetime.now(dt.timezone.utc)
    assert instant(stored) > old_last_seen
    if backend == "sqlite":
        assert len(stored) == 27 and stored[10] == "T" and stored.endswith("Z")


def test_dedup_stays_within_tenant_and_category_and_live_states(store):
    engine, db = store
    first = record(engine, correlation_keys=["k"])
    assert record(engine, correlation_keys=["k"], category="other") != first
    assert record(engine, correlation_keys=["k"], tenant_id="u") != first
    assert record(engine, correlation_keys=["K"]) != first
    assert record(engine, correlation_keys=[]) != first
    # An incident under investigation still absorbs; recurring, resolved and closed ones do not.
    transition(engine, first, "investigating")
    assert record(engine, correlation_keys=["k"]) == first
    for state in ("resolved", "closed", "recurring"):
        other = record(engine, correlation_keys=[state], category=state)
        db.execute(f"UPDATE {db.table('reruzuver', 'incident_records')} SET state = ? WHERE "
                   f"{'incident_id::text' if db.kind == 'postgres' else 'incident_id'} = ?", (state, other))
        assert record(engine, correlation_keys=[state], category=state) != other


def test_of_two_matching_incidents_the_latest_seen_is_bumped(engine):
    older = record(engine, correlation_keys=["a"], last_seen_at="2026-03-01T10:00:00Z")
    newer = record(engine, correlation_keys=["b"], last_seen_at="2026-03-01T11:00:00Z")
    assert record(engine, correlation_keys=["a", "b"]) == newer
    # The bump made it the latest again; the older one is next only when it is the only match.
    assert record(engine, correlation_keys=["a"]) == older


def run_threads(count, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except Exception as exc:  # noqa: BLE001 - collected and asserted below
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def test_concurrent_reports_each_add_exactly_one_occurrence(engine):
    first = record(engine, correlation_keys=["shared"])
    answers = []
    errors = run_threads(8, lambda i: [answers.append(record(engine, correlation_keys=["shared", f"own{i}"]))
                                       for _ in range(5)])
    assert errors == []
    assert set(answers) == {first}
    (item,) = page(engine, {"tenant_id": "t"})["items"]
    assert item["occurrences"] == 41


def test_of_racing_transitions_to_one_target_exactly_one_succeeds(engine):
    iid = record(engine)
    errors = run_threads(8, lambda i: transition(engine, iid, "resolved", f"n{i}"))
    assert len(errors) == 7
    assert {str(e) for e in errors} == {"invalid transition: Resolved → Resolved is not a legal forward transition"}
    assert all(type(e) is ro.Permanent for e in errors)


def test_reports_without_keys_always_insert(engine):
    ids = {record(engine) for _ in range(3)}
    assert len(ids) == 3


# ---------------------------------------------------------------------------------------------
# Transitions

def set_state(db, iid, state):
    key = "incident_id::text" if db.kind == "postgres" else "incident_id"
    db.execute(f"UPDATE {db.table('reruzuver', 'incident_records')} SET state = ? WHERE {key} = ?", (state, iid))


def test_every_move_follows_the_state_table(store):
    engine, db = store
    for current in STATES:
        for target in STATES:
            iid = record(engine)
            set_state(db, iid, current)
            if RANK[current] < RANK[target]:
                assert transition(engine, iid, target, notes="n") is None, (current, target)
                assert row(db, iid, "state") == (target,)
            else:
                raises(ro.Permanent,
                       f"invalid transition: {NAMES[current]} → {NAMES[target]} is not a legal forward transition",
                       transition, engine, iid, target, "n")
                assert row(db, iid, "state") == (current,)


def test_what_each_move_writes(store):
    engine, db = store
    iid = record(engine, last_seen_at="2026-01-01T00:00:00Z")
    transition(engine, iid, "investigating", notes="ignored")
    investigating = row(db, iid, "last_seen_at", "resolved_at", "resolution_notes")
    assert investigating[1:] == (None, None)
    assert instant(investigating[0]) > instant(T0)
    transition(engine, iid, "resolved", notes="")
    resolved_at, notes, last_seen = row(db, iid, "resolved_at", "resolution_notes", "last_seen_at")
    assert notes == "" and instant(resolved_at) == instant(last_seen)
    transition(engine, iid, "closed", notes="done")
    closed = row(db, iid, "resolved_at", "resolution_notes", "last_seen_at")
    assert closed[0] == resolved_at and closed[1] == "done" and instant(closed[2]) >= instant(last_seen)
    # Open straight to closed sets resolved_at then.
    other = record(engine)
    transition(engine, other, "closed", notes="skip")
    assert row(db, other, "resolved_at")[0] is not None
    item = [i for i in page(engine, {"tenant_id": "t", "state": "closed"})["items"] if i["incident_id"] == other][0]
    assert item["resolution_notes"] == "skip" and "resolved_at" in item


def test_transition_refusals(engine, backend):
    iid = record(engine)
    missing = new_id()
    for target in ("resolved", "closed"):
        raises(ro.Permanent, f"invalid argument: resolution_notes required for transition to {NAMES[target]}",
               transition, engine, missing, target)
        raises(ro.Permanent, f"invalid argument: resolution_notes required for transition to {NAMES[target]}",
               engine.incident_transition, dumps({"incident_id": iid, "new_state": target, "resolution_notes": None}))
    raises(ro.NotFound, f"not found: incident_id {missing}", transition, engine, missing, "investigating")
    # The id is checked before the notes, alike.
    with pytest.raises(ro.Permanent) as exc:
        transition(engine, "abc", "resolved")
    assert str(exc.value).startswith("invalid argument: incident_id parse: ")
    # Both back-ends find the row by the UUID, whatever its spelling.
    transition(engine, iid.upper(), "investigating")


@pytest.mark.parametrize("text,error", [
    ('{"new_state":"open"}', "missing field `incident_id`"),
    ("{}", "missing field `incident_id`"),
    ('{"incident_id":"x"}', "missing field `new_state`"),
    ('{"incident_id":"x","new_state":"Resolved"}', "unknown variant `Resolved`, expected one of `open`, "
                                                   "`investigating`, `resolved`, `closed`, `recurring`"),
    ('{"incident_id":"x","incident_id":"x","new_state":"open"}', "duplicate field `incident_id`"),
    ('["x"]', "invalid length 1, expected struct IncidentTransition with 3 elements"),
    ('{"incident_id":"x","new_state":"open"} x', "trailing characters"),
])
def test_transition_json_that_does_not_decode_is_a_value_error(engine, text, error):
    with pytest.raises(ValueError) as exc:
        engine.incident_transition(text)
    assert str(exc.value).startswith("IncidentTransition decode: " + error), str(exc.value)


def test_the_array_form_and_unknown_keys_are_accepted(store):
    engine, db = store
    iid = record(engine)
    engine.incident_transition(dumps([iid, "closed", "note"]))
    assert row(db, iid, "state", "resolution_notes") == ("closed", "note")
    other = record(engine)
    engine.incident_transition(dumps({"incident_id": other, "new_state": {"investigating": None}, "x": 1}))
    assert row(db, other, "state") == ("investigating",)


# ---------------------------------------------------------------------------------------------
# Lookup by key

def test_correlate_answers_the_tenants_incidents_naming_the_key(store):
    engine, db = store
    a = record(engine, correlation_keys=["k", "other"], category="c1", last_seen_at="2026-03-01T10:00:00Z")
    b = record(engine, correlation_keys=["k"], category="c2", severity="low", last_seen_at="2026-03-01T11:00:00.5Z")
    record(engine, correlation_keys=["k"], tenant_id="u")
    record(engine, correlation_keys=["kk"])
    transition(engine, a, "closed", notes="n")  # moves its last_seen_at to now: first
    refs = json.loads(engine.incident_correlate("t", "k"))
    assert [r["incident_id"] for r in refs] == [a, b]
    assert list(refs[1]) == ["incident_id", "severity", "category", "state", "last_seen_at"]
    assert refs[0]["state"] == "closed"
    assert refs[1] == {"incident_id": b, "severity": "low", "category": "c2", "state": "open",
                       "last_seen_at": "2026-03-01T11:00:00.500Z"}
    for key in ("K", "x" * 300, "o", "othe"):
        assert engine.incident_correlate("t", key) == "[]"
    assert len(json.loads(engine.incident_correlate("t", "kk"))) == 1


def test_correlate_refusals(engine):
    raises(ro.Permanent, "invalid argument: tenant_id required", engine.incident_correlate, "", "")
    raises(ro.Permanent, "invalid argument: key must be non-empty", engine.incident_correlate, "t", "")
    with pytest.raises(TypeError):
        engine.incident_correlate("t", None)


def test_key_lookups_follow_the_rows_and_skip_what_they_need_not_read(store):
    """Deleting an incident (as the retention sweep does) drops it from the lookups. On SQLite the
    lookups go through the key index, so a row whose stored key array is damaged is never
    expanded by the dedup probe or the lookup by key."""
    engine, db = store
    table = db.table("reruzuver", "incident_records")
    good = record(engine, correlation_keys=["k"])
    if db.kind == "sqlite":
        db.execute(f"INSERT INTO {table} (incident_id, tenant_id, severity, category, title, correlation_keys, "
                   "state, first_seen_at, last_seen_at, vazariv_row_hash) VALUES "
                   "(?, 't', 'info', 'svc', 'x', 'not json', 'open', ?, ?, 'h')", (new_id(), T0, T0))
    assert record(engine, correlation_keys=["k"]) == good
    assert [r["incident_id"] for r in json.loads(engine.incident_correlate("t", "k"))] == [good]
    key = "incident_id::text" if db.kind == "postgres" else "incident_id"
    db.execute(f"DELETE FROM {table} WHERE {key} = ?", (good,))
    assert engine.incident_correlate("t", "k") == "[]"
    assert record(engine, correlation_keys=["k"]) != good
    if db.kind == "sqlite":
        assert db.execute("SELECT count(*) FROM reruzuver_incident_correlation_keys").fetchone() == (1,)
        # A key array rewritten in place is followed too.
        db.execute(f"UPDATE {table} SET correlation_keys = '[\"m\",\"m\"]' WHERE correlation_keys = '[\"k\"]'")
        assert engine.incident_correlate("t", "k") == "[]"
        assert len(json.loads(engine.incident_correlate("t", "m"))) == 1


# ---------------------------------------------------------------------------------------------
# Listing

def test_pages_split_ties_on_first_seen_without_loss_or_repeat(engine):
    same = [record(engine, first_seen_at="2026-03-01T12:00:00.123456Z") for _ in range(5)]
    later = record(engine, first_seen_at="2026-03-02T00:00:00Z")
    earlier = record(engine, first_seen_at="2026-02-01T00:00:00Z")
    pages, cursor = [], None
    while True:
        p = page(engine, {"tenant_id": "t"}, cursor, limit=2)
        pages.append([i["incident_id"] for i in p["items"]])
        if "next_cursor" not in p:
            break
        assert list(p["next_cursor"]) == ["version", "last_ts", "last_id"]
        cursor = dumps(p["next_cursor"])
    assert [len(p) for p in pages] == [2, 2, 2, 1]
    flat = [i for p in pages for i in p]
    assert flat == [later] + sorted(same, key=lambda s: uuid.UUID(s).hex, reverse=True) + [earlier]
    # A page ending on the last row still offers a cursor; the next page is empty.
    p = page(engine, {"tenant_id": "t"}, limit=7)
    assert page(engine, {"tenant_id": "t"}, dumps(p["next_cursor"]), 7) == {"items": []}


def test_listing_filters(engine):
    a = record(engine, correlation_keys=["a", "b"], severity="low", first_seen_at="2026-03-01T10:00:00Z")
    b = record(engine, correlation_keys=["a"], category="db", first_seen_at="2026-03-01T11:00:00Z")
    c = record(engine, state="recurring", first_seen_at="2026-03-01T12:00:00Z")
    record(engine, tenant_id="u", correlation_keys=["a"])
    cases = [
        ({}, [c, b, a]),
        ({"state": "recurring"}, [c]),
        ({"state": None}, [c, b, a]),
        ({"severity": "low"}, [a]),
        ({"severity": "error"}, [c, b]),
        ({"category": "db"}, [b]),
        ({"category": "DB"}, []),
        ({"has_correlation_keys": []}, [c, b, a]),
        ({"has_correlation_keys": ["a"]}, [b, a]),
        ({"has_correlation_keys": ["a", "b"]}, [a]),
        ({"has_correlation_keys": ["a", "a"]}, [b, a]),
        ({"first_seen_after": "2026-03-01T11:00:00Z"}, [c, b]),
        ({"first_seen_before": "2026-03-01T13:00:00+02:00"}, [b, a]),
        ({"first_seen_after": "2026-03-01T12:00:00Z", "first_seen_before": "2026-03-01T10:00:00Z"}, []),
    ]
    for extra, expected in cases:
        assert listed_ids(engine, dict({"tenant_id": "t"}, **extra)) == expected, extra
    assert [i["incident_id"] for i in json.loads(engine.incident_list('["t", null, "low"]', None, 5))["items"]] == [a]


def test_listing_refusals(engine):
    record(engine)
    for limit in (0, -1, 10001):
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}", engine.incident_list,
               '{"tenant_id":"t"}', None, limit)
    for limit in (1, 10000):
        assert len(page(engine, {"tenant_id": "t"}, limit=limit)["items"]) == 1
    raises(ro.Permanent, "invalid argument: tenant_id required (no cross-tenant reads)", engine.incident_list,
           '{"tenant_id":""}', None, 0)
    with pytest.raises(OverflowError):
        engine.incident_list('{"tenant_id":"t"}', None, 2**63)
    with pytest.raises(TypeError):
        engine.incident_list('{"tenant_id":"t"}', None)
    good = {"version": "v1", "last_ts": T0, "last_id": new_id()}
    raises(ro.Permanent, "invalid argument: IncidentCursor version 2 unsupported", engine.incident_list,
           '{"tenant_id":"t"}', dumps(dict(good, version="2")), 5)
    raises(ro.Permanent, "invalid argument: limit must be in [1, 10000], got 0", engine.incident_list,
           '{"tenant_id":"t"}', dumps(dict(good, version="2")), 0)
    with pytest.raises(ro.Permanent) as exc:
        engine.incident_list('{"tenant_id":"t"}', dumps(dict(good, last_id="abc")), 5)
    assert str(exc.value).startswith("invalid argument: incident_id parse: ")
    decode_cases = [
        ("IncidentFilter", "{}", None, "missing field `tenant_id`"),
        ("IncidentFilter", '{"tenant_id":"t","state":"Open"}', None, "unknown variant `Open`"),
        ("IncidentFilter", '{"tenant_id":"t","has_correlation_keys":null}', None, "invalid type: null"),
        ("IncidentFilter", '{"tenant_id":"t","tenant_id":"t"}', None, "duplicate field `tenant_id`"),
        ("IncidentCursor", '{"tenant_id":"t"}', dumps(dict(good, version=1)), "invalid type: integer `1`"),
        ("IncidentCursor", '{"tenant_id":"t"}', "", "EOF while parsing"),
    ]
    for name, filter_json, cursor_json, error in decode_cases:
        with pytest.raises(ValueError) as exc:
            engine.incident_list(filter_json, cursor_json, 5)
        assert str(exc.value).startswith(f"{name} decode: {error}"), str(exc.value)


def test_a_damaged_row_is_a_transient_error(store):
    engine, db = store
    iid = record(engine, correlation_keys=["k"])
    table = db.table("reruzuver", "incident_records")
    if db.kind == "postgres":
        db.execute(f"ALTER TABLE {table} DROP CONSTRAINT incident_records_state_check")
    else:
        db.execute("PRAGMA ignore_check_constraints = ON")
    set_state(db, iid, "Open")
    raises(ro.Transient, "backend: unknown state: Open", engine.incident_list, '{"tenant_id":"t"}', None, 5)
    raises(ro.Transient, "backend: unknown state: Open", engine.incident_correlate, "t", "k")
    raises(ro.Transient, "backend: unknown current state: Open", transition, engine, iid, "closed", "n")


def test_closed_engine(engine):
    engine.close()
    calls = [
        lambda: engine.incident_record("{bad"),
        lambda: engine.incident_transition("{bad"),
        lambda: engine.incident_correlate("", ""),
        lambda: engine.incident_list("{bad", None, 0),
    ]
    for call in calls:
        with pytest.raises(ro.EngineClosed):
            call()
    with pytest.raises(TypeError):
        engine.incident_record(None)


@pytest.mark.parametrize("method,signature", [
    ("incident_record", "($self, incident_json)"),
    ("incident_transition", "($self, transition_json)"),
    ("incident_correlate", "($self, tenant_id, key)"),
    ("incident_list", "($self, filter_json, cursor_json, limit)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature


def test_arguments_by_name_and_their_refusals(engine):
    iid = engine.incident_record(incident_json=dumps(incident()))
    engine.incident_transition(transition_json=dumps({"incident_id": iid, "new_state": "investigating"}))
    assert engine.incident_correlate(tenant_id="t", key="k") == "[]"
    assert len(json.loads(engine.incident_list(filter_json='{"tenant_id":"t"}', cursor_json=None, limit=1))["items"]) == 1
    cases = [
        (lambda: engine.incident_list('{"tenant_id":"t"}', None),
         "Engine.incident_list() missing 1 required positional argument: 'limit'"),
        (lambda: engine.incident_correlate(),
         "Engine.incident_correlate() missing 2 required positional arguments: 'tenant_id' and 'key'"),
        (lambda: engine.incident_record("{}", "x"),
         "Engine.incident_record() takes 1 positional arguments but 2 were given"),
        (lambda: engine.incident_transition(json="{}"),
         "Engine.incident_transition() got an unexpected keyword argument 'json'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == message


# ---------------------------------------------------------------------------------------------
# Counts at the top of their field, and reports of one key from several processes

@pytest.mark.parametrize("start, refused", [(2147483647, True), (2147483646, False)])
def test_a_report_past_the_largest_count_is_refused_and_stores_nothing(store, start, refused):
    engine, db = store
    first = record(engine, occurrences=start, correlation_keys=["k"])
    if refused:
        raises(ro.Permanent, f"invalid argument: occurrences: incident {first} already counts 2147483647 reports, "
               "the most its 32-bit field holds; the report is not stored",
               lambda: record(engine, correlation_keys=["k"]))
    else:
        assert record(engine, correlation_keys=["k"]) == first
    assert row(db, first, "occurrences", "last_seen_at")[0] in (2147483647, "2147483647")
    listed = page(engine, {"tenant_id": "t"})["items"]
    assert [(i["incident_id"], i["occurrences"]) for i in listed] == [(first, 2147483647)]


@pytest.mark.parametrize("count", [2147483647, 2147483648, 2 ** 62])
def test_a_count_stored_past_the_32_bit_field_still_lists(store, count):
    """An older SQLite build counted reports past the 32-bit field; such a row lists as stored, beside
    the others, and takes no further report. PostgreSQL's column holds no more than the control."""
    engine, db = store
    if db.kind == "postgres" and count > 2147483647:
        pytest.skip("the PostgreSQL column holds 32 bits")
    high = record(engine, correlation_keys=["k"], first_seen_at="2026-03-01T12:00:01Z")
    low = record(engine)
    key = "incident_id::text" if db.kind == "postgres" else "incident_id"
    db.execute(f"UPDATE {db.table('reruzuver', 'incident_records')} SET occurrences = ? WHERE {key} = ?",
               (count, high))
    listed = page(engine, {"tenant_id": "t"})["items"]
    assert [(i["incident_id"], i["occurrences"]) for i in listed] == [(high, count), (low, 1)]
    raises(ro.Permanent, f"invalid argument: occurrences: incident {high} already counts 2147483647 reports, "
           "the most its 32-bit field holds; the report is not stored",
           lambda: record(engine, correlation_keys=["k"]))
    assert [i["occurrences"] for i in page(engine, {"tenant_id": "t"})["items"]] == [count, 1]


RACING_REPORTS = """
import json, sys, uuid
import rodad_ovizara as ro
dsn, keys, tenant = sys.argv[3], int(sys.argv[4]), sys.argv[5]
engine = ro.Engine(dsn, "k")
reports = [json.dumps({"incident_id": str(uuid.uuid4()), "tenant_id": tenant, "severity": "error", "category": "svc",
                       "title": "down", "correlation_keys": [f"key-{n}"], "state": "open",
                       "first_seen_at": "2026-03-01T12:00:00Z", "last_seen_at": "2026-03-01T12:00:00Z",
                       "occurrences": 1}) for n in range(keys)]
start_together()
print(json.dumps([engine.incident_record(r) for r in reports]))
"""


def test_reports_of_one_key_from_several_processes_make_one_incident(store, tmp_path):
    from racing import in_processes

    engine, db = store
    keys, processes = 40, 3
    for trial in range(5):
        tenant = f"t{trial}"
        envs = [{"NUVRA_DATA_DIR": str(tmp_path / f"t{trial}" / f"data{i}")} for i in range(processes)]
        runs = in_processes(RACING_REPORTS, [[db.dsn, str(keys), tenant]] * processes, tmp_path / f"t{trial}", envs,
                            timeout=120)
        assert [code for code, _, _ in runs] == [0] * processes, [err for _, _, err in runs]
        answers = [json.loads(out) for _, out, _ in runs]
        # Every process was answered, key by key, with the one incident of that key.
        assert all(a == answers[0] for a in answers), trial
        listed = page(engine, {"tenant_id": tenant}, limit=1000)["items"]
        assert len(listed) == keys, trial
        assert sorted(i["occurrences"] for i in listed) == [processes] * keys
