"""What the schema catalogue holds, written out independently of the SQL: the versions each
dialect records and the tables they create, for the tests that check the migrated databases."""

PG_ONLY = {5, 8, 9, 18, 79, 82, 107, 108, 115, 118, 144, 165, 191, 195, 220, 236, 260, 281, 291, 294}
SQLITE_ONLY = {23, 40, 145, 146, 147, 149, 164, 171, 172, 210, 215, 216, 234, 261, 262, 280, 293}
LAST_VERSION = 295
# The newest migration of each dialect: the one a refusal at a version boundary names as this build's.
LAST_MIGRATION = {"sqlite": "V295__retractions_seek_the_id_they_name",
                  "postgres": "V295__retractions_seek_the_id_they_name"}


def version_boundary_remedy(store_last, kind):
    """What the open says of a store of dialect `kind` that another build migrated, whose newest
    migration is `store_last`."""
    return (f"this store's last migration is {store_last}, and this build's is {LAST_MIGRATION[kind]}; open it with a "
            "build at least as new as the one that wrote it (a store's migrations go one way: no older build opens "
            "it again)")


# Numbers no migration of either dialect holds.
UNUSED = {2, *range(120, 128), *range(129, 132), *range(134, 144), 169, 181, 183, 184, 189, 190, 192, 196, 197,
          *range(202, 205), *range(206, 210), *range(212, 215), 218, 219, *range(221, 234), 235,
          *range(237, 250), *range(252, 260), *range(263, 280), *range(282, 290)}

PG_VERSIONS = [v for v in range(1, LAST_VERSION + 1) if v not in UNUSED and v not in SQLITE_ONLY]
SQLITE_VERSIONS = [v for v in range(1, LAST_VERSION + 1) if v not in UNUSED and v not in PG_ONLY]

# (PostgreSQL schema, table) for every table, in the order the versions create them.
PG_TABLES = [
    ("reruzuver", "trace_events"), ("reruzuver", "trace_llm_calls"), ("reruzuver", "accord_public_keys"),
    ("reruzuver", "federation_keys"), ("reruzuver", "federation_attestations"),
    ("reruzuver", "federation_revocations"),
    ("reruzuver", "edge_outbound_queue"),
    ("dudaravid_aradevu", "detection_events"), ("dudaravid_aradevu", "calibration_bundles"),
    ("reruzuver_secrets", "secrets"), ("reruzuver_secrets", "access_log"),
    ("reruzuver_secrets", "master_key_meta"), ("reruzuver_secrets", "filter_config"),
    ("public", "reruzuver_pseudonyms"),
    *(("nuvranode", t) for t in ("contributions", "votes", "credits_ledger", "expertise_ledger",
                                 "moderation_events", "slashing_attestations", "reconsideration_requests",
                                 "reconsideration_attestations", "promotion_attestations")),
    ("nuvragraph", "nodes"), ("nuvragraph", "edges"),
    ("reruzuver", "audit_log"),
    ("nuvragraph", "telemetry_metrics"), ("nuvragraph", "consolidation_locks"),
    ("reruzuver", "incident_records"),
    ("reruzuver", "edge_detection_events"),
    ("reruzuver", "federation_trust_grants"), ("reruzuver", "merkle_leaves"), ("reruzuver", "merkle_sth_log"),
    *(("reruzuver", t) for t in ("tasks", "thoughts", "service_correlations", "scheduled_tasks", "tickets",
                                 "deferral_reports", "maintenance_locks", "creation_ceremonies",
                                 "continuity_awareness", "feedback_mappings", "wa_cert",
                                 "revoked_service_tokens", "identity_sequences", "occurrence_registry")),
    ("nuvranode", "federation_delivery_attestations"),
    ("reruzuver", "federation_blobs"), ("reruzuver", "audit_archives"), ("reruzuver", "goals"),
    ("reruzuver", "federation_peer_metadata"), ("reruzuver", "blackhole_rules"),
    ("nuvranode", "scheduled_takedown_actions"),
    ("reruzuver", "nuvranode_consent_sla_watch"), ("reruzuver", "nuvranode_revocation_promotion_watch"),
    ("reruzuver", "identity_canonical_binding"),
    ("reruzuver", "federation_revocation_quorum_state"),
    ("reruzuver", "federation_identity_occurrences"), ("reruzuver", "federation_families"),
    ("reruzuver", "federation_communities"),
    ("reruzuver", "federation_stream_chunks"), ("reruzuver", "federation_stream_sth"),
    ("reruzuver", "federation_stream_delivery_receipts"),
    ("reruzuver", "federation_identity_occurrence_revocations"),
    ("reruzuver", "federation_family_membership_revocations"),
    ("reruzuver", "federation_community_membership_revocations"),
    ("reruzuver", "federation_location_proofs"),
    ("reruzuver", "federation_blob_key_grants"), ("reruzuver", "federation_content_master"),
    ("reruzuver", "federation_organizations"), ("reruzuver", "federation_org_memberships"),
    ("reruzuver", "federation_partner_records"),
    ("reruzuver", "federation_content_kem_identity"), ("reruzuver", "shared_instance_leases"),
    ("reruzuver", "hard_case_events"), ("reruzuver", "retention_policies"), ("reruzuver", "transport_destinations"),
    ("reruzuver", "trace_events_factor_rollup_1h"), ("reruzuver", "trace_events_factor_rollup_meta"),
    ("reruzuver", "content_manifest"), ("reruzuver", "content_symbols"), ("reruzuver", "wholeness_witness_corpus"),
    ("reruzuver", "content_aggregation"),
    ("reruzuver", "federation_community_dek_epoch"), ("reruzuver", "federation_community_dek"),
    ("reruzuver", "federation_community_dek_member_grants"), ("reruzuver", "federation_community_blob_epoch"),
    ("reruzuver", "federation_scope_blobs"), ("reruzuver", "federation_group_versions"),
    *(("reruzuver", t) for t in ("accord_proposal", "accord_participation", "accord_decision", "accord_active_halt",
                                 "accord_issued_nonce")),
    ("reruzuver", "storage_budget_installed"), ("reruzuver", "canonical_role_withdrawal"),
    ("reruzuver", "federation_stream_merkle_state"), ("reruzuver", "federation_stream_merkle_nodes"),
    ("reruzuver", "federation_pending_withdrawals"),
    ("reruzuver", "federation_erased_key_revocations"),
    ("reruzuver", "audit_grant_entries"),
    ("reruzuver", "trace_events_factor_rollup_stale"),
    ("reruzuver", "trace_events_changes"),
    ("reruzuver", "federation_statement_key_ids"),
    ("reruzuver", "federation_statement_attestation_ids"),
    ("reruzuver", "federation_statement_withdrawn_ids"),
]

# Tables only PostgreSQL has: the notes of the transactions that changed trace events in place,
# whose count is raised as they commit (or, where another transaction holds the count, kept beside
# it), which SQLite's one writer at a time raises at once, and the grant rows whose fields no btree
# entry holds, which SQLite keeps with the others.
PG_ONLY_TABLES = {("reruzuver", "trace_events_changes_pending"), ("reruzuver", "trace_events_changes_held"),
                  ("reruzuver", "federation_trust_grants_of_long_fields")}

# Tables only SQLite has: the incidents' key index, which PostgreSQL's GIN index makes needless,
# the notes of the trace events a REPLACE is about to take away, which PostgreSQL's writes cannot,
# and the key windows' ends in microseconds, which PostgreSQL's indexes compute from the rows.
SQLITE_ONLY_TABLES = {"reruzuver_incident_correlation_keys", "trace_events_replaced", "federation_key_windows"}

# The SQLite triggers that stand for PostgreSQL's cross-column checks, and those that keep the
# incidents' key index in step.
SQLITE_TRIGGERS = {
    "incident_correlation_keys_insert", "incident_correlation_keys_update", "incident_correlation_keys_delete",
    "nuvranode_contributions_accord_carrier_asymmetry_ins", "nuvranode_contributions_accord_carrier_asymmetry_upd",
    "federation_keys_accord_holder_requires_attestation_insert",
    "federation_keys_accord_holder_requires_attestation_update",
    "nuvranode_contributions_takedown_asymmetry_ins", "nuvranode_contributions_takedown_asymmetry_upd",
    "nuvranode_contributions_key_grant_asymmetry_ins", "nuvranode_contributions_key_grant_asymmetry_upd",
    "contributions_consent_record_insert_check",
    "trace_events_cohort_scope_insert_check", "trace_events_cohort_scope_update_check",
    "federation_attestations_federation_tier_signed_ins", "federation_attestations_federation_tier_signed_upd",
    "federation_stream_merkle_chunk_insert", "federation_stream_merkle_chunk_update", "federation_stream_merkle_chunk_delete",
    "federation_revocations_revoked_ed25519", "federation_keys_revocations_ed25519",
    "federation_attestations_granter_named_user_ins", "federation_attestations_granter_named_user_upd",
    "federation_keys_granter_named_user_ins", "federation_keys_granter_named_user_upd",
    "federation_keys_granter_named_user_del",
    "federation_attestations_signer_key_ins", "federation_attestations_signer_key_upd",
    "federation_keys_signer_moves",
    "federation_keys_scrub_key_holds_its_key_ins", "federation_keys_scrub_key_holds_its_key_upd",
    "federation_keys_window_ins", "federation_keys_window_upd", "federation_keys_window_del",
    "federation_key_window_texts_ins",
    "federation_keys_scrub_key_holds_its_key_key_upd", "federation_keys_scrub_key_holds_its_key_del",
    "trace_events_rollup_stale_insert", "trace_events_rollup_stale_delete", "trace_events_rollup_stale_update",
    "trace_events_factor_rollup_older_fold", "trace_events_changed_update", "trace_events_changed_delete",
    "trace_events_replaced_insert_noted", "trace_events_replaced_update_noted", "trace_events_replaced_insert_counted",
    "trace_events_replaced_update_counted", "trace_events_replaced_delete_dropped", "trace_events_ts_utc_insert",
    "trace_events_ts_utc_update", "federation_attestations_withdrawn_ids_ins", "federation_statement_key_ids_subject_ins",
    "federation_attestations_withdrawn_ids_promoted",
}

AGENT_RECORD_TABLES = {
    "audit_log", "incident_records", "tasks", "thoughts", "service_correlations", "scheduled_tasks", "tickets",
    "deferral_reports", "maintenance_locks", "creation_ceremonies", "continuity_awareness", "feedback_mappings",
    "wa_cert", "revoked_service_tokens", "identity_sequences", "occurrence_registry", "audit_archives",
}


def sqlite_name(schema, table):
    """The SQLite table that stands for PostgreSQL's schema.table."""
    if schema == "public":
        return table
    if schema == "reruzuver":
        return f"reruzuver_{table}" if table in AGENT_RECORD_TABLES else table
    return f"{schema}_{table}"
