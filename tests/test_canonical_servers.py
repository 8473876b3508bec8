"""The canonical servers on SQLite and PostgreSQL, over key rows and withdrawal tombstones written
beside the engine: who is canonical, which servers are advertised, the bootstrap hints taken from
their registration envelopes, the tombstone listing, and the quorum-authorised operations refusing
in a process without an accord genesis, and the conferral of the role by a majority of the accord's
founders. The live quorum itself is tested in test_accord_quorum.py."""

import json

import pytest

import deployment_genesis as genesis
import rodad_ovizara as ro
from conftest import raises


def insert_key(db, key_id, identity_type, envelope=None):
    envelope_sql = "CAST(? AS jsonb)" if db.kind == "postgres" else "?"
    db.execute(
        f"INSERT INTO {db.table('reruzuver', 'federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) "
        f"VALUES (?, 'AAAA', 'hybrid', ?, 'ref', '2026-01-01T00:00:00+00:00', {envelope_sql}, ?, 'sig', ?, "
        "'2026-01-01T00:00:00+00:00', 'h')",
        (key_id, identity_type, json.dumps({} if envelope is None else envelope), b"\x00" * 32, key_id))


def tombstone(db, key_id, superseded_by=None, digest="d"):
    db.execute(f"INSERT INTO {db.table('reruzuver', 'canonical_role_withdrawal')} (key_id, withdrawn_at, "
               "authority_decision_digest, superseded_by, vazariv_row_hash) VALUES (?, ?, ?, ?, 'h')",
               (key_id, "2026-02-01T00:00:00.250000+00:00", digest, superseded_by))


def roster(engine):
    return [r["key_id"] for r in json.loads(engine.list_canonical_servers())]


@pytest.mark.parametrize("identity_type, canonical", [
    ("canonical", True), ("node,canonical", True), ("node, canonical", True), (" canonical ", True),
    ("canonical,", True),
    ("Canonical", False), ("noncanonical", False), ("canonical_x", False), ("node canonical", False),
    ("node;canonical", False),
])
def test_the_role_is_one_comma_separated_word(store, identity_type, canonical):
    engine, db = store
    insert_key(db, "k", identity_type)
    assert engine.is_canonical("k") is canonical
    assert roster(engine) == (["k"] if canonical else [])


def test_a_withdrawn_server_is_neither_canonical_nor_advertised(store):
    engine, db = store
    hints = {"transport_hints": [["ip", "10.0.0.1:1"]]}
    for key_id in ("k-withdrawn", "k-rotated", "k-self", "k-kept", "k-plain"):
        insert_key(db, key_id, "canonical", hints)
    tombstone(db, "k-withdrawn")
    tombstone(db, "k-rotated", superseded_by="k-kept")
    tombstone(db, "k-self", superseded_by="k-self")
    # A key rotated to itself keeps the role, as the role claim does; any other tombstone removes it.
    assert roster(engine) == ["k-kept", "k-plain", "k-self"]
    assert [h["key_id"] for h in json.loads(engine.canonical_bootstrap_hints())] == ["k-kept", "k-plain", "k-self"]
    for key_id, canonical in [("k-withdrawn", False), ("k-rotated", False), ("k-self", False), ("k-kept", True),
                              ("k-plain", True), ("unknown", False), ("", False)]:
        assert engine.is_canonical(key_id) is canonical, key_id
    # A tombstone of a key that never held the role changes nothing.
    insert_key(db, "k-node", "node")
    tombstone(db, "k-node")
    assert engine.is_canonical("k-node") is False


@pytest.mark.parametrize("envelope, hints", [
    ({"transport_hints": [{"kind": "ip", "destination": "h:1", "extra": 1}, ["reticulum", "ab"]]},
     [("h:1", "ip"), ("ab", "reticulum")]),
    ({"transport_hints": [{"destination": "h:1", "kind": "ip"}, {"destination": "h:1", "kind": "ip"}]},
     [("h:1", "ip"), ("h:1", "ip")]),
    ({"transport_hints": []}, []),
    ({}, []),
    ({"nested": {"transport_hints": [["ip", "h:1"]]}}, []),
    ({"transport_hints": None}, []),
    ({"transport_hints": {"kind": "ip", "destination": "h:1"}}, []),
    ({"transport_hints": "ip h:1"}, []),
    # One malformed element drops the server's well-formed ones too.
    ({"transport_hints": [["ip", "h:1"], ["ip", "h:2", "h:3"]]}, []),
    ({"transport_hints": [["ip", "h:1"], {"kind": 4, "destination": "h:2"}]}, []),
    ({"transport_hints": [["ip", "h:1"], {"kind": "ip"}]}, []),
    ({"transport_hints": [["ip", "h:1"], "ip"]}, []),
])
def test_bootstrap_hints_of_one_server(store, envelope, hints):
    engine, db = store
    insert_key(db, "k-a", "canonical", {"transport_hints": [["ip", "a:1"]]})
    insert_key(db, "k-b", "canonical,node", envelope)
    insert_key(db, "k-c", "canonical", {"transport_hints": [["reticulum", "cc"]]})
    insert_key(db, "k-d", "node", {"transport_hints": [["ip", "d:1"]]})
    expected = ([{"destination": "a:1", "key_id": "k-a", "kind": "ip"}]
                + [{"destination": d, "key_id": "k-b", "kind": k} for d, k in hints]
                + [{"destination": "cc", "key_id": "k-c", "kind": "reticulum"}])
    text = engine.canonical_bootstrap_hints()
    assert json.loads(text) == expected
    assert text == json.dumps(expected, separators=(",", ":"))


def test_bootstrap_hints_of_no_server(engine):
    assert engine.canonical_bootstrap_hints() == "[]"
    assert engine.list_canonical_servers() == "[]"


def test_withdrawal_tombstones_list_by_key_id(store):
    engine, db = store
    assert engine.list_canonical_withdrawals() == "[]"
    tombstone(db, "k-b", superseded_by="k-z", digest="d2")
    tombstone(db, "k-a")
    tombstone(db, "k-c")
    listed = json.loads(engine.list_canonical_withdrawals())
    assert [t["key_id"] for t in listed] == ["k-a", "k-b", "k-c"]
    assert listed[1] == {"key_id": "k-b", "withdrawn_at": "2026-02-01T00:00:00.250Z", "authority_decision_digest": "d2",
                         "superseded_by": "k-z", "vazariv_row_hash": "h"}
    assert listed[0]["superseded_by"] is None
    assert all(list(t) == ["key_id", "withdrawn_at", "authority_decision_digest", "superseded_by", "vazariv_row_hash"]
               for t in listed)


def test_without_an_accord_genesis_nothing_is_withdrawn(store):
    engine, db = store
    insert_key(db, "k", "canonical")
    raises(ValueError, "canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "k", "d")
    raises(ValueError, "canonical_withdrawal_authority_invalid", engine.supersede_canonical, "k",
           json.dumps({"record": json.loads(engine.list_canonical_servers())[0]}), "d")
    assert engine.list_canonical_withdrawals() == "[]"
    assert engine.is_canonical("k") is True


def test_a_successor_that_does_not_decode_is_refused_first(engine):
    with pytest.raises(ValueError) as exc:
        engine.supersede_canonical("k", "{", "d")
    assert str(exc.value).startswith("SignedKeyRecord JSON decode: ")
    with pytest.raises(ValueError) as exc:
        engine.supersede_canonical("k", "{}", "d")
    assert str(exc.value).startswith("SignedKeyRecord JSON decode: ")


@pytest.mark.parametrize("method, args", [
    ("is_canonical", ("k",)), ("withdraw_canonical_role", ("k", "d")), ("supersede_canonical", ("k", "{}", "d")),
])
def test_arguments(engine, method, args):
    with pytest.raises(TypeError):
        getattr(engine, method)(*args[:-1], 7)
    with pytest.raises(TypeError):
        getattr(engine, method)()


@pytest.mark.parametrize("method, args", [
    ("is_canonical", ("k",)), ("canonical_bootstrap_hints", ()), ("list_canonical_withdrawals", ()),
    ("withdraw_canonical_role", ("k", "d")), ("supersede_canonical", ("k", "not json", "d")),
])
def test_a_closed_engine_refuses(engine, method, args):
    engine.close()
    with pytest.raises(ro.EngineClosed):
        getattr(engine, method)(*args)


# --- Conferral by the accord majority, in a deployment with founders A1, B1 and C1 ------------
# Each case runs in its own interpreter over the shared deployment genesis (deployment_genesis.py).

CONFERRED = genesis.Key("conferred", 40)
OUTSIDER = genesis.Key("outsider", 41)
def ed25519_only(scrub):
    return {k: v for k, v in scrub.items() if k != "scrub_signature_pqc"}


def over_other_bytes(key):
    return lambda body: key.scrub(body + b" ")


# case: (scrubber, co-signatures as functions of the signed bytes, founder to revoke first, admitted)
A, B, C = genesis.A1, genesis.B1, genesis.C1
CASES = {
    "one-founder-alone": (A, [], None, False),
    "own-scrub-and-one-more": (A, [B.scrub], None, True),
    "two-additional": (CONFERRED, [A.scrub, C.scrub], None, True),
    "all-three": (A, [B.scrub, C.scrub], None, True),
    "same-founder-twice": (A, [A.scrub], None, False),
    "same-founder-twice-additional": (CONFERRED, [B.scrub, B.scrub], None, False),
    "ed25519-half-only": (A, [lambda body: ed25519_only(B.scrub(body))], None, False),
    "over-other-bytes": (A, [over_other_bytes(B)], None, False),
    "outsider": (A, [OUTSIDER.scrub], None, False),
    "outsider-as-own-scrub": (OUTSIDER, [A.scrub], None, False),
    "revoked-founder": (A, [B.scrub], B, False),
    "revoked-founder-others-suffice": (A, [C.scrub], B, True),
}
ROLES = {"canonical": ("canonical,node", [], "canonical_role_not_accord_conferred"),
         "infra-attest": ("node", ["infra:attest"], "infra_attest_role_not_accord_conferred")}


def conferral_record(role, case):
    identity_type, roles, _ = ROLES[role]
    scrubber, co_signers, _, _ = CASES[case]
    # What the founders sign states every role the row claims.
    envelope = dict(genesis.key_record(CONFERRED, identity_type, scrubber)["registration_envelope"])
    if roles:
        envelope["roles"] = roles
    rec = genesis.key_record(CONFERRED, identity_type, scrubber, roles=roles, envelope=envelope)
    body = genesis.jcs(rec["registration_envelope"])
    if co_signers:
        rec["additional_scrubs"] = [sign(body) for sign in co_signers]
    return rec


def scenario_conferral(dsn, role, case):
    engine = ro.Engine(dsn, "k")
    _, _, token = ROLES[role]
    _, _, revoked, admitted = CASES[case]
    engine.put_public_key(json.dumps({"record": genesis.key_record(OUTSIDER, "node", OUTSIDER)}))
    if revoked is not None:
        engine.put_revocation(genesis.self_revocation(revoked))
    rec = json.dumps({"record": conferral_record(role, case)})
    if admitted:
        assert engine.put_public_key(rec) is None
        stored = json.loads(engine.lookup_public_key(CONFERRED.key_id))
        assert (stored["identity_type"], stored["roles"]) == ROLES[role][:2]
        assert engine.is_canonical(CONFERRED.key_id) is (role == "canonical")
    else:
        try:
            engine.put_public_key(rec)
        except ValueError as exc:
            assert str(exc) == token, str(exc)
        else:
            raise AssertionError("the claim was admitted")
        assert engine.lookup_public_key(CONFERRED.key_id) is None


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("role", list(ROLES))
def test_a_role_is_conferred_by_a_majority_of_the_founders(file_dsn, deployment_genesis, data_dir, role, case):
    genesis.run_scenario("test_canonical_servers", "scenario_conferral", file_dsn, deployment_genesis, data_dir, role,
                         case)


# Where each role lives in the signed envelope, and what a row claiming it beside an envelope that
# does not state it is answered on each route.
ROLE_MEMBER = {"canonical": "identity_type", "infra-attest": "roles"}


def scenario_conferral_names_the_role(dsn, role, route):
    from test_accord_authority import store_by

    engine = ro.Engine(dsn, "k")
    identity_type, roles, token = ROLES[role]
    # A majority signed an envelope that says nothing of the role: the row's claim beside it is
    # only the sender's word, whichever route brings it.
    envelope = {k: v for k, v in conferral_record(role, "all-three")["registration_envelope"].items()
                if k != ROLE_MEMBER[role]}
    rec = genesis.key_record(CONFERRED, identity_type, A, co_signers=[B], roles=roles, envelope=envelope)
    if route == "capsule":
        assert "is not accord-conferred" in store_by(engine, route, rec)["Err"]
    else:
        raises(ValueError, token, getattr(engine, route), json.dumps({"record": rec}))
    assert engine.lookup_public_key(CONFERRED.key_id) is None
    # The same majority over an envelope that states it confers it.
    assert store_by(engine, route, conferral_record(role, "own-scrub-and-one-more")) in (None, "inserted", "Unit")
    stored = json.loads(engine.lookup_public_key(CONFERRED.key_id))
    assert (stored["identity_type"], stored["roles"]) == (identity_type, roles)


@pytest.mark.parametrize("route", ["put_public_key", "register_federation_key", "apply_replicated_key_record",
                                   "capsule"])
@pytest.mark.parametrize("role", list(ROLES))
def test_a_conferral_names_the_role_it_confers(file_dsn, deployment_genesis, data_dir, role, route):
    genesis.run_scenario("test_canonical_servers", "scenario_conferral_names_the_role", file_dsn, deployment_genesis,
                         data_dir, role, route)


# --- A published conferral replayed onto another key -------------------------------------------
# A canonical server's record travels with the founders' signatures (the genesis file and
# replication hand it out); re-sent under another key id and an intruder's keys it confers nothing.

INTRUDER = genesis.Key("intruder", 42)


def scenario_conferral_replay(dsn, change):
    engine = ro.Engine(dsn, "k")
    published = genesis.canonical_record(genesis.CANON_1)
    replay = dict(published, key_id="evil-canon", identity_ref="evil-canon", pubkey_ed25519_base64=INTRUDER.ed_pub,
                  pubkey_ml_dsa_65_base64=INTRUDER.ml_pub)
    if change == "infra-attest":
        replay.update(identity_type="node", roles=["infra:attest"])
    for put in (engine.put_public_key, engine.register_federation_key):
        try:
            put(json.dumps({"record": replay}))
        except ValueError as exc:
            assert str(exc) == "federation_invalid_argument", str(exc)
        else:
            raise AssertionError("the replay was stored")
    assert engine.apply_replicated_key_record(json.dumps({"record": replay})) == "refused"
    assert engine.lookup_public_key("evil-canon") is None
    assert engine.is_canonical("evil-canon") is False
    assert roster(engine) == [genesis.CANON_1.key_id, genesis.CANON_2.key_id]
    assert engine.is_canonical(genesis.CANON_1.key_id) is True


@pytest.mark.parametrize("change", ["canonical", "infra-attest"])
def test_a_published_conferral_does_not_confer_on_another_key(file_dsn, deployment_genesis, data_dir, change):
    genesis.run_scenario("test_canonical_servers", "scenario_conferral_replay", file_dsn, deployment_genesis, data_dir,
                         change)


# --- A canonical server's newer record, replicated -----------------------------------------------

def newer_canonical_record(roles=(), stated=True, valid_from="2026-01-05T00:00:00Z"):
    """canon-1's record re-signed by a majority of the founders with a later validity; `roles` is
    set beside the envelope and, when `stated`, inside it."""
    key = genesis.CANON_1
    envelope = dict(genesis.canonical_record(key)["registration_envelope"], valid_from=valid_from)
    if roles and stated:
        envelope["roles"] = list(roles)
    rec = genesis.key_record(key, "canonical,node", A, co_signers=[B], roles=roles, envelope=envelope)
    rec["valid_from"] = valid_from
    return rec


def scenario_supersede_carries_only_signed_roles(dsn, stated):
    engine = ro.Engine(dsn, "k")
    apply = lambda rec: engine.apply_replicated_key_record(json.dumps({"record": rec}))  # noqa: E731
    stated = stated == "True"
    if stated:
        assert apply(newer_canonical_record(["infra:attest"])) == "superseded"
        assert json.loads(engine.lookup_public_key("canon-1"))["roles"] == ["infra:attest"]
        return
    # The founders signed a newer record that says nothing of roles; a relay that adds the
    # build-signing role beside it adds nobody's word.
    assert apply(newer_canonical_record(["infra:attest"], stated=False)) == "refused"
    assert json.loads(engine.lookup_public_key("canon-1"))["roles"] == []
    # The same record as signed supersedes the row.
    assert apply(newer_canonical_record(valid_from="2026-01-06T00:00:00Z")) == "superseded"
    stored = json.loads(engine.lookup_public_key("canon-1"))
    assert (stored["valid_from"][:10], stored["roles"]) == ("2026-01-06", [])


@pytest.mark.parametrize("stated", [True, False])
def test_a_superseding_record_carries_only_the_roles_it_signs(file_dsn, deployment_genesis, data_dir, stated):
    genesis.run_scenario("test_canonical_servers", "scenario_supersede_carries_only_signed_roles", file_dsn,
                         deployment_genesis, data_dir, stated)
