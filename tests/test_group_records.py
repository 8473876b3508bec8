"""Families and communities on both back-ends: a whole group brought in from JSON and looked up, a
member added to a community, and the membership revocations of one group listed; with the rules a
community's members pass (the protocol grammar, the geographic rule over location proofs, the
stewardship of node and agent keys) and the rule that keeps a community without a user-rooted
authority root out of the federation.

Keys are registered through the key directory and delegations, revocations and attestations
stored through their methods; location proofs and membership revocations, which have no Python
writer, are written beside the engine (groups_sql.py)."""

import hashlib
import json
import threading

import pytest

import rodad_ovizara
from conftest import raises
from groups_sql import put_proof, revoke, utc

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_delegations import grant, signed, withdraw  # noqa: E402
from test_federation_keys import Key, record, text  # noqa: E402
from test_revocations import put as put_revocation, revocation  # noqa: E402

M1, M2, M3 = Key(61, "member-1"), Key(62, "member-2"), Key(63, "member-3")
USER, NODE, AGENT = Key(64, "user-key"), Key(65, "node-key"), Key(66, "agent-key")
NODE_AGENT = Key(67, "node-agent-key")
INFRA = Key(68, "infra-community")
WRITER = Key(69, "writer-key")
GROUP = Key(70, "group-key")
SELF_INFRA = Key(71, "self-made-infra")
ROLES = {M1: "user", M2: "user", M3: "user", USER: "user", NODE: "node", AGENT: "agent", NODE_AGENT: "node,agent",
         INFRA: "substrate_vazariv", WRITER: "agent", GROUP: "agent"}
JOINED = "2026-01-01T00:00:00Z"
FOUNDED = "2026-01-02T00:00:00Z"


@pytest.fixture
def groups(store):
    engine, db = store
    for key, role in ROLES.items():
        engine.put_public_key(text(record(key, identity_type=role)))
    return engine, db


def member(key_id, role=None, joined_at=JOINED, **extra):
    m = {"key_id": key_id, "joined_at": joined_at}
    if role is not None:
        m["role"] = role
    m.update(extra)
    return m


def family(key="fam-1", members=(), protocol="majority", **changes):
    rec = {"family_key_id": key, "family_name": "Family", "members": list(members), "founded_at": FOUNDED,
           "consensus_protocol": protocol, "vazariv_row_hash": ""}
    rec.update(changes)
    return rec


def community(key="com-1", members=(), protocol="majority", **changes):
    rec = {"community_key_id": key, "community_name": "Community", "members": list(members), "founded_at": FOUNDED,
           "consensus_protocol": protocol, "vazariv_row_hash": ""}
    rec.update(changes)
    return rec


def put(engine, kind, rec):
    return getattr(engine, f"put_{kind}_json")(json.dumps(rec))


def lookup(engine, kind, key):
    found = getattr(engine, f"lookup_{kind}_json")(key)
    return None if found is None else json.loads(found)


def row_hash(group):
    """SHA-256 of the group's sorted-key, ASCII-escaped compact JSON without its row hash."""
    body = {k: v for k, v in group.items() if k != "vazariv_row_hash"}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def roster(engine, key):
    return [m["key_id"] for m in lookup(engine, "community", key)["members"]]


# --- Records and lookups ------------------------------------------------------------------------------

PROTOCOLS = [
    ("quorum:0/3", None), ("quorum:+2/3", None), ("quorum:4294967295/4294967295", None), ("founder_only", None),
    ("unanimous", None), ("majority", None), ("weighted:w", None), ("custom:c", None), ("weighted:a\nb", None),
    ("quorum:007/9", None),
    ("quorum:1/0", "federation_consensus_protocol_malformed"),
    ("quorum:3/2", "federation_consensus_protocol_malformed"),
    ("quorum:1/2/3", "federation_consensus_protocol_malformed"),
    ("quorum:-1/2", "federation_consensus_protocol_malformed"),
    ("quorum:a/b", "federation_consensus_protocol_malformed"),
    ("quorum:1/4294967296", "federation_consensus_protocol_malformed"),
    ("weighted:", "federation_consensus_protocol_malformed"),
    ("custom:", "federation_consensus_protocol_malformed"),
    ("Majority", "federation_consensus_protocol_malformed"),
    ("majority ", "federation_consensus_protocol_malformed"),
]


@pytest.mark.parametrize("kind", ["family", "community"])
def test_the_protocol_grammar_is_one_on_both_back_ends(groups, kind):
    engine, _ = groups
    make = family if kind == "family" else community
    for n, (protocol, refusal) in enumerate(PROTOCOLS):
        key = f"g-{n}"
        if refusal is None:
            assert put(engine, kind, make(key, [member(M1.key_id)], protocol)) is None, protocol
            assert lookup(engine, kind, key)["consensus_protocol"] == protocol
        else:
            raises(ValueError, refusal, put, engine, kind, make(key, [member(M1.key_id)], protocol))
            assert lookup(engine, kind, key) is None, protocol


def test_family_lookup_text(groups):
    engine, _ = groups
    rec = family("fam-1", [member(M1.key_id, "founder"),
                           member(M2.key_id, joined_at="2026-01-01T01:00:00.000001+01:00", role=None)],
                 family_name='Fam "q" \\ \u00fc\n\x01', founded_at="2026-01-02T03:04:05.120+02:00",
                 vazariv_row_hash="not the hash", note="ignored")
    assert engine.put_family_json(payload_json=json.dumps(rec)) is None
    text_ = engine.lookup_family_json(family_key_id="fam-1")
    digest = row_hash(json.loads(text_))
    assert text_ == ('{"family_key_id":"fam-1","family_name":"Fam \\"q\\" \\\\ \u00fc\\n\\u0001",'
                     '"members":[{"key_id":"member-1","joined_at":"2026-01-01T00:00:00Z","role":"founder"},'
                     '{"key_id":"member-2","joined_at":"2026-01-01T00:00:00.000001Z"}],'
                     '"founded_at":"2026-01-02T01:04:05.120Z","consensus_protocol":"majority",'
                     f'"consensus_protocol_entrenched":false,"vazariv_row_hash":"{digest}"}}')
    # The caller's hash is replaced: another payload differing only there stores the same one.
    put(engine, "family", dict(rec, family_key_id="fam-2", vazariv_row_hash=digest))
    put(engine, "family", dict(rec, family_key_id="fam-3", consensus_protocol_entrenched=True, members=[]))
    assert lookup(engine, "family", "fam-2")["vazariv_row_hash"] == row_hash(lookup(engine, "family", "fam-2"))
    third = lookup(engine, "family", "fam-3")
    assert third["consensus_protocol_entrenched"] is True and third["members"] == []
    assert third["vazariv_row_hash"] == row_hash(third)
    for missing in ("fam-9", "FAM-1", " fam-1", ""):
        assert engine.lookup_family_json(missing) is None
    assert engine.lookup_community_json("fam-1") is None


def test_community_lookup_text(groups):
    engine, _ = groups
    policy = {"b": [1, {"z": True, "a": None}], "a": {"d": "x", "c": 2}}
    put(engine, "community", community("com-1", [member("unregistered", "elder")], policy_blob=policy,
                                       founded_at="2026-01-02T00:00:00.5-00:30"))
    text_ = engine.lookup_community_json("com-1")
    digest = row_hash(json.loads(text_))
    assert text_ == ('{"community_key_id":"com-1","community_name":"Community",'
                     '"members":[{"key_id":"unregistered","joined_at":"2026-01-01T00:00:00Z","role":"elder"}],'
                     '"founded_at":"2026-01-02T00:30:00.500Z","consensus_protocol":"majority",'
                     '"policy_blob":{"a":{"c":2,"d":"x"},"b":[1,{"a":null,"z":true}]},'
                     f'"vazariv_row_hash":"{digest}"}}')
    for absent in ({}, {"policy_blob": None}):
        put(engine, "community", community(f"com-{len(absent) + 2}", **absent))
        got = engine.lookup_community_json(f"com-{len(absent) + 2}")
        assert '"policy_blob"' not in got and '"consensus_protocol_entrenched"' not in got
        assert json.loads(got)["vazariv_row_hash"] == row_hash(json.loads(got))
    assert engine.lookup_family_json("com-1") is None


@pytest.mark.parametrize("kind", ["family", "community"])
def test_refused_puts_store_nothing(groups, kind):
    engine, _ = groups
    make = family if kind == "family" else community
    rec = make("g-1", [member(M1.key_id)])
    without_hash = {k: v for k, v in rec.items() if k != "vazariv_row_hash"}
    with pytest.raises(ValueError) as exc:
        put(engine, kind, without_hash)
    assert str(exc.value).startswith(f"{kind} decode: ") and "vazariv_row_hash" in str(exc.value)
    with pytest.raises(ValueError) as exc:
        getattr(engine, f"put_{kind}_json")(json.dumps(rec) + " x")
    assert str(exc.value).startswith(f"{kind} decode: ")
    # Times finer than a microsecond would be stored differently by the two back-ends.
    raises(ValueError, "federation_invalid_argument", put, engine, kind, dict(rec, founded_at="2026-01-02T00:00:00.0000001Z"))
    raises(ValueError, "federation_invalid_argument", put, engine, kind,
           dict(rec, members=[member(M1.key_id, joined_at="2026-01-01T00:00:00.123456789Z")]))
    assert lookup(engine, kind, "g-1") is None
    assert put(engine, kind, rec) is None
    # The same payload again answers as stored (a resend after a lost answer); another group under
    # the key is the caller's conflict. Either leaves the row alone.
    stored = lookup(engine, kind, "g-1")
    assert put(engine, kind, rec) is None
    assert put(engine, kind, dict(rec, vazariv_row_hash="another caller hash")) is None
    raises(ValueError, "federation_conflict", put, engine, kind, make("g-1", [member(M2.key_id)]))
    raises(ValueError, "federation_conflict", put, engine, kind, dict(rec, founded_at="2026-01-03T00:00:00Z"))
    assert lookup(engine, kind, "g-1") == stored
    with pytest.raises(TypeError):
        getattr(engine, f"put_{kind}_json")(rec)


def test_family_members_must_be_registered_community_members_need_not(groups):
    engine, _ = groups
    raises(ValueError, "federation_invalid_argument", put, engine, "family",
           family("fam-1", [member(M1.key_id), member("ghost"), member("ghost-2")]))
    assert lookup(engine, "family", "fam-1") is None
    # The family's own key need not be registered.
    assert put(engine, "family", family("unregistered-family", [member(M1.key_id)])) is None
    assert put(engine, "community", community("com-1", [member("ghost"), member(M1.key_id)])) is None
    assert roster(engine, "com-1") == ["ghost", M1.key_id]


# --- Adding community members ----------------------------------------------------------------------------

def test_add_community_member(groups):
    engine, _ = groups
    put(engine, "community", community("com-1", [member(M1.key_id, "founder")]))
    assert engine.add_community_member("com-1", json.dumps(member("k-b", "elder", joined_at="2026-03-01T02:00:00+02:00",
                                                                    extra="dropped"))) is True
    added = lookup(engine, "community", "com-1")
    assert added["members"][1] == {"key_id": "k-b", "joined_at": "2026-03-01T00:00:00Z", "role": "elder"}
    assert added["vazariv_row_hash"] == row_hash(added)
    # Already there, whatever the role or time: nothing changes.
    assert engine.add_community_member(community_key_id="com-1",
                                       member_json=json.dumps(member("k-b", "other", "2027-01-01T00:00:00Z"))) is False
    assert lookup(engine, "community", "com-1") == added
    assert engine.add_community_member("com-1", json.dumps(member("K-B", role=None) | {"role": None})) is True
    assert engine.add_community_member("com-1", json.dumps(["k-c", JOINED, None])) is True
    grown = lookup(engine, "community", "com-1")
    assert grown["members"][2:] == [{"key_id": "K-B", "joined_at": JOINED}, {"key_id": "k-c", "joined_at": JOINED}]
    assert grown["vazariv_row_hash"] == row_hash(grown)


@pytest.mark.parametrize("member_json, cls, message", [
    (json.dumps({"key_id": "k"}), ValueError, None),
    (json.dumps(member("k")) + " {}", ValueError, None),
    (json.dumps(member("k", "founder")), ValueError, "federation_invalid_argument"),
    (json.dumps(member("k", joined_at="2026-01-01T00:00:00.0000001Z")), ValueError, "federation_invalid_argument"),
])
def test_refused_additions_change_nothing(groups, member_json, cls, message):
    engine, _ = groups
    put(engine, "community", community("com-1", [member(M1.key_id, "founder")]))
    before = lookup(engine, "community", "com-1")
    with pytest.raises(cls) as exc:
        engine.add_community_member("com-1", member_json)
    if message is None:
        assert str(exc.value).startswith("CommunityMember decode: ")
    else:
        assert str(exc.value) == message
    assert lookup(engine, "community", "com-1") == before


def test_additions_to_an_unknown_community_and_on_a_closed_engine(groups):
    engine, _ = groups
    raises(ValueError, "federation_invalid_argument", engine.add_community_member, "nope", json.dumps(member("k")))
    assert engine.lookup_community_json("nope") is None
    with pytest.raises(ValueError) as exc:
        engine.add_community_member("nope", json.dumps({"key_id": "k"}))
    assert "joined_at" in str(exc.value)
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.add_community_member("nope", "not json")
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.put_family_json("not json")


def test_concurrent_additions_lose_no_member(groups):
    engine, _ = groups
    put(engine, "community", community("com-1", [member(M1.key_id, "founder")]))
    added, failures = [], []

    def add(n):
        # A write that lost the race reports it; the caller's retry reads the roster afresh.
        for _ in range(200):
            try:
                assert engine.add_community_member("com-1", json.dumps(member(f"k-{n}"))) is True
                added.append(n)
                return
            except RuntimeError as e:
                assert str(e) == "federation_backend"
        failures.append(n)

    threads = [threading.Thread(target=add, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and sorted(added) == list(range(8))
    keys = roster(engine, "com-1")
    assert keys[0] == M1.key_id and sorted(keys[1:]) == [f"k-{n}" for n in range(8)]
    final = lookup(engine, "community", "com-1")
    assert final["vazariv_row_hash"] == row_hash(final)


# --- The geographic rule ------------------------------------------------------------------------------------

def geographic(cell):
    return {"cohort_subkind": "geographic", "geographic_constraint": {"cell_id": cell}}


def test_geographic_members_need_an_in_force_proof_inside_the_cell(groups):
    engine, db = groups
    h3 = pytest.importorskip("h3")
    point = h3.latlng_to_cell(48.8566, 2.3522, 7)
    constraint = h3.cell_to_parent(point, 5)
    outside = next(c for c in sorted(h3.grid_disk(h3.cell_to_parent(point, 6), 8))
                   if h3.cell_to_parent(c, 5) != constraint)
    cases = [  # (proof cell, valid_until, withdrawn_at, admitted)
        (point, None, None, True),                        # finer, inside
        (constraint, None, None, True),                   # the cell itself
        (point, utc(3600), None, True),                   # ends later
        (point, utc(-1), None, False),                    # ended
        (point, None, utc(-60), False),                   # withdrawn
        (h3.cell_to_parent(point, 4), None, None, False),  # coarser than the constraint
        (outside, None, None, False),                     # beside it
    ]
    for n, (cell, valid_until, withdrawn_at, admitted) in enumerate(cases):
        assert h3.is_valid_cell(cell)
        key = Key(80 + n, f"geo-{n}")
        engine.put_public_key(text(record(key, identity_type="user")))
        put_proof(db, key.key_id, cell, h3.get_resolution(cell), utc(-3600), valid_until, withdrawn_at)
        rec = community(f"geo-com-{n}", [member(key.key_id)], policy_blob=geographic(constraint))
        if admitted:
            assert put(engine, "community", rec) is None, n
            assert roster(engine, f"geo-com-{n}") == [key.key_id]
        else:
            raises(ValueError, "federation_invalid_argument", put, engine, "community", rec)
            assert lookup(engine, "community", f"geo-com-{n}") is None
    # Additions are held to the same rule.
    put(engine, "community", community("geo-add", [], policy_blob=geographic(constraint)))
    raises(ValueError, "federation_invalid_argument", engine.add_community_member, "geo-add",
           json.dumps(member("geo-3")))
    assert engine.add_community_member("geo-add", json.dumps(member("geo-0"))) is True
    assert roster(engine, "geo-add") == ["geo-0"]
    # A constraint that is no H3 cell admits nobody, but an empty roster has nothing to check.
    raises(ValueError, "federation_invalid_argument", put, engine, "community",
           community("geo-bad", [member("geo-0")], policy_blob=geographic("ffffffffffffffff")))
    assert put(engine, "community", community("geo-bad", [], policy_blob=geographic("ffffffffffffffff"))) is None
    # A cell given as a number is no constraint at all.
    assert put(engine, "community", community("not-geo", [member("nobody")],
                                              policy_blob={"cohort_subkind": "geographic",
                                                           "geographic_constraint": {"cell_id": 5}})) is None


# --- Stewardship of node and agent members --------------------------------------------------------------------

def test_node_and_agent_members_must_be_steward_bound(groups):
    engine, _ = groups
    for n, key in enumerate((NODE, AGENT, NODE_AGENT)):
        raises(ValueError, "federation_unstewarded_community_member", put, engine, "community",
               community(f"c-{n}", [member(USER.key_id), member(key.key_id)]))
        assert lookup(engine, "community", f"c-{n}") is None
    put(engine, "community", community("plain", [member(USER.key_id)]))
    raises(ValueError, "federation_unstewarded_community_member", engine.add_community_member, "plain",
           json.dumps(member(NODE.key_id)))
    assert roster(engine, "plain") == [USER.key_id]

    # A user's live delegation binds the node; what only the node delegates to stays unbound.
    grant(engine, USER, NODE, scope=("infra:relay",))
    grant(engine, NODE, AGENT, scope=("infra:relay",))
    assert put(engine, "community", community("bound", [member(NODE.key_id)])) is None
    assert engine.add_community_member("plain", json.dumps(member(NODE.key_id))) is True
    raises(ValueError, "federation_unstewarded_community_member", put, engine, "community",
           community("second-hand", [member(AGENT.key_id)]))

    # Once the steward's key is revoked it vouches for nobody.
    put_revocation(engine, revocation(1, signer=USER))
    raises(ValueError, "federation_unstewarded_community_member", put, engine, "community",
           community("after", [member(NODE.key_id)]))


HONEST = Key(72, "honest-member")


def relayed_first(engine):
    """HONEST's own registration, whose envelope states no type, sent first by a relay that marks
    the row "agent"; the holder's copy follows."""
    honest = record(HONEST, envelope={"purpose": "test"}, identity_type="user")
    engine.put_public_key(text(dict(honest, identity_type="agent")))
    assert engine.put_public_key(text(honest)) is None


def vouched_by_a_relay(engine):
    """A row for HONEST's key that another key signed, stating "agent" in its own envelope."""
    engine.put_public_key(text(record(HONEST, scrubber=WRITER, envelope={"identity_type": "agent"})))


# A type the member's holder did not sign is the sender's word: it keeps no honest member out of a
# community, on creation or on an addition. What the holder signs still binds (the test above).
@pytest.mark.parametrize("mark", [relayed_first, vouched_by_a_relay], ids=["relayed-first", "vouched-by-a-relay"])
def test_an_unsigned_type_keeps_no_member_out(groups, mark):
    engine, _ = groups
    mark(engine)
    assert json.loads(engine.lookup_public_key(HONEST.key_id))["identity_type"] == "agent"
    assert put(engine, "community", community("with-honest", [member(USER.key_id), member(HONEST.key_id)])) is None
    put(engine, "community", community("plain", [member(USER.key_id)]))
    assert engine.add_community_member("plain", json.dumps(member(HONEST.key_id))) is True
    assert roster(engine, "plain") == [USER.key_id, HONEST.key_id]
    # The unstewarded agent whose own registration says so is still refused beside it.
    raises(ValueError, "federation_unstewarded_community_member", put, engine, "community",
           community("with-agent", [member(HONEST.key_id), member(AGENT.key_id)]))


# What happens to the user's steward binding of the node after a first community admitted it, and
# whether a second community still admits the node.
@pytest.mark.parametrize("lapse, admitted", [
    (lambda e, binding: withdraw(e, USER, NODE, ref=binding), False),
    # A bare withdrawal, its kind, subject and time signed, ends what its signer said of the node before it.
    (lambda e, binding: withdraw(e, USER, NODE), False),
    (lambda e, binding: put_revocation(e, revocation(1, signer=USER)), False),
    # A withdrawal naming another delegation leaves this one standing.
    (lambda e, binding: withdraw(e, USER, NODE, ref=grant(e, USER, NODE, scope=("infra:other",))), True),
], ids=["withdrawn-by-reference", "bare-withdrawal", "steward-revoked", "another-grant-withdrawn"])
def test_a_lapsed_steward_binding_admits_no_member(groups, lapse, admitted):
    engine, _ = groups
    binding = grant(engine, USER, NODE, scope=("infra:relay",))
    assert put(engine, "community", community("before", [member(NODE.key_id)])) is None
    lapse(engine, binding)
    after = community("after", [member(NODE.key_id)])
    if admitted:
        assert put(engine, "community", after) is None
    else:
        raises(ValueError, "federation_unstewarded_community_member", put, engine, "community", after)
        assert lookup(engine, "community", "after") is None


def groups_in(dsn):
    """The `groups` fixture's engine, opened on `dsn` in a scenario's interpreter under a deployment
    genesis, with INFRA's substrate role conferred by the accord's majority; SELF_INFRA claims the
    role on its own word."""
    import deployment_genesis as genesis
    from test_delegations import conferred

    engine = rodad_ovizara.Engine(dsn, "k")
    for key, role in ROLES.items():
        rec = conferred(key, role, genesis.B1) if key is INFRA else record(key, identity_type=role)
        engine.put_public_key(text(rec))
    engine.put_public_key(text(record(SELF_INFRA, identity_type="substrate_vazariv")))
    return engine


def scenario_infrastructure_communities(dsn):
    engine = groups_in(dsn)
    infra = {"cohort_subkind": "infrastructure"}
    assert put(engine, "community", community(INFRA.key_id, [member(NODE.key_id)], policy_blob=infra)) is None
    assert engine.add_community_member(INFRA.key_id, json.dumps(member(AGENT.key_id))) is True
    # The policy alone is not enough: the community key must hold the substrate role, as the
    # accord conferred it.
    for key in (GROUP, SELF_INFRA):
        raises(ValueError, "federation_unstewarded_community_member", put, engine, "community",
               community(key.key_id, [member(NODE.key_id)], policy_blob=infra))


def test_infrastructure_communities_take_unbound_nodes(file_dsn, deployment_genesis, data_dir):
    import deployment_genesis as genesis

    genesis.run_scenario("test_group_records", "scenario_infrastructure_communities", file_dsn, deployment_genesis,
                         data_dir)


# --- The no-moderator rule of federation writes ------------------------------------------------------------

def scores(engine, about=M1, **changes):
    envelope = {"dimension": "helpfulness:v2", "score": 1}
    envelope.update(changes.pop("envelope", {}))
    return signed(engine, WRITER, about, "scores", envelope, **changes)


def scenario_no_moderator_rule(dsn):
    engine = groups_in(dsn)
    put(engine, "community", community("no-mod", [member("ghost", "founder")]))
    put(engine, "community", community("moderated", [member("ghost", "founder"), member(USER.key_id)]))
    put(engine, "community", community("founders", [member("ghost", "founder"), member(USER.key_id, "member")],
                                       protocol="founder_only"))
    put(engine, "community", community(INFRA.key_id, [member("ghost")], policy_blob={"cohort_subkind": "infrastructure"}))
    put(engine, "community", community(SELF_INFRA.key_id, [member("ghost")],
                                       policy_blob={"cohort_subkind": "infrastructure"}))
    refused = [
        {"envelope": {"community_id": "no-mod"}},
        {"envelope": {"cohort_key_id": "founders"}},
        {"envelope": {"community_id": "moderated", "community_key_id": "no-mod"}},
        {"subject_key_ids": ["no-mod"]},
        # A key's own claim to the substrate role exempts its community from nothing.
        {"envelope": {"community_id": SELF_INFRA.key_id}},
        # Stored as a federation row whatever the record says, so judged as one.
        {"envelope": {"community_id": "no-mod"}, "tier": "local"},
    ]
    for changes in refused:
        raises(ValueError, "federation_community_no_moderator", scores, engine, **changes)
    admitted = [
        {"envelope": {"community_id": "moderated"}},
        {"envelope": {"community_id": INFRA.key_id}},
        {"envelope": {"community_id": "not-stored"}},
        {"envelope": {"community_id": 7}},
        {},
    ]
    for changes in admitted:
        scores(engine, **changes)
    assert len(json.loads(engine.list_attestations_by(WRITER.key_id))) == len(admitted)
    # The only user-rooted member's key revoked, the community has no moderator left.
    put_revocation(engine, revocation(2, signer=USER))
    raises(ValueError, "federation_community_no_moderator", scores, engine, envelope={"community_id": "moderated"})


def test_a_community_without_a_user_rooted_root_does_not_federate(file_dsn, deployment_genesis, data_dir):
    import deployment_genesis as genesis

    genesis.run_scenario("test_group_records", "scenario_no_moderator_rule", file_dsn, deployment_genesis, data_dir)


# --- Membership revocation lists -----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["family", "community"])
def test_revocation_lists(groups, kind):
    engine, db = groups
    listing = getattr(engine, f"list_{kind}_membership_revocations_for_json")
    other = "community" if kind == "family" else "family"
    revoke(db, kind, GROUP.key_id, M2.key_id, "2026-01-01T00:00:01.5Z", removed_at="2026-01-01T00:00:00Z")
    revoke(db, kind, GROUP.key_id, M1.key_id, "2099-01-01T00:00:00Z", removed_at="2026-01-01T00:00:00.123456Z",
           reason="", witness_set=["w-b", "w-a"])
    revoke(db, kind, GROUP.key_id, M3.key_id, "2026-01-01T00:00:00Z", removed_at="2026-01-01T00:00:00Z",
           reason="left \u00fc")
    revoke(db, other, GROUP.key_id, USER.key_id, "2026-01-01T00:00:00Z")
    group_key = f"{kind}_key_id"
    assert listing(GROUP.key_id) == (
        f'[{{"{group_key}":"group-key","removed_identity_key_id":"member-1",'
        '"removed_at":"2026-01-01T00:00:00.123456Z","effective_at":"2099-01-01T00:00:00Z","reason":"",'
        '"witness_set":["w-b","w-a"],"vazariv_row_hash":"h"},'
        f'{{"{group_key}":"group-key","removed_identity_key_id":"member-2","removed_at":"2026-01-01T00:00:00Z",'
        '"effective_at":"2026-01-01T00:00:01.500Z","vazariv_row_hash":"h"},'
        f'{{"{group_key}":"group-key","removed_identity_key_id":"member-3","removed_at":"2026-01-01T00:00:00Z",'
        '"effective_at":"2026-01-01T00:00:00Z","reason":"left \u00fc","vazariv_row_hash":"h"}]')
    for nothing in ("GROUP-KEY", " group-key", "", "member-1"):
        assert listing(nothing) == "[]"
    assert [r["removed_identity_key_id"] for r in json.loads(listing(**{group_key: GROUP.key_id}))] == [
        M1.key_id, M2.key_id, M3.key_id]
