"""Blackhole rules: the operator's deny-list of 16-byte transport identities, with expiry, hit
counting and the expiry sweep, on SQLite and PostgreSQL."""

import base64
import datetime as dt
import hashlib
import json
import threading

import pytest

import rodad_ovizara as ro
from conftest import raises
from racing import in_threads

ID = bytes(range(16))
OTHER = bytes([0xAB] * 16)
RULE_KEYS = ["identity_hash", "until", "reason", "added_at", "hits", "vazariv_row_hash"]


def rules(engine):
    return json.loads(engine.blackhole_list_json())


def only(engine):
    listed = rules(engine)
    assert len(listed) == 1, listed
    return listed[0]


def utc(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def expected_hash(rule):
    """The row hash recomputed from a listed rule: sorted-key canonical JSON, non-ASCII escaped."""
    preimage = {k: rule[k] for k in ("added_at", "identity_hash", "reason", "until") if k in rule}
    text = json.dumps(preimage, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode()).hexdigest()


def stored_rows(db):
    return db.execute(f"SELECT identity_hash, {db.as_text('until')}, reason, hits FROM "
                      f"{db.table('reruzuver', 'blackhole_rules')} ORDER BY hits").fetchall()


def test_an_empty_deny_list_lists_as_an_empty_array(engine):
    assert engine.blackhole_list_json() == "[]"


def test_a_permanent_rule_without_reason_has_only_the_four_keys(engine):
    before = dt.datetime.now(dt.timezone.utc)
    engine.blackhole_upsert(bytes(16), None, None)
    rule = only(engine)
    assert list(rule) == ["identity_hash", "added_at", "hits", "vazariv_row_hash"]
    assert rule["identity_hash"] == "A" * 22 + "=="
    assert rule["hits"] == 0
    assert rule["added_at"].endswith("Z")
    assert before - dt.timedelta(seconds=1) <= utc(rule["added_at"]) <= dt.datetime.now(dt.timezone.utc)
    assert rule["vazariv_row_hash"] == expected_hash(rule)


@pytest.mark.parametrize("until_iso, sqlite_listed, postgres_listed", [
    ("2026-01-05T08:00:00Z", "2026-01-05T08:00:00Z", None),
    ("2026-01-05T08:00:00.5Z", "2026-01-05T08:00:00.500Z", None),
    ("2026-01-05T10:00:00+02:00", "2026-01-05T08:00:00Z", None),
    ("2026-01-05t08:00:00.123456z", "2026-01-05T08:00:00.123456Z", None),
    ("2026-01-05 08:00:00.1234-00:30", "2026-01-05T08:30:00.123400Z", None),
    # PostgreSQL keeps microseconds; the engine cuts finer digits before it hashes and stores.
    ("2026-01-05T08:00:00.000000001Z", "2026-01-05T08:00:00.000000001Z", "2026-01-05T08:00:00Z"),
    ("2026-01-05T08:00:00.123456789Z", "2026-01-05T08:00:00.123456789Z", "2026-01-05T08:00:00.123456Z"),
])
def test_until_is_listed_in_utc_with_the_fewest_fraction_digits(engine, backend, until_iso, sqlite_listed,
                                                                 postgres_listed):
    engine.blackhole_upsert(ID, until_iso, "r")
    rule = only(engine)
    assert list(rule) == RULE_KEYS
    assert rule["until"] == (postgres_listed or sqlite_listed if backend == "postgres" else sqlite_listed)
    # The hash covers what is listed, so it can be checked from the listing alone.
    assert rule["vazariv_row_hash"] == expected_hash(rule)


@pytest.mark.parametrize("reason", ["", "plain", 'quote " back \\ slash', "line\nbreak\ttab", "déni ☃ 𝄞"])
def test_the_reason_is_kept_exactly(engine, reason):
    engine.blackhole_upsert(ID, None, reason)
    text = engine.blackhole_list_json()
    rule = json.loads(text)[0]
    assert rule["reason"] == reason
    assert rule["vazariv_row_hash"] == expected_hash(rule)
    # Compact JSON: non-ASCII stays UTF-8, control characters are escaped.
    assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


def test_a_reason_holding_nul_is_refused_alike(engine, capfd):
    with pytest.raises(ValueError) as exc:
        engine.blackhole_upsert(ID, None, "a\0b")
    assert exc.value.args == ("federation_invalid_argument", "reason holds a NUL byte")
    assert "invalid argument: reason holds a NUL byte" in capfd.readouterr().err
    assert rules(engine) == []


def test_a_revision_keeps_added_at_and_hits_and_replaces_the_rest(engine):
    engine.blackhole_upsert(ID, "2030-01-01T00:00:00Z", "first")
    engine.blackhole_record_hit(ID)
    engine.blackhole_record_hit(ID)
    first = only(engine)
    engine.blackhole_upsert(ID, "2031-06-01T12:00:00.250Z", "second")
    second = only(engine)
    assert (second["added_at"], second["hits"]) == (first["added_at"], 2)
    assert (second["until"], second["reason"]) == ("2031-06-01T12:00:00.250Z", "second")
    assert second["vazariv_row_hash"] != first["vazariv_row_hash"]
    assert second["vazariv_row_hash"] == expected_hash(second)
    # None clears both: the rule becomes permanent and loses its reason.
    engine.blackhole_upsert(ID, None, None)
    third = only(engine)
    assert list(third) == ["identity_hash", "added_at", "hits", "vazariv_row_hash"]
    assert (third["added_at"], third["hits"]) == (first["added_at"], 2)
    assert third["vazariv_row_hash"] == expected_hash(third)


def test_an_empty_reason_differs_from_none(engine):
    engine.blackhole_upsert(ID, None, "")
    engine.blackhole_upsert(OTHER, None, None)
    by_id = {r["identity_hash"]: r for r in rules(engine)}
    with_empty = by_id[base64.b64encode(ID).decode()]
    without = by_id[base64.b64encode(OTHER).decode()]
    assert with_empty["reason"] == "" and "reason" not in without
    assert with_empty["vazariv_row_hash"] == expected_hash(with_empty)


def test_rules_are_listed_oldest_first_expired_ones_included(engine):
    for i in range(4):
        engine.blackhole_upsert(bytes([i]) * 16, "2000-01-01T00:00:00Z" if i % 2 else None, None)
    listed = rules(engine)
    assert [base64.b64decode(r["identity_hash"])[0] for r in listed] == [0, 1, 2, 3]
    # As instants: a time on a whole millisecond is written with three digits, and sorts after a
    # later one written with six when compared as text.
    added = [dt.datetime.fromisoformat(r["added_at"].replace("Z", "+00:00")) for r in listed]
    assert added == sorted(added)
    assert listed[1]["until"] == "2000-01-01T00:00:00Z"


def test_a_removed_rule_comes_back_fresh(engine):
    engine.blackhole_upsert(ID, None, "x")
    engine.blackhole_record_hit(ID)
    first = only(engine)
    assert engine.blackhole_remove(ID) is None
    assert rules(engine) == []
    assert engine.blackhole_remove(ID) is None  # twice is the same as once
    engine.blackhole_upsert(ID, None, "x")
    again = only(engine)
    assert again["hits"] == 0 and utc(again["added_at"]) >= utc(first["added_at"])


def test_hits_change_nothing_else(engine):
    engine.blackhole_upsert(ID, "2030-01-01T00:00:00Z", "why")
    before = only(engine)
    for _ in range(3):
        assert engine.blackhole_record_hit(ID) is None
    after = only(engine)
    assert after["hits"] == 3
    assert {k: v for k, v in after.items() if k != "hits"} == {k: v for k, v in before.items() if k != "hits"}
    assert after["vazariv_row_hash"] == expected_hash(after)


def test_a_hit_or_removal_without_a_rule_creates_nothing(engine):
    engine.blackhole_upsert(OTHER, None, None)
    engine.blackhole_record_hit(ID)
    engine.blackhole_remove(ID)
    assert [r["identity_hash"] for r in rules(engine)] == [base64.b64encode(OTHER).decode()]
    assert only(engine)["hits"] == 0


def test_concurrent_hits_are_all_counted(engine):
    engine.blackhole_upsert(ID, None, None)
    threads = [threading.Thread(target=lambda: [engine.blackhole_record_hit(ID) for _ in range(25)])
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert only(engine)["hits"] == 200


@pytest.mark.parametrize("length", [0, 15, 17])
@pytest.mark.parametrize("method", ["blackhole_upsert", "blackhole_remove", "blackhole_record_hit"])
def test_an_identity_of_another_length_is_refused_before_the_store(store, capfd, method, length):
    engine, db = store
    engine.blackhole_upsert(ID, None, None)
    engine.blackhole_record_hit(ID)
    before = stored_rows(db)
    args = (bytes(length), None, None) if method == "blackhole_upsert" else (bytes(length),)
    capfd.readouterr()
    raises(ValueError, "federation_invalid_argument", getattr(engine, method), *args)
    err = capfd.readouterr().err
    assert f"identity_hash must be 16 bytes, got {length}" in err
    assert "kind=federation_invalid_argument" in err
    assert stored_rows(db) == before


@pytest.mark.parametrize("value", [bytearray(16), "0123456789abcdef", memoryview(bytes(16)), None])
@pytest.mark.parametrize("method", ["blackhole_upsert", "blackhole_remove", "blackhole_record_hit"])
def test_an_identity_that_is_not_bytes_is_a_type_error_even_when_closed(engine, method, value):
    args = (value, None, None) if method == "blackhole_upsert" else (value,)
    with pytest.raises(TypeError, match="identity_hash"):
        getattr(engine, method)(*args)
    engine.close()
    with pytest.raises(TypeError, match="identity_hash"):
        getattr(engine, method)(*args)


def test_a_bytes_subclass_is_accepted(engine):
    class Hash(bytes):
        pass

    engine.blackhole_upsert(Hash(ID), None, None)
    engine.blackhole_record_hit(Hash(ID))
    assert only(engine)["hits"] == 1


@pytest.mark.parametrize("call", [
    lambda e: e.blackhole_upsert(ID, 5, None),
    lambda e: e.blackhole_upsert(ID, None, b"reason"),
    lambda e: e.blackhole_upsert(ID, None),
    lambda e: e.blackhole_prune_expired_iso(None),
    lambda e: e.blackhole_prune_expired_iso(),
])
def test_wrong_or_missing_arguments_are_type_errors(engine, call):
    with pytest.raises(TypeError):
        call(engine)


def test_arguments_may_be_given_by_name(engine):
    engine.blackhole_upsert(identity_hash=ID, until_iso="2000-01-01T00:00:00Z", reason=None)
    engine.blackhole_record_hit(identity_hash=ID)
    assert engine.blackhole_prune_expired_iso(now_iso="2001-01-01T00:00:00Z") == 1
    engine.blackhole_upsert(ID, None, None)
    engine.blackhole_remove(identity_hash=ID)
    assert rules(engine) == []


def test_a_closed_engine_refuses_every_method(engine):
    engine.close()
    message = "engine has been closed — construct a new Engine(...)"
    for call in (lambda: engine.blackhole_list_json(), lambda: engine.blackhole_upsert(ID, "bad", None),
                 lambda: engine.blackhole_remove(ID), lambda: engine.blackhole_record_hit(ID),
                 lambda: engine.blackhole_prune_expired_iso("bad")):
        raises(ro.EngineClosed, message, call)


BAD_INSTANTS = [
    ("2026-01-05T08:00:00", "premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
    ("", "premature end of input"),
    ("2025-03-01", "premature end of input"),
    ("2026-01-05T08:00:00+0200", "input contains invalid characters"),
    ("2026-13-05T08:00:00Z", "input is out of range"),
    ("2026-01-05T08:00:00Zjunk", "trailing input"),
    ("2026-01-05X08:00:00Z", "input contains invalid characters"),
]


@pytest.mark.parametrize("text, reason", BAD_INSTANTS)
def test_an_unreadable_until_is_a_value_error_before_anything_else(store, text, reason):
    engine, db = store
    # With a wrong length as well, the instant is what is reported.
    for identity in (ID, bytes(3)):
        raises(ValueError, f"until_iso parse: {reason}", engine.blackhole_upsert, identity, text, None)
    assert stored_rows(db) == []


@pytest.mark.parametrize("text, reason", BAD_INSTANTS)
def test_an_unreadable_prune_instant_is_a_value_error(engine, text, reason):
    engine.blackhole_upsert(ID, "2000-01-01T00:00:00Z", None)
    raises(ValueError, f"now_iso parse: {reason}", engine.blackhole_prune_expired_iso, text)
    assert len(rules(engine)) == 1


def test_pruning_deletes_strictly_earlier_expiries_only(engine):
    expiries = {
        1: "2025-03-01T11:59:59.999999999Z",  # one nanosecond before the instant
        2: "2025-03-01T12:00:00Z",  # equal: survives
        3: "2025-03-01T12:00:00.250Z",
        4: None,  # permanent: never pruned
        5: "1999-12-31T23:00:00-01:00",
    }
    for n, until in expiries.items():
        engine.blackhole_upsert(bytes([n]) * 16, until, None)
    assert engine.blackhole_prune_expired_iso("2025-03-01T12:00:00Z") == 2
    left = sorted(base64.b64decode(r["identity_hash"])[0] for r in rules(engine))
    assert left == [2, 3, 4]
    assert engine.blackhole_prune_expired_iso("2025-03-01T12:00:00Z") == 0
    assert engine.blackhole_prune_expired_iso("2025-03-01T12:00:00.250000001Z") == 2
    assert engine.blackhole_prune_expired_iso("2262-01-01T00:00:00Z") == 0
    assert [base64.b64decode(r["identity_hash"])[0] for r in rules(engine)] == [4]


@pytest.mark.parametrize("instant", ["2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00Z", "2025-03-01 12:00:00z",
                                     "2025-03-01T10:00:00\u221202:00", "2025-03-01t11:30:00-00:30"])
def test_every_offset_form_prunes_the_same_rules(engine, instant):
    engine.blackhole_upsert(ID, "2025-03-01T11:59:59.999Z", None)
    engine.blackhole_upsert(OTHER, "2025-03-01T12:00:00Z", None)
    assert engine.blackhole_prune_expired_iso(instant) == 1
    assert only(engine)["identity_hash"] == base64.b64encode(OTHER).decode()


@pytest.mark.parametrize("past, stored", [
    ("2025-03-01T12:00:00.250Z", "2025-03-01T12:00:00.250+00:00"),
    ("2025-03-01T12:00:00.000001Z", "2025-03-01T12:00:00.000001+00:00"),
    ("2025-03-01T12:00:00.000000001Z", "2025-03-01T12:00:00.000000001+00:00"),
    ("2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00+00:00"),
])
def test_sqlite_keeps_expiries_as_text_whose_order_is_time_order(store, backend, past, stored):
    if backend != "sqlite":
        pytest.skip("the stored text form is SQLite's")
    engine, db = store
    engine.blackhole_upsert(ID, past, None)
    assert db.execute("SELECT until FROM blackhole_rules").fetchone()[0] == stored
    # A whole second sorts before any fraction of it, and the fraction before the next second.
    assert engine.blackhole_prune_expired_iso("2025-03-01T12:00:00Z") == 0
    assert engine.blackhole_prune_expired_iso("2025-03-01T12:00:01Z") == 1


def test_a_rule_written_outside_the_engine_lists_whatever_its_length(store):
    engine, db = store
    table = db.table("reruzuver", "blackhole_rules")
    db.execute(f"INSERT INTO {table} (identity_hash, added_at, hits, vazariv_row_hash) VALUES (?, ?, 7, 'h')",
               (bytes(8), "2026-01-01T00:00:00+00:00"))
    rule = only(engine)
    assert (rule["identity_hash"], rule["added_at"], rule["hits"]) == ("AAAAAAAAAAA=", "2026-01-01T00:00:00Z", 7)


def test_sqlite_a_stored_time_that_does_not_parse_is_a_read_error(store, backend, capfd):
    if backend != "sqlite":
        pytest.skip("PostgreSQL keeps times as timestamptz")
    engine, db = store
    engine.blackhole_upsert(ID, None, "x")
    db.execute("UPDATE blackhole_rules SET added_at = 'yesterday'")
    capfd.readouterr()
    raises(RuntimeError, "federation_backend", engine.blackhole_list_json)
    err = capfd.readouterr().err
    assert "blackhole_list sqlite: " in err and "added_at" in err
    # A revision neither invents a time nor re-hashes the row.
    before = db.execute("SELECT added_at, reason, vazariv_row_hash FROM blackhole_rules").fetchone()
    raises(RuntimeError, "federation_backend", engine.blackhole_upsert, ID, None, "y")
    assert "blackhole_upsert sqlite: " in capfd.readouterr().err
    assert db.execute("SELECT added_at, reason, vazariv_row_hash FROM blackhole_rules").fetchone() == before
    assert not db.conn.in_transaction


def test_sqlite_an_identity_stored_as_text_fails_the_whole_listing(store, backend):
    if backend != "sqlite":
        pytest.skip("PostgreSQL's column is bytea")
    engine, db = store
    engine.blackhole_upsert(ID, None, None)
    db.execute("INSERT INTO blackhole_rules (identity_hash, added_at, vazariv_row_hash) "
               "VALUES ('0123456789abcdef', '2026-01-01T00:00:00+00:00', 'h')")
    raises(RuntimeError, "federation_backend", engine.blackhole_list_json)


# Two upserts of one identity and two removals of it, released together round after round from
# threads of one engine: however they interleave, each call answers as it does alone, and what is
# left is one rule whose hash covers what it lists, or none.
def test_upserts_racing_removals_of_one_identity_leave_one_rule_or_none(engine):
    for n in range(150):
        answers = in_threads([lambda: engine.blackhole_upsert(ID, None, f"first {n}"),
                              lambda: engine.blackhole_upsert(ID, "2030-01-01T00:00:00Z", f"second {n}"),
                              lambda: engine.blackhole_remove(ID), lambda: engine.blackhole_remove(ID)])
        assert answers == [None] * 4, (n, answers)
        left = rules(engine)
        assert len(left) <= 1, left
        for rule in left:
            assert rule["reason"] in (f"first {n}", f"second {n}") and rule["hits"] == 0
            assert rule["vazariv_row_hash"] == expected_hash(rule)
