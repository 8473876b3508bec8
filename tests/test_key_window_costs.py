"""What rows a stranger files holding a key cost the reads of the key's standing and the put of
one more row holding it, on both back-ends: each is a few seeks into the rows of the key, so
thousands of the stranger's rows, of whatever window, cost what a few hundred do.

The stranger's rows are written straight into the key table (copies of its own registered row,
the key and the window put in): signing that many would take minutes."""

import itertools
import json

import pytest

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_blob_holders import fastest, rows_read  # noqa: E402
from test_federation_keys import Key, record, text  # noqa: E402
from test_node_contributions import envelope, page  # noqa: E402
from test_signer_key_ids import copies_of_rows, fastest_under, under  # noqa: E402

OPERATOR, STRANGER = Key(66, "window-costs-operator"), Key(67, "window-costs-stranger")
AGENT = Key(68, "window-costs-agent")  # its one row the operator's, from 2026-01-01 with no end


def file_windows(db, count, first, window):
    """`count` rows the stranger vouched for holding the agent's keys, each in `window`."""
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?", "valid_from": instant,
             "valid_until": instant}
    copies_of_rows(db, given, [(f"window-costs-{i}", AGENT.ed_pub, AGENT.ml_pub, *window, STRANGER.key_id)
                               for i in range(first, first + count)])


def flat_beside(db, call, flood):
    """`call`'s cost beside 3,000 of the rows `flood(count, first)` files and beside 250: the fastest
    of several windows of runs, under twice the first, and on PostgreSQL no more key rows read."""
    if db.kind == "postgres":
        # The server's own analysis of the growing table would change the plans between the counts.
        db.execute("ALTER TABLE reruzuver.federation_keys SET (autovacuum_enabled = false)")
    window = lambda: fastest(call, times=5, batch=5)
    flood(250, 0)
    few = window()
    few_rows = rows_read(db, call, "federation_keys") if db.kind == "postgres" else 0
    flood(2750, 250)
    many = fastest_under(2 * few, window)
    many_rows = rows_read(db, call, "federation_keys") if db.kind == "postgres" else 0
    assert many < 2 * few, (few, many)
    assert many_rows <= few_rows + 10, (few_rows, many_rows)


@pytest.fixture
def vouched(store):
    """The operator's agent, its one row the operator's, beside the stranger's own key."""
    engine, db = store
    for key in (OPERATOR, STRANGER):
        assert engine.put_public_key(text(record(key))) is None
    assert engine.put_public_key(text(record(AGENT, scrubber=OPERATOR))) is None
    return engine, db


# Windows of the stranger's rows, beside the agent's row (in its window from 2026-01-01): each
# shape, where a read steps over the rows of the key in the order of one end or the other, is one
# that read would step over one by one.
WINDOWS = {
    "not-yet-begun": ("2099-01-01T00:00:00Z", "2099-06-01T00:00:00Z"),
    "ended-begun-after": ("2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"),
    "in-window-ending-later": ("2026-02-01T00:00:00Z", "2098-01-01T00:00:00Z"),
    "inverted-ending-before": ("2099-01-01T00:00:00Z", "2025-06-01T00:00:00Z"),
}


# The agent's contribution (its standing read among every row holding its key, none of them its
# own) costs what it did beside a few of the stranger's rows, however many the stranger files.
@pytest.mark.parametrize("window", WINDOWS.values(), ids=WINDOWS.keys())
def test_a_vouched_authors_standing_costs_the_same_beside_a_strangers_rows_of_any_window(vouched, window):
    engine, db = vouched
    envelopes = (json.dumps(envelope(author=AGENT)) for _ in itertools.count())
    flat_beside(db, lambda: engine.nuvranode_put_contribution(next(envelopes)),
                lambda count, first: file_windows(db, count, first, window))
    assert len(page(engine, limit=500)["items"]) > 0


# One more row holding the agent's key, under a new key id the operator signs: whether another
# row holding the key was registered with the same bytes is one seek, not a read of every row
# holding the key; the row is filed.
def test_one_more_row_of_a_key_costs_the_same_beside_however_many_rows_hold_it(vouched):
    engine, db = vouched
    rows = iter([text(record(under(AGENT, f"window-costs-more-{i}"), scrubber=OPERATOR)) for i in range(400)])
    flat_beside(db, lambda: engine.put_public_key(next(rows)),
                lambda count, first: file_windows(db, count, first, WINDOWS["not-yet-begun"]))
    assert json.loads(engine.lookup_public_key("window-costs-more-0"))["pubkey_ed25519_base64"] == AGENT.ed_pub


# A statement the agent signs with both its keys under the operator's row, which has ended, stands
# on the rows holding both its keys (here the stranger's alias, in its window): rows holding the
# agent's Ed25519 key beside other ML-DSA-65 keys, begun after the alias row and still in their
# windows, are other signers' and cost the statement's check nothing, however many there are; the
# statement is filed.
def test_a_statement_costs_the_same_beside_rows_holding_its_ed25519_key_beside_other_ml_dsa_keys(store):
    import base64
    import os
    import uuid

    from test_attestations import Key as Signer, attestation, put

    engine, db = store
    agent = Signer(69, AGENT.key_id)
    for key in (OPERATOR, STRANGER):
        assert engine.put_public_key(text(record(key))) is None
    assert engine.put_public_key(text(record(agent, scrubber=OPERATOR, valid_until="2026-06-01T00:00:00Z"))) is None
    assert engine.put_public_key(text(record(under(agent, "window-costs-alias"), scrubber=STRANGER))) is None
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?", "valid_from": instant,
             "valid_until": instant}

    def flood(count, first):
        copies_of_rows(db, given, [(f"window-costs-halves-{i}", agent.ed_pub, base64.b64encode(os.urandom(1952)).decode(),
                                    *WINDOWS["in-window-ending-later"], STRANGER.key_id)
                                   for i in range(first, first + count)])

    def statement():
        assert put(engine, attestation(signer=agent, attesting_key_id=agent.key_id, scrub_key_id=agent.key_id,
                                       attested_key_id=OPERATOR.key_id, attestation_id=str(uuid.uuid4()),
                                       envelope={"dimension": "window-costs:v1", "score": 1})) is None

    flat_beside(db, statement, flood)


def move_to_the_tables_end(db, key_id):
    """The row written again after the flood, as a row filed after a stranger's flood is."""
    t = db.table("reruzuver", "federation_keys")
    db.execute(f"CREATE TEMP TABLE IF NOT EXISTS moved AS SELECT * FROM {t} WHERE false")
    db.execute("DELETE FROM moved")
    db.execute(f"INSERT INTO moved SELECT * FROM {t} WHERE key_id = ?", (key_id,))
    db.execute(f"DELETE FROM {t} WHERE key_id = ?", (key_id,))
    db.execute(f"INSERT INTO {t} SELECT * FROM moved")
    if db.kind == "postgres":
        db.execute(f"ANALYZE {t}")


# The same beside a stranger's rows filed before the agent's row, ended or empty: however the
# table's order and statistics fall, the read seeks the row in its window.
@pytest.mark.parametrize("window", [("2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z"),
                                    ("2026-06-01T00:00:00Z", "2026-06-01T00:00:00Z")], ids=["ended before", "empty"])
def test_an_authors_standing_costs_the_same_beside_a_strangers_rows_filed_before_its_own(vouched, window):
    engine, db = vouched
    envelopes = (json.dumps(envelope(author=AGENT)) for _ in itertools.count())

    def flood(count, first):
        file_windows(db, count, first, window)
        move_to_the_tables_end(db, AGENT.key_id)

    flat_beside(db, lambda: engine.nuvranode_put_contribution(next(envelopes)), flood)
