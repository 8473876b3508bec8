"""Community moderation on both back-ends: the engine's appointments of named moderators and their
withdrawal, moderation reports and their admission, the named-moderator walk, the duty holders of
a community or a content item, and the no-moderator federation verdict.

Communities are written beside the engine (groups_sql.py); edges between other keys are signed
here with `cryptography` keys and stored with put_attestation (test_delegations.py). The engine
has a local identity registered as a user key, so it can be a community's authority root itself,
or be handed a duty by one.
"""

import hashlib
import json
import uuid

import pytest

import rodad_ovizara
from conftest import raises
from groups_sql import put_group

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_delegations import grant, signed, withdraw  # noqa: E402
from test_federation_keys import Key, record, text  # noqa: E402
from key_standing import IN_FORCE, STANDINGS, register_in_standing  # noqa: E402

R1, R2 = Key(61, "root-one"), Key(62, "root-two")
M, N, P = Key(63, "mod-m"), Key(64, "mod-n"), Key(65, "mod-p")
AG = Key(66, "agent-unbound")
ZED, AB, ABC = Key(67, "Zed"), Key(68, "ab"), Key(69, "abc")
INFRA = Key(70, "infra-community")
SELF_INFRA = Key(79, "self-made-infra")
CHAIN = [Key(71 + i, f"chain-{i}") for i in range(6)]
ROLES = {R1: "user", R2: "user", ZED: "user", AB: "user", ABC: "user", INFRA: "node, substrate_vazariv",
         SELF_INFRA: "node, substrate_vazariv"}

SHA = hashlib.sha256(b"content").hexdigest()
NO_SIGNER = ("this emit ceremony requires a PQC-configured local signer (construct the engine with "
             "local_pqc_key_id + local_pqc_key_path)")
ADMITTED_KNOWN = '{"admitted":true,"community_known":true}'
UNKNOWN = '{"admitted":true,"community_known":false}'
REFUSED = '{"admitted":false,"community_known":true,"reason":"federation_community_no_moderator"}'


@pytest.fixture
def mod(db, make_engine, tmp_path):
    """An engine with a local identity (a registered user key), the test keys, and the database."""
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    seed.chmod(0o600)
    pqc = tmp_path / "pqc.seed"
    pqc.write_bytes(b"\x11" * 32)
    pqc.chmod(0o600)
    engine = make_engine(dsn=db.dsn, local_key_id="lk", local_key_path=str(seed), local_pqc_key_id="pk",
                         local_pqc_key_path=str(pqc))
    me = engine.register_self_federation_key("agent", "self")
    for key in (R1, R2, M, N, P, AG, ZED, AB, ABC, INFRA, *CHAIN):
        engine.put_public_key(text(record(key, identity_type=ROLES.get(key, "agent"))))
    # A user stands for the engine's key, so it can be a community's root; being an agent's key,
    # it can also be handed a duty (a grant to a user's key is a binding over a person).
    grant(engine, R2, _k(me), scope="s")
    return engine, db, me


def community(db, key, members, protocol="majority", policy=None):
    """A stored community: members are key ids or (key id, role) pairs."""
    put_group(db, "community", key, [m if isinstance(m, (str, tuple)) else m.key_id for m in members])
    cast = "CAST(? AS jsonb)" if db.kind == "postgres" else "?"
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_communities')} SET consensus_protocol = ?, "
               f"policy_blob = {cast} WHERE community_key_id = ?",
               (protocol, None if policy is None else json.dumps(policy), key))


def _k(key_id):
    """A key named by its id alone, as the edge helpers take it."""
    return type("K", (), {"key_id": key_id})()


def founder(key):
    return (key if isinstance(key, str) else key.key_id, "founder")


def row(engine, me, attestation_id):
    [found] = [r for r in json.loads(engine.list_attestations_by(me)) if r["attestation_id"] == attestation_id]
    return found


def keys(text_):
    return json.loads(text_)


def report(engine, signer, community_id, dimension="moderation:spam:v1", **changes):
    envelope = {"kind": "scores", "dimension": dimension, "score": 1, "confidence": 0.9,
                "content_sha256": SHA, "community_id": community_id}
    return signed(engine, signer, signer, "scores", envelope, **changes)


def unsigned_time(row):
    """The row's envelope without the assertion time it signs, after checking that time is the row's."""
    import datetime

    envelope = dict(row["attestation_envelope"])
    assert datetime.datetime.fromisoformat(envelope.pop("asserted_at")) == datetime.datetime.fromisoformat(
        row["asserted_at"])
    return envelope


# --- Appointments and their removal ----------------------------------------------------------------


def test_appointment_names_the_moderator_and_its_removal_ends_it(mod):
    engine, db, me = mod
    community(db, "c-x", [founder(me), M.key_id], "founder_only")
    appointed = engine.add_moderator("c-x", M.key_id, "moderate")
    assert uuid.UUID(appointed).version == 4 and str(uuid.UUID(appointed)) == appointed
    edge = row(engine, me, appointed)
    assert (edge["attestation_type"], edge["attested_key_id"]) == ("delegates_to", M.key_id)
    assert unsigned_time(edge) == {"attestation_id": appointed, "attestation_type": "delegates_to",
                                   "community_id": "c-x", "delegate_key_id": M.key_id,
                                   "dimension": "self:delegates_to:v1", "kind": "delegates_to",
                                   "scope": ["moderate"], "sub_delegation": True}
    assert engine.moderators_of_json("c-x", "moderate") == json.dumps(sorted([me, M.key_id]), separators=(",", ":"))
    assert engine.is_named_moderator_json(M.key_id, "c-x", "moderate") == "true"
    # The appointment carries one duty only.
    assert keys(engine.moderators_of_json("c-x", "takedown")) == [me]
    assert engine.is_named_moderator_json(M.key_id, "c-x", "takedown") == "false"
    # The duty holders are the roots alone, never their delegates.
    assert keys(engine.duty_holders_for_community_json("c-x", "moderate")) == [me]

    removed = engine.remove_moderator("c-x", appointed, M.key_id, "moderate")
    assert removed != appointed
    withdrawal = row(engine, me, removed)
    assert (withdrawal["attestation_type"], withdrawal["attested_key_id"]) == ("withdraws", M.key_id)
    assert withdrawal["attestation_envelope"] == {"kind": "withdraws", "references_attestation_id": appointed,
                                                  "references_attestation_type": "delegates_to"}
    assert keys(engine.moderators_of_json(community_key_id="c-x", duty="moderate")) == [me]
    assert engine.is_named_moderator_json(key_id=M.key_id, community_id="c-x", duty="moderate") == "false"


def test_appointment_of_an_unregistered_key_stores_nothing(mod):
    engine, db, me = mod
    community(db, "c-x", [founder(me)], "founder_only")
    before = engine.list_attestations_by(me)
    raises(ValueError, "federation_invalid_argument", engine.add_moderator, "c-x", "nobody", "moderate")
    assert engine.list_attestations_by(me) == before


def test_an_engine_without_local_signer_emits_nothing(engine):
    raises(ValueError, NO_SIGNER, engine.add_moderator, "c-x", M.key_id, "moderate")
    raises(ValueError, NO_SIGNER, engine.remove_moderator, "c-x", str(uuid.uuid4()), M.key_id, "moderate")
    raises(ValueError, NO_SIGNER, engine.file_moderation, SHA, "c-x", "moderate", "spam")


def test_an_appointment_is_bound_to_its_community(mod):
    engine, db, me = mod
    # The engine is an authority root of both communities, and appoints M for X only.
    community(db, "c-x", [founder(me)], "founder_only")
    community(db, "c-y", [founder(me)], "founder_only")
    engine.add_moderator("c-x", M.key_id, "moderate")
    assert keys(engine.moderators_of_json("c-x", "moderate")) == sorted([me, M.key_id])
    assert keys(engine.moderators_of_json("c-y", "moderate")) == [me]
    assert engine.is_named_moderator_json(M.key_id, "c-y", "moderate") == "false"


def test_a_moderator_of_one_community_is_refused_in_another(mod):
    engine, db, me = mod
    # R1 roots both communities; the engine is a plain member of each.
    for c in ("c-x", "c-y"):
        community(db, c, [founder(R1), me], "founder_only")
    grant(engine, R1, _k(me), scope=["moderate"], sub=True, envelope={"community_id": "c-x"})
    filed = engine.file_moderation(SHA, "c-x", "moderate", "spam")
    assert row(engine, me, filed)["attestation_envelope"]["community_id"] == "c-x"
    raises(ValueError, "federation_delegated_scope_unauthorized", engine.file_moderation, SHA, "c-y", "moderate",
           "spam")
    assert engine.is_named_moderator_json(me, "c-y", "moderate") == "false"
    # A grant of the duty that names no community hands it on wherever its granter holds it.
    grant(engine, R1, _k(me), scope=["moderate"])
    engine.file_moderation(SHA, "c-y", "moderate", "spam")


# --- Moderation reports ----------------------------------------------------------------------------


def test_a_report_by_a_root_stores_the_scored_envelope(mod):
    engine, db, me = mod
    community(db, "c-x", [founder(me)], "founder_only")
    filed = engine.file_moderation(SHA, "c-x", "takedown", "spam")
    assert uuid.UUID(filed).version == 4
    stored = row(engine, me, filed)
    assert (stored["attestation_type"], stored["attested_key_id"]) == ("scores", me)
    # The report signs its id, whom it is about (its filer) and when.
    assert unsigned_time(stored) == {"attestation_id": filed, "attestation_type": "scores", "attested_key_id": me,
                                     "community_id": "c-x",
                                     "confidence": 0.9,
                                     "content_sha256": SHA, "dimension": "moderation:spam:v1", "kind": "scores",
                                     "score": 1.0}
    # Nothing is checked of the content text; a second report is a second row.
    again = engine.file_moderation(content_sha256="not-a-digest", community_id="c-x", duty="review",
                                   allegation_type="abuse")
    assert row(engine, me, again)["attestation_envelope"]["dimension"] == "moderation:abuse:v1"
    assert row(engine, me, again)["attestation_envelope"]["content_sha256"] == "not-a-digest"


@pytest.mark.parametrize("setup, admitted", [
    # no community stored, so no holder
    (lambda e, db, me: None, False),
    # the engine is a member but not a founder of a founder_only community
    (lambda e, db, me: community(db, "c-x", [founder(R1), me], "founder_only"), False),
    # ... under majority every member is a root
    (lambda e, db, me: community(db, "c-x", [founder(R1), me], "majority"), True),
    # appointed by a root for the duty
    (lambda e, db, me: (community(db, "c-x", [founder(R1), me], "founder_only"),
                        grant(e, R1, _k(me), scope=["moderate"], envelope={"community_id": "c-x"})), True),
    # appointed for another duty only
    (lambda e, db, me: (community(db, "c-x", [founder(R1), me], "founder_only"),
                        grant(e, R1, _k(me), scope=["takedown"], envelope={"community_id": "c-x"})), False),
    # appointed, then the appointment withdrawn
    (lambda e, db, me: (community(db, "c-x", [founder(R1), me], "founder_only"),
                        withdraw(e, R1, _k(me), grant(e, R1, _k(me), scope=["moderate"],
                                                      envelope={"community_id": "c-x"}))), False),
    # reached through a moderator allowed to pass the duty on
    (lambda e, db, me: (community(db, "c-x", [founder(R1)], "founder_only"),
                        grant(e, R1, M, scope=["moderate"], sub=True, envelope={"community_id": "c-x"}),
                        grant(e, M, _k(me), scope=["moderate"], envelope={"community_id": "c-x"})), True),
    # ... not when the first appointment forbids it
    (lambda e, db, me: (community(db, "c-x", [founder(R1)], "founder_only"),
                        grant(e, R1, M, scope=["moderate"], envelope={"community_id": "c-x"}),
                        grant(e, M, _k(me), scope=["moderate"], envelope={"community_id": "c-x"})), False),
    # a root that is no user's key holds nothing; the community has no moderator, so even its
    # appointment of a moderator is refused
    (lambda e, db, me: (community(db, "c-x", [founder(AG)], "founder_only"),
                        raises(ValueError, "federation_community_no_moderator", grant, e, AG, _k(me),
                               scope=["moderate"], envelope={"community_id": "c-x"})), False),
])
def test_a_report_is_admitted_only_for_a_holder_of_moderate(mod, setup, admitted):
    engine, db, me = mod
    setup(engine, db, me)
    if admitted:
        engine.file_moderation(SHA, "c-x", "moderate", "spam")
        assert engine.is_named_moderator_json(me, "c-x", "moderate") == "true"
    else:
        before = engine.list_attestations_by(me)
        raises(ValueError, "federation_delegated_scope_unauthorized", engine.file_moderation, SHA, "c-x",
               "moderate", "spam")
        assert engine.list_attestations_by(me) == before
        assert engine.is_named_moderator_json(me, "c-x", "moderate") == "false"


@pytest.mark.parametrize("dimension", ["moderation:spam:v1", "reconsideration:spam:v1"])
@pytest.mark.parametrize("community_id", ["c-x", ""])
def test_listing_oneself_as_subject_gives_no_authority(mod, dimension, community_id):
    engine, db, me = mod
    community(db, "c-x", [founder(R1), AG], "founder_only")
    raises(ValueError, "federation_delegated_scope_unauthorized", report, engine, AG, community_id, dimension,
           subject_key_ids=[AG.key_id])
    assert [a for a in json.loads(engine.list_attestations_by(AG.key_id)) if a["attestation_type"] == "scores"] == []
    # The community's root files the same report, with or without subjects.
    if community_id:
        report(engine, R1, community_id, dimension)
        report(engine, R1, community_id, dimension, subject_key_ids=[AG.key_id])


def test_other_scores_pass_the_moderation_rule(mod):
    engine, _, _ = mod
    for dimension in ("moderation", "reconsideration", "content:rating:v1"):
        report(engine, AG, "", dimension if dimension.endswith(":v1") else dimension + "_note:v1")


# --- Named moderators ------------------------------------------------------------------------------


def _edges(engine, spec):
    for granter, delegate, scope, sub in spec:
        grant(engine, granter, delegate, scope=scope, sub=sub)


@pytest.mark.parametrize("edges, duty, named", [
    ([], "moderate", [R1]),
    ([], "", [R1]),
    ([(R1, M, "moderate", False)], "moderate", [M, R1]),
    ([(R1, M, "Moderate", False)], "moderate", [R1]),
    ([(R1, M, ["review", "moderate"], False)], "review", [M, R1]),
    ([(R1, M, ["review", "moderate"], False)], "moderate", [M, R1]),
    ([(R1, M, "moderate", False), (M, N, "moderate", False)], "moderate", [M, R1]),
    ([(R1, M, "moderate", True), (M, N, "moderate", False)], "moderate", [M, N, R1]),
    ([(R1, M, ["moderate"], True), (M, N, ["moderate", "takedown"], False)], "moderate", [M, R1]),
    ([(R1, M, ["moderate"], True), (M, N, ["moderate"], False)], "moderate", [M, N, R1]),
    ([(R1, M, "moderate", True), (M, N, "moderate", True), (R1, N, "moderate", True)], "moderate", [M, N, R1]),
    ([(AG, M, "moderate", True)], "moderate", [R1]),  # AG is a root that no user stands for
])
def test_named_moderators_follow_the_duty_scoped_walk(mod, edges, duty, named):
    engine, db, _ = mod
    community(db, "c-x", [founder(R1), founder(AG)], "founder_only")
    _edges(engine, edges)
    expected = sorted(k.key_id for k in named)
    assert keys(engine.moderators_of_json("c-x", duty)) == expected
    for key in (R1, AG, M, N, P):
        assert engine.is_named_moderator_json(key.key_id, "c-x", duty) == json.dumps(key.key_id in expected)


def test_a_chain_names_five_delegates_and_not_a_sixth(mod):
    engine, db, _ = mod
    community(db, "c-x", [R1])
    previous = R1
    for key in CHAIN:
        grant(engine, previous, key, scope="moderate", sub=True)
        previous = key
    expected = sorted([R1.key_id] + [k.key_id for k in CHAIN[:5]])
    assert keys(engine.moderators_of_json("c-x", "moderate")) == expected
    assert engine.is_named_moderator_json(CHAIN[4].key_id, "c-x", "moderate") == "true"
    assert engine.is_named_moderator_json(CHAIN[5].key_id, "c-x", "moderate") == "false"


def test_a_withdrawal_by_the_granter_alone_removes_a_moderator(mod):
    engine, db, _ = mod
    community(db, "c-x", [R1, R2])
    appointed = grant(engine, R1, M, scope="moderate")
    # Another key's withdrawal of its own edge leaves R1's edge in force.
    withdraw(engine, R2, M, grant(engine, R2, M, scope="moderate"))
    assert engine.is_named_moderator_json(M.key_id, "c-x", "moderate") == "true"
    withdraw(engine, R1, M, appointed)
    assert keys(engine.moderators_of_json("c-x", "moderate")) == [R1.key_id, R2.key_id]
    assert engine.is_named_moderator_json(M.key_id, "c-x", "moderate") == "false"


@pytest.mark.parametrize("changes", [{"expires_at": "2026-01-01T00:00:00Z"},
                                     {"envelope": {"valid_until": "2026-01-01T00:00:00Z"}}])
def test_a_lapsed_appointment_names_nobody(mod, changes):
    engine, db, _ = mod
    community(db, "c-x", [R1])
    grant(engine, R1, M, scope="moderate", **changes)
    grant(engine, R1, N, scope="moderate", envelope={"valid_until": "not a time"})  # sets no limit
    assert keys(engine.moderators_of_json("c-x", "moderate")) == [N.key_id, R1.key_id]


def test_a_withdrawal_ends_the_appointment_it_names_and_a_new_one_stands(mod):
    engine, db, me = mod
    community(db, "c-x", [founder(me)], "founder_only")
    first = engine.add_moderator("c-x", M.key_id, "moderate")
    engine.remove_moderator("c-x", first, M.key_id, "moderate")
    assert engine.is_named_moderator_json(M.key_id, "c-x", "moderate") == "false"
    engine.add_moderator("c-x", M.key_id, "moderate")
    assert engine.is_named_moderator_json(M.key_id, "c-x", "moderate") == "true"


def test_an_unknown_community_has_no_moderators(mod):
    engine, _, _ = mod
    for c in ("nowhere", ""):
        assert engine.moderators_of_json(c, "moderate") == "[]"
        assert engine.is_named_moderator_json(R1.key_id, c, "moderate") == "false"


# --- Duty holders ----------------------------------------------------------------------------------


@pytest.mark.parametrize("protocol, holders", [
    ("founder_only", [ZED]),
    ("majority", [ZED, AB, ABC]),
    ("quorum:2/3", [ZED, AB, ABC]),
])
def test_duty_holders_of_a_community(mod, protocol, holders):
    engine, db, _ = mod
    community(db, "c-x", [founder(ZED), (ABC.key_id, "member"), AB.key_id, AG.key_id], protocol)
    expected = json.dumps(sorted(k.key_id for k in holders), separators=(",", ":"))
    for duty in ("moderate", "takedown", "review", "other"):
        assert engine.duty_holders_for_community_json("c-x", duty) == expected
    # Byte order: the upper-case key first, a key before a longer one it begins.
    if len(holders) == 3:
        assert keys(expected) == ["Zed", "ab", "abc"]


def test_a_root_bound_to_a_user_holds_the_duty_while_the_binding_is_live(mod):
    engine, db, _ = mod
    community(db, "c-x", [founder(AG)], "founder_only")
    assert engine.duty_holders_for_community_json("c-x", "moderate") == "[]"
    assert engine.check_no_moderator_federate_json("c-x") == REFUSED
    binding = grant(engine, R2, AG, scope="s")
    assert keys(engine.duty_holders_for_community_json("c-x", "moderate")) == [AG.key_id]
    assert engine.check_no_moderator_federate_json("c-x") == ADMITTED_KNOWN
    withdraw(engine, R2, AG, binding)
    assert engine.duty_holders_for_community_json("c-x", "moderate") == "[]"
    assert engine.check_no_moderator_federate_json("c-x") == REFUSED


def mod_in(dsn):
    """The `mod` fixture's test keys and database on `dsn`, in a scenario's interpreter under a
    deployment genesis (deployment_genesis.py); the engine has no local identity."""
    from dbaccess import connect

    engine = rodad_ovizara.Engine(dsn, "k")
    for key in (R1, R2, M, N, P, AG, ZED, AB, ABC, SELF_INFRA, *CHAIN):
        engine.put_public_key(text(record(key, identity_type=ROLES.get(key, "agent"))))
    return engine, connect(dsn)


def _bind_content(engine, signer, subjects, digest=SHA, stated=True):
    """A statement citing the content; its subjects in the signed bytes (`stated`) or beside them."""
    ids = [s.key_id for s in subjects]
    envelope = {"kind": "scores", "dimension": "content:rating:v1", "evidence_refs": ["other", digest]}
    if stated:
        envelope["subject_key_ids"] = ids
    signed(engine, signer, signer, "scores", envelope, subject_key_ids=ids)


CONTENT_HOLDER_CASES = [
    (SHA, "c-x", [M, N, ZED]),
    (SHA, "", [M, N, ZED]),  # ZED is a subject too, listed once with the community
    (SHA.upper(), "c-x", [ZED]),
    (SHA[:63], "c-x", [ZED]),
    (SHA + "0", "", []),
    (hashlib.sha256(b"other").hexdigest(), "c-x", [ZED]),
]


def scenario_duty_holders_of_a_content_item(dsn):
    from deployment_genesis import A1

    engine, db = mod_in(dsn)
    community(db, "c-x", [founder(ZED)], "founder_only")
    # The accord's statements bind the content to their subjects; a user's own statement binds
    # nobody, itself included.
    _bind_content(engine, A1, [M, N])
    _bind_content(engine, A1, [ZED, M])
    _bind_content(engine, R2, [R2, P])
    # The accord's statement, filed with subjects its signed bytes do not name, binds nobody.
    _bind_content(engine, A1, [R1], stated=False)
    for digest, community_id, holders in CONTENT_HOLDER_CASES:
        expected = sorted(k.key_id for k in holders)
        assert keys(engine.duty_holders_for_content_json(digest, community_id, "moderate")) == expected, digest


def test_duty_holders_of_a_content_item(file_dsn, deployment_genesis, data_dir):
    import deployment_genesis as genesis

    genesis.run_scenario("test_moderation", "scenario_duty_holders_of_a_content_item", file_dsn, deployment_genesis,
                         data_dir)


def test_duty_holders_of_nothing(mod):
    engine, _, _ = mod
    assert engine.duty_holders_for_community_json("", "moderate") == "[]"
    assert engine.duty_holders_for_community_json("nowhere", "moderate") == "[]"
    assert engine.duty_holders_for_content_json("", "", "moderate") == "[]"


# --- The no-moderator verdict ----------------------------------------------------------------------


@pytest.mark.parametrize("members, protocol, policy, verdict", [
    ([founder(R1)], "founder_only", None, ADMITTED_KNOWN),
    ([founder(AG), (R1.key_id, "member")], "founder_only", None, REFUSED),
    ([founder(AG), (R1.key_id, "member")], "majority", None, ADMITTED_KNOWN),
    ([founder(AG), founder(R1)], "founder_only", None, ADMITTED_KNOWN),
    ([], "majority", None, REFUSED),
    ([R1.key_id], "founder_only", None, REFUSED),
])
def test_no_moderator_verdict_of_a_roster(mod, members, protocol, policy, verdict):
    engine, db, _ = mod
    community(db, "c-x", members, protocol, policy)
    assert engine.check_no_moderator_federate_json("c-x") == verdict
    assert engine.check_no_moderator_federate_json(community_id="c-x") == verdict


# Whether a community exempt by its policy is exempt: only under a key holding the substrate role
# the accord conferred (INFRA), never under one claiming it on its own word (SELF_INFRA).
INFRASTRUCTURE_CASES = [
    (INFRA.key_id, {"cohort_subkind": "infrastructure"}, ADMITTED_KNOWN),
    (INFRA.key_id, {"cohort_subkind": "Infrastructure"}, REFUSED),
    (INFRA.key_id, {"outer": {"cohort_subkind": "infrastructure"}}, REFUSED),
    (INFRA.key_id, ["cohort_subkind", "infrastructure"], REFUSED),
    (AG.key_id, {"cohort_subkind": "infrastructure"}, REFUSED),
    (SELF_INFRA.key_id, {"cohort_subkind": "infrastructure"}, REFUSED),
    ("unregistered-community", {"cohort_subkind": "infrastructure"}, REFUSED),
]


def infrastructure_in(dsn, infra, standing=IN_FORCE):
    """`mod_in`, with `infra` holding the substrate role the accord's majority conferred, put in
    `standing`."""
    import deployment_genesis as genesis
    from key_standing import EXPIRED, REVOKED, ago
    from test_delegations import conferred
    from test_revocations import put as put_revocation, revocation

    engine, db = mod_in(dsn)
    rec = conferred(infra, "node, substrate_vazariv", genesis.B1)
    if standing == EXPIRED:
        rec["valid_until"] = ago(3600)
    engine.put_public_key(text(rec))
    if standing == REVOKED:
        assert put_revocation(engine, revocation(0, signer=infra, ts=ago(60))) is None
    return engine, db


def scenario_infrastructure_communities(dsn):
    engine, db = infrastructure_in(dsn, INFRA)
    for n, (key, policy, verdict) in enumerate(INFRASTRUCTURE_CASES):
        community(db, key, [], "majority", policy)
        assert engine.check_no_moderator_federate_json(key) == verdict, (key, policy)
        db.execute(f"DELETE FROM {db.table('reruzuver', 'federation_communities')} WHERE community_key_id = ?", (key,))


def test_infrastructure_communities_need_no_moderator(file_dsn, deployment_genesis, data_dir):
    import deployment_genesis as genesis

    genesis.run_scenario("test_moderation", "scenario_infrastructure_communities", file_dsn, deployment_genesis,
                         data_dir)


def scenario_infrastructure_key_in_standing(dsn, standing):
    infra = Key(80, "infra-out-of-force")
    engine, db = infrastructure_in(dsn, infra, standing)
    # An unbound node in the roster: only the exemption lets such a community be.
    community(db, infra.key_id, [AG], "majority", {"cohort_subkind": "infrastructure"})
    assert engine.check_no_moderator_federate_json(infra.key_id) == (ADMITTED_KNOWN if standing == IN_FORCE
                                                                     else REFUSED)


@pytest.mark.parametrize("standing", STANDINGS)
def test_an_infrastructure_key_out_of_force_exempts_nothing(file_dsn, deployment_genesis, data_dir, standing):
    import deployment_genesis as genesis

    genesis.run_scenario("test_moderation", "scenario_infrastructure_key_in_standing", file_dsn, deployment_genesis,
                         data_dir, standing)


def test_an_unknown_community_is_admitted(mod):
    engine, _, _ = mod
    for c in ("nowhere", ""):
        assert engine.check_no_moderator_federate_json(c) == UNKNOWN


# --- Arguments and a closed engine -----------------------------------------------------------------


@pytest.mark.parametrize("method, args", [
    ("add_moderator", ("c", "k", 1)),
    ("remove_moderator", ("c", "t", "k")),
    ("file_moderation", (SHA, "c", "moderate", None)),
    ("moderators_of_json", ("c",)),
    ("is_named_moderator_json", ("k", b"c", "moderate")),
    ("duty_holders_for_community_json", (1, "moderate")),
    ("duty_holders_for_content_json", (SHA, "c")),
    ("check_no_moderator_federate_json", ()),
])
def test_arguments_are_checked(engine, method, args):
    with pytest.raises(TypeError):
        getattr(engine, method)(*args)


def test_a_closed_engine_refuses(engine):
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.moderators_of_json("c", "moderate")
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.check_no_moderator_federate_json("c")
