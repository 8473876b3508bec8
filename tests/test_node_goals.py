"""Governance goals on both back-ends: declaring a goal write-once, reading it back in its JSON form,
retiring it once (the row hash follows the retirement), and the filtered listing."""

import hashlib
import json
import uuid

import pytest

import rodad_ovizara
from conftest import raises

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_federation_keys import Key, record, text  # noqa: E402

DECLARER = Key(61, "goal-declarer")
OTHER = Key(62, "goal-other")
GID = "6f1c1c7e-2b9a-4d4e-9a51-0c3f5d2a7b10"


def goal(goal_id=GID, declarer=DECLARER, at="2026-03-01T10:00:00Z", text_="grow the commons", scope=None,
         dimension="justice", **changes):
    g = {"goal_id": goal_id, "declared_by_key_id": declarer.key_id, "declared_at": at, "goal_text": text_,
         "scope": scope or {"kind": "single_declarer"},
         "meta_goal_alignment": {"dimension": dimension, "rationale": "why not"}}
    g.update(changes)
    return g


def row_hash(g):
    body = {k: v for k, v in g.items() if v is not None}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


@pytest.fixture
def goals(engine):
    for key in (DECLARER, OTHER):
        engine.put_public_key(text(record(key)))
    return engine


@pytest.fixture
def direct(db, make_engine):
    """An engine on a database this test can also reach directly."""
    engine = make_engine(dsn=db.dsn)
    for key in (DECLARER, OTHER):
        engine.put_public_key(text(record(key)))
    return engine, db


def stored_row(db, goal_id):
    return db.execute(f"SELECT {db.as_text('retired_at')}, vazariv_row_hash, goal_text_canonical FROM "
                      f"{db.table('reruzuver', 'goals')} WHERE goal_id = ?", (goal_id,)).fetchone()


def count(db):
    return db.execute(f"SELECT count(*) FROM {db.table('reruzuver', 'goals')}").fetchone()[0]


def test_put_get_round_trip_in_json_form(goals):
    g = goal(scope={"kind": "cohort", "cohort_id": "c1"},
             meta_goal_alignment={"dimension": "wonder", "rationale": "r",
                                  "deliberation_ref": {"artifact_type": "thread", "artifact_id": "t-9"}})
    assert goals.nuvranode_put_goal_json(json.dumps(g)) is None
    assert goals.nuvranode_get_goal_json(GID) == json.dumps(g, separators=(",", ":"))
    assert goals.nuvranode_get_goal_json(str(uuid.uuid4())) is None


@pytest.mark.parametrize("given, expected", [
    ("2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z"),
    ("2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.500Z"),
    ("2026-03-01T10:00:00.123456Z", "2026-03-01T10:00:00.123456Z"),
    ("2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00Z"),
])
def test_declared_at_is_written_in_utc_with_fewest_digits(goals, given, expected):
    goals.nuvranode_put_goal_json(json.dumps(goal(at=given)))
    assert json.loads(goals.nuvranode_get_goal_json(GID))["declared_at"] == expected


@pytest.mark.parametrize("field", ["declared_at", "retired_at"])
def test_times_below_the_microsecond_are_refused_naming_the_field(direct, field):
    engine, db = direct
    g = goal(**{field: "2026-03-01T10:00:00.123456789Z"})
    raises(ValueError, f"Goal JSON decode: {field} has digits below the microsecond, which the store does not keep",
           engine.nuvranode_put_goal_json, json.dumps(g))
    assert count(db) == 0


@pytest.mark.parametrize("form", [GID.upper(), "{" + GID + "}", "urn:uuid:" + GID, GID.replace("-", "")])
def test_other_uuid_forms_store_the_lowercase_id(goals, form):
    goals.nuvranode_put_goal_json(json.dumps(goal(goal_id=form)))
    assert json.loads(goals.nuvranode_get_goal_json(GID))["goal_id"] == GID
    assert goals.nuvranode_put_goal_json(json.dumps(goal())) is None  # the same goal again


def test_same_goal_twice_is_one_row_and_different_content_conflicts(direct):
    engine, db = direct
    engine.nuvranode_put_goal_json(json.dumps(goal()))
    engine.nuvranode_put_goal_json(json.dumps(goal(extra_key="ignored")))
    assert count(db) == 1
    # The hash covers the text as declared: whitespace alone makes another goal.
    raises(ValueError, "federation_conflict", engine.nuvranode_put_goal_json,
           json.dumps(goal(text_="grow  the commons")))
    assert stored_row(db, GID)[1] == row_hash(goal())


def test_null_retired_at_is_the_same_goal(goals):
    goals.nuvranode_put_goal_json(json.dumps(goal()))
    assert goals.nuvranode_put_goal_json(json.dumps(goal(retired_at=None))) is None


def test_unregistered_declarer_is_refused_and_nothing_stored(direct):
    engine, db = direct
    raises(ValueError, "federation_invalid_argument", engine.nuvranode_put_goal_json,
           json.dumps(goal(declarer=Key(63, "nobody"))))
    assert count(db) == 0


def test_canonical_text_collapses_whitespace_but_get_returns_it_unchanged(direct):
    engine, db = direct
    declared = " \tgrow\n\nthe   commons \r\n"
    engine.nuvranode_put_goal_json(json.dumps(goal(text_=declared)))
    assert stored_row(db, GID)[2] == "grow the commons"
    assert json.loads(engine.nuvranode_get_goal_json(GID))["goal_text"] == declared


@pytest.mark.parametrize("doc, fragment", [
    ({k: v for k, v in goal().items() if k != "meta_goal_alignment"}, "missing field `meta_goal_alignment`"),
    ({k: v for k, v in goal().items() if k not in ("goal_id", "scope")}, "missing field `goal_id`"),
    (goal(scope={"kind": "cohort"}), "missing field `cohort_id`"),
    (goal(goal_id="not-a-uuid"), "UUID parsing failed: "),
    (goal(dimension="Justice"), "Justice"),
    (goal(scope={"kind": "team"}), "single_declarer"),
    (goal(at="2026-03-01"), " at line 1 column "),
])
def test_malformed_goals_are_refused_before_the_store(direct, doc, fragment):
    engine, db = direct
    with pytest.raises(ValueError) as exc:
        engine.nuvranode_put_goal_json(json.dumps(doc))
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("Goal JSON decode: ") and fragment in str(exc.value)
    assert count(db) == 0


def test_repeated_key_and_trailing_text_are_refused(goals):
    body = json.dumps(goal())
    for doc in (body[:-1] + ', "goal_text": "again"}', body + " x"):
        with pytest.raises(ValueError, match="^Goal JSON decode: "):
            goals.nuvranode_put_goal_json(doc)
    with pytest.raises(ValueError, match="duplicate field `goal_text`"):
        goals.nuvranode_put_goal_json(body[:-1] + ', "goal_text": "again"}')


def test_cohort_with_empty_id_is_stored(goals):
    goals.nuvranode_put_goal_json(json.dumps(goal(scope={"kind": "cohort", "cohort_id": ""})))
    assert json.loads(goals.nuvranode_get_goal_json(GID))["scope"] == {"kind": "cohort", "cohort_id": ""}


def test_retire_keeps_the_first_time_and_rehashes(direct):
    engine, db = direct
    engine.nuvranode_put_goal_json(json.dumps(goal()))
    assert engine.nuvranode_retire_goal_json(GID, "2026-04-01T00:00:00+01:00") is None
    assert engine.nuvranode_retire_goal_json(GID, "2026-05-01T00:00:00Z") is None
    got = json.loads(engine.nuvranode_get_goal_json(GID))
    assert got["retired_at"] == "2026-03-31T23:00:00Z"
    assert stored_row(db, GID)[1] == row_hash(got)
    # The live goal as first declared is still the same goal; a different retirement is not.
    assert engine.nuvranode_put_goal_json(json.dumps(goal())) is None
    raises(ValueError, "federation_conflict", engine.nuvranode_put_goal_json,
           json.dumps(goal(retired_at="2026-05-01T00:00:00Z")))
    assert json.loads(engine.nuvranode_get_goal_json(GID))["retired_at"] == "2026-03-31T23:00:00Z"


def test_goal_put_retired_is_stored_retired(goals):
    g = goal(retired_at="2026-03-02T00:00:00Z")
    goals.nuvranode_put_goal_json(json.dumps(g))
    goals.nuvranode_retire_goal_json(GID, "2026-06-01T00:00:00Z")
    assert json.loads(goals.nuvranode_get_goal_json(GID))["retired_at"] == "2026-03-02T00:00:00Z"


@pytest.mark.parametrize("call, message", [
    (lambda e: e.nuvranode_get_goal_json("xyz"), "goal_id is not a valid UUID: "),
    (lambda e: e.nuvranode_retire_goal_json("xyz", "nonsense"), "goal_id is not a valid UUID: "),
    (lambda e: e.nuvranode_retire_goal_json(GID, "2026-04-01"), "retired_at is not valid RFC3339: "),
])
def test_argument_errors(goals, call, message):
    with pytest.raises(ValueError) as exc:
        call(goals)
    assert str(exc.value).startswith(message)


def test_retiring_an_unknown_goal_is_refused(goals):
    raises(ValueError, "federation_invalid_argument", goals.nuvranode_retire_goal_json, GID, "2026-04-01T00:00:00Z")


def test_non_string_arguments_are_type_errors(goals):
    with pytest.raises(TypeError, match="goal_json"):
        goals.nuvranode_put_goal_json(None)
    with pytest.raises(TypeError, match="retired_at_rfc3339"):
        goals.nuvranode_retire_goal_json(GID, 5)


def test_stored_time_that_does_not_parse_is_a_backend_error(direct):
    engine, db = direct
    engine.nuvranode_put_goal_json(json.dumps(goal()))
    if db.kind == "postgres":
        pytest.skip("a timestamptz column cannot hold unparsable text")
    db.execute("UPDATE goals SET declared_at = 'yesterday' WHERE goal_id = ?", (GID,))
    raises(RuntimeError, "federation_backend", engine.nuvranode_get_goal_json, GID)
    raises(RuntimeError, "federation_backend", engine.nuvranode_list_goals_json, "{}")


def test_closed_engine_refuses_before_decoding(goals):
    goals.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        goals.nuvranode_put_goal_json("not json")
    with pytest.raises(rodad_ovizara.EngineClosed):
        goals.nuvranode_list_goals_json("not json")


# ---------------------------------------------------------------------------------------------
# Listing

IDS = [f"00000000-0000-4000-8000-00000000000{i}" for i in range(1, 7)]


@pytest.fixture
def listed(goals):
    rows = [
        goal(IDS[0], DECLARER, "2026-03-01T10:00:02Z", dimension="justice"),
        goal(IDS[1], OTHER, "2026-03-01T10:00:01Z", dimension="justice", scope={"kind": "cohort", "cohort_id": "c1"}),
        goal(IDS[2], DECLARER, "2026-03-01T10:00:01Z", dimension="wonder", scope={"kind": "federation"}),
        goal(IDS[3], DECLARER, "2026-03-01T10:00:03Z", dimension="justice", scope={"kind": "cohort", "cohort_id": "c2"}),
        goal(IDS[4], OTHER, "2026-03-01T10:00:00Z", dimension="coherence"),
    ]
    for r in rows:
        goals.nuvranode_put_goal_json(json.dumps(r))
    goals.nuvranode_retire_goal_json(IDS[4], "2026-03-05T00:00:00Z")
    return goals


def ids(engine, flt):
    return [g["goal_id"][-1] for g in json.loads(engine.nuvranode_list_goals_json(flt))]


@pytest.mark.parametrize("flt, expected", [
    ("{}", ["2", "3", "1", "4"]),
    ("[]", ["2", "3", "1", "4"]),
    ('{"include_retired": true}', ["5", "2", "3", "1", "4"]),
    ('{"declared_by_key_id": "goal-declarer", "m1_dimension": "justice"}', ["1", "4"]),
    ('["goal-declarer", "justice"]', ["1", "4"]),
    ('{"m1_dimension": "justice"}', ["2", "1", "4"]),
    ('{"scope_kind": "team"}', []),
    ('{"cohort_id": "c1"}', ["2"]),
    ('{"scope_kind": "federation", "cohort_id": "c1"}', []),
    ('{"scope_kind": "cohort"}', ["2", "4"]),
    ('{"declared_by_key_id": null, "limit": 1}', ["2", "3", "1", "4"]),
    ('{"declared_by_key_id": "nobody"}', []),
    ('[null, null, null, null, true]', ["5", "2", "3", "1", "4"]),
])
def test_listing_filters_and_order(listed, flt, expected):
    assert ids(listed, flt) == expected


def test_listing_writes_each_goal_in_its_json_form(listed):
    listing = listed.nuvranode_list_goals_json('{"include_retired": true}')
    assert listing.startswith('[{"goal_id":"' + IDS[4] + '"')
    assert json.loads(listing)[0] == json.loads(listed.nuvranode_get_goal_json(IDS[4]))
    assert listed.nuvranode_list_goals_json('{"scope_kind": "team"}') == "[]"


def test_retired_after_listing_leaves_the_default_listing(listed):
    listed.nuvranode_retire_goal_json(IDS[0], "2026-03-06T00:00:00Z")
    assert "1" not in ids(listed, "{}")
    assert "1" in ids(listed, '{"include_retired": true}')


@pytest.mark.parametrize("flt, message", [
    ('{"m1_dimension": "Justice"}', "unknown m1_dimension: Justice"),
    ('{"m1_dimension": ""}', "unknown m1_dimension: "),
])
def test_unknown_dimension(listed, flt, message):
    raises(ValueError, message, listed.nuvranode_list_goals_json, flt)


@pytest.mark.parametrize("flt", ['{"include_retired": null}', '{"include_retired": "true"}', "null", "",
                                 '{"scope_kind": 3}', '"x"', '[null, null, null, null, false, 1]',
                                 '{"cohort_id": "a", "cohort_id": "b"}'])
def test_malformed_filters(listed, flt):
    with pytest.raises(ValueError, match="^GoalsFilter JSON decode: "):
        listed.nuvranode_list_goals_json(flt)
