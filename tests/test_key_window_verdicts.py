"""A key's standing at a chosen instant, read among rows holding its keys whose windows end or
begin within the instant's own millisecond, fall on the binary spans' edges, begin before 1970 or
end in 9999, against the rule itself: the key is in force where a row holding it has
valid_from <= t < valid_until (no end: never ends). Both back-ends, judged at the envelope's
`asserted_at`."""

import datetime as dt
import random
import uuid

import pytest

from key_rows_apart import AGENT, DIMENSION, ENDED, OPERATOR, ROWS, STRANGER, STRANGERS, agent_row, register_filers
from test_attestations import attestation, put as put_attestation
from test_federation_keys import text
from test_signer_key_ids import copies_of_rows, under

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")

ASSERTED = "2026-09-01T12:00:00Z"
JUST_AFTER = "2026-09-01T12:00:00.0003Z"


def in_force_at(engine, asserted, key_id=AGENT.key_id):
    """Whether A's statement under `key_id` (the operator's row), asserted at `asserted`, is admitted."""
    statement = attestation(0, signer=AGENT, attesting_key_id=key_id, scrub_key_id=key_id,
                            attested_key_id=OPERATOR.key_id, asserted_at=asserted,
                            attestation_id=str(uuid.uuid4()),
                            envelope={"dimension": DIMENSION, "score": 1, "asserted_at": asserted})
    try:
        assert put_attestation(engine, statement) is None
    except ValueError as refused:
        assert refused.args[0] == "federation_federation_tier_unverified"
        return False
    return True


def file_signed(engine, rows):
    """The operator's ended row, then each of `rows` (key id, window) as the stranger's alias of A."""
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    for key_id, window in rows:
        assert engine.put_public_key(text(agent_row(under(AGENT, key_id), STRANGER, STRANGERS, **window))) is None


# Two rows whose windows meet the instant's millisecond: one of them holds the instant, the other
# does not, and in either filing order and whichever key id sorts last the key is in force. The
# row holding the instant must not be hidden by its neighbour in the same millisecond.
@pytest.mark.parametrize("rows", [
    # ends: one ended at the instant, one a fraction of a millisecond after it
    [("rv2-ms-a", {"valid_until": JUST_AFTER}), ("rv2-ms-b", {"valid_until": ASSERTED})],
    [("rv2-ms-b", {"valid_until": JUST_AFTER}), ("rv2-ms-a", {"valid_until": ASSERTED})],
    # starts: one begun at the instant, one a fraction of a millisecond after it
    [("rv2-ms-a", {"valid_from": JUST_AFTER}), ("rv2-ms-b", {"valid_from": ASSERTED})],
    [("rv2-ms-b", {"valid_from": ASSERTED}), ("rv2-ms-a", {"valid_from": JUST_AFTER})],
    # a window wholly within the millisecond holding the instant, beside an empty one there
    [("rv2-ms-a", {"valid_from": ASSERTED, "valid_until": JUST_AFTER}),
     ("rv2-ms-b", {"valid_from": ASSERTED, "valid_until": ASSERTED})],
], ids=["ended at it sorts last", "ended at it sorts first", "not begun filed first", "begun filed first",
        "within the millisecond beside an empty window"])
def test_a_row_holding_the_instant_is_not_hidden_by_a_neighbour_in_its_millisecond(store, rows):
    engine, _ = store
    file_signed(engine, rows)
    assert in_force_at(engine, ASSERTED)


# --- the rule against the read, on random rows written straight into the table -------------------

EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
# The origins the spans may count milliseconds from: SQLite's julian day 0 and PostgreSQL's
# earliest timestamptz are one instant (4714-11-24 BC, noon and midnight apart aside).
ORIGINS_MS = [0, -210866803200000, -210866760000000]


def iso(ms, us=0):
    t = EPOCH + dt.timedelta(milliseconds=ms, microseconds=us)
    return f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}.{t.microsecond:06d}Z"


def ms_of(year, month=1, day=1):
    return int((dt.datetime(year, month, day, tzinfo=dt.timezone.utc) - EPOCH).total_seconds() * 1000)


def boundaries(rng):
    """Milliseconds a span's level may turn on: multiples of powers of two from either origin."""
    origin = rng.choice(ORIGINS_MS)
    level = rng.randrange(0, 49)
    lo, hi = ms_of(1, 1, 2), ms_of(9999, 12, 30)
    k = rng.randrange((lo - origin) >> level, ((hi - origin) >> level) + 1)
    return origin + (k << level) + rng.choice([-1, 0, 0, 1])


def instants(rng):
    picks = [ms_of(1970), ms_of(1969, 12, 31) + 86399999, ms_of(2026, 9, 1), ms_of(1, 1, 2), ms_of(9999, 12, 30)]
    return [rng.choice(picks + [boundaries(rng)]) for _ in range(3)]


def window_around(rng, t):
    """A window near the instant `t` (ms): ends drawn from its millisecond, its span edges, far off."""
    def near():
        kind = rng.randrange(5)
        if kind == 0:
            return t, rng.choice([0, 0, 1, 500, 999])
        if kind == 1:
            return t + rng.choice([-1, 1, -2, 2]), rng.choice([0, 999])
        if kind == 2:
            return boundaries(rng), 0
        if kind == 3:
            return t + rng.choice([-1, 1]) * (1 << rng.randrange(0, 40)), 0
        return rng.choice([ms_of(1, 1, 2), ms_of(1969, 6, 1), ms_of(1970), ms_of(9999, 12, 30)]), 0

    start, end = near(), near()
    if rng.random() < 0.15:
        end = None
    elif rng.random() < 0.7 and end < start:
        start, end = end, start
    return start, end


def clamp(point):
    lo, hi = ms_of(1, 1, 2), ms_of(9999, 12, 31) - 1
    return min(max(point[0], lo), hi), point[1]


def rule(windows, t):
    """The key is in force at `t` ((ms, us)) where a window holds it."""
    at = t[0] * 1000 + t[1]
    for start, end in windows:
        s = start[0] * 1000 + start[1]
        if s <= at and (end is None or at < end[0] * 1000 + end[1]):
            return True
    return False


def case(seed):
    rng = random.Random(seed)
    ts = [clamp((ms, rng.choice([0, 0, 400, 999]))) for ms in instants(rng)]
    windows = []
    for _ in range(rng.randrange(2, 7)):
        t = rng.choice(ts)[0]
        start, end = window_around(rng, t)
        windows.append((clamp(start), None if end is None else clamp(end)))
    return windows, ts


def file_straight(db, windows, seed):
    instant = "?" if db.kind == "sqlite" else "CAST(? AS timestamptz)"
    given = {"key_id": "?", "pubkey_ed25519_base64": "?", "pubkey_ml_dsa_65_base64": "?", "valid_from": instant,
             "valid_until": instant}
    rows = [(f"rv2-drawn-{seed}-{i:02d}", AGENT.ed_pub, AGENT.ml_pub, iso(*start), None if end is None else iso(*end),
             STRANGER.key_id) for i, (start, end) in enumerate(windows)]
    copies_of_rows(db, given, rows)


# Seeds drawn in batches, the rows of one seed taken out before the next is filed.
BATCHES, PER_BATCH = 8, 75


@pytest.mark.parametrize("batch", range(BATCHES))
def test_a_keys_standing_at_drawn_instants_is_the_rules(store, batch):
    engine, db = store
    register_filers(engine)
    assert engine.put_public_key(text(ROWS["operator's"](**ENDED))) is None
    table = db.table("reruzuver", "federation_keys")
    wrong = []
    for seed in range(batch * PER_BATCH, (batch + 1) * PER_BATCH):
        windows, ts = case(seed)
        file_straight(db, windows, seed)
        for t in ts:
            if in_force_at(engine, iso(*t)) != rule(windows, t):
                wrong.append((seed, iso(*t), [(iso(*s), e and iso(*e)) for s, e in windows]))
        db.execute(f"DELETE FROM {table} WHERE key_id LIKE ?", ("rv2-drawn-%",))
    assert wrong == []
