"""An audit entry proves only where its row holds it as the engine writes it: a payload stored in
any other text of the same value (what the store's own JSON functions may read otherwise) is a
break for verification and the open's self-check, while payloads sent in any form of their own are
stored in the engine's form and prove. And a filing the store refuses is answered alike on both
back-ends."""

import base64
import hashlib
import json

import pytest

import rodad_ovizara
from conftest import raises
from test_audit import actor, identity, published  # noqa: F401 (fixtures)
from test_audit import append_chain, grant_payload, logged_by_the_boot_check


def log_table(db):
    return db.table("reruzuver", "audit_log")


def stored_payload(db, seq):
    text = "payload::text" if db.kind == "postgres" else "payload"
    return db.execute(f"SELECT {text} FROM {log_table(db)} WHERE tenant_id = 't' AND sequence_number = ?",
                      (seq,)).fetchone()[0]


def store_payload_text(db, seq, text):
    cast = "?::json" if db.kind == "postgres" else "?"
    db.execute(f"UPDATE {log_table(db)} SET payload = {cast} WHERE tenant_id = 't' AND sequence_number = ?",
               (text, seq))


def rewritten(change):
    def rewrite(db, seq):
        store_payload_text(db, seq, change(stored_payload(db, seq)))
    return rewrite


def as_blob(db, seq):
    db.execute(f"UPDATE {log_table(db)} SET payload = CAST(payload AS BLOB) WHERE tenant_id = 't' AND "
               "sequence_number = ?", (seq,))


PAYLOAD = {"n": 3, "scope": "c"}
ANOTHER_TEXT = "its payload is stored in a text other than the one the engine writes of it"

# (case, the writer's change to entry 3's row, what the break names; None: SQLite only)
REWRITES = [
    ("a key repeated before it", rewritten(lambda t: '{"scope":"zz",' + t[1:]), ANOTHER_TEXT, True),
    ("a key name escaped", rewritten(lambda t: t.replace('"scope"', '"sc\\u006fpe"')), ANOTHER_TEXT, True),
    ("spaced", rewritten(lambda t: json.dumps(json.loads(t))), ANOTHER_TEXT, True),
    ("members in another order", rewritten(lambda t: '{"scope":"c","n":3}'), ANOTHER_TEXT, True),
    ("held as a BLOB", as_blob, "its payload is stored as Blob, not as JSON text", False),
    ("text that is not JSON", rewritten(lambda t: t[:-1]),
     "its payload is not JSON text (EOF while parsing an object at line 1 column 18)", False),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, rewrite, why, both", REWRITES, ids=[c[0] for c in REWRITES])
def test_an_entry_stored_in_another_text_is_a_break(published, identity, actor, capfd, name, rewrite, why, both,
                                                    reopened):
    engine, db = published
    if not both and db.kind == "postgres":
        pytest.skip("the json column holds JSON text only")
    entries = append_chain(engine, actor, "t", 4, payload=PAYLOAD)
    assert stored_payload(db, 3) == '{"n":3,"scope":"c"}'
    rewrite(db, 3)
    if reopened:
        rodad_ovizara.reset_engine()
        capfd.readouterr()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
        err = logged_by_the_boot_check(capfd)
        assert "tenant_id=t at_sequence=3 reason=EntryHashMismatch: entry at seq 3 is not stored as the engine " \
               f"wrote it: {why}" in err, err
    detail = f"entry at seq 3 is not stored as the engine wrote it: {why}"
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert v["outcome"] == {"outcome": "break", "at_sequence": 3, "reason": "entry_hash_mismatch", "detail": detail}
    summary = json.loads(engine.audit_verify_all_chains())
    assert summary["all_ok"] is False and summary["breaks"] == [
        {"at_sequence": 3, "reason": f"EntryHashMismatch: {detail}", "tenant_id": "t"}]
    # A walk of the entries before it still holds the chain to its newest head, which covers it.
    v = json.loads(engine.audit_verify_chain("t", 1, 2))
    assert v["outcome"] == {"outcome": "break", "at_sequence": 3, "reason": "signed_tree_head_mismatch",
                            "detail": f"entry 3, which leaf 2 of the signed tree head of size 4 records, is not "
                                      f"stored as the engine wrote it: {why}"}
    # Put back in the engine's text, the chain is whole again.
    store_payload_text(db, 3, json.dumps(entries[2]["payload"], sort_keys=True, separators=(",", ":")))
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}


def sent_as(engine, actor, seq, prev, payload_text):
    """The entry at `seq` with its payload written as `payload_text`, hashed and signed over the forms
    the engine gives for it, as a client builds one."""
    e = actor.entry("t", seq, prev)
    text = json.dumps({**e, "payload": "@P@", "entry_hash": "@H@", "signature": "@S@"}).replace('"@P@"', payload_text)
    entry_hash = hashlib.sha256(engine.audit_canonicalize_for_hash(text.replace("@H@", ""))).digest()
    text = text.replace("@H@", base64.b64encode(entry_hash).decode())
    signature = actor.key.sign(engine.audit_canonicalize_for_signing(text.replace('"@S@"', '""')))
    return text.replace("@S@", base64.b64encode(signature).decode()), entry_hash


# Payloads as callers send them: spaced, unsorted, a key repeated, escapes, non-ASCII text and
# numbers in their own spellings; and the text the engine stores for each.
RECEIVED = [
    ('{"z": 1, "a": 2}', '{"a":2,"z":1}'),
    ('{"k": "first", "k": "last"}', '{"k":"last"}'),
    ('{"sc\\u006fpe": "c", "t": "\\u00e9\\ud83d\\ude00"}', '{"scope":"c","t":"é😀"}'),
    ('{"n": [1.50, 1e2, -0, 1E-7, 12345678901234567890]}', '{"n":[1.50,1e2,-0,1E-7,12345678901234567890]}'),
    ('{"nested": {"b": {"y": null, "x": true}, "a": []}}', '{"nested":{"a":[],"b":{"x":true,"y":null}}}'),
]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
def test_payloads_sent_in_their_own_forms_are_stored_as_the_engine_writes_them_and_prove(published, identity, actor,
                                                                                       reopened):
    engine, db = published
    prev = bytes(32)
    for seq, (text, _) in enumerate(RECEIVED, 1):
        sent, prev = sent_as(engine, actor, seq, prev, text)
        engine.audit_record_entry(sent)
    for seq, (_, stored) in enumerate(RECEIVED, 1):
        assert stored_payload(db, seq) == stored
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    assert json.loads(engine.audit_verify_all_chains())["all_ok"] is True
    assert json.loads(engine.current_sth("t"))["tree_size"] == len(RECEIVED)


def refuse_filing(db):
    if db.kind == "sqlite":
        db.execute("CREATE TRIGGER refuse_filing BEFORE INSERT ON audit_grant_entries BEGIN "
                   "SELECT RAISE(ABORT, 'filing refused'); END")
    else:
        db.execute("CREATE FUNCTION reruzuver.refuse_filing() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RAISE EXCEPTION 'filing refused'; END $$")
        db.execute("CREATE TRIGGER refuse_filing BEFORE INSERT ON reruzuver.audit_grant_entries FOR EACH ROW "
                   "EXECUTE FUNCTION reruzuver.refuse_filing()")


def test_a_filing_the_store_refuses_is_transient_alike_and_stores_nothing(published, actor):
    from test_schema import insert_key
    engine, db = published
    insert_key(db, "actor-key", pubkey=base64.b64encode(actor.public).decode())
    insert_key(db, "grantee")
    first = append_chain(engine, actor, "t", 1)
    refuse_filing(db)

    def stored():
        return [db.execute(f"SELECT COUNT(*) FROM {t} WHERE tenant_id = 't'").fetchone()[0]
                for t in (log_table(db), db.table("reruzuver", "audit_grant_entries"),
                          db.table("reruzuver", "merkle_sth_log"))]

    before = stored()
    e = actor.entry("t", 2, base64.b64decode(first[0]["entry_hash"]), payload=grant_payload("grantee"),
                    subject_kind="trust_grant", action_type="trust_granted")
    with pytest.raises(rodad_ovizara.Transient) as refusal:
        engine.audit_record_entry(json.dumps(e))
    assert type(refusal.value) is rodad_ovizara.Transient
    assert str(refusal.value).startswith("backend: record_entry grant entry: ") and \
        "filing refused" in str(refusal.value), refusal.value
    assert stored() == before


def entries_an_hour_apart(engine, actor):
    """Entries 1-3 of t recorded at 09:00, 10:00 and 11:00 UTC; their recorded_at texts."""
    times = ["2026-01-02T09:00:00.123456Z", "2026-01-02T10:00:00.123456Z", "2026-01-02T11:00:00.123456Z"]
    prev = bytes(32)
    for seq, at in enumerate(times, 1):
        e = actor.entry("t", seq, prev, recorded_at=at)
        engine.audit_record_entry(json.dumps(e))
        prev = base64.b64decode(e["entry_hash"])
    return times


def entry_2_recorded_at(db, value):
    """Entry 2's recorded_at written as `value`: SQLite is given the text, PostgreSQL the time it reads."""
    cast = "?::timestamptz" if db.kind == "postgres" else "?"
    db.execute(f"UPDATE {log_table(db)} SET recorded_at = {cast} WHERE tenant_id = 't' AND sequence_number = 2",
               (value,))


def listed(engine, limit=10, cursor=None, **f):
    return json.loads(engine.audit_list_entries(json.dumps({"tenant_id": "t", **f}), cursor, limit))


def paged(engine):
    """The sequence numbers of every page of one entry, up to the first page past the tenant's three."""
    seen, cursor = [], None
    for _ in range(4):
        page = listed(engine, 1, json.dumps(cursor) if cursor else None)
        seen += [e["sequence_number"] for e in page["items"]]
        cursor = page.get("next_cursor")
        if not cursor:
            break
    return seen


# Entry 2's recorded_at (10:00 UTC) as the writer spells it again: the same instant each time.
SPELLINGS = [("without T and Z", "2026-01-02 10:00:00.123456"),
             ("at another offset", "2026-01-02T05:00:00.123456-05:00"),
             ("with a zero offset", "2026-01-02T10:00:00.123456+00:00")]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, spelling", [("untouched", None), *SPELLINGS],
                         ids=["untouched", *(s[0] for s in SPELLINGS)])
def test_a_recorded_at_stored_in_another_spelling_is_a_break(published, identity, actor, name, spelling, reopened):
    engine, db = published
    times = entries_an_hour_apart(engine, actor)
    if spelling:
        entry_2_recorded_at(db, spelling)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    # PostgreSQL holds the instant itself, whatever spelling it was given.
    if spelling is None or db.kind == "postgres":
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
        assert [e["sequence_number"] for e in listed(engine, recorded_after="2026-01-02T09:30:00Z")["items"]] == [3, 2]
        assert [e["sequence_number"] for e in listed(engine, recorded_before="2026-01-02T09:30:00Z")["items"]] == [1]
        assert paged(engine) == [3, 2, 1]
        return
    why = (f'its recorded_at is stored as "{spelling}", not as the engine writes that instant '
           '("2026-01-02T10:00:00.123456Z")')
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    assert v["outcome"] == {"outcome": "break", "at_sequence": 2, "reason": "entry_hash_mismatch",
                            "detail": f"entry at seq 2 is not stored as the engine wrote it: {why}"}, v
    refusal = (f'chain integrity: entry 2 of tenant t is not stored as the engine wrote it (its recorded_at is stored '
               f'as "{spelling}", not as the engine writes an instant): the stored chain is broken (restore the store '
               'from a copy taken before it was changed)')
    for f in ({}, {"recorded_after": "2026-01-02T09:30:00Z"}, {"recorded_before": "2026-01-02T09:30:00Z"}):
        raises(rodad_ovizara.Permanent, refusal, listed, engine, **f)
    raises(rodad_ovizara.Permanent, refusal, paged, engine)
    # Spelled as the engine writes it again, the chain is whole and lists in its order.
    db.execute(f"UPDATE {log_table(db)} SET recorded_at = ? WHERE tenant_id = 't' AND sequence_number = 2", (times[1],))
    assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
    assert paged(engine) == [3, 2, 1]


# Entry 2's recorded_at (03:04:05.123456 UTC) stored as SQLite reads no instant of: (name, the value
# written, its text, what verification says of it there). PostgreSQL is given the same text (less a
# NUL) and keeps the instant it spells.
UNREAD = [("a BLOB of its text", "CAST(? AS BLOB)", "2026-01-02T03:04:05.123456Z",
           "its recorded_at is stored as Blob, not as text"),
          ("lower-case t and z", "?", "2026-01-02t03:04:05.123456z",
           'its recorded_at is stored as "2026-01-02t03:04:05.123456z", not as the engine writes an instant'),
          ("a NUL after its text", "?", "2026-01-02T03:04:05.123456Z\x00",
           'its recorded_at is stored as "2026-01-02T03:04:05.123456Z\x00", not as the engine writes an instant')]


@pytest.mark.parametrize("name, value, text, why", UNREAD, ids=[u[0] for u in UNREAD])
def test_a_recorded_at_stored_in_no_form_the_engine_reads_is_a_break_the_walks_report(published, identity, actor,
                                                                                      capfd, name, value, text, why):
    engine, db = published
    entries = append_chain(engine, actor, "t", 3)
    value = "?::timestamptz" if db.kind == "postgres" else value
    # PostgreSQL's text holds no NUL: it is given the text before it.
    db.execute(f"UPDATE {log_table(db)} SET recorded_at = {value} WHERE tenant_id = 't' AND sequence_number = 2",
               (text.replace("\x00", "") if db.kind == "postgres" else text,))
    v = json.loads(engine.audit_verify_chain("t", 1, None))
    capfd.readouterr()
    rodad_ovizara.reset_engine()
    engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    nxt = actor.entry("t", 4, base64.b64decode(entries[-1]["entry_hash"]))
    if db.kind == "postgres":
        assert v["outcome"] == {"outcome": "ok"}, v
        engine.audit_record_entry(json.dumps(nxt))
        assert json.loads(engine.current_sth("t"))["tree_size"] == 4
        return
    assert v["outcome"] == {"outcome": "break", "at_sequence": 2, "reason": "entry_hash_mismatch",
                            "detail": f"entry at seq 2 is not stored as the engine wrote it: {why}"}, v
    # The listing refuses it as the same break, never as a failed read, and so does paging.
    for listing in (listed, paged):
        with pytest.raises(rodad_ovizara.Permanent) as refusal:
            listing(engine)
        assert type(refusal.value) is rodad_ovizara.Permanent
        assert str(refusal.value).startswith("chain integrity: entry 2 of tenant t is not stored as the engine wrote "
                                             "it (its recorded_at is stored as "), refusal.value
    # The open's check reports it as the break it is, and holds the tenant's appends.
    assert "tenant_id=t at_sequence=2 reason=EntryHashMismatch" in logged_by_the_boot_check(capfd)
    with pytest.raises(rodad_ovizara.Permanent, match="the chain of tenant t is broken at sequence 2"):
        engine.audit_record_entry(json.dumps(nxt))


# Entry 2's recorded_at (10:00:00.123456 UTC) rewritten as text the engine reads no instant of, or
# that is not the engine's own text of one: (name, the value written). PostgreSQL holds a time of its
# own type: of these it can hold only infinity and -infinity.
NO_INSTANT = [("a leap second", "2026-01-02T09:59:60.000000Z"), ("hour 24", "2026-01-01T24:00:00.000000Z"),
              ("February 30", "2026-02-30T10:00:00.000000Z"), ("month 13", "2026-13-02T10:00:00.000000Z"),
              ("minute 60", "2026-01-02T09:60:00.000000Z"),
              ("a NUL after the engine's text", "2026-01-02T10:00:00.123456Z\x00"),
              ("infinity", "infinity"), ("-infinity", "-infinity")]
# (the listing's filter, the entries it answers where entry 2 is as the engine wrote it)
FILTERS = [({}, [3, 2, 1]), ({"recorded_after": "2026-01-02T09:30:00Z"}, [3, 2]),
           ({"recorded_after": "2026-01-02T10:00:00Z"}, [3, 2]), ({"recorded_before": "2026-01-02T10:30:00Z"}, [2, 1]),
           ({"recorded_before": "2026-01-02T10:00:00.123456Z"}, [2, 1]),
           ({"recorded_before": "2026-01-02T09:30:00Z"}, [1]),
           ({"recorded_after": "2026-01-02T09:30:00Z", "recorded_before": "2026-01-02T10:30:00Z"}, [2])]


@pytest.mark.parametrize("reopened", [False, True], ids=["running", "reopened"])
@pytest.mark.parametrize("name, value", [("the engine's own text", None), *NO_INSTANT],
                         ids=["the engine's own text", *(n for n, _ in NO_INSTANT)])
def test_a_listing_answers_only_entries_whose_recorded_at_is_the_engines_text_of_an_instant(published, identity,
                                                                                          actor, name, value,
                                                                                          reopened):
    engine, db = published
    times = entries_an_hour_apart(engine, actor)
    if value is not None:
        if db.kind == "postgres" and not value.endswith("infinity"):
            pytest.skip("PostgreSQL's timestamptz holds no such value")
        entry_2_recorded_at(db, value)
    if reopened:
        rodad_ovizara.reset_engine()
        engine = rodad_ovizara.Engine(db.dsn, "test-key", **identity)
    if value is None:
        for f, answered in FILTERS:
            assert [e["sequence_number"] for e in listed(engine, **f)["items"]] == answered, f
        assert paged(engine) == [3, 2, 1]
        assert json.loads(engine.audit_verify_chain("t", 1, None))["outcome"] == {"outcome": "ok"}
        return
    # Verification reports the entry as the break it is, never as a failed read.
    v = json.loads(engine.audit_verify_chain("t", 1, None))["outcome"]
    assert (v["outcome"], v["at_sequence"]) == ("break", 2), v
    # Every listing and every page refuses the tenant as that break: none answers without the entry.
    for listing, f in [*((listed, f) for f, _ in FILTERS), (paged, {})]:
        with pytest.raises(rodad_ovizara.Permanent) as refusal:
            listing(engine, **f)
        assert type(refusal.value) is rodad_ovizara.Permanent
        assert str(refusal.value).startswith("chain integrity: entry 2 of tenant t is not stored as the engine wrote "
                                             "it (its recorded_at is stored as "), (f, refusal.value)
    # Written again as the engine writes it, the tenant lists as before.
    entry_2_recorded_at(db, times[1])
    assert paged(engine) == [3, 2, 1]
