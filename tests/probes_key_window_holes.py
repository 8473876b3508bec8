"""Probes of holes reported, not mended (each fails on the tree where it was written): run with
`pytest probes_key_window_holes.py` (not collected by the suite, whose files are test_*.py).

- PostgreSQL: the read of a row in its window is a sequential scan where the statistics say many
  rows hold the key; rows a stranger filed before the agent's row are each read by every standing
  check (rows read grow with them).
- SQLite: rows whose window lies within the millisecond of the instant a statement is asserted at
  (level 0 of the binary spans) are stepped over one by one where no row holding the keys is in
  its window (the key out of force: the read of the rows begun within that millisecond runs).
- SQLite: a row ending within the last half millisecond of 9999 has no julianday: no read sees it,
  and the key it keeps in force is refused."""

import itertools
import json
import uuid

import pytest

from key_rows_apart import (AGENT, DIMENSION, ENDED, OPERATOR, ROWS, contribute, register_filers)
from test_attestations import Key as Signer, attestation, put
from test_federation_keys import record, text
from test_key_window_costs import AGENT as CAGENT, OPERATOR as COPERATOR, STRANGER as CSTRANGER, file_windows, \
    flat_beside, vouched  # noqa: F401 (fixture)
from test_node_contributions import envelope
from test_signer_key_ids import copies_of_rows, under

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")


def move_to_the_tables_end(db, key_id):
    """The row re-written after the flood, as a row filed after a stranger's flood is."""
    t = db.table("reruzuver", "federation_keys")
    db.execute(f"CREATE TEMP TABLE IF NOT EXISTS moved AS SELECT * FROM {t} WHERE false")
    db.execute("DELETE FROM moved")
    db.execute(f"INSERT INTO moved SELECT * FROM {t} WHERE key_id = ?", (key_id,))
    db.execute(f"DELETE FROM {t} WHERE key_id = ?", (key_id,))
    db.execute(f"INSERT INTO {t} SELECT * FROM moved")
    if db.kind == "postgres":
        db.execute(f"ANALYZE {t}")


@pytest.mark.parametrize("window", [("2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z"),
                                    ("2026-06-01T00:00:00Z", "2026-06-01T00:00:00Z")], ids=["ended before", "empty"])
def test_a_flood_filed_before_the_agents_row(vouched, window):
    engine, db = vouched
    envelopes = (json.dumps(envelope(author=CAGENT)) for _ in itertools.count())

    def flood(count, first):
        file_windows(db, count, first, window)
        move_to_the_tables_end(db, CAGENT.key_id)
    flat_beside(db, lambda: engine.nuvranode_put_contribution(next(envelopes)), flood)


@pytest.mark.parametrize("window", [("2026-09-01T12:00:00Z", "2026-09-01T12:00:00Z"),
                                    ("2026-09-01T11:59:59.9996Z", "2026-09-01T11:59:59.9998Z")],
                         ids=["empty at the instant", "within its millisecond, before it"])
def test_rows_within_the_instants_millisecond(store, window):
    engine, db = store
    agent = Signer(69, CAGENT.key_id)
    for key in (COPERATOR, CSTRANGER):
        assert engine.put_public_key(text(record(key))) is None
    assert engine.put_public_key(text(record(agent, scrubber=COPERATOR, valid_until="2026-06-01T00:00:00Z"))) is None
    assert engine.put_public_key(text(record(under(agent, "window-costs-alias"), scrubber=CSTRANGER,
                                             valid_until="2026-06-01T00:00:00Z"))) is None
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "valid_from": instant, "valid_until": instant}

    def flood(count, first):
        copies_of_rows(db, given, [(f"window-costs-l0-{i}", *window, "window-costs-alias")
                                   for i in range(first, first + count)])

    def statement():
        at = "2026-09-01T12:00:00Z"
        with pytest.raises(ValueError):  # every row holding the keys has ended
            put(engine, attestation(signer=agent, attesting_key_id=agent.key_id, scrub_key_id=agent.key_id,
                                    attested_key_id=COPERATOR.key_id, attestation_id=str(uuid.uuid4()),
                                    asserted_at=at,
                                    envelope={"dimension": "window-costs:v1", "score": 1, "asserted_at": at}))

    flat_beside(db, statement, flood)


def test_a_row_ending_in_the_last_half_millisecond_of_9999(store):
    engine, _ = store
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    assert engine.put_public_key(text(ROWS["stranger's"](valid_until="9999-12-31T23:59:59.999999Z"))) is None
    assert contribute(engine) is None
