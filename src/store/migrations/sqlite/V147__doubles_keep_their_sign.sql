-- A caller's double is kept as given: a REAL column stores a whole-number double as an integer, so
-- -0.0 read back as 0.0. As the metrics' value before them, an attestation's weight, an edge's
-- weight, a correlation's metric value, a credit balance and an expertise move to columns without a
-- declared type, which keep the eight-byte double, sign included. Each table is built again in its
-- column order with its indexes and triggers; rows stored before keep what the old column held.

-- The binding rows name attestations; dropping the old table would set those names to NULL.
CREATE TABLE identity_canonical_binding_v147 AS
SELECT federation_key_id, binding_attestation_id FROM identity_canonical_binding
WHERE binding_attestation_id IS NOT NULL;

CREATE TABLE federation_attestations_v147 (
    attestation_id TEXT PRIMARY KEY,
    attesting_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    attested_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    attestation_type TEXT NOT NULL,
    weight,
    asserted_at TEXT NOT NULL,
    expires_at TEXT,
    attestation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    vazariv_row_hash TEXT NOT NULL,
    subject_key_ids TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(subject_key_ids) AND json_type(subject_key_ids) = 'array'),
    withdraws_admission_rule INTEGER
        CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4),
    cohort_scope TEXT NOT NULL DEFAULT 'federation'
        CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')),
    tier TEXT NOT NULL DEFAULT 'federation' CHECK (tier IN ('local', 'federation')),
    promoted_at TEXT
);
INSERT INTO federation_attestations_v147
SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at,
       attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id,
       scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope,
       tier, promoted_at
FROM federation_attestations;
DROP TABLE federation_attestations;
ALTER TABLE federation_attestations_v147 RENAME TO federation_attestations;
CREATE INDEX federation_attestations_attested ON federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX federation_attestations_attesting ON federation_attestations (attesting_key_id, asserted_at DESC);
CREATE INDEX federation_attestations_withdraws_admission_rule_idx
    ON federation_attestations (withdraws_admission_rule) WHERE withdraws_admission_rule IS NOT NULL;
CREATE INDEX federation_attestations_cohort_scope
    ON federation_attestations (cohort_scope) WHERE cohort_scope <> 'federation';
CREATE INDEX idx_federation_attestations_v060_by_target
    ON federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX idx_federation_attestations_v060_emitter_scope ON federation_attestations (scrub_key_id, cohort_scope);
CREATE INDEX federation_attestations_local_tier ON federation_attestations (tier) WHERE tier = 'local';
CREATE INDEX federation_attestations_statement ON federation_attestations (attesting_key_id, original_content_hash);
-- A federation-tier row is a signed one; a row whose signature is still to come stays local.
CREATE TRIGGER federation_attestations_federation_tier_signed_ins
BEFORE INSERT ON federation_attestations
FOR EACH ROW
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical; a row whose signature is deferred must be tier=local.');
END;
CREATE TRIGGER federation_attestations_federation_tier_signed_upd
BEFORE UPDATE ON federation_attestations
FOR EACH ROW
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical; a row whose signature is deferred must be tier=local.');
END;

UPDATE identity_canonical_binding
SET binding_attestation_id = (SELECT b.binding_attestation_id FROM identity_canonical_binding_v147 b
                              WHERE b.federation_key_id = identity_canonical_binding.federation_key_id)
WHERE federation_key_id IN (SELECT federation_key_id FROM identity_canonical_binding_v147);
DROP TABLE identity_canonical_binding_v147;

CREATE TABLE nuvragraph_edges_v147 (
    edge_id TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship TEXT NOT NULL,
    weight,
    attributes TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO nuvragraph_edges_v147
SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, created_at
FROM nuvragraph_edges;
DROP TABLE nuvragraph_edges;
ALTER TABLE nuvragraph_edges_v147 RENAME TO nuvragraph_edges;
CREATE INDEX nuvragraph_edges_source ON nuvragraph_edges (source_node_id, scope);
CREATE INDEX nuvragraph_edges_target ON nuvragraph_edges (target_node_id, scope);
CREATE INDEX nuvragraph_edges_relationship ON nuvragraph_edges (relationship);

CREATE TABLE reruzuver_service_correlations_v147 (
    correlation_id TEXT PRIMARY KEY,
    service_type TEXT NOT NULL,
    handler_name TEXT NOT NULL,
    action_type TEXT NOT NULL,
    request_data TEXT,
    response_data TEXT,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled')),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    correlation_type TEXT NOT NULL DEFAULT 'service_interaction'
        CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')),
    timestamp TEXT,
    metric_name TEXT,
    metric_value,
    log_level TEXT,
    trace_id TEXT,
    span_id TEXT,
    parent_span_id TEXT,
    tags TEXT,
    retention_policy TEXT NOT NULL DEFAULT 'raw'
        CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')),
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);
INSERT INTO reruzuver_service_correlations_v147
SELECT correlation_id, service_type, handler_name, action_type, request_data, response_data, status, created_at,
       updated_at, correlation_type, timestamp, metric_name, metric_value, log_level, trace_id, span_id,
       parent_span_id, tags, retention_policy, agent_occurrence_id
FROM reruzuver_service_correlations;
DROP TABLE reruzuver_service_correlations;
ALTER TABLE reruzuver_service_correlations_v147 RENAME TO reruzuver_service_correlations;
CREATE INDEX service_correlations_service_recency
    ON reruzuver_service_correlations (agent_occurrence_id, service_type, updated_at DESC);
CREATE INDEX service_correlations_type_time ON reruzuver_service_correlations (correlation_type, timestamp DESC);
CREATE INDEX service_correlations_trace_id ON reruzuver_service_correlations (trace_id) WHERE trace_id IS NOT NULL;
CREATE INDEX service_correlations_parent_span
    ON reruzuver_service_correlations (parent_span_id) WHERE parent_span_id IS NOT NULL;
CREATE INDEX service_correlations_metric_time
    ON reruzuver_service_correlations (metric_name, timestamp DESC) WHERE metric_name IS NOT NULL;

-- A balance or an expertise nobody wrote is the double 0.0, as the callers' values are doubles.
CREATE TABLE nuvranode_credits_ledger_v147 (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance NOT NULL DEFAULT 0.0,
    last_update_contribution TEXT REFERENCES nuvranode_contributions (contribution_id),
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language, subject)
);
INSERT INTO nuvranode_credits_ledger_v147
SELECT contributor_id, domain, language, subject, balance, last_update_contribution, last_updated_at, created_at
FROM nuvranode_credits_ledger;
DROP TABLE nuvranode_credits_ledger;
ALTER TABLE nuvranode_credits_ledger_v147 RENAME TO nuvranode_credits_ledger;
CREATE INDEX credits_contributor ON nuvranode_credits_ledger (contributor_id);
CREATE INDEX credits_cell ON nuvranode_credits_ledger (domain, language);

CREATE TABLE nuvranode_expertise_ledger_v147 (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise NOT NULL DEFAULT 0.0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active INTEGER NOT NULL DEFAULT 0,
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_update_contribution TEXT REFERENCES nuvranode_contributions (contribution_id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language)
);
INSERT INTO nuvranode_expertise_ledger_v147
SELECT contributor_id, domain, language, expertise, is_active, last_updated_at, last_update_contribution, created_at
FROM nuvranode_expertise_ledger;
DROP TABLE nuvranode_expertise_ledger;
ALTER TABLE nuvranode_expertise_ledger_v147 RENAME TO nuvranode_expertise_ledger;
CREATE INDEX expertise_contributor ON nuvranode_expertise_ledger (contributor_id);
CREATE INDEX expertise_cell ON nuvranode_expertise_ledger (domain, language);
CREATE INDEX expertise_routable
    ON nuvranode_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;
