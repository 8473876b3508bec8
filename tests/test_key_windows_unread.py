"""A key row whose window holds an end no instant reads (PostgreSQL's infinities, a SQLite text that
is none, a time with no zone among them, or only a sign and a word), as a writer other than the
engine or an older tool may leave it: that row is in force at no instant, for that reason alone
(named in a WARN and in a refusal of its holder's statement), and every other read answers as
beside a row whose window reads. The key's statements are judged by its other rows, the listings
list the other rows, and a read of that row alone fails as any time that does not parse. Both
back-ends."""

import json

import pytest

import rodad_ovizara

from key_rows_apart import AGENT, ENDED, HONEST, ROWS, STRANGER, STRANGERS, agent_row, contribute, register_filers
from test_federation_keys import record, text
from test_key_rows_apart import OUT
from test_key_window_verdicts import in_force_at
from test_signer_key_ids import under

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

ASSERTED = "2026-09-01T12:00:00Z"
UNREAD = "rv2-unread-window"
# (column, stored text) of the row's window; None: the control, the row's own window as filed.
# PostgreSQL's column holds its infinities and no other text that is no instant.
ENDS = [("valid_until", "infinity"), ("valid_until", "-infinity"), ("valid_from", "infinity"),
        ("valid_from", "-infinity"), ("valid_until", "+infinity"), ("valid_from", "not a time"),
        ("valid_until", "not a time"), ("no end, valid_from", "-infinity"),
        ("no end, valid_from", "+.5"), ("no end, valid_from", "2026-01-01T00:00:00"),
        ("valid_from", "2026-01-01 00:00:00"), ("valid_until", "2090-01-01T00:00:00"), ("no end, valid_from", "1"),
        (None, None)]
# Texts SQLite's date functions read as a time with no zone (a day number among them), which the
# engine's reader reads as none.
ZONELESS = {"2026-01-01T00:00:00", "2026-01-01 00:00:00", "2090-01-01T00:00:00", "1"}
SQLITE_ONLY = {"+infinity", "not a time", "+.5"} | ZONELESS


def listed(engine):
    page = json.loads(engine.list_federation_keys("{}", None, 100, None))
    return sorted(item["key_id"] for item in page["items"])


def with_the_unread_row(engine, db, column, stored, beside_a_row_in_force):
    """The operator's ended row of A, the stranger's row of A whose window is then given `stored`
    (in force from filing until 2090 as filed), and, where asked, another row of A in force."""
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    rows = [UNREAD] + (["rv2-in-force"] if beside_a_row_in_force else [])
    for key_id in rows:
        assert engine.put_public_key(text(agent_row(under(AGENT, key_id), STRANGER, STRANGERS,
                                                    valid_from="2026-01-01T00:00:00Z",
                                                    valid_until="2090-01-01T00:00:00Z"))) is None
    if column:
        cast = "CAST(? AS timestamptz)" if db.kind == "postgres" else "?"
        # A row from that start on with no end is the widest window there is, the first a seek asks.
        ends = "valid_until = NULL, valid_from" if column.startswith("no end") else column
        db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET {ends} = {cast} WHERE key_id = ?",
                   (stored, UNREAD))


@pytest.mark.parametrize("beside_a_row_in_force", [True, False], ids=["beside a row in force", "alone"])
@pytest.mark.parametrize("column, stored", ENDS, ids=[f"{c}={s}" for c, s in ENDS])
def test_a_key_row_whose_window_does_not_read_is_out_of_force_alone(db, capfd, request, column, stored,
                                                                   beside_a_row_in_force):
    if db.kind == "postgres" and stored in SQLITE_ONLY:
        pytest.skip("no text of a timestamptz column")
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    with_the_unread_row(engine, db, column, stored, beside_a_row_in_force)
    capfd.readouterr()
    # The key stands on its other rows: in force beside a row in its window, else out of force (the
    # operator's row ended), as where the row's window reads and holds the instant or not.
    expected = beside_a_row_in_force or column is None
    assert in_force_at(engine, ASSERTED) is expected
    others = sorted([AGENT.key_id, "rv2-operator", "rv2-stranger"] + (["rv2-in-force"] if beside_a_row_in_force else []))
    assert listed(engine) == (others if column else sorted(others + [UNREAD]))
    if column is None:
        assert json.loads(engine.lookup_public_key(UNREAD))["key_id"] == UNREAD
        return
    with pytest.raises(RuntimeError, match="federation_backend"):
        engine.lookup_public_key(UNREAD)
    warned = capfd.readouterr().err
    assert f"key_id={UNREAD}" in warned and column.split(", ")[-1] in warned


# A key whose holder stands behind its one row, whose window is then given an end no instant
# reads: the key is out of force, and the refusal of its statement says why, naming the column,
# as the WARN does.
@pytest.mark.parametrize("column, stored", [("valid_until", "infinity"), ("valid_from", "-infinity"),
                                            ("valid_from", "not a time")])
def test_a_refusal_for_a_holders_row_whose_window_does_not_read_says_why(db, capfd, column, stored):
    if db.kind == "postgres" and stored in SQLITE_ONLY:
        pytest.skip("no text of a timestamptz column")
    engine = rodad_ovizara.Engine(db.dsn, "test-key")
    register_filers(engine)
    assert engine.put_public_key(text(record(AGENT, identity_ref=HONEST))) is None
    assert contribute(engine) is None
    cast = "CAST(? AS timestamptz)" if db.kind == "postgres" else "?"
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET {column} = {cast} WHERE key_id = ?",
               (stored, AGENT.key_id))
    capfd.readouterr()
    refusal = contribute(engine)
    assert refusal.startswith(OUT + "key's window does not parse (") and refusal.endswith(")"), refusal
    assert f"column {column}" in refusal, refusal
    warned = capfd.readouterr().err
    assert "key row out of force: its window does not parse" in warned and f"key_id={AGENT.key_id}" in warned, warned
