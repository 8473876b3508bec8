-- Consent records are contributions; these columns carry the subject and stance they declare.
ALTER TABLE nuvranode_contributions ADD COLUMN consent_record_subject_key_id TEXT;
ALTER TABLE nuvranode_contributions ADD COLUMN consent_record_stance TEXT
    CHECK (consent_record_stance IN ('granted', 'revoked', 'expired'));
ALTER TABLE nuvranode_contributions ADD COLUMN consent_record_bilateral_pair_id TEXT;

-- Checked on insert only: the writers never change these columns afterwards.
CREATE TRIGGER IF NOT EXISTS contributions_consent_record_insert_check
BEFORE INSERT ON nuvranode_contributions
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance')
    WHERE NEW.subject_kind IS 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL);
    SELECT RAISE(ABORT, 'consent_record columns must be NULL when subject_kind <> consent_record')
    WHERE NEW.subject_kind IS NOT 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL);
END;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON nuvranode_contributions (consent_record_subject_key_id) WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_stance
    ON nuvranode_contributions (consent_record_stance) WHERE consent_record_stance IS NOT NULL;

-- Producer-side visibility of attested content; rows written before it are federation-wide.
ALTER TABLE federation_attestations ADD COLUMN cohort_scope TEXT NOT NULL DEFAULT 'federation'
    CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'));

-- Almost every row is federation-wide; only the narrower scopes are worth indexing.
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON federation_attestations (cohort_scope) WHERE cohort_scope <> 'federation';

-- Watcher state for consent records: the deletion deadline a consent record promised,
-- and a revocation's wait for promotion. A watch ends with its contribution.
CREATE TABLE IF NOT EXISTS nuvranode_consent_sla_watch (
    contribution_id TEXT PRIMARY KEY
        REFERENCES nuvranode_contributions (contribution_id) ON DELETE CASCADE,
    sla_deadline_at TEXT NOT NULL,
    breached_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE TABLE IF NOT EXISTS nuvranode_revocation_promotion_watch (
    contribution_id TEXT PRIMARY KEY
        REFERENCES nuvranode_contributions (contribution_id) ON DELETE CASCADE,
    promotion_due_at TEXT NOT NULL,
    promoted_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

-- A key bound to the canonical identity of its holder. The binding outlives the attestation
-- that made it (replacing a local attestation deletes the old row), not the key.
CREATE TABLE IF NOT EXISTS identity_canonical_binding (
    federation_key_id TEXT PRIMARY KEY
        REFERENCES federation_keys (key_id) ON DELETE CASCADE,
    canonical_identity_hash TEXT NOT NULL,
    binding_attestation_id TEXT
        REFERENCES federation_attestations (attestation_id) ON DELETE SET NULL,
    bound_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

-- Serves the SET NULL when an attestation is deleted.
CREATE INDEX IF NOT EXISTS identity_canonical_binding_attestation
    ON identity_canonical_binding (binding_attestation_id) WHERE binding_attestation_id IS NOT NULL;
