"""The directory-operations capsule on both back-ends, driven through ctypes as a sibling native
module drives it: the key, revocation, group, occurrence, delegation and verification operations
against the matching Python methods, the reading rules of the operation text with their exact
texts, the trace lines and the refusal in a forked child."""

import ctypes
import json
import os
import subprocess
import sys
import textwrap

import pytest

from capsule_abi import TaskOpaque, spawn
from conftest import raises
from test_delegations import grant, register as register_delegation_keys, A as DA, B as DB, C as DC
from test_directory_capsules import build, run
from test_federation_keys import AUTHORITY, NODE, OTHER, b64, canonical, record, stored, text
from test_group_records import family
from test_revocations import SUBJECT, revocation


def op_text(op):
    return op if isinstance(op, bytes) else json.dumps(op).encode()


# --- Keys, attestations, revocations, groups ------------------------------------------------------


def test_key_operations_match_the_python_methods(engine):
    rec = record(NODE)
    assert run(engine, {"PutPublicKey": {"record": {"record": rec}}}) == "Unit"
    looked_up = run(engine, {"LookupPublicKey": [NODE.key_id]})
    assert looked_up == {"PublicKey": json.loads(engine.lookup_public_key(NODE.key_id))} == {
        "PublicKey": stored(engine, NODE.key_id)}
    # The array form of the fields and of the signed wrapper reads the same record.
    assert run(engine, {"ApplyReplicatedKeyRecord": [[rec]]}) == {"ReplicatedKeyOutcome": "unchanged"}
    # A bare key record where the signed wrapper belongs is refused by name.
    assert run(engine, {"PutPublicKey": {"record": rec}})["Err"].startswith(
        "directory op parse failure: missing field `record`")
    for fields in ({}, [], {"any": [1, {"x": None}]}):
        assert run(engine, {"ListAccordHolders": fields}) == {"KeyRecords": []}
    listed = run(engine, {"ListSignedRecords": {"kind": {"key_record": None}, "subject_key_id": NODE.key_id}})
    assert listed == {"SignedReplicatedRecords": [{"kind": "key_record", "canonical_json": stored(engine, NODE.key_id)}]}
    assert run(engine, {"ListSignedRecords": ["attestation", NODE.key_id]}) == {"SignedReplicatedRecords": []}


def test_the_key_operations_refuse_a_row_its_vouching_envelope_does_not_state(engine):
    from test_federation_keys import anchored

    engine.register_federation_key(text(record(AUTHORITY)))
    intruder = anchored(pubkey_ed25519_base64=OTHER.ed_pub, pubkey_ml_dsa_65_base64=OTHER.ml_pub)
    assert run(engine, {"PutPublicKey": {"record": {"record": intruder}}})["Err"] == (
        "invalid argument: key record: typed pubkey_ed25519_base64 diverges from the signed envelope (rejected)")
    assert run(engine, {"ApplyReplicatedKeyRecord": [[intruder]]}) == {"ReplicatedKeyOutcome": "refused"}
    assert stored(engine, NODE.key_id) is None
    assert run(engine, {"PutPublicKey": {"record": {"record": anchored()}}}) == "Unit"


# A key row's hashed times: below the microsecond the store could not give them back as hashed.
@pytest.mark.parametrize("field, value, admitted", [
    ("valid_from", "2026-01-01T00:00:00.123456700Z", False),
    ("valid_until", "2099-01-01T00:00:00.000000001Z", False),
    ("scrub_timestamp", "2026-01-01T00:00:01.1234567Z", False),
    ("pqc_completed_at", "2026-01-01T00:00:02.999999999Z", False),
    ("valid_from", "2026-01-01T00:00:00.123456Z", True),
    ("scrub_timestamp", "2026-01-01T00:00:01.1234560Z", True),
])
@pytest.mark.parametrize("method, op", [("put_public_key", "PutPublicKey"),
                                        ("apply_replicated_key_record", "ApplyReplicatedKeyRecord")])
@pytest.mark.parametrize("door", ["method", "capsule"])
def test_every_door_admits_key_rows_alike(engine, field, value, admitted, method, op, door):
    rec = record(NODE, **{"pqc_completed_at": "2026-01-01T00:00:02Z", field: value})
    if door == "method":
        call = lambda: getattr(engine, method)(text(rec))  # noqa: E731
    else:
        call = lambda: run(engine, {op: {"record": {"record": rec}}})  # noqa: E731
    if not admitted:
        if door == "method":
            raises(ValueError, f"SignedKeyRecord JSON decode: {field} has digits below the microsecond", call)
        else:
            assert call() == {"Err": f"invalid argument: {field} has digits below the microsecond"}
        assert stored(engine, NODE.key_id) is None
        return
    answer = call()
    assert answer in (None, "inserted", "Unit", {"ReplicatedKeyOutcome": "inserted"})
    row = stored(engine, NODE.key_id)
    # The stored row is what its hash was computed over: applying it again changes nothing.
    assert engine.apply_replicated_key_record(json.dumps({"record": row})) == "unchanged"
    assert run(engine, {"ApplyReplicatedKeyRecord": [[row]]}) == {"ReplicatedKeyOutcome": "unchanged"}


def test_revocations_are_stored_as_the_python_method_stores_them(engine):
    engine.put_public_key(text(record(SUBJECT)))
    rec = revocation(0)
    assert run(engine, {"PutRevocation": {"revocation": {"revocation": rec}}}) == "Unit"
    [row] = json.loads(engine.revocations_for(SUBJECT.key_id))
    assert {k: v for k, v in row.items() if k != "vazariv_row_hash"} == {
        k: v for k, v in rec.items() if k != "vazariv_row_hash"}
    stale = revocation(1, revoked_at="2020-01-01T00:00:00Z", scrub_signature_classical=b64(b"\0" * 64))
    answer = run(engine, {"PutRevocation": {"revocation": {"revocation": stale}}})
    assert set(answer) == {"Err"} and answer["Err"]
    assert len(json.loads(engine.revocations_for(SUBJECT.key_id))) == 1


def test_groups_are_stored_as_the_python_methods_store_them(engine):
    rec = family("fam-capsule")
    assert run(engine, {"PutFamily": {"family": {"family": rec}}}) == "Unit"
    assert json.loads(engine.lookup_family_json("fam-capsule"))["family_name"] == "Family"
    assert run(engine, {"PutCommunity": {"community": {"community": dict(
        rec, community_key_id="com-capsule", community_name="C")}}}) == "Unit"
    assert json.loads(engine.lookup_community_json("com-capsule"))["community_name"] == "C"
    refused = run(engine, {"PutFamily": {"family": {"family": family("fam-bad", protocol="no such protocol")}}})
    assert set(refused) == {"Err"}
    assert engine.lookup_family_json("fam-bad") is None


def test_occurrence_reads_match_the_python_methods(engine):
    for key in (AUTHORITY, NODE):
        engine.put_public_key(text(record(key)))
    assert run(engine, {"LookupIdentityForOccurrence": {"occurrence_key_id": NODE.key_id}}) == {
        "IdentityOccurrence": None}
    engine.put_identity_occurrence_json(json.dumps({
        "identity_key_id": AUTHORITY.key_id, "occurrence_key_id": NODE.key_id, "device_class": "server",
        "asserted_at": "2026-03-01T12:00:00Z", "vazariv_row_hash": ""}))
    assert run(engine, {"LookupIdentityForOccurrence": [NODE.key_id]}) == {
        "IdentityOccurrence": json.loads(engine.lookup_identity_for_occurrence_json(NODE.key_id))}
    assert run(engine, {"ListSignedIdentityOccurrencesFor": {"identity_key_id": AUTHORITY.key_id}}) == {
        "SignedIdentityOccurrences": json.loads(engine.list_signed_identity_occurrences_for_json(AUTHORITY.key_id))}
    assert run(engine, {"ListSignedRecords": ["identity_occurrence", AUTHORITY.key_id]}) == {
        "SignedReplicatedRecords": []}
    # A binding whose signature was never made is the store's refusal, not a stored row.
    unsigned = {"identity_occurrence": {"identity_key_id": AUTHORITY.key_id, "occurrence_key_id": OTHER.key_id,
                                        "device_class": "server", "asserted_at": "2026-03-01T12:00:00Z",
                                        "vazariv_row_hash": ""},
                "attesting_key_id": AUTHORITY.key_id, "signed_envelope": {"x": 1},
                "signature": {"ed25519_signature_base64": b64(b"\0" * 64)}}
    assert set(run(engine, {"PutIdentityOccurrence": {"occurrence": unsigned}})) == {"Err"}
    assert engine.lookup_identity_for_occurrence_json(OTHER.key_id) is None


# --- Delegation walks --------------------------------------------------------------------------------

VERDICT_NAMES = {"reachable": "Reachable", "retracted_at_root": "RetractedAtRoot", "missing_scope": "MissingScope",
                 "signer_unreached": "SignerUnreached", "substrate_unavailable": "SubstrateUnavailable",
                 "no_trust_roots": "NoTrustRoots"}


class AttestationsViaCapsule:
    """Stands in for the engine where the delegation helpers store their attestations."""

    def __init__(self, engine):
        self.engine = engine

    def put_attestation(self, signed_attestation_json):
        signed = json.loads(signed_attestation_json)
        assert run(self.engine, {"PutAttestation": {"attestation": signed}}) == "Unit"


def test_delegation_walks_match_the_python_methods(engine):
    register_delegation_keys(engine, DA, DB, DC)
    grant(AttestationsViaCapsule(engine), DA, DB, sub=True)
    grant(engine, DB, DC)
    assert [e["to_key"] for e in json.loads(engine.delegates_to_graph(DA.key_id, 1))["edges"]] == [DB.key_id]
    for depth in (0, 1, 2, 16, 1000):
        graph = run(engine, {"BuildDelegationGraph": {"from_key": DA.key_id, "max_depth": depth}})
        assert graph == {"DelegationGraph": json.loads(engine.delegates_to_graph(DA.key_id, depth))}
    assert run(engine, {"BuildDelegationGraph": [DA.key_id, 1000]}) == run(
        engine, {"BuildDelegationGraph": [DA.key_id, 16]})
    for target, scope, depth in ((DC, "s", 2), (DC, "s", 1), (DB, "other", 5), (DC, "s", 1000)):
        token = engine.reachable_under_scope_with_reasons(DA.key_id, target.key_id, scope, min(depth, 16))
        answer = run(engine, {"ReachableUnderScope": {"root": DA.key_id, "signer_key": target.key_id,
                                                      "required_scope": scope, "max_depth": depth}})
        assert answer == {"Reachability": VERDICT_NAMES[token]}
    assert run(engine, {"BuildDelegationGraph": {"from_key": "", "max_depth": 3}}) == {
        "Err": "invalid argument: from_key must be non-empty"}


# --- Verification through the directory ------------------------------------------------------------


def verify_op(rec, key_id, policy="Strict", pqc=True, **extra):
    fields = {"canonical_bytes": list(canonical(rec["registration_envelope"])), "signing_key_id": key_id,
              "ed25519_sig_b64": rec["scrub_signature_classical"], "policy": policy}
    if pqc:
        fields["ml_dsa_65_sig_b64"] = rec["scrub_signature_pqc"]
    fields.update(extra)
    return {"VerifyHybridViaDirectory": fields}


def test_verification_through_the_directory(engine):
    rec = record(NODE)
    engine.put_public_key(text(rec))
    assert run(engine, verify_op(rec, NODE.key_id)) == {"HybridVerify": {"Ok": "HybridVerified"}}
    assert run(engine, verify_op(rec, "nobody")) == {"HybridVerify": {"Err": "crypto: verify_unknown_key"}}
    ed_only = record(OTHER, pqc=False)
    engine.put_public_key(text(ed_only))
    assert run(engine, verify_op(ed_only, OTHER.key_id, "Ed25519Fallback", pqc=False)) == {
        "HybridVerify": {"Ok": "Ed25519VerifiedFallback"}}
    soft = {"SoftFreshness": {"window": {"secs": 60, "nanos": 0}}}
    assert run(engine, verify_op(ed_only, OTHER.key_id, soft, pqc=False, row_age=[1, 1_500_000_000])) == {
        "HybridVerify": {"Ok": {"Ed25519VerifiedHybridPending": {"row_age": {"secs": 2, "nanos": 500_000_000}}}}}
    assert run(engine, verify_op(ed_only, OTHER.key_id, pqc=False)) == {
        "HybridVerify": {"Err": "hybrid-pending row rejected by Strict policy"}}
    # The same answer as the Python method for a signature that does not match.
    bad = dict(rec, scrub_signature_classical=b64(NODE.ed.sign(b"other")))
    assert run(engine, verify_op(bad, NODE.key_id))["HybridVerify"]["Err"].startswith("crypto: ")


def test_verification_refuses_expired_and_revoked_keys(engine):
    expired = record(AUTHORITY, valid_until="2026-01-01T00:00:05Z")
    engine.put_public_key(text(expired))
    assert run(engine, verify_op(expired, AUTHORITY.key_id)) == {
        "HybridVerify": {"Err": "crypto: key expired at 2026-01-01T00:00:05Z"}}
    live = record(SUBJECT)
    engine.put_public_key(text(live))
    assert run(engine, verify_op(live, SUBJECT.key_id)) == {"HybridVerify": {"Ok": "HybridVerified"}}
    engine.put_revocation(json.dumps({"revocation": revocation(2)}))
    assert run(engine, verify_op(live, SUBJECT.key_id)) == {"HybridVerify": {"Err": "crypto: key is revoked"}}


# --- Reading the operation text ------------------------------------------------------------------

NAMES = ("LookupPublicKey PutTransportDestination ListTransportDestinationsFor LookupSharedInstanceLease "
         "AcquireSharedInstanceLease HeartbeatSharedInstance ReleaseSharedInstanceLease ListAccordHolders "
         "PutRevocation PutPublicKey PutLocationProof PutIdentityOccurrence PutFamily PutCommunity PutAttestation "
         "PeerMetadataFor ListOrgMembershipsSince ListOrganizationsSince ListHeldFountainContent "
         "EvictFountainContentToTier EvictFountainContentHardDelete ReachableUnderScope VerifyHybridViaDirectory "
         "BuildDelegationGraph AddPeerRecord RemovePeerRecord UpdatePeerAlias UpdatePeerTrust UpdatePeerNotes "
         "UpdatePeerPolicy ApplyReplicatedKeyRecord LookupIdentityForOccurrence ListAllTransportDestinations "
         "ListTransportDestinationsByDestination ListSignedIdentityOccurrencesFor ListSignedRecords").split()
ALL = "one of " + ", ".join("`%s`" % n for n in NAMES)
KINDS = "one of `key_record`, `identity_occurrence`, `transport_destination`, `attestation`, " \
        "`identity_occurrence_revocation`"
VERIFY = '{"VerifyHybridViaDirectory":{"canonical_bytes":[1],"signing_key_id":"k","ed25519_sig_b64":"e",'

DECODE_TABLE = [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"  \n ", "EOF while parsing a value at line 2 column 1"),
    (b"[1]", "expected value at line 1 column 1"),
    (b'{}', "expected value at line 1 column 2"),
    (b'{1:2}', "key must be a string at line 1 column 2"),
    (b'{"LookupPublicKey"', "EOF while parsing an object at line 1 column 18"),
    (b'{"LookupPublicKey" 1', "expected `:` at line 1 column 20"),
    (b'"ListAccordHolders"', "invalid type: unit variant, expected struct variant"),
    (b'"Nope"', "unknown variant `Nope`, expected %s at line 1 column 6" % ALL),
    (b'{"lookupPublicKey": {"key_id": "k"}}', "unknown variant `lookupPublicKey`, expected %s at line 1 column 18" % ALL),
    (b'{"Nope": [', "unknown variant `Nope`, expected %s at line 1 column 7" % ALL),
    (b'{"LookupPublicKey": {}}', "missing field `key_id` at line 1 column 22"),
    (b'{"LookupPublicKey": {"key_id": "a", "key_id": "a"}}', "duplicate field `key_id` at line 1 column 44"),
    (b'{"LookupPublicKey": {"key_id": "a"}, "x": 1}', "expected value at line 1 column 36"),
    (b'{"LookupPublicKey": {"key_id": "a"}} x', "trailing characters at line 1 column 38"),
    (b'{"LookupPublicKey": {"key_id": 5}}', "invalid type: integer `5`, expected a string at line 1 column 32"),
    (b'{"LookupPublicKey": null}',
     "invalid type: null, expected struct variant DirectoryOp::LookupPublicKey at line 1 column 24"),
    (b'{"ListAccordHolders": null}',
     "invalid type: null, expected struct variant DirectoryOp::ListAccordHolders at line 1 column 26"),
    (b'{"ListAccordHolders": [1]}', "trailing characters at line 1 column 24"),
    (b'{"BuildDelegationGraph": ["a"]}',
     "invalid length 1, expected struct variant DirectoryOp::BuildDelegationGraph with 2 elements "
     "at line 1 column 30"),
    (b'{"BuildDelegationGraph": ["a", 4, 5]}', "trailing characters at line 1 column 35"),
    (b'{"BuildDelegationGraph": {"from_key": "a", "max_depth": -1}}',
     "invalid value: integer `-1`, expected u32 at line 1 column 58"),
    (b'{"BuildDelegationGraph": {"from_key": "a", "max_depth": 4294967296}}',
     "invalid value: integer `4294967296`, expected u32 at line 1 column 66"),
    (b'{"BuildDelegationGraph": {"from_key": "a", "max_depth": 1.5}}',
     "invalid type: floating point `1.5`, expected u32 at line 1 column 59"),
    (b'{"VerifyHybridViaDirectory":{"canonical_bytes":"AQ=="}}',
     "invalid type: string \"AQ==\", expected a sequence at line 1 column 53"),
    (b'{"VerifyHybridViaDirectory":{"canonical_bytes":[256]}}',
     "invalid value: integer `256`, expected u8 at line 1 column 51"),
    ((VERIFY + '"policy":"Strict","row_age":{"secs":1}}}').encode(), "missing field `nanos` at line 1 column 132"),
    ((VERIFY + '"policy":"Strict","row_age":{"secs":18446744073709551615,"nanos":1000000000}}}').encode(),
     "overflow deserializing Duration at line 1 column 170"),
    ((VERIFY + '"policy":"Strict","row_age":{"secs":1,"nanos":0,"x":1}}}').encode(),
     "unknown field `x`, expected `secs` or `nanos` at line 1 column 145"),
    (b'{"ListSignedRecords": {"kind": "Key_record", "subject_key_id": "k"}}',
     "unknown variant `Key_record`, expected %s at line 1 column 43" % KINDS),
    (b'{"ListSignedRecords": {"kind": 5, "subject_key_id": "k"}}', "expected value at line 1 column 32"),
    (b'{"VerifyHybridViaDirectory": ["a"]}', "invalid type: string \"a\", expected a sequence at line 1 column 33"),
    # Read front to back: a field that fails before a later syntax fault is the one reported, and
    # nothing runs; one that reads is followed by the syntax fault.
    (b'{"LookupPublicKey": {"key_id": 5}} x', "invalid type: integer `5`, expected a string at line 1 column 32"),
    (b'{"LookupPublicKey": {"key_id": "a", "key_id": "a" x', "duplicate field `key_id` at line 1 column 44"),
    (b'{"LookupPublicKey": {"key_id": "a"}, "x": ', "expected value at line 1 column 36"),
    (b'{"LookupPublicKey": {"key_id": "a"} ', "EOF while parsing an object at line 1 column 36"),
    (b'{"LookupPublicKey": {"key_id": "a", "x": [1 2]}}', "expected `,` or `]` at line 1 column 45"),
    (b'{"BuildDelegationGraph": {"from_key": "a", "max_depth": -1', "invalid value: integer `-1`, expected u32 at "
                                                                  "line 1 column 58"),
    (b'{"BuildDelegationGraph": ["a"', "EOF while parsing a list at line 1 column 29"),
    (b'{"BuildDelegationGraph": ["a"]', "invalid length 1, expected struct variant DirectoryOp::BuildDelegationGraph "
                                       "with 2 elements at line 1 column 30"),
    (b'{"PutPublicKey": {"record": 7, ', "invalid type: integer `7`, expected struct SignedKeyRecord at line 1 "
                                        "column 29"),
]


@pytest.mark.parametrize("op, detail", DECODE_TABLE)
def test_decode_failures(engine, op, detail):
    assert run(engine, op) == {"Err": "directory op parse failure: " + detail}


def nested_envelope(levels):
    """A key record whose envelope's innermost array opens at `levels`, the outer object counting 1
    (then the fields, the signed wrapper, the record and the envelope object itself)."""
    inner = "[" * (levels - 5) + "]" * (levels - 5)
    rec = json.dumps(record(NODE, envelope={"deep": "@"}))
    return ('{"PutPublicKey":{"record":{"record":%s}}}' % rec.replace('"@"', inner)).encode()


def test_the_depth_budget(engine):
    # 127 levels are read (the record then fails its signature check, not its reading).
    answer = run(engine, nested_envelope(127))["Err"]
    assert not answer.startswith("directory op parse failure"), answer
    assert run(engine, nested_envelope(128))["Err"].startswith(
        "directory op parse failure: recursion limit exceeded at line 1 column ")
    # Met before a later syntax fault, the depth is what is reported.
    for text in (nested_envelope(128) + b" x", nested_envelope(128)[:-3]):
        assert run(engine, text)["Err"].startswith(
            "directory op parse failure: recursion limit exceeded at line 1 column "), text[-20:]
    # A value held as it is given (a peer's policy) counts its levels like any other: 127 are read,
    # a 128th is refused, never held as the null that stands in for it.
    peer_policy = '{"UpdatePeerPolicy":{"key_id":"nobody","policy":%s}}'
    assert run(engine, (peer_policy % ("[" * 125 + "]" * 125)).encode()) == {
        "Err": "peer record not found for key_id=nobody"}
    assert run(engine, (peer_policy % ("[" * 126 + "]" * 126)).encode())["Err"].startswith(
        "directory op parse failure: recursion limit exceeded at line 1 column ")
    # A member that is thrown away may nest deeper, under the policy as anywhere else.
    skipped = b'{"LookupPublicKey": {"skip": ' + b"[" * 300 + b"]" * 300 + b', "key_id": "nobody"}}'
    assert run(engine, skipped) == {"PublicKey": None}
    policy = '{"SoftFreshness":{"window":{"secs":1,"nanos":0},"skip":%s}}' % ("[" * 300 + "]" * 300)
    answer = run(engine, (VERIFY + '"policy":%s}}' % policy).encode())
    assert answer == {"HybridVerify": {"Err": "crypto: verify_unknown_key"}}


def test_forms_that_decode_alike(engine):
    engine.put_public_key(text(record(NODE)))
    rec = record(NODE)
    full = verify_op(rec, NODE.key_id)
    array = {"VerifyHybridViaDirectory": [list(canonical(rec["registration_envelope"])), NODE.key_id,
                                          rec["scrub_signature_classical"], rec["scrub_signature_pqc"],
                                          "Strict", None]}
    assert run(engine, full) == run(engine, array) == run(engine, {"VerifyHybridViaDirectory": dict(
        full["VerifyHybridViaDirectory"], row_age=None, policy={"Strict": None})})
    short = {"VerifyHybridViaDirectory": array["VerifyHybridViaDirectory"][:5]}
    assert run(engine, short)["Err"].startswith(
        "directory op parse failure: invalid length 5, expected struct variant "
        "DirectoryOp::VerifyHybridViaDirectory with 6 elements")
    spaced = b' \n {"LookupPublicKey" :\t{"other": {"a": [1, 2]}, "key_id": "k"} }\r\n '
    assert run(engine, spaced) == {"PublicKey": None}


# --- Trace -----------------------------------------------------------------------------------------

TRACE_SCRIPT = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, {tests!r})
    import rodad_ovizara as ro
    from test_directory_capsules import run
    os.environ["NUVRA_DATA_DIR"] = {data!r}
    engine = ro.Engine({dsn!r}, "test-deployment-key")
    ops = json.loads(sys.argv[1])
    for i, op in enumerate(ops):
        if i == 1 and "{toggle}" == "set":
            os.environ["RODAD_OVIZARA_TRACE"] = ""
        if i == 1 and "{toggle}" == "clear":
            del os.environ["RODAD_OVIZARA_TRACE"]
        sys.stderr.write("-- op %d\\n" % i)
        sys.stderr.flush()
        run(engine, op.encode())
""")


def traced(dsn, tmp_path, ops, env_on, toggle="none"):
    script = TRACE_SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)), data=str(tmp_path), dsn=dsn,
                                 toggle=toggle)
    env = dict(os.environ)
    env.pop("RODAD_OVIZARA_TRACE", None)
    if env_on:
        env["RODAD_OVIZARA_TRACE"] = ""
    out = subprocess.run([sys.executable, "-c", script, json.dumps(ops)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return [line for line in out.stderr.splitlines() if line.startswith(("[rodad_ovizara directory_op]", "-- op"))]


def lines_for(op, stages=("BUILD_OP", "EXECUTE", "COMPLETE", "CALLBACK")):
    return ["[rodad_ovizara directory_op] %s %s" % (stage, op) for stage in stages]


def test_trace_lines_and_their_bound(dsn, tmp_path):
    lookup = '{"LookupPublicKey":{"key_id":"%s"}}' % ("k" * 167)  # 200 bytes
    assert len(lookup) == 200
    # "é" takes bytes 90 and 91: the line stops after byte 89.
    straddle = '{"LookupPublicKey":{"key_id":"%s"}}' % ("k" * 59 + "é" + "k" * 10)
    assert straddle.encode()[89:91] == "é".encode()
    broken = '{"Nope": 1}'
    lines = traced(dsn, tmp_path, [lookup, straddle, broken], env_on=True)
    assert lines == (["-- op 0"] + lines_for(lookup[:90]) + ["-- op 1"] + lines_for(straddle.encode()[:89].decode())
                     + ["-- op 2"] + lines_for(broken))


@pytest.mark.parametrize("env_on, toggle", [(False, "set"), (True, "clear")])
def test_the_trace_variable_is_read_once(dsn, tmp_path, env_on, toggle):
    op = '{"LookupPublicKey":{"key_id":"k"}}'
    lines = traced(dsn, tmp_path, [op, op], env_on=env_on, toggle=toggle)
    if env_on:
        assert lines == ["-- op 0"] + lines_for(op) + ["-- op 1"] + lines_for(op)
    else:
        assert lines == ["-- op 0", "-- op 1"]


# --- Fork ------------------------------------------------------------------------------------------


def test_a_forked_child_gets_the_fork_refusal_and_the_parent_keeps_working(engine):
    capsule = engine.directory_ops_capsule()
    op = b'{"LookupPublicKey": {"key_id": "x"}}'
    pid = os.fork()
    if pid == 0:  # the child has no runtime: it polls the task itself
        try:
            answers = []
            results = []
            for text_ in (op, b"not json"):
                task, _, keep = build(capsule, text_, answers)
                cell = ctypes.cast(task, ctypes.POINTER(TaskOpaque)).contents
                cell.vtable.contents.poll(cell.task, None)
                results.append(keep)
            os._exit(0 if answers == ['{"Err":"engine used across fork"}'] * 2 else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert run(engine, op, capsule) == {"PublicKey": None}


def test_a_task_spawned_in_a_forked_child_answers_the_fork_answer_once(engine):
    # The child's executor releases what it is handed unrun; the task must still answer, or a
    # consumer in the child waits for ever.
    capsule, executor = engine.directory_ops_capsule(), engine.executor_capsule()
    op = b'{"LookupPublicKey": {"key_id": "x"}}'
    before = []
    built_before, before_done, keep = build(capsule, op, before)
    pid = os.fork()
    if pid == 0:
        try:
            built, keep_alive = [(built_before, before_done, before)], []
            for text_ in (op, b"not json"):
                answers = []
                task, done, callback = build(capsule, text_, answers)
                keep_alive.append(callback)
                built.append((task, done, answers))
            outcomes = []
            for task, done, answers in built:
                spawn(executor, task)
                outcomes.append(done.wait(5) and answers == ['{"Err":"engine used across fork"}'])
            os._exit(0 if all(outcomes) else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's copy of the task built before the fork is still the parent's to run.
    spawn(executor, built_before)
    assert before_done.wait(10) and [json.loads(a) for a in before] == [{"PublicKey": None}]
