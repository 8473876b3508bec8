"""What a stranger's rows filed within the very millisecond a statement is asserted at cost the
check of the statement's signer: rows whose windows begin and end there (empty, or inverted by a
fraction of a millisecond) are in no wider span, so each read of the key's standing at that
instant must still cost what it does beside a few of them."""

import uuid

import pytest

from key_rows_apart import AGENT, DIMENSION, ENDED, OPERATOR, ROWS, STRANGER, STRANGERS, agent_row, register_filers
from test_attestations import attestation, put as put_attestation
from test_federation_keys import text
from test_key_window_costs import flat_beside
from test_signer_key_ids import copies_of_rows, under

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

ASSERTED = "2026-09-01T12:00:00.000500Z"


@pytest.mark.parametrize("window", [(ASSERTED, ASSERTED), ("2026-09-01T12:00:00.000900Z", "2026-09-01T12:00:00.000100Z"),
                                    ("2026-09-01T12:00:00.000000Z", "2026-09-01T12:00:00.000400Z")],
                         ids=["empty at the instant", "inverted within its millisecond", "ended within it"])
def test_a_statements_check_costs_the_same_beside_a_strangers_rows_in_its_millisecond(store, window):
    engine, db = store
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    # The row keeping the key in force has an end, so its span is one of the levels asked after
    # the millisecond's own.
    assert engine.put_public_key(text(agent_row(under(AGENT, "rv2-costs-alias"), STRANGER, STRANGERS,
                                                valid_until="2027-06-01T00:00:00Z"))) is None
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?", "valid_from": instant,
             "valid_until": instant}

    def flood(count, first):
        copies_of_rows(db, given, [(f"rv2-costs-{i}", AGENT.ed_pub, AGENT.ml_pub, *window, STRANGER.key_id)
                                   for i in range(first, first + count)])

    def statement():
        assert put_attestation(engine, attestation(
            0, signer=AGENT, attesting_key_id=AGENT.key_id, scrub_key_id=AGENT.key_id,
            attested_key_id=OPERATOR.key_id, asserted_at=ASSERTED, attestation_id=str(uuid.uuid4()),
            envelope={"dimension": DIMENSION, "score": 1, "asserted_at": ASSERTED})) is None

    flat_beside(db, statement, flood)
