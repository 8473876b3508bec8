"""The creation-ceremony store on SQLite and PostgreSQL: the write-once recording, the lookup, the
status change (any status at any time, taking back a revocation included) and the history query."""

import json

import pytest

import rodad_ovizara as ro
from agent_records import dumps, race, raises

T0 = "2026-03-01T12:00:00Z"
STATUSES = ["pending", "in_progress", "completed", "failed", "revoked"]
REQUIRED = ["ceremony_id", "creator_agent_id", "creator_human_id", "wise_authority_id", "new_agent_id",
            "new_agent_name", "new_agent_purpose", "creation_justification", "ethical_considerations"]
SORTED_KEYS = ["ceremony_id", "ceremony_status", "creation_justification", "creator_agent_id", "creator_human_id",
               "ethical_considerations", "expected_capabilities", "new_agent_description", "new_agent_id",
               "new_agent_name", "new_agent_purpose", "template_profile_hash", "timestamp", "wise_authority_id"]


def ceremony(ceremony_id="c1", **fields):
    """A minimal ceremony's members, with `fields` added or replaced (None removes a member)."""
    record = {"ceremony_id": ceremony_id, "timestamp": T0, "creator_agent_id": "creator", "creator_human_id": "human",
              "wise_authority_id": "wa", "new_agent_id": "agent-1", "new_agent_name": "Ada",
              "new_agent_purpose": "help", "creation_justification": "needed",
              "ethical_considerations": "reviewed", "ceremony_status": "pending"}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def record(engine, **fields):
    return json.loads(engine.ceremony_record(dumps(ceremony(**fields))))


def get(engine, ceremony_id="c1"):
    text = engine.ceremony_get(ceremony_id)
    return None if text is None else json.loads(text)


def listed(engine, filter_, limit=100):
    return [c["ceremony_id"] for c in json.loads(engine.ceremony_list(dumps(filter_), limit))]


# ---------------------------------------------------------------------------------------------
# Recording

def test_the_first_record_stores_and_later_ones_get_the_stored_row(engine):
    first = engine.ceremony_record(dumps(ceremony(new_agent_description="d", expected_capabilities='["a", "b"]',
                                                  template_profile_hash="h", timestamp="2026-03-01T14:00:00.5+02:00")))
    # Keys of both levels in byte order, the time in UTC.
    assert first.startswith('{"ceremony":{') and first.endswith(',"outcome":"stored"}')
    got = json.loads(first)
    assert list(got["ceremony"]) == SORTED_KEYS
    assert got["ceremony"]["timestamp"] == "2026-03-01T12:00:00.500Z"
    assert got["ceremony"]["expected_capabilities"] == '["a", "b"]'
    again = record(engine, new_agent_name="Other", ceremony_status="completed")
    assert again == {"ceremony": got["ceremony"], "outcome": "already_claimed"}
    assert get(engine)["new_agent_name"] == "Ada"


def test_optional_members_absent_null_or_empty(engine):
    bare = record(engine, ceremony_id="bare", new_agent_description=None)["ceremony"]
    assert [k for k in SORTED_KEYS if k not in bare] == ["expected_capabilities", "new_agent_description",
                                                          "template_profile_hash"]
    nulls = dumps(dict(ceremony("nulls"), expected_capabilities=None, template_profile_hash=None))
    assert "template_profile_hash" not in json.loads(engine.ceremony_record(nulls))["ceremony"]
    empty = record(engine, ceremony_id="empty", new_agent_description="", expected_capabilities="not json {")
    assert empty["ceremony"]["new_agent_description"] == ""
    assert get(engine, "empty")["expected_capabilities"] == "not json {"


def test_the_outcome_shows_the_status_set_since(engine):
    record(engine)
    assert engine.ceremony_update_status("c1", "completed") is True
    assert record(engine)["ceremony"]["ceremony_status"] == "completed"


@pytest.mark.parametrize("field", REQUIRED)
def test_an_empty_required_text_is_refused(engine, field):
    raises(ro.Permanent, f"invalid argument: {field} required", engine.ceremony_record,
           dumps(ceremony(**{field: ""})))
    assert json.loads(engine.ceremony_list("{}", 10)) == []


def test_the_first_empty_field_is_reported_and_blanks_count_as_present(engine):
    raises(ro.Permanent, "invalid argument: creator_human_id required", engine.ceremony_record,
           dumps(ceremony(creator_human_id="", ethical_considerations="", new_agent_name="")))
    stored = record(engine, ceremony_id=" ", creator_agent_id="  ")["ceremony"]
    assert stored["ceremony_id"] == " " and stored["creator_agent_id"] == "  "


@pytest.mark.parametrize("payload", [
    dumps(ceremony(expected_capabilities=["a"])),
    dumps(ceremony(ceremony_status="Pending")),
    dumps(ceremony(new_agent_name=None)),
    dumps(ceremony()) + " x",
    dumps(ceremony(timestamp="2026-03-01T12:00:00")),
    "",
])
def test_a_ceremony_that_does_not_decode_is_refused_before_the_store(engine, payload):
    with pytest.raises(ValueError) as exc:
        engine.ceremony_record(payload)
    assert type(exc.value) is ValueError and str(exc.value).startswith("CreationCeremony decode: ")
    assert json.loads(engine.ceremony_list("{}", 10)) == []


def test_the_decode_error_names_the_missing_key_where_the_object_ends(engine):
    payload = dumps(ceremony(new_agent_name=None))
    raises(ValueError, f"CreationCeremony decode: missing field `new_agent_name` at line 1 column {len(payload)}",
           engine.ceremony_record, payload)


def test_racing_recorders_get_one_stored_and_the_same_row(engine):
    outcomes = race(8, lambda i: json.loads(engine.ceremony_record(dumps(ceremony(new_agent_name=f"n{i}")))))
    assert sorted(o["outcome"] for o in outcomes) == ["already_claimed"] * 7 + ["stored"]
    assert len({dumps(o["ceremony"]) for o in outcomes}) == 1


def test_a_closed_engine_refuses_before_decoding(engine):
    engine.close()
    with pytest.raises(ro.EngineClosed):
        engine.ceremony_record("not json")
    with pytest.raises(ro.EngineClosed):
        engine.ceremony_update_status("c1", "bogus")


# ---------------------------------------------------------------------------------------------
# Lookup and status

def test_get_writes_record_order_and_leaves_out_absent_members(engine):
    record(engine, template_profile_hash="h")
    text = engine.ceremony_get("c1")
    assert list(json.loads(text)) == ["ceremony_id", "timestamp", "creator_agent_id", "creator_human_id",
                                      "wise_authority_id", "new_agent_id", "new_agent_name", "new_agent_purpose",
                                      "creation_justification", "ethical_considerations", "template_profile_hash",
                                      "ceremony_status"]
    assert " " not in text.replace("Ada", "")
    for other in ("C1", "c1 ", "nope"):
        assert engine.ceremony_get(other) is None
        assert engine.ceremony_update_status(other, "failed") is False


def test_any_status_may_follow_any_other(engine):
    record(engine)
    before = get(engine)
    # Completed back to pending, a revocation taken back, and the same status again.
    for status in ["completed", "pending", "revoked", "in_progress", "in_progress", "failed"]:
        assert engine.ceremony_update_status("c1", status) is True
        assert get(engine) == dict(before, ceremony_status=status)


@pytest.mark.parametrize("status", ["Pending", "PENDING", " pending", "pending ", "done", ""])
def test_an_unknown_status_is_refused_and_nothing_changes(engine, status):
    record(engine)
    raises(ValueError, f"unknown ceremony_status `{status}`; expected one of "
                       "pending|in_progress|completed|failed|revoked",
           engine.ceremony_update_status, "c1", status)
    # The status is judged before the id.
    with pytest.raises(ValueError):
        engine.ceremony_update_status("", status)
    assert get(engine)["ceremony_status"] == "pending"


def test_an_empty_id_is_refused(engine):
    raises(ro.Permanent, "invalid argument: ceremony_id required", engine.ceremony_get, "")
    raises(ro.Permanent, "invalid argument: ceremony_id required", engine.ceremony_update_status, "", "failed")


def test_arguments_are_checked_by_type(engine):
    with pytest.raises(TypeError):
        engine.ceremony_get(1)
    with pytest.raises(TypeError) as exc:
        engine.ceremony_update_status(1, 2)
    assert "ceremony_id" in " ".join(getattr(exc.value, "__notes__", []))
    with pytest.raises(TypeError):
        engine.ceremony_list("{}", 5.0)
    with pytest.raises(OverflowError):
        engine.ceremony_list("{}", 2**63)


# ---------------------------------------------------------------------------------------------
# History

def seed(engine):
    """Five ceremonies an hour apart (c0 oldest), two creators, two authorities."""
    for i in range(5):
        record(engine, ceremony_id=f"c{i}", timestamp=f"2026-03-01T1{i}:00:00Z",
               creator_agent_id="even" if i % 2 == 0 else "odd", wise_authority_id=f"wa{i % 2}",
               new_agent_id=f"agent-{i}", ceremony_status=STATUSES[i])


@pytest.mark.parametrize("filter_,expected", [
    ({}, ["c4", "c3", "c2", "c1", "c0"]),
    ({"creator_agent_id": "even"}, ["c4", "c2", "c0"]),
    ({"creator_agent_id": "even", "ceremony_status": "completed"}, ["c2"]),
    ({"wise_authority_id": "wa1"}, ["c3", "c1"]),
    ({"new_agent_id": "agent-3"}, ["c3"]),
    ({"creator_human_id": "human", "ceremony_status": "revoked"}, ["c4"]),
    ({"timestamp_after": "2026-03-01T12:00:00Z", "timestamp_before": "2026-03-01T13:00:00Z"}, ["c3", "c2"]),
    ({"timestamp_after": "2026-03-01T14:00:00+02:00"}, ["c4", "c3", "c2"]),
    ({"timestamp_before": "2026-03-01T11:00:00.0000009Z"}, ["c1", "c0"]),
    ({"timestamp_after": "2026-03-01T13:00:00Z", "timestamp_before": "2026-03-01T11:00:00Z"}, []),
    ({"creator_agent_id": ""}, []),
    ({"creator_agent_id": "EVEN"}, []),
    ({"creator_agent_id": None, "creator": "odd", "limit": 1}, ["c4", "c3", "c2", "c1", "c0"]),
    (["odd", None, "wa1"], ["c3", "c1"]),
    ([None, None, None, None, "failed", None, None], ["c3"]),
])
def test_filters(engine, filter_, expected):
    seed(engine)
    assert listed(engine, filter_) == expected


def test_newest_first_ties_by_id_and_the_limit(engine):
    seed(engine)
    record(engine, ceremony_id="c9", timestamp="2026-03-01T14:00:00Z")
    record(engine, ceremony_id="c5", timestamp="2026-03-01T14:00:00Z")
    assert listed(engine, {}, 3) == ["c9", "c5", "c4"]
    assert listed(engine, {}, 1) == ["c9"]
    assert len(listed(engine, {}, 10000)) == 7
    text = engine.ceremony_list(dumps({"ceremony_status": "revoked"}), 10)
    assert text.startswith('[{"ceremony_id":"c4","timestamp"') and "},{" not in text


@pytest.mark.parametrize("limit", [0, -1, 10001])
def test_a_limit_outside_the_range_is_refused(engine, limit):
    raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {limit}", engine.ceremony_list,
           "{}", limit)


@pytest.mark.parametrize("filter_json", [
    '{"ceremony_status": "Pending"}', '{"ceremony_status": ""}', '{"ceremony_status": "done"}',
    '{"new_agent_id": "a", "new_agent_id": "a"}', "null", '"x"', "{} x", "", "  ",
    '{"timestamp_after": "2026-03-01T12:00:00"}', '[null, null, null, null, null, null, null, null]',
])
def test_a_filter_that_does_not_decode_is_refused(engine, filter_json):
    with pytest.raises(ValueError) as exc:
        engine.ceremony_list(filter_json, 0)  # the filter is judged before the limit
    assert type(exc.value) is ValueError and str(exc.value).startswith("CeremonyFilter decode: ")


def test_a_repeated_key_is_named(engine):
    with pytest.raises(ValueError) as exc:
        engine.ceremony_list('{"new_agent_id": "a", "new_agent_id": "a"}', 1)
    assert "duplicate field `new_agent_id`" in str(exc.value)


def test_rows_written_by_hand_are_read_back(store):
    engine, db = store
    table = db.table("reruzuver", "creation_ceremonies")
    columns = ("ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, "
               "new_agent_name, new_agent_purpose, creation_justification, ethical_considerations, ceremony_status")
    stamp = "2026-03-01 12:00:00" if db.kind == "sqlite" else "2026-03-01T12:00:00Z"
    db.execute(f"INSERT INTO {table} ({columns}) VALUES ('h', ?, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'failed')",
               (stamp,))
    assert get(engine, "h")["timestamp"] == T0
    if db.kind == "sqlite":
        db.execute(f"UPDATE {table} SET timestamp = 'garbage' WHERE ceremony_id = 'h'")
        with pytest.raises(ro.Transient) as exc:
            engine.ceremony_get("h")
        assert str(exc.value).startswith("backend: datetime parse: ") and str(exc.value).endswith("(raw=garbage)")
