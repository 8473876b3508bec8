"""The authority-certificate directory: the upsert, the lookups by id, key id and OAuth identity,
the role listing, the activity toggle and the last-login update, each on SQLite and PostgreSQL."""

import json

import pytest

import rodad_ovizara as ro
from agent_records import dumps, race, raises

T0 = "2024-05-01T12:00:00Z"

# The ten members a certificate always shows, in the order the engine writes them.
BARE_KEYS = ["wa_id", "name", "role", "pubkey", "jwt_kid", "auto_minted", "scopes", "token_type", "created", "active"]


def cert(wa_id="wa1", **fields):
    """A minimal certificate's members, with `fields` added or replaced (None removes a member)."""
    record = {"wa_id": wa_id, "name": "Authority", "role": "authority", "pubkey": "pk-" + wa_id,
              "jwt_kid": "kid-" + wa_id, "scopes": ["read"], "created": T0}
    record.update(fields)
    return {k: v for k, v in record.items() if v is not None}


def upsert(engine, wa_id="wa1", **fields):
    assert engine.wa_cert_upsert(dumps(cert(wa_id, **fields))) is None


def get(engine, wa_id="wa1"):
    text = engine.wa_cert_get(wa_id)
    return None if text is None else json.loads(text)


def listed(engine, role="authority", limit=100):
    return [c["wa_id"] for c in json.loads(engine.wa_cert_list_by_role(role, limit))]


def stored_column(db, column, wa_id="wa1"):
    return db.execute(f"SELECT {db.as_text(column)} FROM {db.table('reruzuver', 'wa_cert')} WHERE wa_id = ?",
                      (wa_id,)).fetchone()[0]


@pytest.fixture
def store(db):
    return ro.Engine(db.dsn, "test-key"), db


# ---------------------------------------------------------------------------------------------
# Upsert and the JSON the reads give back

FULL = {
    "wa_id": "wa1", "name": "Näme \"q\"", "role": "root", "pubkey": "pk", "jwt_kid": "kid",
    "password_hash": "$argon2$x", "api_key_hash": "ak", "oauth_provider": "github", "oauth_external_id": "42",
    "oauth_links": {"b": [1, 2.5], "a": None}, "veilid_id": "v", "auto_minted": True,
    "parent_signature": "sig", "scopes": {"z": 1, "a": {"d": True, "c": "x"}}, "custom_permissions": [],
    "adapter_id": "ad", "adapter_name": "Adapter", "adapter_metadata": {"k": "v"}, "token_type": "oauth",
    "created": "2024-05-01T14:00:00.5+02:00", "last_login": "2024-05-02T00:00:00.000123Z", "active": False,
}


def test_every_member_round_trips_in_table_order(store):
    engine, db = store
    engine.wa_cert_upsert(dumps(FULL))
    text = engine.wa_cert_get("wa1")
    assert text == (
        '{"wa_id":"wa1","name":"Näme \\"q\\"","role":"root","pubkey":"pk","jwt_kid":"kid",'
        '"password_hash":"$argon2$x","api_key_hash":"ak","oauth_provider":"github","oauth_external_id":"42",'
        '"oauth_links":{"a":null,"b":[1,2.5]},"veilid_id":"v","auto_minted":true,"parent_signature":"sig",'
        '"scopes":{"a":{"c":"x","d":true},"z":1},"custom_permissions":[],"adapter_id":"ad",'
        '"adapter_name":"Adapter","adapter_metadata":{"k":"v"},"token_type":"oauth",'
        '"created":"2024-05-01T12:00:00.500Z","last_login":"2024-05-02T00:00:00.000123Z","active":false}')
    # Every read writes the same text.
    assert engine.wa_cert_get_by_kid("kid") == text
    assert engine.wa_cert_get_by_oauth("github", "42") == text
    if db.kind == "sqlite":
        assert stored_column(db, "created") == "2024-05-01T12:00:00.500000Z"
        assert stored_column(db, "scopes") == '{"a":{"c":"x","d":true},"z":1}'


def test_a_bare_certificate_shows_exactly_the_ten_required_members(store):
    engine, db = store
    engine.wa_cert_upsert('{"wa_id":"wa1","name":"n","role":"observer","pubkey":"p","jwt_kid":"k","scopes":null,'
                          '"created":"2024-05-01T12:00:00Z","oauth_links":null,"extra":{"x":[1]}}')
    found = json.loads(engine.wa_cert_get("wa1"))
    assert list(found) == BARE_KEYS
    assert found == {"wa_id": "wa1", "name": "n", "role": "observer", "pubkey": "p", "jwt_kid": "k",
                     "auto_minted": False, "scopes": None, "token_type": "standard", "created": T0, "active": True}
    # A null scopes is a JSON null in the column; a null optional member is SQL NULL.
    assert stored_column(db, "scopes") == "null"
    assert stored_column(db, "oauth_links") is None


def test_the_positional_form_fills_defaults_after_created(engine):
    members = ["wa1", "n", "authority", "p", "k", None, None, None, None, None, None, False, None, None,
               {"s": 1}, None, None, None, None, "session", T0]
    engine.wa_cert_upsert(dumps(members))
    found = get(engine)
    assert (found["scopes"], found["token_type"], found["active"]) == ({"s": 1}, "session", True)
    assert "last_login" not in found


def test_an_overwrite_keeps_the_first_created_and_rewrites_everything_else(engine):
    upsert(engine, name="First", last_login="2024-06-01T00:00:00Z", active=False, adapter_id="a")
    upsert(engine, name="Second", created="2020-01-01T00:00:00Z", token_type="service")
    found = get(engine)
    assert found == {"wa_id": "wa1", "name": "Second", "role": "authority", "pubkey": "pk-wa1",
                     "jwt_kid": "kid-wa1", "auto_minted": False, "scopes": ["read"], "token_type": "service",
                     "created": T0, "active": True}
    # Repeating the same record leaves the same row.
    upsert(engine, name="Second", created="2020-01-01T00:00:00Z", token_type="service")
    assert get(engine) == found


DECODE_REFUSALS = [
    (cert(created=None), "missing field `created`"),
    (cert(name=None, created=None), "missing field `name`"),
    (cert(role="admin"), "unknown variant `admin`, expected one of `root`, `authority`, `observer`"),
    (cert(token_type="Standard"), "unknown variant `Standard`, expected one of `standard`, `session`, `api_key`, "
                                  "`oauth`, `service`"),
    (cert(auto_minted=None) | {"auto_minted": None}, "invalid type: null, expected a boolean"),
    (cert(created="2024-05-01T12:00:00"), "created: premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
    (["wa1", "n", "root", "p", "k", None, None, None, None, None, None, False, None, None],
     "invalid length 14, expected struct WaCert with 23 elements"),
    (cert(name=7), "invalid type: integer `7`, expected a string"),
]


@pytest.mark.parametrize("record,error", DECODE_REFUSALS)
def test_a_certificate_that_does_not_decode_is_a_value_error_and_stores_nothing(engine, record, error):
    with pytest.raises(ValueError) as exc:
        engine.wa_cert_upsert(dumps(record))
    assert type(exc.value) is ValueError
    assert str(exc.value).startswith("WaCert decode: " + error + " at line 1 column "), str(exc.value)
    assert engine.wa_cert_get("wa1") is None


def test_a_repeated_member_or_trailing_text_is_refused(engine):
    text = dumps(cert())
    for bad, error in [(text[:-1] + ',"name":"again"}', "duplicate field `name`"),
                       (text + " x", "trailing characters")]:
        with pytest.raises(ValueError) as exc:
            engine.wa_cert_upsert(bad)
        assert str(exc.value).startswith("WaCert decode: " + error), str(exc.value)


@pytest.mark.parametrize("fields,detail", [
    ({"wa_id": ""}, "wa_id required"),
    ({"name": ""}, "name required"),
    ({"name": "", "pubkey": ""}, "name required"),
    ({"pubkey": ""}, "pubkey required"),
    ({"jwt_kid": ""}, "jwt_kid required"),
])
def test_empty_required_texts_are_refused(engine, fields, detail):
    record = cert() | fields
    raises(ro.Permanent, "invalid argument: " + detail, engine.wa_cert_upsert, dumps(record))
    assert engine.wa_cert_get("wa1") is None


def test_blank_texts_are_values(engine):
    upsert(engine, pubkey=" ", name=" ")
    assert (get(engine)["pubkey"], get(engine)["name"]) == (" ", " ")


KID_TAKEN = {
    "sqlite": "conflict: upsert_wa_cert insert UNIQUE: UNIQUE constraint failed: reruzuver_wa_cert.jwt_kid",
    "postgres": 'conflict: upsert_wa_cert UNIQUE: duplicate key value violates unique constraint "wa_cert_jwt_kid"',
}
PARENT_MISSING = {
    "sqlite": "conflict: upsert_wa_cert insert FK: FOREIGN KEY constraint failed",
    "postgres": 'conflict: upsert_wa_cert FK: insert or update on table "wa_cert" violates foreign key constraint '
                '"wa_cert_parent_fk"',
}


def test_a_taken_key_id_is_a_conflict_even_when_its_holder_is_inactive(engine, backend):
    upsert(engine, "wa1", jwt_kid="shared", active=False)
    raises(ro.Conflict, KID_TAKEN[backend], engine.wa_cert_upsert, dumps(cert("wa2", jwt_kid="shared")))
    assert engine.wa_cert_get("wa2") is None
    # The connection is usable afterwards, and a holder may re-upsert its own key id.
    upsert(engine, "wa1", jwt_kid="shared", name="again")
    assert get(engine)["name"] == "again"
    # The key id moves once its first holder has let go of it.
    upsert(engine, "wa1", jwt_kid="other")
    upsert(engine, "wa2", jwt_kid="shared")
    assert json.loads(engine.wa_cert_get_by_kid("shared"))["wa_id"] == "wa2"


def test_concurrent_claims_of_one_key_id_let_exactly_one_win(engine):
    def claim(i):
        try:
            upsert(engine, f"wa{i}", jwt_kid="contested")
            return "stored"
        except ro.Conflict:
            return "conflict"

    assert sorted(race(6, claim)) == ["conflict"] * 5 + ["stored"]


def test_a_missing_parent_is_a_conflict_until_the_parent_is_stored(engine, backend):
    child = dumps(cert("child", parent_wa_id="parent"))
    raises(ro.Conflict, PARENT_MISSING[backend], engine.wa_cert_upsert, child)
    assert engine.wa_cert_get("child") is None
    upsert(engine, "parent")
    engine.wa_cert_upsert(child)
    assert get(engine, "child")["parent_wa_id"] == "parent"


# ---------------------------------------------------------------------------------------------
# Lookups

def test_lookups_match_exactly_and_return_inactive_certificates(engine):
    upsert(engine, "wa1", jwt_kid="Kid", oauth_provider="github", oauth_external_id="U1", active=False)
    upsert(engine, "wa2", oauth_provider="github")  # no external id: never found by identity
    for call, args, expected in [
        (engine.wa_cert_get, ("wa1",), "wa1"),
        (engine.wa_cert_get, ("WA1",), None),
        (engine.wa_cert_get, (" wa1",), None),
        (engine.wa_cert_get, (" ",), None),
        (engine.wa_cert_get_by_kid, ("Kid",), "wa1"),
        (engine.wa_cert_get_by_kid, ("kid",), None),
        (engine.wa_cert_get_by_kid, ("Kid ",), None),
        (engine.wa_cert_get_by_oauth, ("github", "U1"), "wa1"),
        (engine.wa_cert_get_by_oauth, ("GitHub", "U1"), None),
        (engine.wa_cert_get_by_oauth, ("github", "u1"), None),
        (engine.wa_cert_get_by_oauth, ("gitlab", "U1"), None),
    ]:
        text = call(*args)
        if expected is None:
            assert text is None, (call.__name__, args)
        else:
            found = json.loads(text)
            assert (found["wa_id"], found["active"]) == (expected, False), (call.__name__, args)


def test_an_oauth_identity_shared_by_two_certificates_is_an_error(engine):
    upsert(engine, "wa1", oauth_provider="github", oauth_external_id="U1")
    upsert(engine, "wa2", oauth_provider="github", oauth_external_id="U1")
    raises(ro.Transient, "backend: get_by_oauth: query returned more than one row",
           engine.wa_cert_get_by_oauth, "github", "U1")
    # Once one of them lets go of the identity, the other is found.
    upsert(engine, "wa1")
    assert json.loads(engine.wa_cert_get_by_oauth("github", "U1"))["wa_id"] == "wa2"


@pytest.mark.parametrize("method,args,detail", [
    ("wa_cert_get", ("",), "wa_id required"),
    ("wa_cert_get_by_kid", ("",), "jwt_kid required"),
    ("wa_cert_get_by_oauth", ("", ""), "oauth_provider required"),
    ("wa_cert_get_by_oauth", ("", "U1"), "oauth_provider required"),
    ("wa_cert_get_by_oauth", ("github", ""), "oauth_external_id required"),
    ("wa_cert_set_active", ("", True), "wa_id required"),
    ("wa_cert_update_last_login", ("", T0), "wa_id required"),
])
def test_empty_arguments_are_refused(engine, method, args, detail):
    raises(ro.Permanent, "invalid argument: " + detail, getattr(engine, method), *args)


# ---------------------------------------------------------------------------------------------
# Role listing

def test_the_role_listing_shows_active_certificates_newest_first(engine):
    upsert(engine, "a", created="2024-05-01T10:00:00Z")
    upsert(engine, "b", created="2024-05-01T12:00:00Z")
    upsert(engine, "c", created="2024-05-01T12:00:00Z")
    upsert(engine, "d", created="2024-05-01T11:00:00.5Z")
    upsert(engine, "e", created="2024-05-01T13:00:00Z", active=False)
    upsert(engine, "r", role="root")
    assert listed(engine) == ["c", "b", "d", "a"]
    assert listed(engine, limit=2) == ["c", "b"]
    assert listed(engine, limit=True) == ["c"]
    assert listed(engine, "root", 10000) == ["r"]
    assert engine.wa_cert_list_by_role("observer", 1) == "[]"
    # Switching a certificate off takes it out of its role's listing; back on, it returns.
    assert engine.wa_cert_set_active("c", False) is True
    assert listed(engine) == ["b", "d", "a"]
    assert json.loads(engine.wa_cert_get("c"))["active"] is False
    assert engine.wa_cert_set_active("e", True) is True
    assert listed(engine) == ["e", "b", "d", "a"]
    # A changed role moves the certificate to the other listing.
    upsert(engine, "a", role="observer", created="2024-05-01T10:00:00Z")
    assert listed(engine, "observer") == ["a"]
    assert json.loads(engine.wa_cert_list_by_role("root", 1))[0] == get(engine, "r")


def test_role_listing_refusals(engine):
    for role in ["Authority", "ROOT", "root ", "", "admin"]:
        raises(ValueError, f"unknown role `{role}` (expected root | authority | observer)",
               engine.wa_cert_list_by_role, role, 0)
    for limit in [0, -1, 10001, False]:
        raises(ro.Permanent, f"invalid argument: limit must be in [1, 10000], got {int(limit)}",
               engine.wa_cert_list_by_role, "root", limit)
    with pytest.raises(OverflowError):
        engine.wa_cert_list_by_role("root", 2 ** 63)
    for args in [(None, 1), ("root", None), ("root", "1")]:
        with pytest.raises(TypeError):
            engine.wa_cert_list_by_role(*args)


# ---------------------------------------------------------------------------------------------
# Activity toggle and last login

def test_the_toggle_reports_whether_the_certificate_exists_and_touches_nothing_else(engine):
    upsert(engine, last_login="2024-06-01T00:00:00Z")
    before = get(engine)
    assert engine.wa_cert_set_active("wa1", True) is True  # the value it already has
    assert engine.wa_cert_set_active("wa1", False) is True
    assert engine.wa_cert_set_active(wa_id="wa1", active=False) is True
    assert get(engine) == before | {"active": False}
    assert engine.wa_cert_set_active("WA1", True) is False
    assert engine.wa_cert_set_active("nobody", True) is False
    for value in [1, 0, "true", None]:
        with pytest.raises(TypeError):
            engine.wa_cert_set_active("wa1", value)
    assert get(engine)["active"] is False


def test_a_numpy_boolean_is_a_bool():
    numpy = pytest.importorskip("numpy")
    engine = ro.Engine("sqlite::memory:", "test-key")
    upsert(engine)
    assert engine.wa_cert_set_active("wa1", numpy.bool_(False)) is True
    assert get(engine)["active"] is False


@pytest.mark.parametrize("text,shown,stored", [
    ("2025-03-01T12:15:30+02:00", "2025-03-01T10:15:30Z", "2025-03-01T10:15:30.000000Z"),
    ("2025-03-01 10:15:30Z", "2025-03-01T10:15:30Z", "2025-03-01T10:15:30.000000Z"),
    ("2025-03-01t10:15:30z", "2025-03-01T10:15:30Z", "2025-03-01T10:15:30.000000Z"),
    ("2025-03-01T08:15:30\u221202:00", "2025-03-01T10:15:30Z", "2025-03-01T10:15:30.000000Z"),
    ("2025-03-01T10:15:30.123456789Z", "2025-03-01T10:15:30.123456Z", "2025-03-01T10:15:30.123456Z"),
    ("2025-03-01T10:15:30.123456789999Z", "2025-03-01T10:15:30.123456Z", "2025-03-01T10:15:30.123456Z"),
    ("2025-03-01T10:15:30.25Z", "2025-03-01T10:15:30.250Z", "2025-03-01T10:15:30.250000Z"),
])
def test_the_login_time_is_kept_in_utc_to_the_microsecond(store, text, shown, stored):
    engine, db = store
    upsert(engine, active=False)
    before = get(engine)
    assert engine.wa_cert_update_last_login("wa1", text) is True
    assert get(engine) == before | {"last_login": shown}
    if db.kind == "sqlite":
        assert stored_column(db, "last_login") == stored


def test_a_later_login_write_wins_whatever_its_time(engine):
    upsert(engine)
    assert engine.wa_cert_update_last_login("wa1", "2025-03-01T10:00:00Z") is True
    assert engine.wa_cert_update_last_login("wa1", "2025-03-01T10:00:00Z") is True
    assert engine.wa_cert_update_last_login("wa1", "2024-01-01T00:00:00Z") is True
    assert get(engine)["last_login"] == "2024-01-01T00:00:00Z"
    assert engine.wa_cert_update_last_login("nobody", "2024-01-01T00:00:00Z") is False


@pytest.mark.parametrize("text,reason", [
    ("2025-03-01T10:15:30", "premature end of input: the UTC offset is missing (end the time with Z or an offset such as +00:00)"),
    ("", "premature end of input"),
    ("2025-03-01T10:15:30Z ", "trailing input"),
    ("2025-02-30T10:15:30Z", "input is out of range"),
    ("2025-03-01T24:00:00Z", "input is out of range"),
    ("2025-03-01T10:15:30+24:00", "input is out of range"),
    ("2025-03-01T10:15:30+0200", "input contains invalid characters"),
    ("2025-03-01T10:15:30 UTC", "input contains invalid characters"),
])
def test_a_login_time_that_is_not_strict_rfc_3339_is_a_value_error(engine, text, reason):
    upsert(engine)
    raises(ValueError, f"login_time_iso must be RFC 3339, got `{text}`: {reason}",
           engine.wa_cert_update_last_login, "wa1", text)
    # The time is judged before the id.
    raises(ValueError, f"login_time_iso must be RFC 3339, got `{text}`: {reason}",
           engine.wa_cert_update_last_login, "", text)
    assert "last_login" not in get(engine)


# ---------------------------------------------------------------------------------------------
# Rows the engine did not write

def test_stored_rows_that_do_not_decode_are_transient_errors(store):
    engine, db = store
    upsert(engine)
    table = db.table("reruzuver", "wa_cert")
    if db.kind == "postgres":
        for check in ["wa_cert_role_check", "wa_cert_token_type_check"]:
            db.execute(f"ALTER TABLE {table} DROP CONSTRAINT {check}")
    else:
        db.execute("PRAGMA ignore_check_constraints = ON")
    db.execute(f"UPDATE {table} SET role = 'Root'")
    for call in [lambda: engine.wa_cert_get("wa1"), lambda: engine.wa_cert_get_by_kid("kid-wa1")]:
        raises(ro.Transient, "backend: decode role: unknown vocabulary `Root`", call)
    db.execute(f"UPDATE {table} SET role = 'authority'")
    db.execute(f"UPDATE {table} SET token_type = 'Standard'")
    raises(ro.Transient, "backend: decode token_type: unknown vocabulary `Standard`", engine.wa_cert_list_by_role,
           "authority", 5)


SQLITE_DAMAGE = [
    ("created = '2024-05-01 12:00:00'", None, {"created": T0}),
    ("created = '2024-05-01T12:00:00+02:00'", None, {"created": "2024-05-01T10:00:00Z"}),
    ("auto_minted = -1, active = 2", None, {"auto_minted": True, "active": True}),
    ("oauth_links = 'null'", None, {"oauth_links": None}),
    ("scopes = '{\"b\":1,\"a\":2}'", None, {"scopes": {"a": 2, "b": 1}}),
    ("created = '2024-05-01T12:00:00'", "datetime parse: premature end of input (raw=2024-05-01T12:00:00)", None),
    ("created = '2024-05-01 12:00:00Z'", "datetime parse: ", None),
    ("scopes = ''", "json decode: ", None),
    ("active = 'yes'", "decode active: ", None),
    ("auto_minted = 1.5", "decode auto_minted: ", None),
    ("scopes = 'nope', active = 'yes'", "decode active: ", None),
    ("scopes = 'nope', created = 'never'", "json decode: ", None),
]


@pytest.mark.parametrize("assignment,error,changed", SQLITE_DAMAGE)
def test_sqlite_columns_written_by_other_hands(tmp_path, assignment, error, changed):
    from dbaccess import migrated_sqlite_file

    path = tmp_path / "certs.db"
    conn = migrated_sqlite_file(path)
    engine = ro.Engine(f"sqlite:///{path}", "test-key")
    upsert(engine)
    before = get(engine)
    conn.execute("PRAGMA ignore_check_constraints = ON")
    conn.execute(f"UPDATE reruzuver_wa_cert SET {assignment}")
    if error is None:
        assert get(engine) == before | changed
    else:
        with pytest.raises(ro.Transient) as exc:
            engine.wa_cert_get("wa1")
        assert str(exc.value).startswith("backend: " + error), str(exc.value)
    conn.close()


# ---------------------------------------------------------------------------------------------
# The method road

def test_closed_engine_is_reported_before_any_argument_check(engine):
    engine.close()
    for call in [
        lambda: engine.wa_cert_upsert("{bad"),
        lambda: engine.wa_cert_get(""),
        lambda: engine.wa_cert_get_by_kid(""),
        lambda: engine.wa_cert_get_by_oauth("", ""),
        lambda: engine.wa_cert_list_by_role("Root", 0),
        lambda: engine.wa_cert_set_active("", True),
        lambda: engine.wa_cert_update_last_login("", "not a time"),
    ]:
        with pytest.raises(ro.EngineClosed):
            call()
    for call in [lambda: engine.wa_cert_get(None), lambda: engine.wa_cert_set_active("", 1),
                 lambda: engine.wa_cert_get_by_oauth("github", None)]:
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("method,signature", [
    ("wa_cert_upsert", "($self, cert_json)"),
    ("wa_cert_get", "($self, wa_id)"),
    ("wa_cert_get_by_kid", "($self, jwt_kid)"),
    ("wa_cert_get_by_oauth", "($self, oauth_provider, oauth_external_id)"),
    ("wa_cert_list_by_role", "($self, role, limit)"),
    ("wa_cert_set_active", "($self, wa_id, active)"),
    ("wa_cert_update_last_login", "($self, wa_id, login_time_iso)"),
])
def test_text_signatures(method, signature):
    assert getattr(ro.Engine, method).__text_signature__ == signature


def test_the_key_id_lookup_tells_the_caller_to_check_active():
    assert "check `active`" in ro.Engine.wa_cert_get_by_kid.__doc__


def test_arguments_by_name(engine):
    engine.wa_cert_upsert(cert_json=dumps(cert(oauth_provider="p", oauth_external_id="x")))
    assert json.loads(engine.wa_cert_get(wa_id="wa1"))["wa_id"] == "wa1"
    assert json.loads(engine.wa_cert_get_by_kid(jwt_kid="kid-wa1"))["wa_id"] == "wa1"
    assert json.loads(engine.wa_cert_get_by_oauth(oauth_external_id="x", oauth_provider="p"))["wa_id"] == "wa1"
    assert len(json.loads(engine.wa_cert_list_by_role(limit=5, role="authority"))) == 1
    assert engine.wa_cert_update_last_login(login_time_iso=T0, wa_id="wa1") is True
