"""A key's window holds it to the microsecond on both back-ends, the first and the last
microseconds of the years 1 and 9999 included: a key parked until the last millisecond of 9999
is out of force before then, a row ending then ("forever", Python's datetime.max) keeps the key in
force beside a stranger's row or the operator's own ended one, a statement a fraction of a
millisecond before its key's start is refused and one at its end is refused, and a stranger's
rows within the statement's millisecond cost its check nothing. An operator's agent A, vouched
for by its operator alone (tests/key_rows_apart.py); its statements are judged at their
`asserted_at`."""

import datetime as dt
import random

import pytest

from key_rows_apart import (AGENT, ENDED, NOT_BEGUN, OPERATOR, ORDERS, ROWS, STRANGER, contribute, file_rows,
                            register_filers)
from test_federation_keys import record, text
from test_key_window_costs import flat_beside
from test_key_window_verdicts import file_signed, in_force_at
from test_signer_key_ids import copies_of_rows, under

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

OUT = "signature: author key is out of force: "
ORDER_IDS = ["operator first", "stranger first"]
IN_2026 = "2026-09-01T12:00:00Z"
LAST_MS = "9999-12-31T23:59:59.999Z"


# A row parked until the last millisecond of 9999, or within it: the key is in force at no earlier
# instant, for a statement asserted in 2026 and for a contribution now. The control is the last
# millisecond itself.
@pytest.mark.parametrize("start", ["9999-12-31T23:59:59.9999Z", "9999-12-31T23:59:59.999999Z", LAST_MS],
                         ids=["within the last millisecond", "the last microsecond", "the last millisecond"])
def test_a_key_parked_until_the_end_of_9999_is_in_force_at_no_earlier_instant(store, start):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ["operator's"], {"operator's": {"valid_from": start}})
    assert not in_force_at(engine, IN_2026)
    refusal = contribute(engine)
    assert refusal is not None and refusal.startswith(OUT + "key is not valid before 9999-12-31T23:59:59.999"), refusal


FOREVER = "9999-12-31T23:59:59.999999Z"


# A row ending in the last half millisecond of 9999 is in its window now: beside a stranger's row
# holding the key that begins only in 2099, in either filing order, the key is in force. The
# control ends at the last millisecond.
@pytest.mark.parametrize("order", ORDERS, ids=ORDER_IDS)
@pytest.mark.parametrize("end", [FOREVER, "9999-12-31T23:59:59.9996Z", LAST_MS],
                         ids=["datetime.max", "within the last half millisecond", "the last millisecond"])
def test_a_row_ending_at_the_end_of_9999_keeps_the_key_beside_a_strangers_row_not_begun(store, order, end):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, order, {"operator's": {"valid_until": end}, "stranger's": {"valid_from": "2099-01-01T00:00:00Z"}})
    assert contribute(engine) is None
    assert in_force_at(engine, IN_2026)


def rotate(engine, end):
    """The operator's rotation of A: its keys under the old id ended, under `rv2-rotated` until `end`."""
    file_rows(engine, ["operator's"], {"operator's": ENDED})
    assert engine.put_public_key(text(record(under(AGENT, "rv2-rotated"), scrubber=OPERATOR, valid_until=end,
                                             identity_ref="honest-agent",
                                             envelope={"identity_type": "agent",
                                                       "identity_ref": "honest-agent"}))) is None


# The operator's own rotation: A's keys under its old id ended 2026-06-01, under a new id (the
# operator's too) valid until datetime.max. A's contribution and its statements under the old id
# are admitted.
@pytest.mark.parametrize("end", [FOREVER, LAST_MS], ids=["datetime.max", "the last millisecond"])
def test_a_rotation_to_a_row_valid_forever_keeps_the_key_in_force(store, end):
    engine, _ = store
    register_filers(engine)
    rotate(engine, end)
    assert contribute(engine) is None
    assert in_force_at(engine, IN_2026)


BEGINS = "2026-09-01T12:00:00.000400Z"


# A's only row begins 400 microseconds into a millisecond: a statement asserted before that, within
# the millisecond or in the one before it, is refused; one at its start or after is admitted.
@pytest.mark.parametrize("asserted, admitted", [
    ("2026-09-01T12:00:00.000100Z", False),
    ("2026-09-01T12:00:00.000399Z", False),
    ("2026-09-01T11:59:59.999600Z", False),
    ("2026-09-01T11:59:59.999400Z", False),
    (BEGINS, True),
    ("2026-09-01T12:00:00.000401Z", True),
], ids=["in its millisecond", "a microsecond before", "half a millisecond before", "a millisecond before",
        "at the start", "a microsecond after"])
def test_a_statement_before_its_keys_start_is_refused_to_the_microsecond(store, asserted, admitted):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ["operator's"], {"operator's": {"valid_from": BEGINS}})
    assert in_force_at(engine, asserted) == admitted


# A window's end is exclusive to the microsecond: a statement asserted when the key's only row
# ends is refused, one a microsecond before is admitted.
@pytest.mark.parametrize("asserted, admitted", [
    ("2026-06-01T00:00:00Z", False),
    ("2026-05-31T23:59:59.999999Z", True),
], ids=["at the end", "a microsecond before"])
def test_a_statement_when_its_keys_only_row_ends_is_refused(store, asserted, admitted):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ["operator's"], {"operator's": ENDED})
    assert in_force_at(engine, asserted) == admitted


# So beside a stranger's row holding A's keys that begins only in 2099: a statement asserted when
# the operator's row ends is refused for that end, as the log gives the operator the reason (the
# row that ended last, else the one that begins first), in either filing order.
@pytest.mark.parametrize("order", ORDERS, ids=ORDER_IDS)
def test_a_statement_when_its_keys_row_ends_is_refused_for_that_end_beside_a_row_not_begun(store, order, capfd):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, order, {"operator's": ENDED, "stranger's": NOT_BEGUN})
    capfd.readouterr()
    assert not in_force_at(engine, "2026-06-01T00:00:00Z")
    reason = "the attester is out of force at 2026-06-01T00:00:00Z: key expired at 2026-06-01T00:00:00Z"
    assert reason in capfd.readouterr().err


# A row ending on a whole second, or just past a whole minute, is in force a fraction of a
# millisecond before its end, beside another row holding the key that ended just before the
# instant (in the minute before, in the second case): each end read exactly, never cut short,
# whatever second or minute it falls in.
@pytest.mark.parametrize("later, earlier, asked", [
    ("2007-06-19T03:39:44Z", "2007-06-19T03:39:43.999700Z", "2007-06-19T03:39:43.999800Z"),
    ("2007-06-19T03:34:00.000500Z", "2007-06-19T03:33:59.999700Z", "2007-06-19T03:33:59.999800Z"),
], ids=["on a whole second", "just past a whole minute"])
def test_a_row_ending_on_a_whole_second_holds_the_instant_just_before_it(store, later, earlier, asked):
    engine, _ = store
    file_signed(engine, [("rv2-whole", {"valid_from": "2007-01-01T00:00:00Z", "valid_until": later}),
                         ("rv2-fraction", {"valid_from": "2007-01-01T00:00:00Z", "valid_until": earlier})])
    assert in_force_at(engine, asked)
    assert not in_force_at(engine, later)


# --- cost: a stranger's rows within the statement's millisecond, the key otherwise out of force ---

ASSERTED = "2026-09-01T12:00:00.000300Z"


# The operator's row has ended; the stranger's rows holding A's keys end just before the
# instant, within its millisecond, or begin just after it: the statement is refused, and its check
# costs what it does beside a few of them.
@pytest.mark.parametrize("window", [("2026-09-01T11:00:00Z", "2026-09-01T12:00:00.000100Z"),
                                    ("2026-09-01T12:00:00.000450Z", "2026-09-01T13:00:00Z")],
                         ids=["ended within its millisecond", "begun within its millisecond"])
def test_a_refused_statements_check_costs_the_same_beside_a_strangers_rows_in_its_millisecond(store, window):
    engine, db = store
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?", "valid_from": instant,
             "valid_until": instant}

    def flood(count, first):
        copies_of_rows(db, given, [(f"rv2-ms-costs-{i}", AGENT.ed_pub, AGENT.ml_pub, *window, STRANGER.key_id)
                                   for i in range(first, first + count)])

    flat_beside(db, lambda: in_force_at(engine, ASSERTED) is False or pytest.fail("admitted"), flood)


# --- the rule against the read, at microsecond ends, span edges and the edges of the years -------

ORIGIN = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
# Microseconds from 4714-11-24 BC, where the spans are counted from, to 1970.
SPAN_ORIGIN_US = 210866803200 * 1000000
FIRST = (dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc) - ORIGIN) // dt.timedelta(microseconds=1)
LAST = (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc) - ORIGIN) // dt.timedelta(microseconds=1)


def iso(us):
    t = ORIGIN + dt.timedelta(microseconds=us)
    return f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}.{t.microsecond:06d}Z"


def span_edge(rng):
    """A microsecond a span's level turns on: a multiple of a power of two from the spans' origin."""
    level = rng.randrange(0, 58)
    k = rng.randrange((FIRST + SPAN_ORIGIN_US) >> level, ((LAST + SPAN_ORIGIN_US) >> level) + 1)
    return (k << level) - SPAN_ORIGIN_US + rng.choice([-1, 0, 1])


def near(rng, t):
    kind = rng.randrange(5)
    if kind == 0:
        return t + rng.choice([-1, 0, 1, -400, 400, -999, 999, -1000, 1000])
    if kind == 1:
        return span_edge(rng)
    if kind == 2:
        return t + rng.choice([-1, 1]) * (1 << rng.randrange(0, 50))
    if kind == 3:
        return rng.choice([FIRST, FIRST + 1, LAST, LAST - 1, LAST - 500, LAST - 999, LAST - 1000])
    return t


def case(seed):
    rng = random.Random(seed)
    edges = [FIRST, FIRST + 1, LAST, LAST - 400, LAST - 999, -1, 0]
    ts = [rng.choice(edges + [span_edge(rng), span_edge(rng)]) for _ in range(3)]
    ts = [min(max(t, FIRST), LAST) for t in ts]
    windows = []
    for _ in range(rng.randrange(2, 6)):
        t = rng.choice(ts)
        start, end = (min(max(near(rng, t), FIRST), LAST) for _ in range(2))
        if rng.random() < 0.7 and end < start:
            start, end = end, start
        windows.append((start, None if rng.random() < 0.1 else end))
    return windows, ts


def rule(windows, t):
    return any(s <= t and (e is None or t < e) for s, e in windows)


@pytest.mark.parametrize("batch", range(4))
def test_a_keys_standing_at_drawn_microseconds_is_the_rules(store, batch):
    engine, db = store
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    table = db.table("reruzuver", "federation_keys")
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?", "valid_from": instant,
             "valid_until": instant}
    wrong = []
    for seed in range(batch * 60, (batch + 1) * 60):
        windows, ts = case(seed)
        copies_of_rows(db, given, [(f"rv2-us-{seed}-{i}", AGENT.ed_pub, AGENT.ml_pub, iso(s), None if e is None else iso(e),
                                    STRANGER.key_id) for i, (s, e) in enumerate(windows)])
        for t in ts:
            if in_force_at(engine, iso(t)) != rule(windows, t):
                wrong.append((seed, iso(t), [(iso(s), None if e is None else iso(e)) for s, e in windows]))
        db.execute(f"DELETE FROM {table} WHERE key_id LIKE ?", ("rv2-us-%",))
    assert wrong == []


# --- what the window seeks cost a key row on disk ------------------------------------------------

# The names of the SQLite key table's indexes that migration 262 keeps for the seeks of a process of
# an older build beside the store, each led by the Ed25519 key: no seek of this build reads them.
# The former indexes of those names (their entries of julianday's ends, on a store before V205) count.
KEPT_FOR_OLDER_SEEKS = ("federation_keys_starts_by_keys", "federation_keys_ends_by_keys",
                        "federation_keys_covering_starts_by_keys", "federation_keys_covering_ends_by_keys",
                        "federation_keys_covering_starts_by_ed25519", "federation_keys_covering_ends_by_ed25519")


def window_index_bytes(db):
    """The bytes of the window seeks' indexes (and, on SQLite, of the table of the rows' windows)."""
    patterns = ("federation_key_windows%", "federation_keys_%by_keys", "federation_keys_covering_%")
    if db.kind == "sqlite":
        kept = ", ".join("?" for _ in KEPT_FOR_OLDER_SEEKS)
        return db.execute("SELECT sum(pgsize) FROM dbstat WHERE name LIKE ? OR name IN (SELECT name FROM sqlite_master "
                          "WHERE type = 'index' AND tbl_name = 'federation_keys' AND (name LIKE ? OR name LIKE ?) AND "
                          f"NOT (name IN ({kept}) AND sql NOT LIKE '%julianday%'))",
                          patterns + KEPT_FOR_OLDER_SEEKS).fetchone()[0]
    return db.execute("SELECT sum(pg_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                      "c.relnamespace WHERE n.nspname = 'reruzuver' AND c.relkind = 'i' AND (c.relname LIKE ? OR "
                      "c.relname LIKE ? OR c.relname LIKE ?)", patterns).fetchone()[0]


# Thousands of rows holding an ML-DSA-65 key (its text 2,604 characters) cost the window seeks well
# under a kilobyte each.
def test_the_window_seeks_cost_a_key_row_under_a_kilobyte(store):
    engine, db = store
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    before = window_index_bytes(db)
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    rows = 4000
    copies_of_rows(db, {"key_id": "?", "valid_from": instant, "valid_until": instant},
                   [(f"rv2-bytes-{i:05d}", f"2026-01-01T00:00:{i % 60:02d}.{i:06d}Z", "2090-01-01T00:00:00Z",
                     AGENT.key_id) for i in range(rows)])
    if db.kind == "postgres":
        db.execute("VACUUM ANALYZE reruzuver.federation_keys")
    per_row = (window_index_bytes(db) - before) / rows
    assert per_row < 1024, per_row


# --- a writer beside the engine: what the window seeks read must not keep an ended key in force --

def windows_table_emptied(db):
    if db.kind == "sqlite":
        db.execute("DELETE FROM federation_key_windows")


def its_end_respelt_in_lower_case(db):
    table = db.table("reruzuver", "federation_keys")
    end = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    db.execute(f"UPDATE {table} SET valid_until = {end} WHERE key_id = ?", ("2026-06-01t00:00:00z", AGENT.key_id))


def its_window_given_no_end(db):
    if db.kind == "sqlite":
        db.execute("UPDATE federation_key_windows SET valid_until_us = NULL, window_level = 64, window_node = 0 "
                   "WHERE key_id = ?", (AGENT.key_id,))


# A's only row ended 2026-06-01. Whatever a writer does to what the seeks read beside the row, or
# to the spelling of its end, A's statement of September and its contribution now are refused,
# and one of May is admitted.
@pytest.mark.parametrize("edit", [windows_table_emptied, its_end_respelt_in_lower_case, its_window_given_no_end],
                         ids=["the windows' table emptied", "its end respelt in lower case", "its window given no end"])
def test_an_ended_keys_window_edited_beside_the_engine_keeps_it_ended(store, edit):
    engine, db = store
    register_filers(engine)
    file_rows(engine, ["operator's"], {"operator's": ENDED})
    edit(db)
    assert not in_force_at(engine, IN_2026)
    refusal = contribute(engine)
    assert refusal is not None and refusal.startswith(OUT + "key expired at 2026-06-01"), refusal
    assert in_force_at(engine, "2026-05-31T23:59:59.999999Z")


# The operator's rotation, its new row's start (2026-08-01) respelt on SQLite by a writer in forms
# the engine reads back as that instant but SQLite's date functions do not read: the key is in
# force from that instant on, and not before it.
@pytest.mark.parametrize("spelt", ["2026-08-01t00:00:00z", "2026-07-31T23:59:60Z", "2026-08-01T23:30:00+23:30",
                                   "2026-07-31T00:30:00.000000-23:30"],
                         ids=["lower case", "a leap second", "an offset of 23:30", "an offset of -23:30"])
def test_a_rotation_whose_new_row_is_respelt_keeps_the_key_in_force_from_its_start(store, spelt):
    engine, db = store
    register_filers(engine)
    rotate(engine, FOREVER)
    table = db.table("reruzuver", "federation_keys")
    start = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    db.execute(f"UPDATE {table} SET valid_from = {start} WHERE key_id = ?",
               (spelt if db.kind == "sqlite" else "2026-08-01T00:00:00Z", "rv2-rotated"))
    assert contribute(engine) is None
    assert [in_force_at(engine, t) for t in (IN_2026, "2026-08-01T00:00:00Z", "2026-07-31T23:59:59.999999Z",
                                             "2026-07-15T00:00:00Z")] == [True, True, False, False]


# With the windows' table emptied, the rows holding A's keys still give the rule's answer, and the
# reason the seeks would have named: the row that ended last, else the one that begins first.
@pytest.mark.parametrize("windows, refusal", [
    ({"operator's": ENDED, "stranger's": NOT_BEGUN}, "key expired at 2026-06-01"),
    ({"operator's": ENDED, "stranger's": {"valid_until": "2026-03-01T00:00:00Z"}}, "key expired at 2026-06-01"),
    ({"operator's": NOT_BEGUN, "stranger's": {"valid_from": "2098-01-01T00:00:00Z"}}, "key is not valid before 2098"),
    ({"operator's": ENDED, "stranger's": {"valid_from": "2026-08-01T00:00:00Z"}}, None),
], ids=["ended beside not begun", "two ended", "two not begun", "one in its window"])
def test_the_rows_beside_an_emptied_windows_table_answer_as_the_seeks_would(store, windows, refusal):
    engine, db = store
    register_filers(engine)
    file_rows(engine, ["operator's", "stranger's"], windows)
    windows_table_emptied(db)
    got = contribute(engine)
    if refusal is None:
        assert got is None
    else:
        assert got is not None and got.startswith(OUT + refusal), got


# The operator's rotation, a column of its new row respelt by a writer beside the engine in a form
# the engine reads back as the instant named (on PostgreSQL, that instant itself), and the
# stranger's alias of A's keys beginning at 18:00 that day: at noon the rotated row is in force,
# and it is not passed over for the stranger's row beginning after noon, nor for the ended one.
# At 23:59 the day before, the rotated row has not begun.
BESIDE_THE_ROTATION = "2026-08-01T18:00:00Z"


@pytest.mark.parametrize("column, spelt, instant", [
    ("valid_from", "2026-08-01T23:30:00+23:30", "2026-08-01T00:00:00Z"),
    ("valid_until", "2026-12-31t00:00:00z", "2026-12-31T00:00:00Z"),
], ids=["a start at an offset of +23:30", "an end in lower case"])
def test_a_rotated_row_respelt_is_not_hidden_by_a_strangers_row_beginning_after_the_instant(store, column, spelt,
                                                                                             instant):
    engine, db = store
    register_filers(engine)
    rotate(engine, FOREVER)
    table = db.table("reruzuver", "federation_keys")
    at = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    if column == "valid_until":
        db.execute(f"UPDATE {table} SET valid_from = {at} WHERE key_id = ?", ("2026-08-01T00:00:00Z", "rv2-rotated"))
    db.execute(f"UPDATE {table} SET {column} = {at} WHERE key_id = ?",
               (spelt if db.kind == "sqlite" else instant, "rv2-rotated"))
    file_rows(engine, ["stranger's"], {"stranger's": {"valid_from": BESIDE_THE_ROTATION}})
    assert [in_force_at(engine, t) for t in ("2026-08-01T12:00:00Z", "2026-07-31T23:59:00Z")] == [True, False]
