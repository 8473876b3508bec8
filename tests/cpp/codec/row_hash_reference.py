#!/usr/bin/env python3
"""Reference fingerprints for the row-hash fixtures of row_hash_test.cpp.

Each fixture is the JSON object a row hash covers (the record without `vazariv_row_hash` and
`consent_role`), built by hand from the record tables; the fingerprint is SHA-256 of CPython's
json.dumps(..., sort_keys=True, separators=(",", ":"), ensure_ascii=True). The fixtures hold no
floats: Python writes 1.5e-07 where the engine writes 1.5e-7, and the float forms are tested
against their own expected texts.

Run it to regenerate the table at the end of row_hash_test.cpp:
    python3 tests/cpp/codec/row_hash_reference.py
"""
import hashlib
import json

T0 = "2024-01-02T03:04:05Z"
T1 = "2024-01-02T03:04:05.500Z"
T2 = "2024-01-02T03:04:05.001500Z"
T3 = "2024-01-02T03:04:05.000000001Z"
ENVELOPE = {"z": 1, "a": {"y": [100, "\u00e9", True, None], "b": -7}, "m": "\U0001F600\u007f\n"}
EVIDENCE = {"platform_attestation": {"Software": ["a", "b", "c"]}, "nonce_captured_at": T0}

FIXTURES = {
    "key_record_full": {
        "key_id": "node-abc123", "pubkey_ed25519_base64": "AAEC", "pubkey_ml_dsa_65_base64": "TUxEU0E=",
        "algorithm": "Ed25519", "identity_type": "accord_holder", "identity_ref": "ref/\u00e9",
        "valid_from": T1, "valid_until": T2, "registration_envelope": ENVELOPE,
        "original_content_hash": "00ff", "scrub_signature_classical": "c2ln", "scrub_key_id": "scrubber",
        "scrub_timestamp": T0, "pqc_completed_at": T3, "roles": ["steward", "canonical"],
        "attestation_evidence": EVIDENCE,
        "additional_scrubs": [
            {"scrub_key_id": "k1", "scrub_signature_classical": "c1", "scrub_signature_pqc": "p1"},
            {"scrub_key_id": "k2", "scrub_signature_classical": "c2"},
        ],
    },
    "key_record_minimal": {
        "key_id": "k", "pubkey_ed25519_base64": "AA==", "algorithm": "Ed25519", "identity_type": "agent",
        "identity_ref": "r", "valid_from": T0, "registration_envelope": {}, "original_content_hash": "",
        "scrub_signature_classical": "s", "scrub_key_id": "sk", "scrub_timestamp": T0, "roles": [],
    },
    "attestation": {
        "attestation_id": "6f1c0a3e-0000-4000-8000-000000000001", "attesting_key_id": "a",
        "attested_key_id": "b", "attestation_type": "capacity:storage:v1", "asserted_at": T1,
        "attestation_envelope": ENVELOPE, "original_content_hash": "abcd", "scrub_signature_classical": "c",
        "scrub_signature_pqc": "p", "scrub_key_id": "s", "scrub_timestamp": T2,
        "subject_key_ids": ["b", "a"], "withdraws_admission_rule": 7, "cohort_scope": "family",
        "promoted_at": T1,
    },
    "revocation_eu": {
        "revocation_id": "r-1", "revoked_key_id": "k1", "revoking_key_id": "k2", "reason": "compromised",
        "revoked_at": T0, "effective_at": T1, "revocation_envelope": ENVELOPE, "original_content_hash": "00",
        "scrub_signature_classical": "c", "scrub_signature_pqc": "p", "scrub_key_id": "s",
        "scrub_timestamp": T2, "pqc_completed_at": T3, "observed_region": "eu",
    },
    "revocation_us": {
        "revocation_id": "r-2", "revoked_key_id": "k1", "revoking_key_id": "k2", "revoked_at": T0,
        "effective_at": T0, "revocation_envelope": {}, "original_content_hash": "00",
        "scrub_signature_classical": "c", "scrub_key_id": "s", "scrub_timestamp": T0,
    },
    "location_proof": {
        "subject_key_id": "subj", "cell_id": "8928308280fffff", "cell_resolution": 9, "asserted_at": T0,
        "valid_until": T1, "attestation_evidence": [0, 255],
    },
    "peer_metadata": {
        "key_id": "peer-1", "alias": "\u00c5lias", "trust": "restricted",
        "policy_blob": {"max": 5, "allow": ["x"]}, "transport_identity": "tid", "removed_at": T2,
        "inserted_at": T0, "updated_at": T3,
    },
    "identity_occurrence": {
        "identity_key_id": "id-1", "occurrence_key_id": "occ-1", "device_class": "phone", "asserted_at": T0,
        "valid_until": T1,
        "encryption_pubkeys": {"x25519_base64": "eA==", "ml_kem_768_base64": "bQ=="},
        "transport_binding": {
            "reticulum_x25519_pubkey_base64": "rx", "reticulum_ed25519_pubkey_base64": "re",
            "destination_hash_base64": "dh", "app_name": "nuvra", "aspects": ["b", "a"],
        },
    },
    "occurrence_revocation": {
        "identity_key_id": "id-1", "occurrence_key_id": "occ-1", "revoked_at": T1, "effective_at": T2,
        "witness_set": ["w2", "w1"],
    },
    "family_membership_revocation": {
        "family_key_id": "fam", "removed_identity_key_id": "m2", "removed_at": T0, "effective_at": T3,
        "reason": "left",
    },
    "community_membership_revocation": {
        "community_key_id": "com", "removed_identity_key_id": "m3", "removed_at": T2, "effective_at": T2,
        "reason": "x", "witness_set": ["w"],
    },
    "family": {
        "family_key_id": "fam", "family_name": "Fam\u00edlia",
        "members": [{"key_id": "m1", "joined_at": T1, "role": "founder"}, {"key_id": "m2", "joined_at": T0}],
        "founded_at": T0, "consensus_protocol": "quorum:2/3", "consensus_protocol_entrenched": True,
    },
    "community": {
        "community_key_id": "com", "community_name": "C", "members": [{"key_id": "m3", "joined_at": T2}],
        "founded_at": T1, "consensus_protocol": "majority", "policy_blob": {"rules": [1, 2], "open": False},
    },
    "organization": {
        "attestation_id": "att-o", "org_id": "org", "name": "Org \u00e9", "org_type": "ngo",
        "parent_org_id": "parent", "status": "active", "asserted_at": T0, "attesting_key_id": "ak",
        "signed_envelope": ENVELOPE, "ed25519_signature_base64": "ZWQ=", "mldsa65_signature_base64": "bWw=",
        "withdrawn_at": T1,
    },
    "org_membership": {
        "attestation_id": "att-m", "user_id": "u", "org_id": "org", "role": "member", "status": "active",
        "asserted_at": T2, "valid_until": T0, "attesting_key_id": "ak", "signed_envelope": [1, "two"],
        "ed25519_signature_base64": "ZWQ=",
    },
    "partner_record": {
        "attestation_id": "att-p", "license_id": "lic", "partner_id": "p", "org_id": "org",
        "license_type": "enterprise", "max_autonomy_tier": "t3", "requires_supervisor": True,
        "deployment_limit": 4294967295, "offline_grace_hours": 72, "status": "active",
        "revision": 18446744073709551615, "issued_at": T0, "expires_at": T1, "asserted_at": T2,
        "signed_envelope": {"k": "v"},
    },
    "goal_cohort": {
        "goal_id": "00010203-0405-0607-0809-0a0b0c0d0e0f", "declared_by_key_id": "decl", "declared_at": T1,
        "goal_text": "Keep the commons \u2014 open", "scope": {"kind": "cohort", "cohort_id": "c-1"},
        "meta_goal_alignment": {
            "dimension": "justice", "rationale": "fair",
            "deliberation_ref": {"artifact_type": "proposal", "artifact_id": "p-9"},
        },
        "retired_at": T3,
    },
    "goal_single": {
        "goal_id": "ffffffff-ffff-ffff-ffff-ffffffffffff", "declared_by_key_id": "decl", "declared_at": T0,
        "goal_text": "g", "scope": {"kind": "single_declarer"},
        "meta_goal_alignment": {"dimension": "wonder", "rationale": ""},
    },
    "withdrawal_no_successor": {
        "key_id": "canon-1", "withdrawn_at": T0, "authority_decision_digest": "dd", "superseded_by": None,
    },
    "withdrawal_empty_successor": {
        "key_id": "canon-1", "withdrawn_at": T0, "authority_decision_digest": "dd", "superseded_by": "",
    },
}


def c_string(text):
    out = '"'
    for ch in text:
        out += {'"': '\\"', "\\": "\\\\"}.get(ch, ch)
    return out + '"'


for name, record in FIXTURES.items():
    canonical = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    digest = hashlib.sha256(canonical.encode("ascii")).hexdigest()
    print(f"    {{{c_string(name)},\n     {c_string(digest)},\n     R\"({canonical})\"}},")
