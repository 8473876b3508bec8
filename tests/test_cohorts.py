"""The cohort surface on both back-ends: the crypto tier of a cohort scope, the cohort parse and
its refusal text, group lookup and the groups of a member, active rosters and the key records of
their members, over the four cohorts. Groups, removals and occurrences are written beside the
engine (groups_sql.py)."""

import json

import pytest

from conftest import raises
from groups_sql import put_group, put_occurrence, register_keys, revoke, utc

TIERS = [
    ("self", None, "invisible_encrypted"),
    ("self", "infrastructure", "invisible_encrypted"),
    ("family", "infrastructure", "invisible_encrypted"),
    ("community", None, "community_dek"),
    ("community", "infrastructure", "plaintext"),
    ("community", "Infrastructure", "community_dek"),
    ("affiliations", None, "community_dek"),
    ("affiliations", "infrastructure", "plaintext"),
    ("affiliations", "INFRASTRUCTURE", "community_dek"),
    ("federation", "infrastructure", "plaintext"),
    ("", None, "plaintext"),
    ("COMMUNITY", None, "plaintext"),
    ("Self", None, "plaintext"),
]


@pytest.mark.parametrize("scope,subkind,tier", TIERS)
def test_crypto_tier_table_also_on_a_closed_engine(engine, scope, subkind, tier):
    assert engine.cohort_scope_crypto_tier(scope, subkind) == tier
    assert engine.cohort_scope_crypto_tier(cohort_scope=scope, cohort_subkind=subkind) == tier
    engine.close()
    assert engine.cohort_scope_crypto_tier(scope, subkind) == tier


def test_crypto_tier_argument_types(engine):
    assert engine.cohort_scope_crypto_tier("community") == "community_dek"
    for args in ((1,), ("community", 2), (None,)):
        with pytest.raises(TypeError):
            engine.cohort_scope_crypto_tier(*args)


REFUSED = [
    ("Self", '"Self"'),
    (" self", '" self"'),
    ("self ", '"self "'),
    ("families", '"families"'),
    ("", '""'),
    ('a"b\\c', '"a\\"b\\\\c"'),
    ("x\ny\tz\r\0", '"x\\ny\\tz\\r\\0"'),
    ("it's é", "\"it's é\""),
    ("e\u0301\u0007", '"e\\u{301}\\u{7}"'),
]
COHORT_METHODS = ["cohort_lookup_group_json", "cohort_groups_of_json", "cohort_active_members_json",
                  "cohort_active_member_keys_json"]


@pytest.mark.parametrize("text,shown", REFUSED)
def test_an_unknown_cohort_is_refused_with_the_text_quoted(engine, text, shown):
    for name in COHORT_METHODS:
        raises(ValueError, f"unknown cohort {shown} (expected one of: self | family | community | affiliations)",
               getattr(engine, name), text, "x")


def test_frame_types_and_a_closed_engine(engine):
    from rodad_ovizara import EngineClosed
    for name in COHORT_METHODS:
        with pytest.raises(TypeError, match="group_key_id|member_key_id"):
            getattr(engine, name)("family", 3)
        with pytest.raises(TypeError):
            getattr(engine, name)("family")
    engine.close()
    for name in COHORT_METHODS:
        with pytest.raises(EngineClosed):
            getattr(engine, name)("not a cohort", "x")


@pytest.fixture
def cohorts(store):
    engine, db = store
    register_keys(engine, "ident", "occ-a", "occ-b", "m1", "m2", "fam", "com", "zz-fam")
    return engine, db


def test_lookup_group_per_cohort(cohorts):
    engine, db = cohorts
    put_group(db, "family", "fam", ["m1"])
    put_group(db, "community", "com", ["m1"])
    community = ('{"cohort":"community","group_key_id":"com","name":"g","consensus_protocol":"majority",'
                 '"founded_at":"2026-01-01T00:00:00Z"}')
    assert engine.cohort_lookup_group_json("family", "fam") == (
        '{"cohort":"family","group_key_id":"fam","name":"g","consensus_protocol":"majority",'
        '"founded_at":"2026-01-01T00:00:00Z"}')
    assert engine.cohort_lookup_group_json("community", "com") == community
    assert engine.cohort_lookup_group_json(cohort="affiliations", group_key_id="com") == community
    assert engine.cohort_lookup_group_json("self", "m1") == '{"cohort":"self","group_key_id":"m1"}'
    for cohort, key in (("self", "unregistered"), ("family", "com"), ("community", "fam"), ("family", "x"),
                        ("affiliations", "fam")):
        assert engine.cohort_lookup_group_json(cohort, key) is None
    with pytest.raises(ValueError, match=r'^unknown cohort "Self"'):
        engine.cohort_lookup_group_json("Self", "x")


def test_founded_at_fraction_forms(cohorts):
    engine, db = cohorts
    table = db.table("reruzuver", "federation_families")
    put_group(db, "family", "fam", [])
    for stored, shown in (("2026-01-01T00:00:00.250+00:00", "2026-01-01T00:00:00.250Z"),
                          ("2026-01-01T00:00:00.000001+00:00", "2026-01-01T00:00:00.000001Z"),
                          ("2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00Z")):
        db.execute(f"UPDATE {table} SET founded_at = ? WHERE family_key_id = 'fam'", (stored,))
        assert json.loads(engine.cohort_lookup_group_json("family", "fam"))["founded_at"] == shown


@pytest.mark.parametrize("kind", ["family", "community"])
def test_groups_of_leaves_out_revoked_memberships(cohorts, kind):
    engine, db = cohorts
    put_group(db, kind, "zz-fam", ["m1"])
    put_group(db, kind, "fam", ["m1", "m2"])
    put_group(db, kind, "com", ["m1"])
    cohorts_asked = ["family"] if kind == "family" else ["community", "affiliations"]
    for cohort in cohorts_asked:
        refs = json.loads(engine.cohort_groups_of_json(cohort, "m1"))
        assert [(r["cohort"], r["group_key_id"]) for r in refs] == [(kind, "com"), (kind, "fam"), (kind, "zz-fam")]
    revoke(db, kind, "fam", "m1", utc(-1))
    revoke(db, kind, "com", "m1", utc(60))  # not in effect yet
    for cohort in cohorts_asked:
        assert [r["group_key_id"] for r in json.loads(engine.cohort_groups_of_json(cohort, "m1"))] == ["com", "zz-fam"]
        assert engine.cohort_groups_of_json(cohort, "nobody") == "[]"
    other = "community" if kind == "family" else "family"
    assert engine.cohort_groups_of_json(other, "m1") == "[]"


def test_self_cohort_members_and_groups(cohorts):
    engine, db = cohorts
    put_occurrence(db, "ident", "occ-a")
    put_occurrence(db, "ident", "occ-b")
    assert engine.cohort_groups_of_json("self", "occ-a") == '[{"cohort":"self","group_key_id":"ident"}]'
    assert engine.cohort_groups_of_json("self", "ident") == "[]"
    members = json.loads(engine.cohort_active_members_json("self", "ident"))
    assert [(m["key_id"], m["role"]) for m in members] == [("occ-a", "server"), ("occ-b", "server")]
    assert all(m["joined_at"].endswith("Z") for m in members)
    keys = json.loads(engine.cohort_active_member_keys_json("self", "ident"))
    assert [k["key_id"] for k in keys] == ["occ-a", "occ-b"]
    table = db.table("reruzuver", "federation_identity_occurrence_revocations")
    for occurrence, effective in (("occ-a", utc(-1)), ("occ-b", utc(60))):
        db.execute(f"INSERT INTO {table} (identity_key_id, occurrence_key_id, revoked_at, effective_at, "
                   "vazariv_row_hash) VALUES ('ident', ?, ?, ?, 'h')", (occurrence, utc(-5), effective))
    assert [m["key_id"] for m in json.loads(engine.cohort_active_members_json("self", "ident"))] == ["occ-b"]
    assert engine.cohort_active_members_json("self", "m1") == "[]"
    assert engine.cohort_active_member_keys_json("self", "m1") == "[]"


@pytest.mark.parametrize("kind", ["family", "community"])
def test_active_members_and_their_keys(cohorts, kind):
    engine, db = cohorts
    put_group(db, kind, "fam", [("m1", "founder"), "m2", "m1"])
    revoke(db, kind, "fam", "m2", utc(-1))
    for cohort in ([kind] if kind == "family" else ["community", "affiliations"]):
        assert engine.cohort_active_members_json(cohort, "fam") == (
            '[{"key_id":"m1","joined_at":"2026-01-01T00:00:00Z","role":"founder"},'
            '{"key_id":"m1","joined_at":"2026-01-01T00:00:00Z"}]')
        keys = json.loads(engine.cohort_active_member_keys_json(cohort, "fam"))
        assert [k["key_id"] for k in keys] == ["m1", "m1"] and keys[0] == keys[1]
        assert "pubkey_ed25519_base64" in keys[0]
    raises(ValueError, "federation_invalid_argument", engine.cohort_active_members_json, kind, "nothing")
    raises(ValueError, "federation_invalid_argument", engine.cohort_active_member_keys_json, kind, "nothing")


@pytest.mark.parametrize("cohort", ["family", "community", "affiliations"])
def test_a_member_without_a_key_record_refuses_the_keys(cohorts, cohort, capfd):
    engine, db = cohorts
    kind = "family" if cohort == "family" else "community"
    put_group(db, kind, "fam", ["m1", "ghost", "also-ghost"])
    assert [m["key_id"] for m in json.loads(engine.cohort_active_members_json(cohort, "fam"))] == \
        ["m1", "ghost", "also-ghost"]
    capfd.readouterr()
    raises(ValueError, "federation_invalid_argument", engine.cohort_active_member_keys_json, cohort, "fam")
    logged = capfd.readouterr().err
    assert f"roster member ghost of {cohort} fam has no federation_keys row (broken roster" in logged
    assert "also-ghost" not in logged


def test_an_affiliations_roster_of_a_family_key_is_unknown(cohorts):
    engine, db = cohorts
    put_group(db, "family", "fam", ["m1"])
    raises(ValueError, "federation_invalid_argument", engine.cohort_active_members_json, "affiliations", "fam")


# (method, the key argument's name, a key the read finds, what its answer then holds): a key id
# holding NUL is refused before any read in the federation family's form, as the cohort writes
# refuse it; the key as stored still reads.
NUL_KEYS = [
    ("cohort_lookup_group_json", "group_key_id", "fam", '"group_key_id":"fam"'),
    ("cohort_groups_of_json", "member_key_id", "m1", '"group_key_id":"fam"'),
    ("cohort_active_members_json", "group_key_id", "fam", '"key_id":"m1"'),
    ("cohort_active_member_keys_json", "group_key_id", "fam", '"key_id":"m1"'),
]


@pytest.mark.parametrize("name,field,key,holds", NUL_KEYS)
def test_a_key_id_holding_nul_is_refused_in_the_federation_form(cohorts, name, field, key, holds):
    engine, db = cohorts
    put_group(db, "family", "fam", ["m1"])
    with pytest.raises(ValueError) as exc:
        getattr(engine, name)("family", key + "\0")
    assert exc.value.args == ("federation_invalid_argument", f"{field} holds a NUL byte")
    assert holds in getattr(engine, name)("family", key)
