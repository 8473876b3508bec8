"""A throw-away federation's deployment genesis, as the engine accepts it: founders A1, B1 and C1
with their hybrid keys, the genesis document they all signed, the founder table, their holder
records, and two canonical servers conferred by a majority of the founders (A1's scrub and B1's
co-signature), each announcing transport hints.

The deployment genesis is read once per process, so a test that needs it runs its scenario in a
fresh interpreter with the setting pointing at the file (`run_scenario`); the scenario asserts as
it goes and the test fails with its traceback. Keys come from fixed seeds, so every interpreter
makes the same ones."""

import base64
import hashlib
import json
import os
import sqlite3
import subprocess
import sys

import pytest

import dbaccess

mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

FAMILY = "diriziva-ruvuru"
SETTING = "RODAD_OVIZARA_ACCORD_GENESIS"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def jcs(value) -> bytes:
    """RFC 8785 for the ASCII, integer-free values signed here: Python's sorted compact dump."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


class Key:
    """A hybrid key pair made from a fixed seed."""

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

    def scrub(self, message: bytes):
        """The same signature as a key record's scrub entry."""
        sig = self.sign(message)
        return {"scrub_key_id": self.key_id, "scrub_signature_classical": sig["ed25519_signature_base64"],
                "scrub_signature_pqc": sig["mldsa65_signature_base64"]}

    def seat(self):
        return {"member_id": self.key_id, "ed25519_public_key_base64": self.ed_pub,
                "mldsa65_public_key_base64": self.ml_pub, "role": "founder"}


A1, B1, C1 = Key("A1", 1), Key("B1", 2), Key("C1", 3)
HOLDERS = [A1, B1, C1]
CANON_1, CANON_2 = Key("canon-1", 21), Key("canon-2", 22)
HINTS = {
    "canon-1": [{"kind": "ip", "destination": "10.0.0.1:7000", "note": "ignored"}, ["reticulum", "aa11"]],
    "canon-2": [["ip", "10.0.0.2:7000"]],
    "canon-3": [{"destination": "10.0.0.3:7000", "kind": "ip"}],
}


def key_record(key, identity_type, scrubber, evidence=None, co_signers=(), roles=(), envelope=None):
    """A key record of `key` scrubbed by `scrubber`; each co-signer adds a whole hybrid signature
    over the same envelope to `additional_scrubs`."""
    if envelope is None:
        envelope = {"algorithm": "hybrid", "identity_type": identity_type, "key_id": key.key_id,
                    "pubkey_ed25519_base64": key.ed_pub, "pubkey_ml_dsa_65_base64": key.ml_pub,
                    "purpose": "federation-peering", "valid_from": "2026-01-01T00:00:00Z"}
        if key.key_id in HINTS:
            envelope["transport_hints"] = HINTS[key.key_id]
    body = jcs(envelope)
    own = scrubber.scrub(body)
    rec = {"key_id": key.key_id, "pubkey_ed25519_base64": key.ed_pub, "pubkey_ml_dsa_65_base64": key.ml_pub,
           "algorithm": "hybrid", "identity_type": identity_type, "identity_ref": key.key_id,
           "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
           "original_content_hash": hashlib.sha256(body).hexdigest(), **own,
           "scrub_timestamp": "2026-01-01T00:00:00Z", "pqc_completed_at": "2026-01-01T00:00:00Z",
           "vazariv_row_hash": "", "roles": list(roles)}
    if co_signers:
        rec["additional_scrubs"] = [k.scrub(body) for k in co_signers]
    if evidence is not None:
        rec["attestation_evidence"] = evidence
    return rec


def holder_record(key):
    evidence = {"kind": "accord_holder_custody_attestation", "schema": "nuvra.zdt.signed-object.v1",
                "key_id": key.key_id, "created_at": "2026-01-01T00:00:00Z", "body": {}}
    return key_record(key, "accord_holder", key, evidence)


def canonical_record(key):
    """A canonical server conferred by two of the three founders."""
    return key_record(key, "canonical,node", A1, co_signers=[B1])


def genesis_file():
    family = {"consensus_protocol": "quorum:2/3", "consensus_protocol_entrenched": True, "family_key_id": FAMILY,
              "family_name": "DIRIZIVA_RUVURU", "members": [{"key_id": k.key_id, "role": "founder"} for k in HOLDERS]}
    signatures = [k.sign(jcs(family)) for k in HOLDERS]
    document = {"schema": "nuvra.zdt.signed-object.v1", "kind": "accord_family_genesis", "key_id": FAMILY,
                "created_at": "2026-06-23T03:49:12Z", "body": {"family": family, "founder_signatures": signatures}}
    return {"genesis_document": document, "founder_table": [k.seat() for k in HOLDERS],
            "accord_holder_seed": [{"record": holder_record(k)} for k in HOLDERS],
            "canonical_seed": [{"record": canonical_record(k)} for k in (CANON_1, CANON_2)]}


def self_revocation(key, revocation_id="00000000-0000-4000-8000-000000000064"):
    """The text put_revocation takes for `key` revoking itself, in force since 2026-01-02."""
    envelope = {"revoked_key_id": key.key_id, "n": 1}
    body = jcs(envelope)
    return json.dumps({"revocation": {
        "revocation_id": revocation_id, "revoked_key_id": key.key_id, "revoking_key_id": key.key_id,
        "reason": "compromised", "revoked_at": "2026-01-02T00:00:00Z", "effective_at": "2026-01-02T00:00:00Z",
        "revocation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(), **key.scrub(body),
        "scrub_timestamp": "2026-01-02T00:00:00Z", "vazariv_row_hash": ""}})


def execute(dsn, sql, params=()):
    """A statement beside the engine, for rows no operation writes."""
    if dsn.startswith("sqlite:///"):
        conn = dbaccess.with_signer_function(sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None))
        try:
            conn.execute(sql.replace("{s}", ""), params)
        finally:
            conn.close()
    else:
        import psycopg

        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(sql.replace("{s}", "reruzuver.").replace("?", "%s"), params)


def run_scenario(module, scenario, dsn, genesis_path, data_dir, *args):
    """Runs `module.scenario(dsn, *args)` in a fresh interpreter that reads `genesis_path`."""
    env = {**os.environ, "NUVRA_DATA_DIR": str(data_dir), SETTING: str(genesis_path)}
    code = f"import sys, {module} as t; t.{scenario}(*sys.argv[1:])"
    done = subprocess.run([sys.executable, "-c", code, dsn, *map(str, args)],
                          cwd=os.path.dirname(os.path.abspath(__file__)), env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout
