"""What the schema catalogue holds, written out independently of the SQL: the versions each
dialect records and the tables they create, for the tests that check the migrated databases."""

PG_ONLY = {5, 8, 9, 18}
SQLITE_ONLY = {23, 40}
LAST_VERSION = 50

PG_VERSIONS = [v for v in range(1, LAST_VERSION + 1) if v != 2 and v not in SQLITE_ONLY]
SQLITE_VERSIONS = [v for v in range(1, LAST_VERSION + 1) if v != 2 and v not in PG_ONLY]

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
]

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
