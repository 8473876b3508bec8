"""Agents' signed traces on both back-ends: `verify_trace` against the key directory, the readers
of the complete trace, and `debug_canonicalize` with the batch reader's schema refusals. Traces
are signed here with `cryptography` over canonical bytes built in Python (trace_signing.py)."""

import base64
import copy
import hashlib
import json
import time
from datetime import datetime, timedelta, timezone

import pytest

from conftest import raises
from trace_signing import (Key, b64, batch, persist, record, register, rfc8785, sign, signed, signing_value, tampered,
                           text, unsigned_trace)

AGENT = Key(7, "agent-key-7")
STRANGER = Key(8, "agent-key-8")


@pytest.fixture
def agent_engine(engine):
    register(engine, AGENT)
    return engine


def register_ed25519_alone(engine, key):
    engine.put_public_key(text(record(key, pqc=False)))


@pytest.fixture
def ed25519_engine(engine):
    """AGENT registered with its Ed25519 key alone, whose traces are judged on that half only."""
    register_ed25519_alone(engine, AGENT)
    return engine


@pytest.mark.parametrize("version", ["2.7.0", "2.7.9", "3.0.0", "2.7.legacy", None])
@pytest.mark.parametrize("hybrid", [True, False])
def test_signed_traces_verify(engine, version, hybrid):
    # A classical-only trace verifies for a signer registered with its Ed25519 key alone (a signer
    # with both halves is held to both, below).
    (register if hybrid else register_ed25519_alone)(engine, AGENT)
    trace = signed(AGENT, version=version, hybrid=hybrid)
    assert engine.verify_trace(json.dumps(trace)) == {
        "verified": True, "schema_version": version or "2.7.legacy"}
    # Whitespace around the value and the array form read the same.
    assert engine.verify_trace("\n " + json.dumps(trace) + " \r\n\t")["verified"] is True


def canonical_bytes(trace):
    major3 = trace.get("trace_schema_version", "").startswith("3.")
    return (rfc8785 if major3 else persist)(signing_value(trace))


def ml_dsa_half(key, claimed=None):
    """The trace's ML-DSA-65 half signed by `key`, carrying `claimed`'s public key (its own by default)."""
    def mutate(t):
        ed = base64.b64decode(t["signature"])
        t["signature_ml_dsa_65"] = b64(key.ml.sign(canonical_bytes(t) + ed))
        t["pubkey_ml_dsa_65"] = (claimed or key).ml_pub
    return mutate


def drop(*members):
    return lambda t: [t.pop(m, None) for m in members]


HALVES = {
    "honest": lambda t: None,
    # Made with the Ed25519 key alone: the ML-DSA-65 signature is noise under the signer's public key.
    "random ML-DSA-65 bytes": lambda t: t.update(signature_ml_dsa_65=b64(bytes(range(256)) * 12 + bytes(237))),
    "ML-DSA-65 half absent": drop("signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id"),
    "ML-DSA-65 signature absent, key kept": drop("signature_ml_dsa_65"),
    "another key's ML-DSA-65 half": ml_dsa_half(STRANGER),
    "another key's signature under the signer's key": ml_dsa_half(STRANGER, claimed=AGENT),
    # Ingest reads the Ed25519 signature in the standard alphabet only.
    "URL-safe Ed25519 signature": lambda t: t.update(
        signature=base64.urlsafe_b64encode(base64.b64decode(t["signature"])).decode().rstrip("=")),
}
OK = "verified"
# What `verify_trace` and ingest answer for the same trace: for a signer registered with both
# halves the same verdict; for one registered with its Ed25519 key alone, `verify_trace` judges the
# Ed25519 half and ingest checks the ML-DSA-65 half against the key the trace carries.
HALF_VERDICTS = [
    ("both halves", "honest", OK, OK),
    ("both halves", "random ML-DSA-65 bytes", "verify_hybrid_failed", "verify_hybrid_failed"),
    ("both halves", "ML-DSA-65 half absent", "verify_hybrid_required", "verify_hybrid_required"),
    ("both halves", "ML-DSA-65 signature absent, key kept", "verify_hybrid_failed", "verify_hybrid_failed"),
    ("both halves", "another key's ML-DSA-65 half", "verify_hybrid_failed", "verify_hybrid_failed"),
    ("both halves", "another key's signature under the signer's key", "verify_hybrid_failed", "verify_hybrid_failed"),
    ("both halves", "URL-safe Ed25519 signature", "verify_hybrid_failed", "verify_hybrid_failed"),
    ("Ed25519 alone", "honest", OK, OK),
    ("Ed25519 alone", "random ML-DSA-65 bytes", OK, "verify_hybrid_failed"),
    ("Ed25519 alone", "ML-DSA-65 half absent", OK, "verify_hybrid_required"),
    ("Ed25519 alone", "another key's ML-DSA-65 half", OK, OK),
    ("Ed25519 alone", "URL-safe Ed25519 signature", OK, "verify_hybrid_failed"),
]


@pytest.mark.parametrize("version", ["2.7.9", "3.0.0"])
@pytest.mark.parametrize("registered,half,checked,ingested", HALF_VERDICTS,
                         ids=[f"{r[0]}: {r[1]}" for r in HALF_VERDICTS])
def test_verify_trace_gives_ingests_verdict_for_a_signer_with_both_halves(engine, capfd, version, registered, half,
                                                                          checked, ingested):
    register(engine, STRANGER)
    (register if registered == "both halves" else register_ed25519_alone)(engine, AGENT)
    trace = unsigned_trace(version=version)
    for c in trace["components"]:
        c["data"]["attempt_index"] = 0  # as ingest's rows ask
    sign(trace, AGENT)
    HALVES[half](trace)
    capfd.readouterr()
    if checked == OK:
        assert engine.verify_trace(json.dumps(trace)) == {"verified": True, "schema_version": version}
    else:
        raises(ValueError, checked, engine.verify_trace, json.dumps(trace))
        assert f"kind={checked}" in capfd.readouterr().err
    if ingested == OK:
        assert engine.receive_and_vazariv(batch(trace))["signatures_verified"] == 1
    else:
        with pytest.raises(ValueError) as exc:
            engine.receive_and_vazariv(batch(trace))
        assert exc.value.args == (ingested,)


def test_signed_non_ascii_text_and_unknown_tokens_verify(ed25519_engine):
    trace = unsigned_trace(version="2.7.9")
    trace["components"][0]["data"] = {"z": "é 😀 \u007f /\t", "a": [True, False, None, 0, -3], "m": {"b": 2, "a": 1}}
    trace["components"][1]["event_type"] = "thought_start"  # not a token: signed as UNKNOWN
    trace["components"][1]["component_type"] = "deferral"
    trace["components"][2]["agent_id_hash"] = ""  # its own, empty, hash is signed
    value = signing_value(trace)
    value["components"][1]["event_type"] = "UNKNOWN"
    value["components"][1]["component_type"] = "unknown"
    body = persist(value)
    trace["signature"] = base64.b64encode(AGENT.ed.sign(body)).decode()
    trace["signature_key_id"] = AGENT.key_id
    assert ed25519_engine.verify_trace(json.dumps(trace))["verified"] is True
    assert ed25519_engine.verify_trace(json.dumps(trace, ensure_ascii=False))["verified"] is True


def test_the_signature_is_accepted_in_the_url_safe_alphabets(ed25519_engine):
    trace = signed(AGENT, version="2.7.0", hybrid=False)
    raw = base64.b64decode(trace["signature"])
    for text in (base64.urlsafe_b64encode(raw).decode(), base64.urlsafe_b64encode(raw).decode().rstrip("=")):
        assert ed25519_engine.verify_trace(json.dumps(dict(trace, signature=text)))["verified"] is True


def set_path(path, value):
    def mutate(t):
        target = t
        for step in path[:-1]:
            target = target[step]
        target[path[-1]] = value
    return mutate


TAMPERS = [
    ("trace_id", set_path(["trace_id"], "t-2")),
    ("thought_id", set_path(["thought_id"], "th-x")),
    ("task_id", set_path(["task_id"], "task")),
    ("agent_id_hash", set_path(["agent_id_hash"], "ab13")),
    ("started_at re-written", set_path(["started_at"], "2026-03-01T10:00:00.0Z")),
    ("completed_at", set_path(["completed_at"], "2026-03-01T09:00:09.5Z")),
    ("trace_level", set_path(["trace_level"], "detailed")),
    ("a component's data", set_path(["components", 1, "data", "n"], 2)),
    ("a component's text", set_path(["components", 0, "data", "note"], "schritt 0 – grösser")),
    ("a component's timestamp", set_path(["components", 2, "timestamp"], "2026-03-01T10:00:02+00:00")),
    ("a component's event", set_path(["components", 2, "event_type"], "DMA_RESULTS")),
    ("a component's agent", set_path(["components", 2, "agent_id_hash"], "cd34")),
    ("a profile label", set_path(["deployment_profile", "deployment_region"], "eu")),
    ("a component dropped", lambda t: t["components"].pop()),
    ("components reordered", lambda t: t["components"].reverse()),
    ("version", set_path(["trace_schema_version"], "3.0.0")),
]


@pytest.mark.parametrize("name,mutate", TAMPERS, ids=[t[0] for t in TAMPERS])
def test_a_changed_member_fails_the_signature(agent_engine, name, mutate):
    trace = signed(AGENT, version="2.7.9")
    raises(ValueError, "verify_signature_mismatch", agent_engine.verify_trace, json.dumps(tampered(trace, mutate)))


def test_one_flipped_signature_byte_anywhere_fails(agent_engine):
    trace = signed(AGENT, version="2.7.0", hybrid=False)
    raw = base64.b64decode(trace["signature"])
    for i in range(0, 64, 7):
        flipped = raw[:i] + bytes([raw[i] ^ 0x01]) + raw[i + 1:]
        raises(ValueError, "verify_signature_mismatch", agent_engine.verify_trace,
               json.dumps(dict(trace, signature=base64.b64encode(flipped).decode())))


def test_unsigned_members_may_change(ed25519_engine):
    # 2.7.0 signs neither the profile nor the components' own agents; no version signs the
    # cohort, the ML-DSA-65 members or unknown keys.
    trace = signed(AGENT, version="2.7.0", hybrid=False)
    extra = copy.deepcopy(trace)
    extra["deployment_profile"] = {"agent_role": "r", "agent_template": "t", "deployment_domain": "d",
                                   "deployment_type": "x", "deployment_trust_mode": "m"}
    extra["components"][0]["agent_id_hash"] = "zz"
    extra.update(cohort_scope="family", cohort_target_id="fam", pqc_key_id="p", unknown_key={"any": [1]})
    assert ed25519_engine.verify_trace(json.dumps(extra))["verified"] is True
    # 2.7.9: a component whose agent equals the trace's signs the same as one without.
    trace = signed(AGENT, version="2.7.9", hybrid=False)
    same = copy.deepcopy(trace)
    for c in same["components"]:
        c["agent_id_hash"] = trace["agent_id_hash"]
    assert ed25519_engine.verify_trace(json.dumps(same))["verified"] is True


def bad_signature(length):
    return base64.b64encode(b"\x01" * length).decode()


REFUSALS = [
    ("unknown key", dict(signature_key_id="nobody"), "verify_unknown_key"),
    ("empty key id", dict(signature_key_id=""), "verify_unknown_key"),
    ("not base64", dict(signature="!!!!"), "verify_invalid_signature"),
    ("63 bytes", dict(signature=bad_signature(63)), "verify_invalid_signature"),
    ("65 bytes", dict(signature=bad_signature(65)), "verify_invalid_signature"),
    ("unsupported version", dict(trace_schema_version="2.7.1"), "verify_unsupported_schema_version"),
    ("version with a blank", dict(trace_schema_version="2.7.9 "), "verify_unsupported_schema_version"),
    ("empty version", dict(trace_schema_version=""), "verify_unsupported_schema_version"),
    # The signature's encoding is looked at before the version.
    ("both bad", dict(trace_schema_version="9.9.9", signature="!!!!"), "verify_invalid_signature"),
    ("another signer's key id", dict(signature_key_id=STRANGER.key_id), "verify_signature_mismatch"),
]


@pytest.mark.parametrize("name,changes,token", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_raise_the_bare_token(agent_engine, capfd, name, changes, token):
    register(agent_engine, STRANGER)
    trace = dict(signed(AGENT, version="2.7.0"), **changes)
    raises(ValueError, token, agent_engine.verify_trace, json.dumps(trace))
    err = capfd.readouterr().err
    assert "verify_trace rejected" in err and f"kind={token}" in err


def test_a_stored_key_of_the_wrong_length_is_an_encoding_failure(store):
    engine, db = store
    register(engine, AGENT)
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET pubkey_ed25519_base64 = ? WHERE key_id = ?",
               (base64.b64encode(b"\x02" * 31).decode(), AGENT.key_id))
    raises(ValueError, "verify_invalid_signature", engine.verify_trace, json.dumps(signed(AGENT, version="2.7.0")))


# Strict verification: the plain Ed25519 equation [S]B = R + [k]A accepts forgeries under a key of
# small order, and a signature whose R is the identity; `cryptography` shows that it does.
GROUP_ORDER = 2**252 + 27742317777372353535851937790883648493


def clamped_scalar(seed: bytes) -> int:
    h = bytearray(hashlib.sha512(seed).digest()[:32])
    h[0] &= 248
    h[31] = (h[31] & 127) | 64
    return int.from_bytes(h, "little")


def challenge(r: bytes, key: bytes, message: bytes) -> int:
    return int.from_bytes(hashlib.sha512(r + key + message).digest(), "little") % GROUP_ORDER


def plain_equation_holds(key: bytes, signature: bytes, message: bytes) -> bool:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(signature, message)
        return True
    except InvalidSignature:
        return False


SMALL_ORDER_KEYS = [
    ("identity", "01" + "00" * 31),
    ("order 2", "ec" + "ff" * 30 + "7f"),
    ("order 4", "00" * 32),
    ("order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    ("order 8, negated", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
    ("y = p, order 4", "ed" + "ff" * 30 + "7f"),
]


@pytest.mark.parametrize("name,key_hex", SMALL_ORDER_KEYS, ids=[k[0] for k in SMALL_ORDER_KEYS])
def test_a_stored_key_of_small_order_verifies_no_signature(store, name, key_hex):
    engine, db = store
    register(engine, AGENT)
    key = bytes.fromhex(key_hex)
    db.execute(f"UPDATE {db.table('reruzuver', 'federation_keys')} SET pubkey_ed25519_base64 = ? WHERE key_id = ?",
               (base64.b64encode(key).decode(), AGENT.key_id))
    # R = [r]B and S = r satisfy the equation once [k]A is the identity: k a multiple of 8.
    seed = bytes([0x42]) * 32
    r = clamped_scalar(seed)
    r_point = Key(0x42, "unused").ed.public_key().public_bytes_raw()
    signature = r_point + (r % GROUP_ORDER).to_bytes(32, "little")
    for i in range(1000):
        trace = unsigned_trace(trace_id=f"t-{i}", version="2.7.0")
        message = persist(signing_value(trace))
        if challenge(r_point, key, message) % 8 == 0:
            break
    trace.update(signature=base64.b64encode(signature).decode(), signature_key_id=AGENT.key_id)
    assert plain_equation_holds(key, signature, message)
    raises(ValueError, "verify_signature_mismatch", engine.verify_trace, json.dumps(trace))


def test_a_signature_whose_r_is_of_small_order_is_refused(agent_engine):
    trace = unsigned_trace(version="2.7.0")
    message = persist(signing_value(trace))
    key = AGENT.ed.public_key().public_bytes_raw()
    identity = bytes([1]) + bytes(31)
    s = challenge(identity, key, message) * clamped_scalar(bytes([7]) * 32) % GROUP_ORDER
    signature = identity + s.to_bytes(32, "little")
    trace.update(signature=base64.b64encode(signature).decode(), signature_key_id=AGENT.key_id)
    assert plain_equation_holds(key, signature, message)
    raises(ValueError, "verify_signature_mismatch", agent_engine.verify_trace, json.dumps(trace))


def test_a_store_failure_is_a_runtime_error(store):
    engine, db = store
    register(engine, AGENT)
    db.execute(f"DROP TABLE {db.table('reruzuver', 'federation_keys')}" + (" CASCADE" if db.kind == "postgres" else ""))
    raises(RuntimeError, "store_backend", engine.verify_trace, json.dumps(signed(AGENT, version="2.7.0")))


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def test_a_key_is_valid_until_the_instant_it_expires(engine):
    # Registered with an end of validity 2 s ahead, in a text that sorts above the store's own
    # time form for the whole of the day.
    register(engine, AGENT, valid_until=iso(datetime.now(timezone.utc) + timedelta(seconds=2)))
    trace = json.dumps(signed(AGENT, version="2.7.9"))
    assert engine.verify_trace(trace)["verified"] is True
    time.sleep(2.5)
    raises(ValueError, "verify_unknown_key", engine.verify_trace, trace)


def test_a_key_expired_long_ago_is_not_found(engine):
    register(engine, AGENT, valid_until="2026-01-02T00:00:00Z")
    raises(ValueError, "verify_unknown_key", engine.verify_trace, json.dumps(signed(AGENT, version="2.7.0")))


@pytest.mark.parametrize("standing", ["in-force", "revoked", "not-yet-valid"])
def test_a_key_out_of_force_verifies_no_trace(engine, standing):
    from test_revocations import revocation

    register(engine, AGENT, **({"valid_from": "2030-01-01T00:00:00Z"} if standing == "not-yet-valid" else {}))
    if standing == "revoked":
        engine.put_revocation(json.dumps({"revocation": revocation(1, signer=AGENT)}))
    trace = json.dumps(signed(AGENT, version="2.7.9"))
    if standing == "in-force":
        assert engine.verify_trace(trace)["verified"] is True
    else:
        raises(ValueError, "verify_unknown_key", engine.verify_trace, trace)


DECODE_FAILURES = [
    ("{}", "missing field `trace_id` at line 1 column 2"),
    ('{"trace_id": 1}', "invalid type: integer `1`, expected a string at line 1 column 14"),
    ('["a","b"]', "invalid length 3, expected struct CompleteTrace with 17 elements at line 1 column 9"),
    ('{"trace_level":"Generic"}',
     "unknown variant `Generic`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 24"),
    ('{"trace_schema_version":null}', "invalid type: null, expected a string at line 1 column 28"),
    ('{"task_id":null,"task_id":null}', "duplicate field `task_id` at line 1 column 25"),
    ('{"components":null}', "invalid type: null, expected a sequence at line 1 column 18"),
    ('{"started_at":"2026-01-02"}', "premature end of input at line 1 column 26"),
    ('{"started_at":"2026-13-02T00:00:00Z"}', "input is out of range at line 1 column 36"),
    ('{"started_at":"2026-01-02T00:00:00Zx"}', "trailing input at line 1 column 37"),
    ('{"components":[{"data":[]}]}', "invalid type: sequence, expected a map at line 1 column 23"),
    ('{"components":[[1,2,3]]}', "expected value at line 1 column 17"),
    ('{"components":[["a","b",3]]}', "invalid type: integer `3`, expected a string at line 1 column 25"),
    ('{"components":[["a","b"]]}',
     "invalid length 2, expected struct TraceComponent with 5 elements at line 1 column 24"),
    ('{"trace_id":"a"} x', "trailing characters at line 1 column 18"),
    ('{"x": [1,', "EOF while parsing a value at line 1 column 9"),
]


@pytest.mark.parametrize("text,message", DECODE_FAILURES)
def test_decode_failures(engine, text, message):
    raises(ValueError, "CompleteTrace JSON decode: " + message, engine.verify_trace, text)


def test_required_keys_are_named_in_declared_order(engine):
    trace = signed(AGENT, version="2.7.0")
    for dropped, named in ((("trace_id", "signature"), "trace_id"), (("signature_key_id", "components"), "components"),
                           (("signature_key_id",), "signature_key_id")):
        partial = {k: v for k, v in trace.items() if k not in dropped}
        with pytest.raises(ValueError) as exc:
            engine.verify_trace(json.dumps(partial))
        assert str(exc.value).startswith(f"CompleteTrace JSON decode: missing field `{named}` at line 1 column ")


def test_the_array_form_reads_like_the_object_form(agent_engine):
    trace = signed(AGENT, version="2.7.9")
    keys = ["trace_id", "thought_id", "task_id", "agent_id_hash", "started_at", "completed_at", "trace_level",
            "trace_schema_version", "components", "deployment_profile", "cohort_scope", "cohort_target_id",
            "signature", "signature_key_id", "signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id"]
    as_array = [trace.get(k) for k in keys]
    as_array[10] = "federation"
    assert agent_engine.verify_trace(json.dumps(as_array)) == {"verified": True, "schema_version": "2.7.9"}
    raises(ValueError, "CompleteTrace JSON decode: invalid length 12, expected struct CompleteTrace with 17 "
           "elements at line 1 column " + str(len(json.dumps(as_array[:9]))), agent_engine.verify_trace,
           json.dumps(as_array[:9]))


def test_arguments_and_a_closed_engine(engine):
    with pytest.raises(TypeError, match="complete_trace_json"):
        engine.verify_trace(b"{}")
    with pytest.raises(TypeError, match="body"):
        engine.debug_canonicalize("{}")
    from rodad_ovizara import EngineClosed
    engine.close()
    with pytest.raises(EngineClosed):
        engine.verify_trace("not json")
    with pytest.raises(EngineClosed):
        engine.debug_canonicalize(b"not json")


# ---------------------------------------------------------------------------------------------
# debug_canonicalize and the batch reader

WORKED_TRACE = {
    "trace_id": "t-1", "thought_id": "th-1", "agent_id_hash": "ab12", "started_at": "2025-01-02T03:04:05Z",
    "completed_at": "2025-01-02T03:04:06.5Z", "trace_level": "generic", "trace_schema_version": "2.7.0",
    "deployment_profile": {"agent_role": "assistant", "agent_template": "default", "deployment_domain": "general",
                           "deployment_type": "production", "deployment_trust_mode": "standard"},
    "components": [
        {"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": "2025-01-02T03:04:05Z",
         "data": "DATA"},
        {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2025-01-02T03:04:06Z",
         "agent_id_hash": "cd34", "data": {}},
    ],
    "signature": "c2ln", "signature_key_id": "k",
}
WORKED_DATA = '{"note":"café","n":1.50,"empty":"","none":null,"flag":false}'

WORKED_2_7_0 = (
    '{"agent_id_hash":"ab12","completed_at":"2025-01-02T03:04:06.5Z","components":[{"component_type":"observation",'
    '"data":{"empty":"","flag":false,"n":1.50,"none":null,"note":"caf\\u00e9"},"event_type":"THOUGHT_START",'
    '"timestamp":"2025-01-02T03:04:05Z"},{"component_type":"action","data":{},"event_type":"ACTION_RESULT",'
    '"timestamp":"2025-01-02T03:04:06Z"}],"started_at":"2025-01-02T03:04:05Z","task_id":null,"thought_id":"th-1",'
    '"trace_id":"t-1","trace_level":"generic","trace_schema_version":"2.7.0"}')
WORKED_2_7_9 = (
    '{"agent_id_hash":"ab12","completed_at":"2025-01-02T03:04:06.5Z","components":[{"agent_id_hash":"ab12",'
    '"component_type":"observation","data":{"empty":"","flag":false,"n":1.50,"none":null,"note":"caf\\u00e9"},'
    '"event_type":"THOUGHT_START","timestamp":"2025-01-02T03:04:05Z"},{"agent_id_hash":"cd34","component_type":'
    '"action","data":{},"event_type":"ACTION_RESULT","timestamp":"2025-01-02T03:04:06Z"}],"deployment_profile":'
    '{"agent_role":"assistant","agent_template":"default","deployment_domain":"general","deployment_region":null,'
    '"deployment_trust_mode":"standard","deployment_type":"production"},"started_at":"2025-01-02T03:04:05Z",'
    '"task_id":null,"thought_id":"th-1","trace_id":"t-1","trace_level":"generic","trace_schema_version":"2.7.9"}')
WORKED_LEGACY = (
    '{"components":[{"component_type":"observation","data":{"flag":false,"n":1.50,"note":"caf\\u00e9"},'
    '"event_type":"THOUGHT_START","timestamp":"2025-01-02T03:04:05Z"},{"agent_id_hash":"cd34","component_type":'
    '"action","event_type":"ACTION_RESULT","timestamp":"2025-01-02T03:04:06Z"}],"trace_level":"generic"}')


def worked_trace_text(**changes):
    return json.dumps(dict(WORKED_TRACE, **changes)).replace('"DATA"', WORKED_DATA)


def worked_batch(trace_text, version="2.7.0"):
    return ('{"events":[{"trace":' + trace_text + ',"event_type":"complete_trace","trace_level":"generic"}],'
            '"batch_timestamp":"2025-01-02T03:05:00Z","consent_timestamp":"2025-01-01T00:00:00Z",'
            '"trace_level":"generic","trace_schema_version":"' + version + '"}').encode()


def test_debug_canonicalize_gives_the_worked_bytes(engine):
    [d] = engine.debug_canonicalize(worked_batch(worked_trace_text()))
    assert list(d) == ["trace_id", "signature_key_id", "signature", "canonical_9field_sha256", "canonical_9field_b64",
                       "canonical_9field_bytes_len", "canonical_2field_sha256", "canonical_2field_b64",
                       "canonical_2field_bytes_len"]
    assert (d["trace_id"], d["signature_key_id"], d["signature"]) == ("t-1", "k", "c2ln")
    for shape, expected in (("9field", WORKED_2_7_0), ("2field", WORKED_LEGACY)):
        raw = base64.b64decode(d[f"canonical_{shape}_b64"])
        assert raw == expected.encode()
        assert d[f"canonical_{shape}_bytes_len"] == len(raw)
        assert d[f"canonical_{shape}_sha256"] == hashlib.sha256(raw).hexdigest()
    assert (len(WORKED_2_7_0), len(WORKED_2_7_9), len(WORKED_LEGACY)) == (494, 736, 302)


@pytest.mark.parametrize("number", ["-0", "0", "-1", "18446744073709551615", "1E+2", "-0.0"])
def test_component_data_numbers_keep_their_text(engine, number):
    [d] = engine.debug_canonicalize(worked_batch(worked_trace_text().replace('"n":1.50', '"n":' + number)))
    raw = base64.b64decode(d["canonical_9field_b64"])
    assert raw == WORKED_2_7_0.replace('"n":1.50', '"n":' + number).encode()


@pytest.mark.parametrize("version,expected", [("2.7.0", WORKED_2_7_0), ("2.7.9", WORKED_2_7_9),
                                              ("2.7.legacy", WORKED_LEGACY)])
def test_the_worked_bytes_are_what_verify_trace_checks(ed25519_engine, version, expected):
    signature = base64.b64encode(AGENT.ed.sign(expected.encode())).decode()
    text = worked_trace_text(trace_schema_version=version, signature=signature, signature_key_id=AGENT.key_id)
    assert ed25519_engine.verify_trace(text) == {"verified": True, "schema_version": version}


def test_debug_canonicalize_lists_every_trace(engine):
    listed = engine.debug_canonicalize(batch(signed(AGENT, trace_id="a"), signed(STRANGER, trace_id="b",
                                                                                 version="2.7.0")))
    assert [(d["trace_id"], d["signature_key_id"]) for d in listed] == [("a", AGENT.key_id), ("b", STRANGER.key_id)]
    for d in listed:
        assert d["canonical_9field_bytes_len"] == len(base64.b64decode(d["canonical_9field_b64"]))


def nested(depth):
    value = 0
    for _ in range(depth - 1):
        value = [value]
    return value


def event_trace():
    return unsigned_trace(version="2.7.9", signature="c2ln", signature_key_id="k")


SCHEMA_FAILURES = [
    ("no events key", b'{"batch_timestamp":"2026-03-01T10:01:00Z"}', "malformed JSON: missing field `events` at line 1 "
     "column 42"),
    ("empty events", batch(), "missing required field: events"),
    ("empty body", b"", "malformed JSON: EOF while parsing a value at line 1 column 0"),
    ("unsupported version", batch(event_trace(), trace_schema_version="2.7.1"),
     'unsupported trace_schema_version: "2.7.1"; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]'),
    ("unsupported version before empty events", batch(trace_schema_version="3.0.0 "),
     'unsupported trace_schema_version: "3.0.0 "; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]'),
    ("2.7.9 trace without profile", batch(dict(event_trace(), deployment_profile=None)),
     "missing required field: deployment_profile"),
    ("data 33 deep", batch(unsigned_trace(version="2.7.0", signature="s", signature_key_id="k",
                                          components=[{"component_type": "x", "event_type": "y",
                                                       "timestamp": "2026-03-01T10:00:00Z",
                                                       "data": {"deep": nested(33)}}])),
     "component data blob exceeds max depth (32)"),
    ("an empty array at level 33", batch(unsigned_trace(
        version="2.7.0", signature="s", signature_key_id="k",
        components=[{"component_type": "x", "event_type": "y", "timestamp": "2026-03-01T10:00:00Z",
                     "data": {"deep": nested(32)}}])).replace(b"[0]", b"[[[]]]", 1),
     "component data blob exceeds max depth (32)"),
]


@pytest.mark.parametrize("name,body,message", SCHEMA_FAILURES, ids=[s[0] for s in SCHEMA_FAILURES])
def test_batch_schema_refusals(engine, name, body, message):
    raises(ValueError, message, engine.debug_canonicalize, body)


# A batch carries two times of its own: a refusal of one says which.
@pytest.mark.parametrize("member", ["batch_timestamp", "consent_timestamp"])
def test_a_batch_time_that_does_not_parse_is_named(engine, member):
    body = batch(event_trace(), **{member: "2026-03-01 at ten"})
    detail = f"{member}: input contains invalid characters at line 1 column "
    with pytest.raises(ValueError) as exc:
        engine.debug_canonicalize(body)
    assert str(exc.value).startswith("malformed JSON: " + detail)
    with pytest.raises(ValueError) as exc:
        engine.receive_and_vazariv(body)
    assert exc.value.args[0] == "schema_malformed_json" and exc.value.args[1].startswith(detail)


def test_data_32_deep_is_accepted_and_a_2_7_0_trace_needs_no_profile(engine):
    deep = unsigned_trace(version="2.7.0", signature="s", signature_key_id="k",
                          components=[{"component_type": "x", "event_type": "y", "timestamp": "2026-03-01T10:00:00Z",
                                       "data": {"deep": nested(32)}}])
    assert len(engine.debug_canonicalize(batch(deep))) == 1


def test_event_tag_may_stand_anywhere(engine):
    t = json.dumps(event_trace())
    body = ('{"events":[{"trace_level":"generic","trace":' + t + ',"event_type":"complete_trace"}],'
            '"batch_timestamp":"2026-03-01T10:01:00Z","consent_timestamp":"2026-03-01T09:00:00Z",'
            '"trace_level":"generic"}').encode()
    assert [d["trace_id"] for d in engine.debug_canonicalize(body)] == ["t-1"]
    with pytest.raises(ValueError) as exc:
        engine.debug_canonicalize(body.replace(b',"event_type":"complete_trace"', b""))
    assert str(exc.value).startswith("malformed JSON: missing field `event_type` at line 1 column ")
    with pytest.raises(ValueError) as exc:
        engine.debug_canonicalize(body.replace(b'"complete_trace"', b'"trace"'))
    assert str(exc.value).startswith("malformed JSON: unknown variant `trace`, expected `complete_trace` at line 1")


def test_correlation_metadata(engine):
    for metadata in (None, {}, {"user_latitude": "48.1", "deployment_region": None}):
        assert len(engine.debug_canonicalize(batch(event_trace(), correlation_metadata=metadata))) == 1
    with pytest.raises(ValueError) as exc:
        engine.debug_canonicalize(batch(event_trace(), correlation_metadata={"user_latitude": 48.1}))
    assert str(exc.value).startswith("malformed JSON: invalid type: floating point `48.1`, expected a string at line 1")
