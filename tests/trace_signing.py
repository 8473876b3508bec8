"""Traces signed the way agents sign them, built here independently of the engine: the signing
value of each schema version, its persist canonical bytes (sorted keys, ASCII escapes, compact;
number text kept, which for the integers these tests use is json.dumps' own), and Ed25519 and
ML-DSA-65 signatures made with `cryptography`."""

import base64
import copy
import json

import pytest

mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

from test_federation_keys import Key, record, text  # noqa: E402,F401


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def persist(value) -> bytes:
    return json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()


def rfc8785(value) -> bytes:
    # For texts and integers only: keys sorted by UTF-16 units (the same as code points here),
    # characters as UTF-8.
    return json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":")).encode()


def prune(value):
    if isinstance(value, list):
        kept = [prune(v) for v in value]
        return [v for v in kept if v not in (None, "", [], {})]
    if isinstance(value, dict):
        kept = {k: prune(v) for k, v in value.items()}
        return {k: v for k, v in kept.items() if v not in (None, "", [], {})}
    return value


EVENT_TYPES = {"THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT",
               "TSASPDMA_RESULT", "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT", "LLM_CALL",
               "ROUND_COMPLETE"}
COMPONENT_TYPES = {"observation", "context", "rationale", "conscience", "action", "verb_second_pass", "llm_call",
                   "deferral_routed"}


def tokens(c):
    """A component with its type tokens as the reader holds them: unknown spellings are the catch-all."""
    c = dict(c)
    if c["event_type"] not in EVENT_TYPES:
        c["event_type"] = "UNKNOWN"
    if c["component_type"] not in COMPONENT_TYPES:
        c["component_type"] = "unknown"
    return c


def signing_value(trace):
    version = trace.get("trace_schema_version", "2.7.legacy")
    trace = dict(trace, components=[tokens(c) for c in trace["components"]])
    if version == "2.7.legacy":
        comps = []
        for c in trace["components"]:
            o = {k: c[k] for k in ("component_type", "event_type", "timestamp", "data")}
            if c.get("agent_id_hash") is not None:
                o["agent_id_hash"] = c["agent_id_hash"]
            comps.append(prune(o))
        return {"components": comps, "trace_level": trace["trace_level"]}
    value = {k: trace.get(k) for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at",
                                        "completed_at", "trace_level")}
    value["trace_schema_version"] = version
    value["components"] = []
    for c in trace["components"]:
        o = {k: c[k] for k in ("component_type", "event_type", "timestamp", "data")}
        if version in ("2.7.9", "3.0.0"):
            own = c.get("agent_id_hash")
            o["agent_id_hash"] = own if own is not None else trace["agent_id_hash"]
        value["components"].append(o)
    if version in ("2.7.9", "3.0.0") and trace.get("deployment_profile") is not None:
        profile = dict(trace["deployment_profile"])
        profile.setdefault("deployment_region", None)
        value["deployment_profile"] = profile
    return value


PROFILE = {"agent_role": "assistant", "agent_template": "default", "deployment_domain": "general",
           "deployment_type": "production", "deployment_trust_mode": "standard"}


def component(i, event="THOUGHT_START", ctype="observation", data=None, **extra):
    c = {"component_type": ctype, "event_type": event, "timestamp": f"2026-03-01T10:00:{i:02d}Z",
         "data": {"note": f"schritt {i} – größer", "n": i} if data is None else data}
    c.update(extra)
    return c


def unsigned_trace(trace_id="t-1", version="2.7.9", n=3, **extra):
    trace = {
        "trace_id": trace_id, "thought_id": "th-" + trace_id, "task_id": None, "agent_id_hash": "ab12",
        "started_at": "2026-03-01T10:00:00Z", "completed_at": "2026-03-01T10:00:09.5+01:00",
        "trace_level": "generic", "components": [component(i) for i in range(n)],
    }
    if version is not None:
        trace["trace_schema_version"] = version
    if version in ("2.7.9", "3.0.0"):
        trace["deployment_profile"] = dict(PROFILE)
    trace.update(extra)
    return trace


def raw_numbers(text: bytes, raw) -> bytes:
    """`text` with each placeholder string of `raw` replaced by its number text, for numbers that
    Python's own JSON cannot write (1e999999, 3.0 kept as written)."""
    for placeholder, number in (raw or {}).items():
        text = text.replace(json.dumps(placeholder).encode(), number.encode())
    return text


def sign(trace, key, hybrid=True, canonical=None, raw=None):
    """Signs `trace` in place with `key` over the bytes of its version; returns it. `raw` maps
    placeholder strings in the trace to the number texts they stand for (see `raw_numbers`)."""
    if canonical is None:
        major3 = trace.get("trace_schema_version", "").startswith("3.")
        canonical = rfc8785 if major3 else persist
    body = raw_numbers(canonical(signing_value(trace)), raw)
    ed = key.ed.sign(body)
    trace["signature"] = b64(ed)
    trace["signature_key_id"] = key.key_id
    if hybrid:
        trace["signature_ml_dsa_65"] = b64(key.ml.sign(body + ed))
        trace["pubkey_ml_dsa_65"] = key.ml_pub
        trace["pqc_key_id"] = key.key_id
    return trace


def signed(key, **kwargs):
    hybrid = kwargs.pop("hybrid", True)
    return sign(unsigned_trace(**kwargs), key, hybrid=hybrid)


def batch(*traces, raw=None, **extra):
    body = {"events": [{"event_type": "complete_trace", "trace": t, "trace_level": t["trace_level"]} for t in traces],
            "batch_timestamp": "2026-03-01T10:01:00Z", "consent_timestamp": "2026-03-01T09:00:00Z",
            "trace_level": "generic", "trace_schema_version": "2.7.9"}
    body.update(extra)
    return raw_numbers(json.dumps(body).encode(), raw)


def register(engine, key, **changes):
    engine.register_federation_key(text(record(key, **changes)))


def tampered(trace, mutate):
    t = copy.deepcopy(trace)
    mutate(t)
    return t
