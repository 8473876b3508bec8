"""The members a docstring says a JSON-text argument holds: the object it names, and exactly the
members it calls required, are what the engine decodes and insists on."""

import base64
import hashlib
import json
import re

import pytest

import rodad_ovizara as ro
from agent_records import T0, task, thought

SHAPE = re.compile(r"^(?P<param>\w+): (?:an? |a JSON array of )(?P<type>\w+) objects? — "
                   r"(?:required: (?P<required>[^;.]*))?(?:; )?(?:optional: (?P<optional>[^.]*))?\.")


def stated_shape(method, param):
    """(type name, required members, optional members) the docstring gives for a JSON-text parameter."""
    lines = [line for line in (getattr(ro.Engine, method).__doc__ or "").split("\n") if line.startswith(f"{param}: ")]
    assert len(lines) == 1, f"{method}: the docstring does not say what {param} holds"
    text = lines[0]
    while re.search(r"\([^()]*\)", text):  # the members' own members, in brackets, are not the object's
        text = re.sub(r" ?\([^()]*\)", "", text)
    m = SHAPE.match(text)
    assert m, f"{method}: {lines[0]!r}"

    def names(group):
        return [n.strip() for n in (m.group(group) or "").split(",") if n.strip()]

    return m.group("type"), names("required"), names("optional")


def seed_task_and_thought(engine):
    engine.task_upsert(json.dumps(task()))
    engine.thought_upsert(json.dumps(thought()))


def seed_incident(engine):
    engine.incident_record(json.dumps(INCIDENT))


def seed_nodes(engine):
    for node_id in ("n1", "n2"):
        engine.nuvragraph_upsert_node(json.dumps({**NODE, "node_id": node_id}), 0)


INCIDENT = {"incident_id": "6f0c1b8e-2a4d-4c5e-9b7a-1d2e3f4a5b6c", "tenant_id": "ten", "severity": "high", "category": "c", "title": "t",
            "correlation_keys": [], "state": "open", "first_seen_at": T0, "last_seen_at": T0, "occurrences": 1}
NODE = {"node_id": "n1", "scope": "LOCAL", "node_type": "agent", "attributes": {}, "version": 1,
        "updated_by": "w", "updated_at": T0, "created_at": T0}
WINDOW = {"tenant_id": "ten", "period_start": "2026-03-01T00:00:00Z", "period_end": "2026-03-01T06:00:00Z",
          "locked_by": "me"}
SPAN = {"since": T0, "until": "2026-03-02T00:00:00Z"}

# Each method with the parameter it takes as JSON text, a call that passes the text there, a record
# holding exactly the members that must be there, and what the store must hold first.
CASES = [
    ("task_upsert", "task_json", lambda e, j: e.task_upsert(j), task(), None),
    ("task_try_claim_shared", "task_json", lambda e, j: e.task_try_claim_shared(j), task(), None),
    ("thought_upsert", "thought_json", lambda e, j: e.thought_upsert(j), thought(),
     lambda e: e.task_upsert(json.dumps(task()))),
    ("ticket_upsert", "ticket_json", lambda e, j: e.ticket_upsert(j),
     {"ticket_id": "k1", "sop": "s", "ticket_type": "dsar", "email": "a@b.c", "submitted_at": T0,
      "last_updated": T0, "created_at": T0}, None),
    ("scheduled_task_upsert", "task_json", lambda e, j: e.scheduled_task_upsert(j),
     {"id": "s1", "name": "n", "goal_description": "g", "trigger_prompt": "p", "origin_thought_id": "h1",
      "created_at": T0}, seed_task_and_thought),
    ("deferral_record", "report_json", lambda e, j: e.deferral_record(j),
     {"message_id": "m1", "task_id": "t1", "thought_id": "h1", "created_at": T0}, seed_task_and_thought),
    ("feedback_record", "feedback_json", lambda e, j: e.feedback_record(j),
     {"feedback_id": "f1", "created_at": T0}, None),
    ("incident_record", "incident_json", lambda e, j: e.incident_record(j), INCIDENT, None),
    ("incident_transition", "transition_json", lambda e, j: e.incident_transition(j),
     {"incident_id": INCIDENT["incident_id"], "new_state": "investigating"}, seed_incident),
    ("incident_list", "filter_json", lambda e, j: e.incident_list(j, None, 10), {"tenant_id": "ten"}, None),
    ("telemetry_record_metric", "obs_json", lambda e, j: e.telemetry_record_metric(j),
     {"metric_name": "m", "tenant_id": "ten", "value": 1.5, "observed_at": T0}, None),
    ("telemetry_list_metrics", "filter_json", lambda e, j: e.telemetry_list_metrics(j, None, 10),
     {"tenant_id": "ten"}, None),
    ("telemetry_consolidate_period", "req_json", lambda e, j: e.telemetry_consolidate_period(j), WINDOW, None),
    ("tsdb_consolidate_tasks", "req_json", lambda e, j: e.tsdb_consolidate_tasks(j), WINDOW, None),
    ("tsdb_consolidate_traces", "req_json", lambda e, j: e.tsdb_consolidate_traces(j), WINDOW, None),
    ("audit_list_entries", "filter_json", lambda e, j: e.audit_list_entries(j, None, 10), {"tenant_id": "ten"}, None),
    ("nuvragraph_upsert_node", "node_json", lambda e, j: e.nuvragraph_upsert_node(j, 0), NODE, None),
    ("nuvragraph_upsert_edge", "edge_json", lambda e, j: e.nuvragraph_upsert_edge(j),
     {"edge_id": "3c9d2e1f-7a6b-4c5d-8e9f-0a1b2c3d4e5f", "source_node_id": "n1", "target_node_id": "n2", "scope": "LOCAL", "relationship": "OWNS",
      "created_at": T0}, seed_nodes),
    ("nuvragraph_traverse_k_hop", "config_json", lambda e, j: e.nuvragraph_traverse_k_hop("n1", "LOCAL", j),
     {"max_depth": 1, "edge_relationships": ["OWNS"], "direction": "outgoing"}, seed_nodes),
    ("nuvragraph_count_nodes", "filter_json", lambda e, j: e.nuvragraph_count_nodes(j), {"scope": "LOCAL"}, None),
    ("secrets_update_filter_config", "updates_json", lambda e, j: e.secrets_update_filter_config(j, "me"),
     {"config_id": "global", "new_config": {}}, None),
    ("correlation_record", "correlation_json", lambda e, j: e.correlation_record(j),
     {"correlation_id": "c1", "service_type": "llm", "handler_name": "h", "action_type": "a", "created_at": T0,
      "updated_at": T0, "agent_occurrence_id": "occ"}, None),
    ("service_token_revocation_record", "revocation_json", lambda e, j: e.service_token_revocation_record(j),
     {"token_hash": "ab" * 32, "revoked_at": T0, "revoked_by": "me", "reason": "r"}, None),
    ("ceremony_record", "ceremony_json", lambda e, j: e.ceremony_record(j),
     {"ceremony_id": "c1", "timestamp": T0, "creator_agent_id": "a", "creator_human_id": "h", "wise_authority_id": "w",
      "new_agent_id": "n", "new_agent_name": "nn", "new_agent_purpose": "p", "creation_justification": "j",
      "ethical_considerations": "e", "ceremony_status": "completed"}, None),
    ("continuity_record", "record_json", lambda e, j: e.continuity_record(j),
     {"id": "k1", "agent_id": "a", "shutdown_timestamp": T0, "is_terminal": False, "shutdown_reason": "r",
      "initiated_by": "i", "final_thoughts": "f", "preservation_node_id": "n1", "preservation_scope": "LOCAL",
      "reactivation_count": 0}, seed_nodes),
    ("set_multimedia_config_json", "config_json", lambda e, j: e.set_multimedia_config_json(j),
     {"counter_notice_window_days": 14, "immediate_legal_bases": []}, None),
    ("locale_leaf_hash_hex", "leaf_json", lambda e, j: e.locale_leaf_hash_hex(j),
     {"target": "t", "lang_code": "en", "files_root": "ab" * 32, "build_id": "b", "signer_identity": "s"}, None),
    ("wa_cert_upsert", "cert_json", lambda e, j: e.wa_cert_upsert(j),
     {"wa_id": "wa-2025-01-01-ABC123", "name": "n", "role": "observer", "pubkey": "x", "jwt_kid": "k", "scopes": [],
      "created": T0}, None),
    ("secrets_store_detected_secret", "payload_json", lambda e, j: e.secrets_store_detected_secret(j, "me"),
     {"secret_uuid": "0b0c7a52-6f1e-4b7a-9d55-4a0c8f2e9d11", "value": "s3cr3t", "description": "token",
      "sensitivity": "critical", "detected_pattern": "agent-regex"}, lambda e: e.secrets_rotate_master_key(None, "me")),
]


def refusals_without_each_required_member(engine, method, param, call, minimal, refused_as):
    """The type name the docstring gives, and for each member it calls required (exactly those of the
    minimal record, none also called optional) the refusal of the minimal record without that member."""
    type_name, required, optional = stated_shape(method, param)
    assert sorted(required) == sorted(minimal)
    assert not set(required) & set(optional)
    refusals = []
    for member in required:
        with pytest.raises(refused_as) as refused:
            call(engine, json.dumps({k: v for k, v in minimal.items() if k != member}))
        refusals.append((member, str(refused.value)))
    return type_name, refusals


@pytest.mark.parametrize("method, param, call, minimal, seed", CASES, ids=[c[0] for c in CASES])
def test_the_required_members_a_docstring_states_are_exactly_those_the_engine_needs(engine, method, param, call,
                                                                                     minimal, seed):
    if seed:
        seed(engine)
    type_name, refusals = refusals_without_each_required_member(engine, method, param, call, minimal,
                                                                (ValueError, ro.Permanent))
    for member, message in refusals:
        # The decoder names a member it lacks; a member the decoder may leave out but the call needs
        # is refused by the call's own check.
        assert (f"{type_name} decode: missing field `{member}`" in message
                or f"{type_name}.{member} is required" in message), (member, message)
    call(engine, json.dumps(minimal))  # all the required members, and nothing else, are enough


FILTERS = [
    ("task_list", "filter_json", lambda e, j: e.task_list(j, None, 10)),
    ("thought_list", "filter_json", lambda e, j: e.thought_list(j, None, 10)),
    ("ticket_list", "filter_json", lambda e, j: e.ticket_list(j, None, 10)),
    ("deferral_list_active", "filter_json", lambda e, j: e.deferral_list_active(j, 10)),
    ("feedback_list", "filter_json", lambda e, j: e.feedback_list(j, 10)),
    ("secrets_list_stored", "filter_json", lambda e, j: e.secrets_list_stored(10, j)),
    ("count_traces", "filter_json", lambda e, j: e.count_traces(j)),
    ("list_trace_summaries", "filter_json", lambda e, j: e.list_trace_summaries(j)),
    ("list_llm_calls", "filter_json", lambda e, j: e.list_llm_calls(j, None, 10, None)),
    ("correlation_query", "filter_json", lambda e, j: e.correlation_query(j, None, 10)),
    ("ceremony_list", "filter_json", lambda e, j: e.ceremony_list(j, 10)),
    ("list_trust_grants", "filter_json", lambda e, j: e.list_trust_grants(j)),
    ("federation_list_trusted_keys", "trust_filter_json", lambda e, j: e.federation_list_trusted_keys(j)),
    ("get_detection_events", "filter_json", lambda e, j: e.get_detection_events(j)),
    ("get_edge_detection_events", "filter_json", lambda e, j: e.get_edge_detection_events(j)),
    ("list_federation_keys", "filter_json", lambda e, j: e.list_federation_keys(j, None, 10, None)),
    ("list_attestations", "filter_json", lambda e, j: e.list_attestations(j, None, 10, None)),
    ("list_revocations", "filter_json", lambda e, j: e.list_revocations(j, None, 10, None)),
    ("nuvranode_list_contributions", "filter_json", lambda e, j: e.nuvranode_list_contributions(j, None, 10)),
    ("nuvranode_list_votes", "filter_json", lambda e, j: e.nuvranode_list_votes(j, None, 10)),
    ("nuvranode_list_takedowns_for_filtered_json", "filter_json",
     lambda e, j: e.nuvranode_list_takedowns_for_filtered_json("ab" * 32, j)),
    ("nuvranode_list_key_grants_for_filtered_json", "filter_json",
     lambda e, j: e.nuvranode_list_key_grants_for_filtered_json("k", j)),
]


@pytest.mark.parametrize("method, param, call", FILTERS, ids=[f[0] for f in FILTERS])
def test_a_filter_stated_all_optional_takes_an_empty_object_and_names_its_type_in_a_refusal(engine, method, param,
                                                                                            call):
    type_name, required, optional = stated_shape(method, param)
    assert required == [] and optional
    call(engine, "{}")
    # A member of the wrong type is refused under the type name the docstring gives.
    with pytest.raises(ValueError) as refused:
        call(engine, json.dumps({optional[0]: {"not": "this"}}))
    assert re.match(f"{type_name} (JSON )?decode: ", str(refused.value)), refused.value


@pytest.mark.parametrize("method", ["count_traces", "list_trace_summaries", "list_llm_calls", "list_tasks"])
def test_a_time_window_needs_both_ends(engine, method):
    doc = getattr(ro.Engine, method).__doc__
    assert "time_window (a TimeWindow object — required: since, until)" in doc
    call = {"count_traces": lambda j: engine.count_traces(j),
            "list_trace_summaries": lambda j: engine.list_trace_summaries(j),
            "list_llm_calls": lambda j: engine.list_llm_calls(j, None, 10, None),
            "list_tasks": lambda j: engine.list_tasks(j, None, 10, None)}[method]
    for missing in ("since", "until"):
        window = {k: v for k, v in {"since": T0, "until": "2026-03-02T00:00:00Z"}.items() if k != missing}
        with pytest.raises(ValueError) as refused:
            call(json.dumps({"time_window": window}))
        assert f"missing field `{missing}`" in str(refused.value), refused.value
    call(json.dumps({"time_window": {"since": T0, "until": "2026-03-02T00:00:00Z"}}))


UUID = "0b0c7a52-6f1e-4b7a-9d55-4a0c8f2e9d11"
BLOB = b"held bytes"
SIGNATURE = {"ed25519": "AA==", "signed_at": T0}
CELL = {"domain": "d", "language": "en"}
BALLOT = {"quorum_weight": 1, "signed_timestamp": T0, "canonical_bytes_hash": "ab"}
MANIFEST = {"content_id": "c", "corpus_kind": "k", "manifest_version": 1, "n_source": 1, "k_repair": 0,
            "symbol_size": 4, "original_content_length": 4, "min_viable_symbols": 1, "symbol_hashes": ["ab"],
            "envelope": {}, "signature": "AA==", "signature_ml_dsa_65": "AA==", "pqc_key_id": "p"}
AGGREGATION = {"aggregate_content_id": "c", "source_corpus_kind": "k", "aggregation_level": 1, "fan_in": 1,
               "member_commitment": "ab", "aggregation_meta": "AA==",
               "verification": {"version": 1, "content_id": "c", "corpus_kind": "k", "tier": 1,
                                "aggregation_algorithm_id": "a", "source_count": 1, "member_commitment_hex": "ab",
                                "noise_floor_descriptor": "n", "sig_ed25519_b64": "AA==", "sig_ml_dsa_65_b64": "AA=="}}
SIGNED_BY_KEY = {"attestation_id": UUID, "status": "active", "asserted_at": T0, "attesting_key_id": "k",
                 "signed_envelope": {}, "ed25519_signature_base64": "AA=="}
PARTNER_RECORD = {"attestation_id": UUID, "license_id": "l", "partner_id": "p", "org_id": "o", "license_type": "t",
                  "max_autonomy_tier": "a", "requires_supervisor": False, "deployment_limit": 1,
                  "offline_grace_hours": 1, "status": "active", "revision": 1, "issued_at": T0,
                  "expires_at": "2027-03-01T00:00:00Z", "asserted_at": T0, "signed_envelope": {}}

# Methods whose refusal of a lacking member is the decoder's "missing field `x`" under the method's own
# prefix, with a record holding exactly the members stated required and what a call with it meets once
# decoded: None when it succeeds, else a text of the refusal of a later step (signatures, stored rows,
# groups that do not exist: what a call needs beyond its JSON), "" for any such refusal.
DECODED = [
    ("verify_coord_compare_for_merge", "a_json", lambda e, j: e.verify_coord_compare_for_merge(j, json.dumps(BALLOT)),
     BALLOT, None),
    ("corpus_shape", "filter_json", lambda e, j: e.corpus_shape(j, None), {"time_window": SPAN}, None),
    ("store_blob_local_json", "payload_json", lambda e, j: e.store_blob_local_json(j),
     {"sha256": hashlib.sha256(BLOB).hexdigest(), "body": {"inline": base64.b64encode(BLOB).decode()}}, None),
    ("put_scope_blob", "group_dek_ref_json",
     lambda e, j: e.put_scope_blob(bytes(32), 0, bytes(24), b"sealed", bytes(16), j),
     {"community_key_id": "c", "epoch": 1}, None),
    ("nuvranode_list_goals_json", "goals_filter_json", lambda e, j: e.nuvranode_list_goals_json(j), {}, None),
    ("cohort_add_member", "member_json", lambda e, j: e.cohort_add_member("family", "g", j),
     {"key_id": "k", "joined_at": T0}, "federation_invalid_argument"),
    ("cohort_revoke_member", "revoke_spec_json", lambda e, j: e.cohort_revoke_member("family", "g", "k", j),
     {"effective_at": T0}, "federation_invalid_argument"),
    ("cohort_verify_membership_quorum", "signatures_json",
     lambda e, j: e.cohort_verify_membership_quorum("family", "g", "{}", f"[{j}]"),
     {"member_id": "m", "ed25519_signature_base64": "AA=="}, "federation_invalid_argument"),
    ("nuvranode_update_credits_ledger", "update_json", lambda e, j: e.nuvranode_update_credits_ledger(j),
     {"contributor_id": "c", "domain": "d", "language": "en", "subject": "s", "new_balance": 1.0,
      "source_contribution": UUID}, "is not stored"),
    ("nuvranode_update_expertise_ledger", "update_json", lambda e, j: e.nuvranode_update_expertise_ledger(j),
     {"contributor_id": "c", "domain": "d", "language": "en", "new_expertise": 0.5, "new_active_tier": True,
      "source_contribution": UUID}, "is not stored"),
    ("nuvranode_cast_vote", "envelope_json", lambda e, j: e.nuvranode_cast_vote(j),
     {"vote_id": UUID, "voter_id": "v", "cell": CELL, "score": 1, "signature": SIGNATURE, "cast_at": T0},
     "signature: "),
    ("nuvranode_put_contribution", "envelope_json", lambda e, j: e.nuvranode_put_contribution(j),
     {"contribution_id": UUID, "contribution_type": "proposal", "author_id": "a", "subject": CELL, "payload": {},
      "signature": SIGNATURE, "submitted_at": T0}, "signature: "),
    ("nuvranode_put_moderation_event", "event_json", lambda e, j: e.nuvranode_put_moderation_event(j),
     {"moderation_id": UUID, "target_contributor": "t", "accuser_id": "a", "payload": {}, "filed_at": T0,
      "signature": SIGNATURE}, "signature: "),
    ("nuvranode_put_slashing_attestation", "att_json", lambda e, j: e.nuvranode_put_slashing_attestation(j),
     {"slashing_id": UUID, "moderation_id": UUID, "adjudicator_id": "a", "payload": {}, "attested_at": T0,
      "signature": SIGNATURE}, "signature: "),
    ("nuvranode_put_goal_json", "goal_json", lambda e, j: e.nuvranode_put_goal_json(j),
     {"goal_id": UUID, "declared_by_key_id": "k", "declared_at": T0, "goal_text": "g", "scope": {"kind": "federation"},
      "meta_goal_alignment": {"dimension": "coherence", "rationale": "r"}}, "federation_invalid_argument"),
    ("nuvranode_process_takedown_admission_json", "notice_payload_json",
     lambda e, j: e.nuvranode_process_takedown_admission_json(j, "k", T0),
     {"content_sha256": "ab" * 32, "claimant_key_id": "c", "legal_basis": "dmca_512", "jurisdiction": "US",
      "good_faith_statement": "g", "claim_text": "c", "asserted_at": T0, "expires_at": "2027-03-01T00:00:00Z"}, ""),
    ("put_blob_json", "payload_json", lambda e, j: e.put_blob_json(j),
     {"sha256": hashlib.sha256(BLOB).hexdigest(), "body": {"inline": base64.b64encode(BLOB).decode()},
      "attestation": {"attesting_key_id": "a", "attestation_id": UUID, "original_content_hash_hex": "ab",
                      "scrub_signature_classical": "AA==", "scrub_key_id": "a", "scrub_timestamp": T0}},
     "blob_invalid_argument"),
    ("put_blob_signing", "external_ref_json",
     lambda e, j: e.put_blob_signing(hashlib.sha256(BLOB).hexdigest(), None, j, None, "k", T0, UUID),
     {"uri": "https://example.org/b", "size_bytes": len(BLOB)}, "blob_"),
    ("put_blob_chunks_json", "payload_json", lambda e, j: e.put_blob_chunks_json(j),
     {"manifest": {"v": 1, "total_size": 0, "chunks": []}, "chunks": []}, None),
    ("put_fountain_content", "manifest_json", lambda e, j: e.put_fountain_content(j, "[]"), MANIFEST,
     "fountain_admit_hybrid_verify"),
    ("put_aggregated_tier", "agg_json", lambda e, j: e.put_aggregated_tier(json.dumps(MANIFEST), "[]", j, 0),
     AGGREGATION, "fountain_admit_hybrid_verify"),
    ("put_organization", "signed_json", lambda e, j: e.put_organization(j, "[]", "[]"),
     {"organization": {**SIGNED_BY_KEY, "org_id": "o", "name": "n", "org_type": "internal"}},
     "federation_invalid_argument"),
    ("put_org_membership", "signed_json", lambda e, j: e.put_org_membership(j, "[]", "[]"),
     {"org_membership": {**SIGNED_BY_KEY, "user_id": "u", "org_id": "o", "role": "viewer"}},
     "federation_invalid_argument"),
    ("put_partner_record", "signed_json", lambda e, j: e.put_partner_record(j, "[]"),
     {"partner_record": PARTNER_RECORD, "steward_signatures": [], "threshold": 1}, "federation_invalid_argument"),
    ("nuvranode_put_delivery_attestation", "attestation_json", lambda e, j: e.nuvranode_put_delivery_attestation(j),
     {"announcement_id": UUID, "announcement_canonical_hash_base64": "AA==", "peer_key_id": "p",
      "peer_pubkey_ed25519_base64": "AA==", "received_at": T0, "transport_id": "tcp_tls",
      "signature_classical_base64": "AA=="}, "announcement_canonical_hash_base64 must decode to 32 bytes"),
    ("nuvranode_put_promotion_attestation", "att_json", lambda e, j: e.nuvranode_put_promotion_attestation(j),
     {"attestation_id": UUID, "target_kind": "vote", "target_ids": [], "attested_by": "a", "aggregate_evidence": {},
      "signature": SIGNATURE, "attested_at": T0}, "target_ids must not be empty"),
    ("nuvranode_put_reconsideration_request", "req_json", lambda e, j: e.nuvranode_put_reconsideration_request(j),
     {"request_id": UUID, "slashing_id": UUID, "requester_id": "a", "payload": {}, "requested_at": T0,
      "signature": SIGNATURE}, "signature: "),
    ("nuvranode_put_reconsideration_attestation", "att_json",
     lambda e, j: e.nuvranode_put_reconsideration_attestation(j),
     {"reconsideration_id": UUID, "request_id": UUID, "adjudicator_id": "a", "payload": {}, "attested_at": T0,
      "signature": SIGNATURE}, "signature: "),
]


@pytest.mark.parametrize("method, param, call, minimal, reached", DECODED, ids=[c[0] for c in DECODED])
def test_the_members_a_docstring_states_required_are_exactly_those_decoding_insists_on(engine, method, param, call,
                                                                                       minimal, reached):
    _, refusals = refusals_without_each_required_member(engine, method, param, call, minimal, ValueError)
    for member, message in refusals:
        assert f"missing field `{member}`" in message, (member, message)
    if reached is None:
        call(engine, json.dumps(minimal))
        return
    with pytest.raises((ValueError, ro.Permanent)) as refused:
        call(engine, json.dumps(minimal))
    message = str(refused.value)
    assert reached in message and "missing field" not in message and "decode: " not in message, message


def test_a_directory_query_needs_one_end_of_an_edge(engine):
    _, required, optional = stated_shape("federation_directory_query", "filter_json")
    assert required == [] and {"granter_key", "grantee_key"} <= set(optional)
    with pytest.raises(ValueError) as refused:
        engine.federation_directory_query(json.dumps({"purpose": "p"}))
    assert str(refused.value) == "federation_invalid_argument"
    for end in ("granter_key", "grantee_key"):
        assert json.loads(engine.federation_directory_query(json.dumps({end: "k"}))) == {"nodes": [], "edges": []}


def documented_methods():
    """(name, prose lines, parameter names) of every Engine method whose docstring has an Arguments line;
    looked up on the class, so static methods give their own docstring."""
    for name in dir(ro.Engine):
        doc = getattr(getattr(ro.Engine, name), "__doc__", None) or ""
        if "\nArguments: " not in doc:
            continue
        prose, arguments = doc.rsplit("\nArguments: ", 1)
        params = [part.split(":")[0].strip() for part in arguments.split("\n")[0].split(", ")]
        yield name, prose.split("\n"), params


STATED = re.compile(r"(\w+_json): (an? |any |its |the )")


def test_every_stated_shape_belongs_to_a_parameter_of_its_method():
    stated = 0
    for name, lines, params in documented_methods():
        for line in lines:
            m = STATED.match(line)
            if m:
                stated += 1
                assert m.group(1) in params, (name, line)
    assert stated > 100


def test_every_json_text_parameter_has_one_line_stating_what_it_holds():
    unstated, checked = [], 0
    for name, lines, params in documented_methods():
        for param in (p for p in params if p.endswith("_json")):
            checked += 1
            stated = [line for line in lines if line.startswith(f"{param}: ")]
            if len(stated) != 1 or not STATED.match(stated[0]):
                unstated.append((name, param, stated))
            elif re.match(r"\w+: (an? |a JSON array of )\w+ objects? — ", stated[0]):
                stated_shape(name, param)  # a line in the members form must read as one
    assert not unstated, unstated
    assert checked > 200


WINDOW_CALLS = [
    ("conscience_override_rates", "window_json", lambda e, w: e.conscience_override_rates("d", w, None)),
    ("hash_chain_gaps", "window_json", lambda e, w: e.hash_chain_gaps("a" * 64, w, None)),
    ("temporal_drift", "baseline_json", lambda e, w: e.temporal_drift("a" * 64, w, json.dumps(SPAN), None)),
    ("temporal_drift", "comparison_json", lambda e, w: e.temporal_drift("a" * 64, json.dumps(SPAN), w, None)),
    ("aggregate_scoring_factors", "window_json", lambda e, w: e.aggregate_scoring_factors("a" * 64, w)),
    ("aggregate_scoring_factors", "baseline_window_json",
     lambda e, w: e.aggregate_scoring_factors("a" * 64, json.dumps(SPAN), w)),
]


@pytest.mark.parametrize("method, param, call", WINDOW_CALLS, ids=[f"{c[0]}-{c[1]}" for c in WINDOW_CALLS])
def test_a_window_argument_holds_what_its_docstring_states(engine, method, param, call):
    type_name, required, _ = stated_shape(method, param)
    assert (type_name, required) == ("TimeWindow", ["since", "until"])
    for member in required:
        with pytest.raises(ValueError) as refused:
            call(engine, json.dumps({k: v for k, v in SPAN.items() if k != member}))
        assert f"missing field `{member}`" in str(refused.value), refused.value
    call(engine, json.dumps(SPAN))


def test_repository_statistics_need_the_window_the_docstring_names(engine):
    type_name, required, optional = stated_shape("get_repository_statistics", "filter_json")
    assert (type_name, required) == ("RepositoryFilter", ["window"])
    with pytest.raises(ValueError) as refused:
        engine.get_repository_statistics("{}")
    assert str(refused.value).startswith("RepositoryFilter JSON decode: missing field `window`"), refused.value
    engine.get_repository_statistics(json.dumps({"window": SPAN}))


def x25519_pair():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    private = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    public = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    return base64.b64encode(private).decode(), base64.b64encode(public).decode()


def test_a_classical_handshake_and_a_key_wrap_need_the_members_their_docstrings_state(engine):
    private, public = x25519_pair()
    message = json.loads(engine.initiate_classical_kex_b64(public))
    wrap = json.loads(engine.wrap_dek_for_recipient_b64(public, base64.b64encode(bytes(range(32))).decode()))
    for method, param, given, refused_as, call in [
        ("respond_classical_kex_b64", "handshake_msg_json", message, "missing field `{}`",
         lambda j: engine.respond_classical_kex_b64(private, j)),
        ("unwrap_dek_b64", "wrap_json", wrap, "wrap_json: missing {}", lambda j: engine.unwrap_dek_b64(private, j)),
    ]:
        _, required, _ = stated_shape(method, param)
        assert set(required) < set(given), (method, required)
        for member in required:
            with pytest.raises(ValueError) as refused:
                call(json.dumps({k: v for k, v in given.items() if k != member}))
            assert refused_as.format(member) in str(refused.value), (method, refused.value)
        call(json.dumps({k: given[k] for k in required}))  # the stated members are enough
