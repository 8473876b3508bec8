"""The write-path cohort scope of a signed attestation, on both back-ends: put_attestation names no
target group, so a family or community scope is refused whatever group the envelope names in
"cohort_target_id" and whatever groups the writer's identity is on; the other scopes are admitted.
Groups, removals and occurrences are written beside the engine (groups_sql.py)."""

import json

import pytest

from conftest import raises
from groups_sql import put_group, put_occurrence, register_keys, revoke, utc

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_attestations import ATTESTER, OTHER, SUBJECT, attestation, issued, put  # noqa: E402
from test_federation_keys import record, text  # noqa: E402


@pytest.fixture
def writer(store):
    engine, db = store
    for key in (ATTESTER, SUBJECT, OTHER):
        engine.put_public_key(text(record(key)))
    register_keys(engine, "fam-a", "fam-b", "com-a", "ident", seed=60)
    return engine, db


def scoped(n, scope, target=None):
    envelope = {"dimension": "helpfulness:v2", "score": 1}
    if target is not None:
        envelope["cohort_target_id"] = target
    return attestation(n, envelope=envelope, cohort_scope=scope)


CASES = [
    # scope, target, admitted, refusal reason
    ("family", "fam-a", False, "scope_no_family_membership"),  # a family of the writer's
    ("family", "fam-b", False, "scope_no_family_membership"),
    ("family", None, False, "scope_no_family_membership"),
    ("family", "com-a", False, "scope_no_family_membership"),
    ("community", "com-a", False, "scope_no_community_membership"),  # a community of the writer's
    ("community", "fam-a", False, "scope_no_community_membership"),
    ("community", None, False, "scope_no_community_membership"),
    ("federation", "fam-b", True, None),
    ("affiliations", None, True, None),
    ("self", None, True, None),
]


@pytest.mark.parametrize("scope,target,admitted,reason", CASES)
def test_no_target_comes_from_the_attestation(writer, capfd, scope, target, admitted, reason):
    engine, db = writer
    put_group(db, "family", "fam-a", [ATTESTER.key_id])
    put_group(db, "family", "fam-b", [OTHER.key_id])
    put_group(db, "community", "com-a", [ATTESTER.key_id])
    capfd.readouterr()
    if admitted:
        assert put(engine, scoped(0, scope, target)) is None
        assert [r["attestation_id"] for r in issued(engine)] == [scoped(0, scope)["attestation_id"]]
        assert "write-path cohort_scope refused" not in capfd.readouterr().err
        return
    raises(ValueError, "federation_write_scope_refused", put, engine, scoped(0, scope, target))
    assert issued(engine) == []
    [line] = [x for x in capfd.readouterr().err.splitlines() if "write-path cohort_scope refused (AV-45)" in x]
    assert "metric=vazariv_refused_write_scope_total" in line and "write_path=put_attestation" in line
    assert f"scope={scope}" in line and f"reason={reason}" in line
    assert "target=" not in line  # the write names none


@pytest.mark.parametrize("kind,target", [("family", "fam-a"), ("community", "com-a")])
def test_a_removed_writer_no_longer_writes_for_the_group(writer, kind, target):
    engine, db = writer
    put_group(db, kind, target, [ATTESTER.key_id])
    revoke(db, kind, target, ATTESTER.key_id, utc(60))  # not in effect yet
    # A member in force writes nothing for the group either: the write names no target.
    raises(ValueError, "federation_write_scope_refused", put, engine, scoped(0, kind, target))
    # A second group where the removal is already in effect, the writer still listed.
    other = "fam-b" if kind == "family" else "ident"
    put_group(db, kind, other, [ATTESTER.key_id])
    revoke(db, kind, other, ATTESTER.key_id, utc(-1))
    raises(ValueError, "federation_write_scope_refused", put, engine, scoped(1, kind, other))
    assert issued(engine) == []


def test_an_occurrence_key_writes_for_its_identity(writer):
    engine, db = writer
    put_occurrence(db, "ident", ATTESTER.key_id)
    put_group(db, "family", "fam-a", ["ident"])
    put_group(db, "family", "fam-b", [ATTESTER.key_id])
    # Neither the identity's family nor the occurrence key's own admits the write.
    raises(ValueError, "federation_write_scope_refused", put, engine, scoped(0, "family", "fam-a"))
    raises(ValueError, "federation_write_scope_refused", put, engine, scoped(1, "family", "fam-b"))
    assert issued(engine) == []


def test_a_target_that_is_no_string_is_no_target(writer):
    engine, db = writer
    put_group(db, "family", "fam-a", [ATTESTER.key_id])
    rec = attestation(0, envelope={"dimension": "helpfulness:v2", "cohort_target_id": ["fam-a"]},
                      cohort_scope="family")
    raises(ValueError, "federation_write_scope_refused", put, engine, rec)
    assert json.loads(engine.list_attestations_by(ATTESTER.key_id)) == []


# Copies of one statement whose envelope names the family but not the scope, in the order they
# came: a copy under the family's scope is refused and leaves the row as the other copy stored it.
@pytest.mark.parametrize("scopes, kept", [
    (["federation", "family"], "federation"),
    (["family", "federation"], "federation"),
    (["family", "self"], "self"),
    (["self", "family"], "self"),
])
def test_a_copy_only_narrows_an_unstated_family_scope(writer, scopes, kept):
    engine, db = writer
    put_group(db, "family", "fam-a", [ATTESTER.key_id])
    first = scoped(5, scopes[0], "fam-a")
    for n, scope in zip((5, 0), scopes):
        copy = dict(first, attestation_id=scoped(n, scope)["attestation_id"], cohort_scope=scope)
        if scope == "family":
            raises(ValueError, "federation_write_scope_refused", put, engine, copy)
        else:
            assert put(engine, copy) is None
            stored = copy["attestation_id"]
    [row] = issued(engine)
    assert (row["attestation_id"], row.get("cohort_scope", "federation")) == (stored, kept)
