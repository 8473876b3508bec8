"""The accord's live quorum end to end, on SQLite and PostgreSQL, in a throw-away federation read
from deployment data: founders A1, B1 and C1 (their genesis document, founder table and holder
records) and two canonical servers conferred by A1, each announcing transport hints. Holders vote
through put_accord_participation_json; the quorum then withdraws or supersedes a canonical server.

The deployment genesis is read once per process, so every scenario runs in a fresh interpreter
with the setting pointing at this module's genesis file; a scenario asserts as it goes and the
test fails with its traceback."""

import base64
import hashlib
import json
import os
import pathlib
import sqlite3
import subprocess
import sys

import pytest

mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

FAMILY = "diriziva-ruvuru"
HERE = pathlib.Path(__file__).resolve().parent


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def jcs(value) -> bytes:
    """RFC 8785 for the ASCII, integer-free values signed here: Python's sorted compact dump."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


class Key:
    """A hybrid key pair made from a fixed seed, so every interpreter makes the same keys."""

    def __init__(self, key_id, seed):
        self.key_id = key_id
        self.ed = Ed25519PrivateKey.from_private_bytes(bytes([seed]) * 32)
        self.ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes([seed ^ 0x5A]) * 32)
        self.ed_pub = b64(self.ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
        self.ml_pub = b64(self.ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))

    def sign(self, message: bytes):
        """A hybrid signature: Ed25519 over the message, ML-DSA-65 over it followed by that."""
        ed = self.ed.sign(message)
        return {"member_id": self.key_id, "ed25519_signature_base64": b64(ed),
                "mldsa65_signature_base64": b64(self.ml.sign(message + ed))}

    def seat(self):
        return {"member_id": self.key_id, "ed25519_public_key_base64": self.ed_pub,
                "mldsa65_public_key_base64": self.ml_pub, "role": "founder"}


A1, B1, C1 = Key("A1", 1), Key("B1", 2), Key("C1", 3)
HOLDERS = [A1, B1, C1]
CANON_1, CANON_2, CANON_3 = Key("canon-1", 21), Key("canon-2", 22), Key("canon-3", 23)
HINTS = {
    "canon-1": [{"kind": "ip", "destination": "10.0.0.1:7000", "note": "ignored"}, ["reticulum", "aa11"]],
    "canon-2": [["ip", "10.0.0.2:7000"]],
    "canon-3": [{"destination": "10.0.0.3:7000", "kind": "ip"}],
}


def key_record(key, identity_type, scrubber, evidence=None):
    envelope = {"algorithm": "hybrid", "identity_type": identity_type, "key_id": key.key_id,
                "pubkey_ed25519_base64": key.ed_pub, "pubkey_ml_dsa_65_base64": key.ml_pub,
                "purpose": "federation-peering", "valid_from": "2026-01-01T00:00:00Z"}
    if key.key_id in HINTS:
        envelope["transport_hints"] = HINTS[key.key_id]
    body = jcs(envelope)
    sig = scrubber.sign(body)
    rec = {"key_id": key.key_id, "pubkey_ed25519_base64": key.ed_pub, "pubkey_ml_dsa_65_base64": key.ml_pub,
           "algorithm": "hybrid", "identity_type": identity_type, "identity_ref": key.key_id,
           "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
           "original_content_hash": hashlib.sha256(body).hexdigest(),
           "scrub_signature_classical": sig["ed25519_signature_base64"],
           "scrub_signature_pqc": sig["mldsa65_signature_base64"], "scrub_key_id": scrubber.key_id,
           "scrub_timestamp": "2026-01-01T00:00:00Z", "pqc_completed_at": "2026-01-01T00:00:00Z",
           "vazariv_row_hash": "", "roles": []}
    if evidence is not None:
        rec["attestation_evidence"] = evidence
    return rec


def holder_record(key):
    evidence = {"kind": "accord_holder_custody_attestation", "schema": "nuvra.zdt.signed-object.v1",
                "key_id": key.key_id, "created_at": "2026-01-01T00:00:00Z", "body": {}}
    return key_record(key, "accord_holder", key, evidence)


def canonical_record(key):
    return key_record(key, "canonical,node", A1)


def genesis_file():
    family = {"consensus_protocol": "quorum:2/3", "consensus_protocol_entrenched": True, "family_key_id": FAMILY,
              "family_name": "DIRIZIVA_RUVURU", "members": [{"key_id": k.key_id, "role": "founder"} for k in HOLDERS]}
    signatures = [k.sign(jcs(family)) for k in HOLDERS]
    document = {"schema": "nuvra.zdt.signed-object.v1", "kind": "accord_family_genesis", "key_id": FAMILY,
                "created_at": "2026-06-23T03:49:12Z", "body": {"family": family, "founder_signatures": signatures}}
    return {"genesis_document": document, "founder_table": [k.seat() for k in HOLDERS],
            "accord_holder_seed": [{"record": holder_record(k)} for k in HOLDERS],
            "canonical_seed": [{"record": canonical_record(k)} for k in (CANON_1, CANON_2)]}


# --- What a scenario uses, inside its own interpreter ------------------------------------------

def commitment(op, target, successor=None):
    payload = {"op": op, "target_key_id": target}
    if successor is not None:
        payload["successor_key_id"] = successor
    return hashlib.sha256(jcs(payload)).hexdigest()


def digest_of(p):
    text = "\n".join(["nuvra.accord_proposal.v1"] + [f"{k}={p[k]}" for k in (
        "family_key_id", "action", "nonce", "window_until", "prior_family_digest", "payload_sha256")])
    return hashlib.sha256(text.encode()).hexdigest()


def propose(engine, nonce, payload_sha256):
    p = {"family_key_id": FAMILY, "action": "roster_change", "nonce": nonce, "window_until": "2099-01-01T00:00:00Z",
         "prior_family_digest": "standing", "payload_sha256": payload_sha256}
    engine.issue_accord_nonce(FAMILY, nonce)
    engine.put_accord_proposal_json(json.dumps({"proposal": p}))
    return digest_of(p)


def participation(key, digest, vote):
    p = {"family_key_id": FAMILY, "proposal_digest": digest, "member_id": key.key_id, "vote": vote,
         "window_until": "2099-01-01T00:00:00Z", "signed_at": "2026-01-01T00:00:00Z"}
    text = "\n".join(["nuvra.accord_participation.v1", f"family_key_id={FAMILY}", f"proposal_digest={digest}",
                      f"member_id={key.key_id}", "proof_of_life=true", f"vote={vote}",
                      f"window_until={p['window_until']}", f"signed_at={p['signed_at']}"])
    p["signature"] = key.sign(text.encode())
    return p


def vote(engine, key, digest, choice):
    engine.put_accord_participation_json(json.dumps({"participation": participation(key, digest, choice),
                                                     "standing_roster": [k.seat() for k in HOLDERS]}))


def refused(token, call, *args):
    try:
        call(*args)
    except (ValueError, RuntimeError) as exc:
        assert str(exc) == token, (str(exc), token)
    else:
        raise AssertionError(f"{call.__name__} was not refused")


def execute(dsn, sql, params=()):
    """A statement beside the engine, for rows no operation writes."""
    if dsn.startswith("sqlite:///"):
        conn = sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None)
        try:
            conn.execute(sql.replace("{s}", ""), params)
        finally:
            conn.close()
    else:
        import psycopg

        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(sql.replace("{s}", "reruzuver.").replace("?", "%s"), params)


def forge_c1_yes(dsn, digest):
    """C1's "no" re-labelled "yes" after signing, stored straight into the table, arriving first."""
    forged = participation(C1, digest, "no")
    forged["vote"] = "yes"
    execute(dsn, "INSERT INTO {s}accord_participation (proposal_digest, member_id, pinned_pubkey, vote, window_until, "
                 "signed_at, server_arrival_at, participation_json, vazariv_row_hash) VALUES (?, 'C1', ?, 'yes', "
                 "'2099-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '2000-01-01T00:00:00+00:00', ?, 'forged')",
            (digest, C1.ed_pub, json.dumps(forged)))


def roster_ids(engine):
    return [r["key_id"] for r in json.loads(engine.list_canonical_servers())]


def hint_ids(engine):
    return sorted({h["key_id"] for h in json.loads(engine.canonical_bootstrap_hints())})


def open_engine(dsn):
    import rodad_ovizara as ro

    return ro.Engine(dsn, "k")


# --- Scenarios ---------------------------------------------------------------------------------

def scenario_quorum_withdraws(dsn):
    engine = open_engine(dsn)
    assert roster_ids(engine) == ["canon-1", "canon-2"]
    assert json.loads(engine.canonical_bootstrap_hints()) == [
        {"destination": "10.0.0.1:7000", "key_id": "canon-1", "kind": "ip"},
        {"destination": "aa11", "key_id": "canon-1", "kind": "reticulum"},
        {"destination": "10.0.0.2:7000", "key_id": "canon-2", "kind": "ip"}]
    assert engine.is_canonical("canon-1") is True

    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    # A replayed nonce naming another payload (another digest) is refused.
    refused("federation_invalid_argument", propose, engine, "n1", commitment("withdraw_canonical", "canon-2"))
    forge_c1_yes(dsn, digest)
    vote(engine, A1, digest, "yes")
    # One genuine yes and a forged one: not a majority, and nothing is written.
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.list_canonical_withdrawals() == "[]"
    vote(engine, B1, digest, "yes")
    # The forged row neither counts nor blocks: the two genuine votes withdraw, once.
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-2", digest)
    assert engine.withdraw_canonical_role("canon-1", digest) is None
    first = json.loads(engine.list_canonical_withdrawals())
    assert engine.withdraw_canonical_role("canon-1", digest) is None
    assert json.loads(engine.list_canonical_withdrawals()) == first
    (tomb,) = first
    assert list(tomb) == ["key_id", "withdrawn_at", "authority_decision_digest", "superseded_by", "vazariv_row_hash"]
    assert (tomb["key_id"], tomb["authority_decision_digest"], tomb["superseded_by"]) == ("canon-1", digest, None)

    # The withdrawn server is neither canonical nor advertised any more.
    assert engine.is_canonical("canon-1") is False
    assert roster_ids(engine) == ["canon-2"]
    assert hint_ids(engine) == ["canon-2"]
    assert engine.is_canonical("canon-2") is True

    # The decision over the same stored votes recounts without the forged row.
    stored = json.loads(engine.get_accord_proposal_json(digest))["proposal"]
    decision = {"proposal": stored, "live_set": ["B1", "A1"], "yes": 2, "no": 0, "abstain": 0, "authorized": True}
    engine.put_accord_decision_json(json.dumps({"decision": decision}))
    refused("federation_conflict", engine.put_accord_decision_json,
            json.dumps({"decision": dict(decision, authorized=False)}))


def scenario_one_registered_holder_cannot_withdraw(dsn):
    engine = open_engine(dsn)
    digest = propose(engine, "n1", commitment("withdraw_canonical", "canon-1"))
    # Only A1 stays registered: B1 can no longer take part, and A1 alone is one of three.
    execute(dsn, "DELETE FROM {s}federation_keys WHERE key_id IN ('B1', 'C1')")
    vote(engine, A1, digest, "yes")
    refused("federation_invalid_argument", vote, engine, B1, digest, "yes")
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.list_canonical_withdrawals() == "[]"
    assert engine.is_canonical("canon-1") is True


def scenario_quorum_supersedes(dsn):
    engine = open_engine(dsn)
    successor = json.dumps({"record": canonical_record(CANON_3)})
    digest = propose(engine, "n1", commitment("supersede_canonical", "canon-1", "canon-3"))
    vote(engine, A1, digest, "yes")
    vote(engine, C1, digest, "no")
    refused("canonical_withdrawal_authority_invalid", engine.supersede_canonical, "canon-1", successor, digest)
    assert engine.lookup_public_key("canon-3") is None
    vote(engine, B1, digest, "yes")
    # The proposal commits to this supersede and to nothing else.
    refused("canonical_withdrawal_authority_invalid", engine.withdraw_canonical_role, "canon-1", digest)
    assert engine.supersede_canonical("canon-1", successor, digest) is None
    assert json.loads(engine.lookup_public_key("canon-3"))["identity_type"] == "canonical,node"
    (tomb,) = json.loads(engine.list_canonical_withdrawals())
    assert (tomb["key_id"], tomb["superseded_by"], tomb["authority_decision_digest"]) == ("canon-1", "canon-3", digest)
    assert roster_ids(engine) == ["canon-2", "canon-3"]
    assert hint_ids(engine) == ["canon-2", "canon-3"]
    # Repeating the same call changes nothing.
    assert engine.supersede_canonical("canon-1", successor, digest) is None
    assert json.loads(engine.list_canonical_withdrawals()) == [tomb]


# --- The tests: one fresh interpreter per scenario and back-end --------------------------------

@pytest.fixture(scope="module")
def genesis_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("accord") / "genesis.json"
    path.write_text(json.dumps(genesis_file()))
    return path


@pytest.fixture
def file_dsn(backend, request, tmp_path):
    if backend == "postgres":
        return request.getfixturevalue("pg_database")
    return f"sqlite:///{tmp_path / 'accord.db'}"


@pytest.mark.parametrize("scenario", [scenario_quorum_withdraws, scenario_one_registered_holder_cannot_withdraw,
                                      scenario_quorum_supersedes], ids=lambda s: s.__name__[len("scenario_"):])
def test_scenario(scenario, file_dsn, genesis_path, data_dir):
    env = {**os.environ, "NUVRA_DATA_DIR": str(data_dir), "RODAD_OVIZARA_ACCORD_GENESIS": str(genesis_path)}
    code = f"import sys, test_accord_quorum as t; t.{scenario.__name__}(sys.argv[1])"
    done = subprocess.run([sys.executable, "-c", code, file_dsn], cwd=HERE, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
