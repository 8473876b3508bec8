"""An operator's agent beside a stranger's row holding its keys (tests/key_rows_apart.py), on both
back-ends and in both filing orders: the ended row a refusal names where two rows ended, and where
their ends tie; one standing for the key whether it signs a contribution or a statement under the
operator's id; and the erasure of the stranger's row once the key's holder registered its own."""

import pytest

from key_rows_apart import (AGENT, ALIAS, DIMENSION, ENDED, HONEST, OPERATOR, ORDERS, ROWS, STRANGER, STRANGERS,
                            agent_row, contribute, erase, file_rows, register_filers)
from test_attestations import attestation, put as put_attestation
from test_federation_keys import record, text
from test_signer_key_ids import under

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

OUT = "signature: author key is out of force: "
EARLIER = {"valid_until": "2026-03-01T00:00:00Z"}
# A window that ends where the operator's ended row does and begins after both ends.
INVERTED = {"valid_from": "2099-01-01T00:00:00Z", "valid_until": ENDED["valid_until"]}
ORDER_IDS = ["operator first", "stranger first"]


# The ended row that ended last is named, whichever row it is and whichever was filed first; where
# both end at one instant, the same row is named in both orders.
@pytest.mark.parametrize("order", ORDERS, ids=ORDER_IDS)
@pytest.mark.parametrize("operators, strangers, refusal", [
    (ENDED, EARLIER, OUT + "key expired at 2026-06-01T00:00:00Z"),
    (EARLIER, ENDED, OUT + "key expired at 2026-06-01T00:00:00Z"),
    (ENDED, INVERTED, OUT + "key is not valid before 2099-01-01T00:00:00Z"),
], ids=["operator's ended last", "stranger's ended last", "ends tie"])
def test_the_ended_row_named_is_the_last_to_end_in_any_order(store, order, operators, strangers, refusal):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, order, {"operator's": operators, "stranger's": strangers})
    assert contribute(engine) == refusal


def score_under_the_agents_id(engine):
    """A's score under the operator's row's key id: None where admitted, else the refusal's class
    and first argument."""
    from key_rows_apart import score
    from test_attestations import put as put_attestation

    try:
        assert put_attestation(engine, score()) is None
    except ValueError as refused:
        return refused.args[0]
    return None


# The operator's row has ended (or not), the stranger's is in its window (or ended): the key is in
# force where either row is, on the contribution's path and on the statement's under the operator's
# id alike, since the engine cannot tell whose row keeps it in force.
@pytest.mark.parametrize("order", ORDERS, ids=ORDER_IDS)
@pytest.mark.parametrize("operators, strangers, in_force", [
    ({}, {}, True),
    (ENDED, {}, True),
    (ENDED, ENDED, False),
], ids=["both in window", "operator's ended", "both ended"])
def test_a_keys_standing_is_one_on_every_path(store, order, operators, strangers, in_force):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, order, {"operator's": operators, "stranger's": strangers})
    assert (contribute(engine) is None) == in_force
    assert score_under_the_agents_id(engine) == (None if in_force else "federation_federation_tier_unverified")


# Where the key's holder registered a row of its own after the stranger's, the stranger's row is the
# stranger's word about another's key: its erasure takes its traces and nothing of the key's rows.
# Control: with no row of the holder's, the stranger's erasure takes its own row.
@pytest.mark.parametrize("own", [True, False], ids=["holder registered its own", "no row of the holder's"])
def test_the_strangers_erasure_once_the_holder_registered_its_own(store, own):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ["stranger's"])
    mine = under(AGENT, "rv2-agents-own")
    if own:
        assert engine.put_public_key(text(record(mine))) is None
    result = engine.delete_traces_for_agent(STRANGERS, ALIAS.key_id, include_federation_key=True)
    assert result["federation_keys_deleted"] == (0 if own else 1)
    assert (engine.lookup_public_key(ALIAS.key_id) is None) == (not own)
    assert (engine.lookup_public_key(mine.key_id) is None) == (not own)


# A row holding A's Ed25519 key beside the stranger's own ML-DSA-65 key is another signer's: for a
# statement under the operator's id, which A signs with both keys, it neither puts the key out of
# force by ending or beginning beside the rows holding both, nor hides them, nor keeps the key in
# force once they have all ended, whichever window it holds and in whichever order it was filed.
MIXED = under(AGENT, "rv2-mixed-halves")
MIXED.ml, MIXED.ml_pub = STRANGER.ml, STRANGER.ml_pub
LATER = {"valid_from": "2026-02-01T00:00:00Z"}


@pytest.mark.parametrize("mixed_first", [False, True], ids=["mixed row filed last", "mixed row filed first"])
@pytest.mark.parametrize("windows, in_force", [
    ({"operator's": ENDED, "mixed": {"valid_until": "2026-09-01T00:00:00Z"}}, False),
    ({"operator's": ENDED, "mixed": {"valid_from": "2026-06-15T00:00:00Z", "valid_until": "2026-12-01T00:00:00Z"}},
     False),
    ({"operator's": ENDED, "stranger's": {}, "mixed": LATER}, True),
    ({"operator's": ENDED, "stranger's": {}, "mixed": {"valid_until": "2026-09-01T00:00:00Z"}}, True),
    ({"operator's": {}, "mixed": {"valid_from": "2099-01-01T00:00:00Z"}}, True),
    ({"operator's": ENDED, "mixed": {}}, False),
], ids=["ended after the operator's", "began and ended after it", "in window beside an alias in window",
        "ended beside an alias in window", "not begun beside the operator's in window", "in window beside none"])
def test_a_row_holding_another_ml_dsa_key_leaves_the_statements_standing_alone(store, mixed_first, windows,
                                                                               in_force):
    engine, _ = store
    register_filers(engine)
    order = [w for w in ("operator's", "stranger's") if w in windows]
    rows = dict(ROWS, mixed=lambda **window: agent_row(MIXED, STRANGER, STRANGERS, **window))
    for whose in (["mixed"] + order if mixed_first else order + ["mixed"]):
        assert engine.put_public_key(text(rows[whose](**windows[whose]))) is None
    assert score_under_the_agents_id(engine) == (None if in_force else "federation_federation_tier_unverified")


# A statement asserted at an instant, under the operator's row, which has ended: a row the stranger
# files holding A's keys whose window begins within the millisecond after that instant (SQLite reads
# a time to the millisecond) has not begun, and neither hides the alias row in its window nor keeps
# the key in force; one beginning at the instant, or ending just after it, is in its window there.
ASSERTED = "2026-09-01T12:00:00Z"
JUST_AFTER, A_MILLISECOND_ON = "2026-09-01T12:00:00.0003Z", "2026-09-01T12:00:00.0013Z"
ALIAS_ENDING_LATER = {"valid_until": "2027-06-01T00:00:00Z"}


@pytest.mark.parametrize("third_first", [False, True], ids=["third row filed last", "third row filed first"])
@pytest.mark.parametrize("aliases, thirds, in_force", [
    (ALIAS_ENDING_LATER, {"valid_from": JUST_AFTER}, True),
    (ALIAS_ENDING_LATER, {"valid_from": JUST_AFTER, "valid_until": A_MILLISECOND_ON}, True),
    (ENDED, {"valid_from": JUST_AFTER}, False),
    (ENDED, {"valid_from": ASSERTED}, True),
    (ENDED, {"valid_until": JUST_AFTER}, True),
    (ENDED, {"valid_until": ASSERTED}, False),
], ids=["begins just after, beside an alias in window", "a millisecond's window just after, beside it",
        "begins just after, beside none", "begins at the instant", "ends just after", "ends at the instant"])
def test_a_window_beginning_within_the_millisecond_after_the_instant_has_not_begun(store, third_first, aliases,
                                                                                    thirds, in_force):
    engine, _ = store
    register_filers(engine)
    rows = [ROWS["operator's"](**ENDED), ROWS["stranger's"](**aliases)]
    third = agent_row(under(AGENT, "rv2-third-row"), STRANGER, STRANGERS, **thirds)
    for row in ([third] + rows if third_first else rows + [third]):
        assert engine.put_public_key(text(row)) is None
    # The envelope states when it was asserted: the key is judged at that instant.
    statement = attestation(0, signer=AGENT, attesting_key_id=AGENT.key_id, scrub_key_id=AGENT.key_id,
                            attested_key_id=OPERATOR.key_id, asserted_at=ASSERTED,
                            envelope={"dimension": DIMENSION, "score": 1, "asserted_at": ASSERTED})
    if in_force:
        assert put_attestation(engine, statement) is None
    else:
        with pytest.raises(ValueError) as refused:
            put_attestation(engine, statement)
        assert refused.value.args[0] == "federation_federation_tier_unverified"


# A statement asserted within the last millisecond of 9999, which SQLite's reading of a time does
# not reach, is judged as one asserted earlier: where every row holding A's keys has ended, A's key
# is out of force then too.
@pytest.mark.parametrize("asserted", ["9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.9995Z",
                                      "9999-12-31T23:59:59.999999Z"])
def test_a_statement_asserted_at_the_end_of_9999_finds_the_rows_ended(store, asserted):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ORDERS[0], {"operator's": ENDED, "stranger's": ENDED})
    statement = attestation(0, signer=AGENT, attesting_key_id=AGENT.key_id, scrub_key_id=AGENT.key_id,
                            attested_key_id=OPERATOR.key_id, asserted_at=asserted,
                            envelope={"dimension": DIMENSION, "score": 1, "asserted_at": asserted})
    with pytest.raises(ValueError) as refused:
        put_attestation(engine, statement)
    assert refused.value.args[0] == "federation_federation_tier_unverified"


# The operator's row has ended; the stranger's alias row holding A's keys is in its window now
# however long ago it began or however far off it ends: years before 1970, windows across it and
# windows to the end of 9999 are read as any other, and an alias row that ended before 1970, or
# around it, keeps nothing in force.
@pytest.mark.parametrize("operators_first", [True, False], ids=["operator's filed first", "alias filed first"])
@pytest.mark.parametrize("aliases, in_force", [
    ({"valid_from": "1969-06-01T00:00:00Z", "valid_until": "2099-01-01T00:00:00Z"}, True),
    ({"valid_from": "0001-01-01T00:00:00Z", "valid_until": "2099-01-01T00:00:00Z"}, True),
    ({"valid_from": "1969-12-31T23:59:59.999Z", "valid_until": "2099-01-01T00:00:00Z"}, True),
    ({"valid_from": "0001-01-01T00:00:00Z"}, True),
    ({"valid_until": "9999-12-31T23:59:59Z"}, True),
    ({"valid_from": "1969-06-01T00:00:00Z", "valid_until": "9999-12-31T23:59:59Z"}, True),
    ({"valid_from": "1950-01-01T00:00:00Z", "valid_until": "1969-01-01T00:00:00Z"}, False),
    ({"valid_from": "1969-12-31T23:59:59.999Z", "valid_until": "1970-01-01T00:00:00.001Z"}, False),
], ids=["across 1970", "from the year 1", "from the last millisecond before 1970", "from the year 1 with no end",
        "to the end of 9999", "across 1970 to the end of 9999", "ended before 1970", "ended just after 1970 began"])
def test_a_window_begun_before_1970_or_ending_far_off_is_read_as_any_other(store, operators_first, aliases,
                                                                          in_force):
    engine, _ = store
    register_filers(engine)
    file_rows(engine, ORDERS[0 if operators_first else 1], {"operator's": ENDED, "stranger's": aliases})
    assert score_under_the_agents_id(engine) == (None if in_force else "federation_federation_tier_unverified")
