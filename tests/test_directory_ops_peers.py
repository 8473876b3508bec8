"""Directory operations on peers, organisation feeds and transport destinations, driven through the
directory capsule as a sibling native module would (ctypes). Where a Python method reads the same
rows, the capsule's result must hold its exact bytes; the operations' own field readers refuse
what does not decode, before anything reaches the store."""

import json

import pytest

from capsule_abi import spawn
from test_directory_capsules import build
from test_organizations import ALICE, KEYS, ROOT, ROOTS, at, fed, grant, org  # noqa: F401 (fed is a fixture)
from test_peers import PEER, STRANGER, derived_id

PARSE = "directory op parse failure: "


def run_text(engine, op):
    """The operation's result exactly as the callback received it."""
    if not isinstance(op, bytes):
        op = json.dumps(op).encode()
    answers = []
    task, done, keep = build(engine.directory_ops_capsule(), op, answers)
    spawn(engine.executor_capsule(), task)
    assert done.wait(10)
    (text,) = answers
    return text


def run(engine, op):
    return json.loads(run_text(engine, op))


def add(engine, key=PEER, **more):
    return run(engine, {"AddPeerRecord": {"key_id": key.key_id, "pubkey_ed25519_base64": key.ed_pub,
                                          "identity_type": "node", **more}})


def metadata_text(engine, key=PEER):
    return run_text(engine, {"PeerMetadataFor": {"key_id": key.key_id}})


def python_row(engine, key=PEER):
    return '{"PeerMetadata":%s}' % (engine.peer_metadata_for_json(key.key_id) or "null")


def test_peer_rows_read_as_the_python_method_writes_them(engine):
    assert metadata_text(engine) == '{"PeerMetadata":null}'
    assert add(engine, transport_identity="rns://a") == "Unit"
    assert metadata_text(engine) == python_row(engine)
    row = json.loads(engine.peer_metadata_for_json(PEER.key_id))
    assert (row["trust"], row["transport_identity"]) == ("untrusted", "rns://a")
    # Adding the same peer again changes nothing, as the Python method's add does.
    assert add(engine, transport_identity="rns://a") == "Unit"
    assert json.loads(engine.peer_metadata_for_json(PEER.key_id)) == row
    # Each update, then a read by both roads.
    for op, member, value in [
        ({"UpdatePeerAlias": {"key_id": PEER.key_id, "alias": "Peer \u00e9\n"}}, "alias", "Peer \u00e9\n"),
        ({"UpdatePeerNotes": {"key_id": PEER.key_id, "notes": ""}}, "notes", ""),
        ({"UpdatePeerTrust": {"key_id": PEER.key_id, "trust": "restricted"}}, "trust", "restricted"),
        ({"UpdatePeerTrust": {"key_id": PEER.key_id, "trust": {"blocked": None}}}, "trust", "blocked"),
        ({"UpdatePeerPolicy": {"key_id": PEER.key_id, "policy": None}}, "policy_blob", None),
    ]:
        assert run(engine, op) == "Unit"
        assert metadata_text(engine) == python_row(engine)
        assert json.loads(engine.peer_metadata_for_json(PEER.key_id))[member] == value
    # An absent alias and a null one both clear it; the notes stay.
    for fields in ({"key_id": PEER.key_id}, {"key_id": PEER.key_id, "alias": None}):
        run(engine, {"UpdatePeerAlias": {"key_id": PEER.key_id, "alias": "x"}})
        assert run(engine, {"UpdatePeerAlias": fields}) == "Unit"
        row = json.loads(engine.peer_metadata_for_json(PEER.key_id))
        assert "alias" not in row and row["notes"] == ""


def test_a_policy_is_held_as_the_python_method_holds_it(engine):
    """Keys sorted, the last of a repeated key kept, number text as written: by both roads alike."""
    policy = b'{"z":1.50,"a":[1E+2,-0,{"b":true,"a":null}],"m":"x","m":12345678901234567890123}'
    assert add(engine) == "Unit"
    engine.add_peer_record_json(json.dumps({"key_id": STRANGER.key_id, "pubkey_ed25519_base64": STRANGER.ed_pub,
                                            "identity_type": "node"}))
    op = b'{"UpdatePeerPolicy":{"key_id":"%s","policy":%s}}' % (PEER.key_id.encode(), policy)
    assert run(engine, op) == "Unit"
    engine.update_peer_policy(STRANGER.key_id, policy.decode())
    mine = json.loads(engine.peer_metadata_for_json(PEER.key_id))
    theirs = engine.peer_metadata_for_json(STRANGER.key_id)
    held = '"policy_blob":{"a":[1E+2,-0,{"a":null,"b":true}],"m":12345678901234567890123,"z":1.50}'
    assert held in theirs and held in metadata_text(engine)
    assert metadata_text(engine) == python_row(engine)
    assert mine["policy_blob"] == {"a": [100, 0, {"a": None, "b": True}], "m": 12345678901234567890123, "z": 1.5}


def test_removal_and_revival(engine):
    assert add(engine, transport_identity="rns://a") == "Unit"
    assert run(engine, {"RemovePeerRecord": {"key_id": PEER.key_id, "hard": False}}) == "Unit"
    assert metadata_text(engine) == '{"PeerMetadata":null}' == python_row(engine)
    assert engine.lookup_public_key(PEER.key_id) is not None
    # A soft-removed peer can be removed neither way, nor updated.
    gone = {"Err": f"peer record not found for key_id={PEER.key_id}"}
    for op in ({"RemovePeerRecord": {"key_id": PEER.key_id, "hard": False}},
               {"RemovePeerRecord": {"key_id": PEER.key_id, "hard": True}},
               {"UpdatePeerTrust": {"key_id": PEER.key_id, "trust": "trusted"}},
               {"UpdatePeerAlias": {"key_id": PEER.key_id, "alias": "a"}},
               {"UpdatePeerNotes": {"key_id": PEER.key_id, "notes": None}},
               {"UpdatePeerPolicy": {"key_id": PEER.key_id, "policy": {}}}):
        assert run(engine, op) == gone
    # Added again, it is revived untrusted with the new transport identity.
    assert add(engine) == "Unit"
    row = json.loads(engine.peer_metadata_for_json(PEER.key_id))
    assert (row["trust"], "transport_identity" in row) == ("untrusted", False)
    assert run(engine, {"RemovePeerRecord": {"key_id": PEER.key_id, "hard": True}}) == "Unit"
    assert engine.lookup_public_key(PEER.key_id) is None
    assert metadata_text(engine) == '{"PeerMetadata":null}'


def test_a_key_id_held_under_another_key_is_a_conflict(engine):
    plain = {"key_id": "operator alpha", "pubkey_ed25519_base64": PEER.ed_pub, "identity_type": "node"}
    assert run(engine, {"AddPeerRecord": plain}) == "Unit"
    assert run(engine, {"AddPeerRecord": dict(plain, pubkey_ed25519_base64=STRANGER.ed_pub)}) == {
        "Err": "conflicts with existing row: key_id operator alpha already exists with different pubkey"}
    assert json.loads(engine.lookup_public_key("operator alpha"))["pubkey_ed25519_base64"] == PEER.ed_pub


@pytest.mark.parametrize("fields, error", [
    ({"key_id": "", "pubkey_ed25519_base64": PEER.ed_pub, "identity_type": "node"},
     "invalid argument: key_id must be non-empty"),
    ({"key_id": PEER.key_id, "pubkey_ed25519_base64": "", "identity_type": "node"},
     "invalid argument: pubkey_ed25519_base64 must be non-empty"),
    ({"key_id": PEER.key_id, "pubkey_ed25519_base64": PEER.ed_pub, "identity_type": ""},
     "invalid argument: identity_type must be non-empty"),
    ({"key_id": PEER.key_id, "pubkey_ed25519_base64": PEER.ed_pub, "identity_type": "node",
      "transport_identity": ""},
     f"conflicts with existing row: peer_metadata row for key_id {PEER.key_id} already exists with different "
     "transport_identity"),
    # A key id of the derived form names its own key only.
    ({"key_id": PEER.key_id, "pubkey_ed25519_base64": STRANGER.ed_pub, "identity_type": "node"},
     f"invalid argument: key_id {PEER.key_id} has the derived form but is not derived from its public key "
     f"(expected {derived_id('peer-one', STRANGER)})"),
])
def test_refused_adds_answer_the_directory_message(engine, fields, error):
    assert add(engine) == "Unit"
    before = engine.peer_metadata_for_json(PEER.key_id)
    assert run(engine, {"AddPeerRecord": fields}) == {"Err": error}
    assert engine.peer_metadata_for_json(PEER.key_id) == before
    assert engine.lookup_public_key(PEER.key_id) is not None


def test_organisation_feeds_match_the_python_methods(fed):
    for att, second in (("a", 1), ("b", 3601), ("c", 7201)):
        fed.put_organization(org(att, ROOT, asserted=at(second)), KEYS, ROOTS)
        fed.put_org_membership(grant(att, ALICE, "viewer", ROOT, asserted=at(second)), KEYS, ROOTS)
    for op, kind, method in (("ListOrganizationsSince", "Organizations", fed.list_organizations_since),
                             ("ListOrgMembershipsSince", "OrgMemberships", fed.list_org_memberships_since)):
        for since, python_since, limit in [
            (None, None, 10),
            (at(1), at(1), 10),
            # An offset is read as the instant it names.
            ("2026-03-01T15:00:01+02:00", at(3601), 10),
            (None, None, 1),
            (None, None, 0),
            (None, None, 4294967295),
        ]:
            fields = {"limit": limit} if since is None else {"since": since, "limit": limit}
            expected = '{"%s":%s}' % (kind, method(python_since, limit))
            assert run_text(fed, {op: fields}) == expected
        assert [r["attestation_id"] for r in run(fed, {op: {"since": at(1), "limit": 10}})[kind]] == ["b", "c"]
        assert run(fed, {op: {"since": None, "limit": 10}}) == run(fed, {op: {"limit": 10}})


def destination(occ, where, **more):
    return {"occurrence_key_id": occ, "transport_kind": "websocket", "destination": where,
            "asserted_at": "2026-03-01T12:00:00Z", **more}


KEY32 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="


def test_transport_destinations(engine):
    full = destination("occ-b", "wss://shared", last_seen_at="2026-03-01T12:00:01.5Z",
                       transport_ed25519_pubkey_base64=KEY32, transport_x25519_pubkey_base64=KEY32,
                       binding_provenance="advisory")
    bare = destination("occ-a", "wss://shared")
    other = destination("occ-b", "tcp://other")
    for d in (full, bare, other):
        assert run(engine, {"PutTransportDestination": {"destination": d}}) == "Unit"
    full_text = ('{"occurrence_key_id":"occ-b","transport_kind":"websocket","destination":"wss://shared",'
                 '"asserted_at":"2026-03-01T12:00:00Z","last_seen_at":"2026-03-01T12:00:01.500Z",'
                 '"transport_ed25519_pubkey_base64":"%s","transport_x25519_pubkey_base64":"%s",'
                 '"binding_provenance":"advisory"}' % (KEY32, KEY32))
    bare_text = ('{"occurrence_key_id":"occ-a","transport_kind":"websocket","destination":"wss://shared",'
                 '"asserted_at":"2026-03-01T12:00:00Z","binding_provenance":"rooted"}')
    by_destination = run_text(engine, {"ListTransportDestinationsByDestination": {"destination": "wss://shared"}})
    assert by_destination == '{"TransportDestinations":[%s,%s]}' % (bare_text, full_text)
    listed = run(engine, {"ListTransportDestinationsFor": {"occurrence_key_id": "occ-b"}})["TransportDestinations"]
    assert [d["destination"] for d in listed] == ["tcp://other", "wss://shared"]
    # The listing without fields takes any object, the empty one included, and the empty array.
    for fields in ({}, {"anything": [1, 2]}):
        everything = run(engine, {"ListAllTransportDestinations": fields})["TransportDestinations"]
        assert [(d["occurrence_key_id"], d["destination"]) for d in everything] == [
            ("occ-a", "wss://shared"), ("occ-b", "tcp://other"), ("occ-b", "wss://shared")]
    assert run(engine, {"ListTransportDestinationsFor": {"occurrence_key_id": "occ-z"}}) == {
        "TransportDestinations": []}
    # The directory's own checks answer through Err, and nothing is stored.
    bad = destination("occ-c", "wss://c", transport_x25519_pubkey_base64="AAAA")
    assert run(engine, {"PutTransportDestination": {"destination": bad}}) == {
        "Err": "invalid argument: transport_x25519_pubkey_base64 must decode to a 32-byte key, got 3 bytes"}
    assert run(engine, {"ListTransportDestinationsFor": {"occurrence_key_id": "occ-c"}}) == {
        "TransportDestinations": []}


K = PEER.key_id


@pytest.mark.parametrize("op, error", [
    # Closed vocabulary: exact names only, as a string or a one-member object with null.
    ({"UpdatePeerTrust": {"key_id": K, "trust": "Trusted"}},
     "unknown variant `Trusted`, expected one of `untrusted`, `trusted`, `restricted`, `blocked`"),
    ({"UpdatePeerTrust": {"key_id": K, "trust": {"Blocked": None}}},
     "unknown variant `Blocked`, expected one of `untrusted`, `trusted`, `restricted`, `blocked`"),
    ({"UpdatePeerTrust": {"key_id": K, "trust": {"blocked": 1}}}, "invalid type: integer `1`, expected unit"),
    ({"UpdatePeerTrust": {"key_id": K, "trust": 1}}, "expected value"),
    ({"UpdatePeerTrust": {"key_id": K, "trust": None}}, "expected value"),
    ({"UpdatePeerTrust": {"key_id": K, "trust": ["blocked"]}}, "expected value"),
    ({"UpdatePeerTrust": {"key_id": K}}, "missing field `trust`"),
    # Fields are read in the order they stand: a repeated key, or a faulty value before a missing key.
    (b'{"UpdatePeerAlias":{"key_id":"k","alias":null,"alias":"x"}}', "duplicate field `alias`"),
    (b'{"RemovePeerRecord":{"hard":true,"key_id":"k","hard":false}}', "duplicate field `hard`"),
    ({"UpdatePeerTrust": {"trust": "Trusted"}},
     "unknown variant `Trusted`, expected one of `untrusted`, `trusted`, `restricted`, `blocked`"),
    # Booleans are literals.
    ({"RemovePeerRecord": {"key_id": K, "hard": 1}}, "invalid type: integer `1`, expected a boolean"),
    ({"RemovePeerRecord": {"key_id": K, "hard": "true"}}, 'invalid type: string "true", expected a boolean'),
    ({"RemovePeerRecord": {"key_id": K, "hard": None}}, "invalid type: null, expected a boolean"),
    ({"RemovePeerRecord": {"key_id": K}}, "missing field `hard`"),
    # The policy is required; null is a value, not an absence.
    ({"UpdatePeerPolicy": {"key_id": K}}, "missing field `policy`"),
    ({"AddPeerRecord": {"identity_type": "node"}}, "missing field `key_id`"),
    ({"AddPeerRecord": {"key_id": K, "pubkey_ed25519_base64": "x", "identity_type": "node",
                        "transport_identity": 7}}, "invalid type: integer `7`, expected a string"),
    ({"UpdatePeerAlias": {"key_id": K, "alias": 5}}, "invalid type: integer `5`, expected a string"),
    ({"UpdatePeerNotes": {"key_id": K, "notes": ["n"]}}, "invalid type: sequence, expected a string"),
    ({"PeerMetadataFor": {}}, "missing field `key_id`"),
    # Feeds: an unsigned 32-bit limit and an RFC 3339 instant.
    ({"ListOrganizationsSince": {"limit": -1}}, "invalid value: integer `-1`, expected u32"),
    ({"ListOrganizationsSince": {"limit": 4294967296}}, "invalid value: integer `4294967296`, expected u32"),
    ({"ListOrgMembershipsSince": {"limit": 1.5}}, "invalid type: floating point `1.5`, expected u32"),
    ({"ListOrgMembershipsSince": {"since": None}}, "missing field `limit`"),
    ({"ListOrganizationsSince": {"since": 5, "limit": 1}},
     "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"),
    ({"ListOrganizationsSince": {"since": "", "limit": 1}}, "premature end of input"),
    ({"ListOrgMembershipsSince": {"since": "2026-03-01", "limit": 1}}, "premature end of input"),
    # Transport: a destination record in one op, a plain string in another.
    ({"ListTransportDestinationsByDestination": {"destination": {}}}, "invalid type: map, expected a string"),
    ({"PutTransportDestination": {"destination": "wss://x"}},
     'invalid type: string "wss://x", expected struct TransportDestination'),
    ({"PutTransportDestination": {"destination": {"occurrence_key_id": "o"}}}, "missing field `transport_kind`"),
    ({"ListTransportDestinationsFor": {"occurrence_key_id": 1}}, "invalid type: integer `1`, expected a string"),
])
def test_fields_that_do_not_decode(engine, op, error):
    assert add(engine) == "Unit"
    before = engine.peer_metadata_for_json(K)
    answer = run(engine, op)
    assert list(answer) == ["Err"]
    assert answer["Err"].startswith(PARSE + error + " at line 1 column "), answer
    assert engine.peer_metadata_for_json(K) == before
