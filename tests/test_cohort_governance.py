"""Group governance on both back-ends: members admitted, revoked and swapped through the cohort
methods, each genuine change leaving its hard-case event; a group superseded by its operator (never
an entrenched one, and only the version that was read); and the version chain read back."""

import base64
import json
import threading

import pytest

import rodad_ovizara
from conftest import raises
from groups_sql import utc

pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from test_group_records import (GROUP, M1, M2, M3, USER, community, family, groups, lookup, member,  # noqa: E402,F401
                                put, row_hash)
from test_federation_keys import Key, record, text  # noqa: E402
from test_revocations import put as put_revocation, revocation  # noqa: E402

GOVERNED = ["family", "community", "affiliations"]
STORED = {"family": "family", "community": "community", "affiliations": "community"}
EVENT_KIND = {"family": "family_membership_change", "community": "community_membership_change",
              "affiliations": "community_membership_change"}


def group(cohort, members, **changes):
    maker = family if STORED[cohort] == "family" else community
    return maker(GROUP.key_id, members, **changes)


def seeded(engine, cohort, members=None):
    rec = group(cohort, members if members is not None else [member(M1.key_id, "founder")])
    put(engine, STORED[cohort], rec)
    return lookup(engine, STORED[cohort], GROUP.key_id)


def hard_cases(db):
    hc = db.table("reruzuver", "hard_case_events")
    rows = db.execute(f"SELECT event_id, kind, target_key_id, subject_key_id, {db.as_text('detail')} FROM {hc} "
                      "ORDER BY event_id").fetchall()
    return [(e, k, t, s, json.loads(d)) for e, k, t, s, d in rows]


def revoke_terms(seconds=-1, **extra):
    return json.dumps({"effective_at": utc(seconds)} | extra)


@pytest.mark.parametrize("cohort", GOVERNED)
def test_admission_is_true_once_and_leaves_one_event(groups, cohort):
    engine, db = groups
    seeded(engine, cohort)
    assert engine.cohort_add_member(cohort, GROUP.key_id, json.dumps(member(M2.key_id, "elder"))) is True
    stored = lookup(engine, STORED[cohort], GROUP.key_id)
    assert stored["members"][-1] == member(M2.key_id, "elder")
    assert stored["vazariv_row_hash"] == row_hash(stored)
    [(event_id, kind, target, subject, detail)] = hard_cases(db)
    prefix = f"{EVENT_KIND[cohort]}:{GROUP.key_id}:{M2.key_id}:"
    assert event_id.startswith(prefix) and event_id[len(prefix):].isdigit()
    assert (kind, target, subject) == (EVENT_KIND[cohort], GROUP.key_id, M2.key_id)
    assert detail == {"change_kind": "added", "cohort_key_id": GROUP.key_id, "subject_key_id": M2.key_id}
    # Already listed, whatever its role or time: nothing written, no second event.
    assert engine.cohort_add_member(cohort=cohort, group_key_id=GROUP.key_id,
                                    member_json=json.dumps(member(M2.key_id, "other", "2027-01-01T00:00:00Z"))) is False
    assert lookup(engine, STORED[cohort], GROUP.key_id) == stored
    assert len(hard_cases(db)) == 1


@pytest.mark.parametrize("args, cls, message", [
    (("self", "nothing", json.dumps(member("k"))), ValueError, "federation_invalid_argument"),
    (("family", "no-such-group", json.dumps(member(M2.key_id))), ValueError, "federation_invalid_argument"),
    (("community", "no-such-group", json.dumps(member(M2.key_id))), ValueError, "federation_invalid_argument"),
    (("Family", GROUP.key_id, "not json"), ValueError,
     'unknown cohort "Family" (expected one of: self | family | community | affiliations)'),
    (('fa"m', GROUP.key_id, "{}"), ValueError,
     'unknown cohort "fa\\"m" (expected one of: self | family | community | affiliations)'),
])
def test_refused_admissions_write_nothing(groups, args, cls, message):
    engine, db = groups
    before = seeded(engine, "family")
    raises(cls, message, engine.cohort_add_member, *args)
    assert lookup(engine, "family", GROUP.key_id) == before and hard_cases(db) == []


def test_member_json_errors_and_a_closed_engine(groups):
    engine, _ = groups
    seeded(engine, "family")
    with pytest.raises(ValueError) as exc:
        engine.cohort_add_member("family", GROUP.key_id, json.dumps({"key_id": M2.key_id}))
    assert str(exc.value).startswith("cohort_add_member member JSON: ")
    with pytest.raises(TypeError):
        engine.cohort_add_member("family", GROUP.key_id, 1)
    engine.close()
    with pytest.raises(rodad_ovizara.EngineClosed):
        engine.cohort_add_member("nonsense", "x", "not json")


@pytest.mark.parametrize("cohort", GOVERNED)
def test_revocation_keeps_the_roster_and_leaves_one_event(groups, cohort):
    engine, db = groups
    before = seeded(engine, cohort, [member(M1.key_id, "founder"), member(M2.key_id)])
    effective = utc(-1)
    assert engine.cohort_revoke_member(cohort, GROUP.key_id, M2.key_id,
                                       json.dumps({"effective_at": effective, "witness_set": ["w-b", "w-a"]})) is None
    assert lookup(engine, STORED[cohort], GROUP.key_id) == before
    [rev] = json.loads(getattr(engine, f"list_{STORED[cohort]}_membership_revocations_for_json")(GROUP.key_id))
    assert rev["removed_identity_key_id"] == M2.key_id and rev["witness_set"] == ["w-b", "w-a"]
    assert "reason" not in rev
    [(event_id, kind, _, subject, detail)] = hard_cases(db)
    assert event_id.startswith(f"{EVENT_KIND[cohort]}:removed:{GROUP.key_id}:{M2.key_id}:")
    assert (kind, subject, detail["change_kind"]) == (EVENT_KIND[cohort], M2.key_id, "removed")
    active = getattr(engine, f"active_{STORED[cohort]}_members_json")(GROUP.key_id)
    assert [m["key_id"] for m in json.loads(active)] == [M1.key_id]
    # A removal of the pair at one instant is stored once, the second a conflict; a revoked key
    # stays listed, so it is never admitted again.
    raises(ValueError, "federation_conflict", engine.cohort_revoke_member, cohort, GROUP.key_id, M2.key_id,
           json.dumps({"effective_at": effective}))
    assert engine.cohort_add_member(cohort, GROUP.key_id, json.dumps(member(M2.key_id))) is False
    assert len(hard_cases(db)) == 1


@pytest.mark.parametrize("cohort", GOVERNED)
def test_removals_that_differ_below_the_microsecond_are_one_removal(groups, cohort):
    engine, db = groups
    seeded(engine, cohort, [member(M1.key_id, "founder"), member(M2.key_id)])
    second = utc(-1)[:19]
    first, again = second + ".123456100+00:00", second + ".123456900Z"
    engine.cohort_revoke_member(cohort, GROUP.key_id, M2.key_id, json.dumps({"effective_at": first}))
    roster = lookup(engine, STORED[cohort], GROUP.key_id)
    # The same instant at the store's precision, by either path: a conflict, and the swap's
    # admission of the incoming member is undone with it.
    for call, args in ((engine.cohort_revoke_member, ()), (engine.cohort_swap_member, (json.dumps(member(M3.key_id)),))):
        with pytest.raises(ValueError) as exc:
            call(cohort, GROUP.key_id, M2.key_id, *args, json.dumps({"effective_at": again}))
        assert type(exc.value) is ValueError and exc.value.args[0] == "federation_conflict"
    assert lookup(engine, STORED[cohort], GROUP.key_id) == roster
    [rev] = json.loads(getattr(engine, f"list_{STORED[cohort]}_membership_revocations_for_json")(GROUP.key_id))
    assert rev["effective_at"] in (second + ".123456Z", second + ".123456+00:00")
    assert len(hard_cases(db)) == 1


def test_revocation_of_an_occurrence_and_bad_specs(groups):
    engine, db = groups
    engine.cohort_revoke_member("self", USER.key_id, M3.key_id, revoke_terms())
    assert hard_cases(db) == []
    occ = db.table("reruzuver", "federation_identity_occurrence_revocations")
    assert db.execute(f"SELECT identity_key_id, occurrence_key_id FROM {occ}").fetchall() == [(USER.key_id, M3.key_id)]
    for bad in ("{}", "[", json.dumps({"effective_at": "yesterday"})):
        with pytest.raises(ValueError) as exc:
            engine.cohort_revoke_member("family", GROUP.key_id, M1.key_id, bad)
        assert str(exc.value).startswith("revoke_spec_json: ")
    # A community removal is immediate: more than a minute ahead is refused.
    seeded(engine, "community")
    raises(ValueError, "federation_invalid_argument", engine.cohort_revoke_member, "community", GROUP.key_id,
           M1.key_id, revoke_terms(120))


@pytest.mark.parametrize("cohort", GOVERNED)
def test_swap_admits_before_it_revokes(groups, cohort):
    engine, db = groups
    seeded(engine, cohort, [member(M1.key_id, "founder"), member(M2.key_id)])
    active = getattr(engine, f"active_{STORED[cohort]}_members_json")
    first = revoke_terms()
    assert engine.cohort_swap_member(cohort, GROUP.key_id, M2.key_id, json.dumps(member(M3.key_id)), first) is True
    assert [m["key_id"] for m in json.loads(active(GROUP.key_id))] == [M1.key_id, M3.key_id]
    # In equal to out: no admission, the key is revoked all the same.
    assert engine.cohort_swap_member(cohort, GROUP.key_id, M3.key_id, json.dumps(member(M3.key_id)), revoke_terms()) is False
    assert [m["key_id"] for m in json.loads(active(GROUP.key_id))] == [M1.key_id]
    # A revocation that fails (the pair is revoked at that instant already) undoes the admission
    # made in its transaction: the roster and the events stay as they were.
    before = lookup(engine, STORED[cohort], GROUP.key_id)
    raises(ValueError, "federation_conflict", engine.cohort_swap_member, cohort, GROUP.key_id, M2.key_id,
           json.dumps(member(USER.key_id)), first)
    assert lookup(engine, STORED[cohort], GROUP.key_id) == before
    assert [m["key_id"] for m in json.loads(active(GROUP.key_id))] == [M1.key_id]
    kinds = sorted(d["change_kind"] for *_, d in hard_cases(db))
    assert kinds == ["added", "removed", "removed"]
    # A refused admission (an unknown group) writes no removal either.
    raises(ValueError, "federation_invalid_argument", engine.cohort_swap_member, cohort, "no-such-group", M1.key_id,
           json.dumps(member(USER.key_id)), revoke_terms())
    assert len(hard_cases(db)) == 3


def test_swap_argument_order_and_self(groups):
    engine, db = groups
    seeded(engine, "family")
    with pytest.raises(ValueError) as exc:
        engine.cohort_swap_member("family", GROUP.key_id, M1.key_id, "{}", "{}")
    assert str(exc.value).startswith("cohort_swap_member in_member JSON: ")
    raises(ValueError, "federation_invalid_argument", engine.cohort_swap_member, "self", USER.key_id, M1.key_id,
           json.dumps(member(M2.key_id)), revoke_terms())
    assert hard_cases(db) == []


@pytest.mark.parametrize("cohort", GOVERNED)
def test_supersedes_build_a_chain_of_versions(groups, cohort):
    engine, _ = groups
    v1 = seeded(engine, cohort)
    history = [v1]
    for n, name in ((2, "Second"), (3, "Third"), (4, "Fourth")):
        rec = group(cohort, [member(M1.key_id, "founder"), member(M2.key_id)], extra_key="dropped")
        rec[f"{STORED[cohort]}_name"] = name
        rec["vazariv_row_hash"] = "caller's"
        auth = None if n == 2 else json.dumps({"by": name})
        assert engine.cohort_supersede_group(cohort, json.dumps(rec), auth) == n
        live = lookup(engine, STORED[cohort], GROUP.key_id)
        assert "extra_key" not in live and live["vazariv_row_hash"] == row_hash(live)
        history.append(live)
    chain = json.loads(engine.cohort_group_history(cohort, GROUP.key_id))
    assert [(v["version"], v["is_current"]) for v in chain] == [(1, False), (2, False), (3, False), (4, True)]
    for entry, snapshot in zip(chain, history):
        assert entry["snapshot"] == snapshot
    # Each superseded version records the road taken and the caller's own authorization.
    assert chain[0]["authorization"] == {"road": "operator"}
    assert chain[1]["authorization"] == {"authorization": {"by": "Third"}, "road": "operator"}
    assert "authorization" not in chain[3] and "superseded_at" not in chain[3]
    at = engine.cohort_group_at(cohort, GROUP.key_id, 2)
    assert json.loads(at) == chain[1]
    assert engine.cohort_group_at(cohort, GROUP.key_id, 0) is None
    assert engine.cohort_group_at(cohort, GROUP.key_id, 5) is None
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            engine.cohort_group_at(cohort, GROUP.key_id, bad)


def test_history_of_nothing_and_of_self(groups):
    engine, _ = groups
    assert engine.cohort_group_history("family", "no-such-group") == "[]"
    assert engine.cohort_group_at("community", "no-such-group", 1) is None
    raises(ValueError, "federation_invalid_argument", engine.cohort_group_history, "self", USER.key_id)
    raises(ValueError, "federation_invalid_argument", engine.cohort_group_at, "self", USER.key_id, 1)


@pytest.mark.parametrize("cohort, new, auth, cls, message", [
    ("self", "not json", "{", ValueError, "authorization_json: "),
    ("self", "not json", None, ValueError, "cohort_supersede_group: the `self` cohort is not versioned"),
    ("family", "{}", None, ValueError, "supersede family JSON: "),
    ("affiliations", "{}", "", ValueError, "supersede community JSON: "),
    ("family", json.dumps(family("no-such-group", [member(M1.key_id, "founder")])), None, ValueError,
     "federation_invalid_argument"),
    ("family", json.dumps(family(GROUP.key_id, [member(M1.key_id, "founder")], protocol="quorum:4/3")), None,
     ValueError, "federation_consensus_protocol_malformed"),
])
def test_refused_supersedes_change_nothing(groups, cohort, new, auth, cls, message):
    engine, _ = groups
    seeded(engine, "family")
    seeded(engine, "community")
    before = engine.cohort_group_history("family", GROUP.key_id)
    with pytest.raises(cls) as exc:
        engine.cohort_supersede_group(cohort, new, auth)
    assert type(exc.value) is cls and str(exc.value).startswith(message)
    assert engine.cohort_group_history("family", GROUP.key_id) == before
    assert len(json.loads(engine.cohort_group_history("community", GROUP.key_id))) == 1


def test_the_operator_cannot_supersede_an_entrenched_group(groups):
    engine, _ = groups
    members = [member(M1.key_id, "founder"), member(M2.key_id), member(M3.key_id)]
    put(engine, "family", family(GROUP.key_id, members, protocol="quorum:2/3", consensus_protocol_entrenched=True))
    before = engine.cohort_group_history("family", GROUP.key_id)
    for changes in ({"consensus_protocol_entrenched": False}, {"family_name": "Renamed"}):
        rec = family(GROUP.key_id, members, protocol="quorum:2/3", **({"consensus_protocol_entrenched": True} | changes))
        raises(ValueError, "federation_invalid_argument", engine.cohort_supersede_group, "family", json.dumps(rec),
               json.dumps({"by": "operator"}))
    assert engine.cohort_group_history("family", GROUP.key_id) == before


def test_an_authorization_of_null_is_kept(groups):
    engine, _ = groups
    v1 = seeded(engine, "family")
    assert engine.cohort_supersede_group("family", json.dumps(v1), "null") == 2
    [old, _] = json.loads(engine.cohort_group_history("family", GROUP.key_id))
    assert old["authorization"] == {"authorization": None, "road": "operator"}


def test_concurrent_supersedes_never_record_a_version_twice(groups):
    engine, _ = groups
    v1 = seeded(engine, "family")
    barrier = threading.Barrier(6)
    results = []

    def run(i):
        rec = dict(v1, family_name=f"Name {i}")
        barrier.wait()
        try:
            results.append(engine.cohort_supersede_group("family", json.dumps(rec)))
        except ValueError as e:
            results.append(str(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    won = sorted(r for r in results if isinstance(r, int))
    assert won and won == list(range(2, 2 + len(won)))
    assert all(r == "federation_conflict" for r in results if not isinstance(r, int))
    chain = json.loads(engine.cohort_group_history("family", GROUP.key_id))
    assert [v["version"] for v in chain] == list(range(1, 2 + len(won)))


def test_the_change_envelope_names_the_roster_it_replaces(groups):
    engine, _ = groups
    put(engine, "family", family(GROUP.key_id, [member(M1.key_id, "founder"), member(M2.key_id)],
                                 protocol="quorum:2/2"))
    build = engine.cohort_build_membership_change_envelope
    abc = json.dumps([M1.key_id, M2.key_id, M3.key_id])
    assert build(cohort="family", group_key_id=GROUP.key_id, new_member_key_ids_json=abc, entrenched=False) == (
        '{"consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,"family_key_id":"group-key",'
        '"family_name":"Family","members":[{"key_id":"member-1","role":"founder"},{"key_id":"member-2",'
        '"role":"founder"},{"key_id":"member-3","role":"founder"}],"supersedes":{"prior_consensus_protocol":'
        '"quorum:2/2","prior_member_key_ids":["member-1","member-2"]}}')
    # A revoked member is no seat of the roster the envelope replaces, and the quorum it names is
    # judged over the seats that remain.
    engine.cohort_revoke_member("family", GROUP.key_id, M2.key_id, revoke_terms())
    for ids, protocol, expected in (([], None, "quorum:1/0"), (["a", "b", "c", "d"], None, "quorum:3/4"),
                                    (["a", "a"], "majority", "majority")):
        env = json.loads(build("family", GROUP.key_id, json.dumps(ids), True, protocol))
        assert env["consensus_protocol"] == expected and env["consensus_protocol_entrenched"] is True
        assert [m["key_id"] for m in env["members"]] == ids
        assert env["supersedes"] == {"prior_consensus_protocol": "quorum:1/1", "prior_member_key_ids": [M1.key_id]}


@pytest.mark.parametrize("cohort", ["community", "affiliations"])
def test_a_community_envelope_is_family_shaped(groups, cohort):
    engine, _ = groups
    seeded(engine, cohort, [member(M1.key_id)])
    env = json.loads(engine.cohort_build_membership_change_envelope(cohort, GROUP.key_id, json.dumps([M2.key_id]),
                                                                    False))
    assert env["family_key_id"] == GROUP.key_id and env["family_name"] == "Community"
    assert env["members"] == [{"key_id": M2.key_id, "role": "member"}]
    assert env["supersedes"] == {"prior_consensus_protocol": "majority", "prior_member_key_ids": [M1.key_id]}


@pytest.mark.parametrize("args, message", [
    (("self", USER.key_id, "[]", False), "federation_invalid_argument"),
    (("family", "no-such-group", "[]", False), "federation_invalid_argument"),
    (("community", "no-such-group", "[]", False), "federation_invalid_argument"),
    (("family", GROUP.key_id, "{}", False), "new_member_key_ids_json: "),
    (("family", GROUP.key_id, "[1]", False), "new_member_key_ids_json: "),
    (("family", GROUP.key_id, '["a"] []', False), "new_member_key_ids_json: "),
    (("Self", GROUP.key_id, "[]", False), "unknown cohort "),
])
def test_refused_envelopes(groups, args, message):
    engine, _ = groups
    seeded(engine, "family")
    with pytest.raises(ValueError) as exc:
        engine.cohort_build_membership_change_envelope(*args)
    assert str(exc.value).startswith(message)
    if not message.endswith(" "):
        assert str(exc.value) == message


ABC = [M1, M2, M3]


def b64(data):
    return base64.b64encode(data).decode()


def signature(key, envelope_text, hybrid=True):
    """A member's hybrid signature over the envelope's canonical bytes (the compact key-ordered text)."""
    body = json.dumps(json.loads(envelope_text), sort_keys=True, separators=(",", ":")).encode()
    ed = key.ed.sign(body)
    sig = {"member_id": key.key_id, "ed25519_signature_base64": b64(ed)}
    if hybrid:
        sig["mldsa65_signature_base64"] = b64(key.ml.sign(body + ed))
    return sig


def roster(keys):
    return [member(k.key_id, "founder") for k in keys]


@pytest.fixture
def entrenched(groups):
    engine, db = groups
    put(engine, "family", family(GROUP.key_id, roster(ABC), protocol="quorum:2/3", consensus_protocol_entrenched=True))
    return engine, db


def proposal(engine, keys, protocol=None):
    """The envelope replacing the roster with `keys`, and the family record it describes."""
    ids = json.dumps([k.key_id for k in keys])
    env = engine.cohort_build_membership_change_envelope("family", GROUP.key_id, ids, True, protocol)
    rec = family(GROUP.key_id, roster(keys), protocol=json.loads(env)["consensus_protocol"],
                 consensus_protocol_entrenched=True)
    return env, json.dumps(rec)


@pytest.mark.parametrize("signers, hybrid", [
    ([M1], True),              # one of three is no quorum
    ([M1, M2], False),         # the Ed25519 half alone never counts
    ([M1, M1], True),          # one member, one vote
    ([M1, USER], True),        # a key of the new roster only is no current seat
    ([], True),
])
def test_no_quorum_no_change(entrenched, signers, hybrid):
    engine, _ = entrenched
    env, rec = proposal(engine, [M1, M2, USER])
    refused_by(engine, env, rec, signers, hybrid)


def assert_seats(env, protocol, keys):
    """The envelope replaces exactly these seats under this protocol."""
    assert json.loads(env)["supersedes"] == {"prior_consensus_protocol": protocol,
                                             "prior_member_key_ids": [k.key_id for k in keys]}


def refused_by(engine, env, rec, signers, hybrid=True):
    """Neither verification nor supersede accepts these signers, and nothing is written."""
    sigs = json.dumps([signature(k, env, hybrid) for k in signers])
    before = engine.cohort_group_history("family", GROUP.key_id)
    raises(ValueError, "federation_invalid_argument", engine.cohort_verify_membership_quorum, "family", GROUP.key_id,
           env, sigs)
    raises(ValueError, "federation_invalid_argument", engine.cohort_supersede_group_with_quorum, "family", rec, env,
           sigs)
    assert engine.cohort_group_history("family", GROUP.key_id) == before


def test_a_quorum_changes_an_entrenched_group_once(entrenched):
    engine, _ = entrenched
    env, rec = proposal(engine, [M1, M2, USER])
    sigs = json.dumps([signature(M2, env), signature(M1, env)])
    assert engine.cohort_verify_membership_quorum(cohort="family", group_key_id=GROUP.key_id,
                                                  change_envelope_json=env, signatures_json=sigs) is None
    assert engine.cohort_supersede_group_with_quorum("family", rec, env, sigs) == 2
    assert [m["key_id"] for m in lookup(engine, "family", GROUP.key_id)["members"]] == [M1.key_id, M2.key_id,
                                                                                       USER.key_id]
    [old, live] = json.loads(engine.cohort_group_history("family", GROUP.key_id))
    assert old["authorization"] == {"change_envelope": json.loads(env), "quorum_signatures": json.loads(sigs)}
    assert live["is_current"] and live["version"] == 2
    # The envelope named version 1's roster: on version 2 it is refused.
    raises(ValueError, "federation_invalid_argument", engine.cohort_supersede_group_with_quorum, "family", rec, env,
           sigs)
    # Back to the first roster by a new quorum: the first envelope names that roster again, and is
    # still refused, because it was applied once.
    back, back_rec = proposal(engine, ABC)
    assert engine.cohort_supersede_group_with_quorum(
        "family", back_rec, back, json.dumps([signature(USER, back), signature(M2, back)])) == 3
    assert engine.cohort_group_at("family", GROUP.key_id, 3) is not None
    raises(ValueError, "federation_conflict", engine.cohort_supersede_group_with_quorum, "family", rec, env, sigs)
    assert len(json.loads(engine.cohort_group_history("family", GROUP.key_id))) == 3


def test_revoked_members_neither_sign_nor_count(entrenched):
    engine, _ = entrenched
    engine.cohort_revoke_member("family", GROUP.key_id, M2.key_id, revoke_terms())
    env, rec = proposal(engine, [M1, M3, USER])
    assert_seats(env, "quorum:2/2", [M1, M3])
    refused_by(engine, env, rec, [M1, M2])
    assert engine.cohort_supersede_group_with_quorum("family", rec, env,
                                                     json.dumps([signature(M1, env), signature(M3, env)])) == 2


@pytest.mark.parametrize("change, message", [
    ({"family_key_id": "other"}, "federation_invalid_argument"),
    ({"consensus_protocol": "quorum:3/3"}, "federation_invalid_argument"),
    ({"members": roster([M1, M2])}, "federation_invalid_argument"),
    # What the quorum signed beside the key ids: entrenchment, name, each seat's role, their order.
    ({"consensus_protocol_entrenched": False}, "federation_invalid_argument"),
    ({"family_name": "Renamed"}, "federation_invalid_argument"),
    ({"members": [member(k.key_id, "member") for k in (M1, M2, USER)]}, "federation_invalid_argument"),
    ({"members": roster([USER, M2, M1])}, "federation_invalid_argument"),
])
def test_the_new_record_must_be_the_envelopes_change(entrenched, change, message):
    engine, _ = entrenched
    env, rec = proposal(engine, [M1, M2, USER])
    sigs = json.dumps([signature(M1, env), signature(M2, env)])
    raises(ValueError, message, engine.cohort_supersede_group_with_quorum, "family", json.dumps(json.loads(rec) | change),
           env, sigs)
    assert len(json.loads(engine.cohort_group_history("family", GROUP.key_id))) == 1
    # The record exactly as signed is applied, and it is then entrenched: the operator alone
    # cannot replace its roster.
    assert engine.cohort_supersede_group_with_quorum("family", rec, env, sigs) == 2
    assert lookup(engine, "family", GROUP.key_id)["consensus_protocol_entrenched"] is True


def test_quorum_argument_errors(entrenched):
    engine, _ = entrenched
    for args, message in ((("family", GROUP.key_id, "{", "[]"), "change_envelope_json: "),
                          (("family", GROUP.key_id, "{}", "{}"), "signatures_json: "),
                          (("family", GROUP.key_id, "{}", '[{"member_id": "a"}]'), "signatures_json: ")):
        with pytest.raises(ValueError) as exc:
            engine.cohort_verify_membership_quorum(*args)
        assert str(exc.value).startswith(message)
    raises(ValueError, "cohort_supersede_group_with_quorum: the `self` cohort is not versioned",
           engine.cohort_supersede_group_with_quorum, "self", "not json", "{}", "[]")
    raises(ValueError, "federation_invalid_argument", engine.cohort_verify_membership_quorum, "self", USER.key_id,
           "{}", "[]")


def test_concurrent_quorum_supersedes_give_one_version(entrenched):
    engine, _ = entrenched
    env, rec = proposal(engine, [M1, M2, USER])
    sigs = json.dumps([signature(M1, env), signature(M2, env)])
    barrier = threading.Barrier(4)
    results = []

    def run():
        barrier.wait()
        try:
            results.append(engine.cohort_supersede_group_with_quorum("family", rec, env, sigs))
        except ValueError as e:
            results.append(str(e))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count(2) == 1 and all(r in ("federation_conflict", "federation_invalid_argument")
                                         for r in results if r != 2)
    assert [v["version"] for v in json.loads(engine.cohort_group_history("family", GROUP.key_id))] == [1, 2]


def expire_key(engine, db, key):
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET valid_until = ? WHERE key_id = ?",
               (utc(-60), key.key_id))


def revoke_key(engine, db, key):
    put_revocation(engine, revocation(1, signer=key))


@pytest.mark.parametrize("retire", [expire_key, revoke_key], ids=["expired", "revoked"])
def test_a_retired_signer_key_neither_signs_nor_counts(entrenched, retire):
    engine, db = entrenched
    retire(engine, db, M2)
    env, rec = proposal(engine, [M1, M3, USER])
    # M2 holds no seat any more: N is the two seats that remain, and both must sign.
    assert_seats(env, "quorum:2/2", [M1, M3])
    for signers in ([M1, M2], [M2, M3], [M1]):
        refused_by(engine, env, rec, signers)
    assert engine.cohort_supersede_group_with_quorum("family", rec, env,
                                                     json.dumps([signature(M3, env), signature(M1, env)])) == 2


def test_an_envelope_built_before_a_key_was_retired_no_longer_applies(entrenched):
    engine, _ = entrenched
    env, rec = proposal(engine, [M1, M3, USER])
    put_revocation(engine, revocation(1, signer=M2))
    raises(ValueError, "federation_invalid_argument", engine.cohort_supersede_group_with_quorum, "family", rec, env,
           json.dumps([signature(M1, env), signature(M3, env)]))
    assert len(json.loads(engine.cohort_group_history("family", GROUP.key_id))) == 1


TWIN = Key(61, "member-1-twin")  # M1's key pair under a second key id


def test_one_key_on_two_seats_counts_once(groups):
    engine, _ = groups
    engine.put_public_key(text(record(TWIN, identity_type="user")))
    put(engine, "family", family(GROUP.key_id, roster([M1, TWIN, M2]), protocol="quorum:2/3",
                                 consensus_protocol_entrenched=True))
    env, rec = proposal(engine, [M1, M2, M3])
    # The twin seat is not a seat of its own, so the quorum is two of the two real seats.
    assert_seats(env, "quorum:2/2", [M1, M2])
    refused_by(engine, env, rec, [M1, TWIN])
    assert engine.cohort_supersede_group_with_quorum("family", rec, env,
                                                     json.dumps([signature(M1, env), signature(M2, env)])) == 2
    # A new roster that seats one key twice is refused whoever signs.
    env, rec = proposal(engine, [M1, M2, M3, TWIN])
    refused_by(engine, env, rec, [M1, M2, M3])


def test_two_different_changes_of_one_version_race_and_one_wins(entrenched):
    engine, _ = entrenched
    changes = [proposal(engine, keys) for keys in ([M1, M2, USER], [M1, M3, USER], [M2, M3])]
    barrier = threading.Barrier(len(changes))
    results = []

    def run(env, rec):
        sigs = json.dumps([signature(M1, env), signature(M2, env), signature(M3, env)])
        barrier.wait()
        try:
            results.append((rec, engine.cohort_supersede_group_with_quorum("family", rec, env, sigs)))
        except ValueError as e:
            results.append((rec, str(e)))

    threads = [threading.Thread(target=run, args=c) for c in changes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    won = [rec for rec, r in results if r == 2]
    assert len(won) == 1
    assert all(r in ("federation_conflict", "federation_invalid_argument") for _, r in results if r != 2)
    [old, live] = json.loads(engine.cohort_group_history("family", GROUP.key_id))
    assert [m["key_id"] for m in live["snapshot"]["members"]] == [m["key_id"] for m in json.loads(won[0])["members"]]
    assert [m["key_id"] for m in old["snapshot"]["members"]] == [k.key_id for k in ABC]


def reordered(value):
    """The same JSON value with every object's members written in reverse key order."""
    if isinstance(value, dict):
        return "{%s}" % ",".join(f"{json.dumps(k)}:{reordered(value[k])}" for k in sorted(value, reverse=True))
    if isinstance(value, list):
        return "[%s]" % ",".join(reordered(v) for v in value)
    return json.dumps(value)


def test_a_replay_is_refused_however_the_envelope_is_written(entrenched):
    engine, _ = entrenched
    env, rec = proposal(engine, [M1, M2, USER])
    sigs = json.dumps([signature(M1, env), signature(M2, env)])
    assert engine.cohort_supersede_group_with_quorum("family", rec, env, sigs) == 2
    back, back_rec = proposal(engine, ABC)
    assert engine.cohort_supersede_group_with_quorum(
        "family", back_rec, back, json.dumps([signature(USER, back), signature(M2, back)])) == 3
    # The roster is version 1's again; the applied envelope, written in another member order (the
    # same canonical bytes, so the same signatures hold), is still the envelope applied once.
    again = " " + reordered(json.loads(env)) + "\n"
    assert again != env
    raises(ValueError, "federation_conflict", engine.cohort_supersede_group_with_quorum, "family", rec, again, sigs)
    assert len(json.loads(engine.cohort_group_history("family", GROUP.key_id))) == 3
