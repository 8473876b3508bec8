"""Revocations of service tokens: write-once recording by digest, the check of one digest and the
full listing, each on SQLite and PostgreSQL."""

import json

import pytest

import rodad_ovizara as ro
from agent_records import dumps, race, raises

T0 = "2025-03-01T10:00:00Z"


def revocation(token_hash="h1", **fields):
    record = {"token_hash": token_hash, "revoked_at": T0, "revoked_by": "admin", "reason": "leaked"}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def record(engine, token_hash="h1", **fields):
    assert engine.service_token_revocation_record(dumps(revocation(token_hash, **fields))) is None


def listed(engine):
    return sorted(json.loads(engine.service_token_revocation_list()), key=lambda r: r["token_hash"])


def stored_at(db, token_hash="h1"):
    table = db.table("reruzuver", "revoked_service_tokens")
    return db.execute(f"SELECT revoked_at FROM {table} WHERE token_hash = ?", (token_hash,)).fetchone()[0]


@pytest.fixture
def store(db):
    return ro.Engine(db.dsn, "test-key"), db


def test_an_empty_store(engine):
    assert engine.service_token_revocation_list() == "[]"
    assert engine.service_token_revocation_check("h1") is None


def test_each_digest_is_kept_once_and_the_first_record_wins(engine):
    record(engine, "h1")
    record(engine, "h2", revoked_by="ops", reason="rotated", revoked_at="2025-03-02T00:00:00.25Z")
    record(engine, "h3")
    record(engine, "h1", revoked_by="someone else", reason="again", revoked_at="2026-01-01T00:00:00Z")
    texts = json.loads(engine.service_token_revocation_list())
    assert len(texts) == 3
    assert [list(t) for t in texts] == [["token_hash", "revoked_at", "revoked_by", "reason"]] * 3
    assert listed(engine) == [
        {"token_hash": "h1", "revoked_at": T0, "revoked_by": "admin", "reason": "leaked"},
        {"token_hash": "h2", "revoked_at": "2025-03-02T00:00:00.250Z", "revoked_by": "ops", "reason": "rotated"},
        {"token_hash": "h3", "revoked_at": T0, "revoked_by": "admin", "reason": "leaked"},
    ]
    # The check answers with the same text as the listing's element.
    elements = {json.loads(e)["token_hash"]: e for e in
                [json.dumps(t, separators=(",", ":"), ensure_ascii=False) for t in texts]}
    for digest in ["h1", "h2", "h3"]:
        assert engine.service_token_revocation_check(digest) == elements[digest]
    assert engine.service_token_revocation_check(token_hash="h2") == \
        '{"token_hash":"h2","revoked_at":"2025-03-02T00:00:00.250Z","revoked_by":"ops","reason":"rotated"}'


def test_concurrent_records_of_one_digest_leave_one_row(engine):
    race(8, lambda i: record(engine, "contested", reason=f"r{i}"))
    rows = listed(engine)
    assert [r["token_hash"] for r in rows] == ["contested"]
    assert rows[0]["reason"] in {f"r{i}" for i in range(8)}


@pytest.mark.parametrize("text,shown,stored", [
    ("2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00.000000Z"),
    ("2025-03-01 10:00:00 UTC", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00.000000Z"),
    ("2025-03-01t10:00:00+0000", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00.000000Z"),
    ("2025-03-01T12:00:00.123456789Z", "2025-03-01T12:00:00.123456Z", "2025-03-01T12:00:00.123456Z"),
])
def test_revocation_times_are_kept_in_utc_to_the_microsecond(store, text, shown, stored):
    engine, db = store
    record(engine, revoked_at=text)
    assert json.loads(engine.service_token_revocation_check("h1"))["revoked_at"] == shown
    if db.kind == "sqlite":
        assert stored_at(db) == stored


@pytest.mark.parametrize("value,error", [
    (revocation(reason=None), "missing field `reason`"),
    (revocation(revoked_at="2025-03-01T12:00:00"), "revoked_at: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
    (revocation() | {"revoked_at": None}, "invalid type: null"),
    (revocation(revoked_at=5), "invalid type: integer `5`"),
    (revocation(token_hash=7), "invalid type: integer `7`, expected a string"),
])
def test_a_revocation_that_does_not_decode_is_a_value_error(engine, value, error):
    with pytest.raises(ValueError) as exc:
        engine.service_token_revocation_record(dumps(value))
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("RevokedServiceToken decode: " + error), str(exc.value)
    assert engine.service_token_revocation_list() == "[]"


def test_repeated_and_unknown_keys(engine):
    text = dumps(revocation())
    with pytest.raises(ValueError) as exc:
        engine.service_token_revocation_record(text[:-1] + ',"reason":"x"}')
    assert str(exc.value).startswith("RevokedServiceToken decode: duplicate field `reason`")
    engine.service_token_revocation_record(text[:-1] + ',"note":{"a":[1]}}')
    assert len(listed(engine)) == 1


@pytest.mark.parametrize("fields,detail", [
    ({"token_hash": ""}, "token_hash required"),
    ({"token_hash": "", "reason": ""}, "token_hash required"),
    ({"revoked_by": ""}, "revoked_by required"),
    ({"revoked_by": "", "reason": ""}, "revoked_by required"),
    ({"reason": ""}, "reason required"),
])
def test_empty_texts_are_refused(engine, fields, detail):
    raises(ro.Permanent, "invalid argument: " + detail, engine.service_token_revocation_record,
           dumps(revocation() | fields))
    assert engine.service_token_revocation_list() == "[]"


def test_blank_texts_are_values(engine):
    record(engine, " ", reason=" ", revoked_by=" ")
    assert json.loads(engine.service_token_revocation_check(" "))["reason"] == " "


def test_the_check_matches_exactly(engine):
    record(engine, "AbC")
    for digest in ["abc", "ABC", " AbC", "AbC ", " "]:
        assert engine.service_token_revocation_check(digest) is None, digest
    assert json.loads(engine.service_token_revocation_check("AbC"))["token_hash"] == "AbC"
    raises(ro.Permanent, "invalid argument: token_hash required", engine.service_token_revocation_check, "")
    for value in [None, 5]:
        with pytest.raises(TypeError):
            engine.service_token_revocation_check(value)


def test_a_stored_time_that_does_not_parse_fails_the_reads_that_meet_it(store):
    engine, db = store
    record(engine, "good")
    record(engine, "bad")
    table = db.table("reruzuver", "revoked_service_tokens")
    if db.kind == "sqlite":
        db.execute(f"UPDATE {table} SET revoked_at = 'yesterday' WHERE token_hash = 'bad'")
        error = "backend: datetime parse: input contains invalid characters (raw=yesterday)"
    else:
        # A TIMESTAMPTZ always holds a time; a column of another type stands for a damaged row.
        db.execute(f"ALTER TABLE {table} ALTER COLUMN revoked_at TYPE TEXT USING "
                   "CASE token_hash WHEN 'bad' THEN 'yesterday' ELSE revoked_at::text END")
        error = "backend: decode revoked_at: "
    for call in [engine.service_token_revocation_list, lambda: engine.service_token_revocation_check("bad")]:
        with pytest.raises(ro.Transient) as exc:
            call()
        assert str(exc.value).startswith(error), str(exc.value)
    if db.kind == "sqlite":
        assert json.loads(engine.service_token_revocation_check("good"))["revoked_at"] == T0


def test_sqlite_own_time_form_reads_as_utc(store):
    engine, db = store
    if db.kind != "sqlite":
        pytest.skip("the blank-separated form is SQLite's own")
    record(engine)
    db.execute("UPDATE reruzuver_revoked_service_tokens SET revoked_at = '2025-03-01 10:00:00'")
    assert json.loads(engine.service_token_revocation_check("h1"))["revoked_at"] == T0


def test_closed_engine_is_reported_before_any_argument_check(engine):
    engine.close()
    for call in [lambda: engine.service_token_revocation_record("{bad"),
                 lambda: engine.service_token_revocation_check(""),
                 engine.service_token_revocation_list]:
        with pytest.raises(ro.EngineClosed):
            call()
    with pytest.raises(TypeError):
        engine.service_token_revocation_check(None)


@pytest.mark.parametrize("method,signature", [
    ("service_token_revocation_record", "($self, revocation_json)"),
    ("service_token_revocation_check", "($self, token_hash)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature
