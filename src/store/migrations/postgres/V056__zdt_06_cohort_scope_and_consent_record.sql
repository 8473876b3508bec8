-- Consent records are contributions; these columns carry the subject and stance they declare.
ALTER TABLE nuvranode.contributions
    ADD COLUMN IF NOT EXISTS consent_record_subject_key_id TEXT,
    ADD COLUMN IF NOT EXISTS consent_record_stance TEXT
        CHECK (consent_record_stance IN ('granted', 'revoked', 'expired')),
    ADD COLUMN IF NOT EXISTS consent_record_bilateral_pair_id TEXT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                   WHERE conname = 'contributions_consent_record_columns_match_subject_kind'
                     AND conrelid = 'nuvranode.contributions'::regclass) THEN
        ALTER TABLE nuvranode.contributions
            ADD CONSTRAINT contributions_consent_record_columns_match_subject_kind
            CHECK ((subject_kind = 'consent_record'
                    AND consent_record_subject_key_id IS NOT NULL
                    AND consent_record_stance IS NOT NULL)
                OR (subject_kind <> 'consent_record'
                    AND consent_record_subject_key_id IS NULL
                    AND consent_record_stance IS NULL));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON nuvranode.contributions (consent_record_subject_key_id) WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_stance
    ON nuvranode.contributions (consent_record_stance) WHERE consent_record_stance IS NOT NULL;

-- Producer-side visibility of attested content; rows written before it are federation-wide.
ALTER TABLE reruzuver.federation_attestations
    ADD COLUMN IF NOT EXISTS cohort_scope TEXT NOT NULL DEFAULT 'federation';

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                   WHERE conname = 'federation_attestations_cohort_scope_closed_set'
                     AND conrelid = 'reruzuver.federation_attestations'::regclass) THEN
        ALTER TABLE reruzuver.federation_attestations
            ADD CONSTRAINT federation_attestations_cohort_scope_closed_set
            CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere',
                                    'federation'));
    END IF;
END
$$;

-- Almost every row is federation-wide; only the narrower scopes are worth indexing.
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON reruzuver.federation_attestations (cohort_scope) WHERE cohort_scope <> 'federation';

-- Watcher state for consent records: the deletion deadline a consent record promised,
-- and a revocation's wait for promotion. A watch ends with its contribution.
CREATE TABLE IF NOT EXISTS reruzuver.nuvranode_consent_sla_watch (
    contribution_id UUID PRIMARY KEY
        REFERENCES nuvranode.contributions (contribution_id) ON DELETE CASCADE,
    sla_deadline_at TIMESTAMPTZ NOT NULL,
    breached_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS reruzuver.nuvranode_revocation_promotion_watch (
    contribution_id UUID PRIMARY KEY
        REFERENCES nuvranode.contributions (contribution_id) ON DELETE CASCADE,
    promotion_due_at TIMESTAMPTZ NOT NULL,
    promoted_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- A key bound to the canonical identity of its holder. The binding outlives the attestation
-- that made it (replacing a local attestation deletes the old row), not the key.
CREATE TABLE IF NOT EXISTS reruzuver.identity_canonical_binding (
    federation_key_id TEXT PRIMARY KEY
        REFERENCES reruzuver.federation_keys (key_id) ON DELETE CASCADE,
    canonical_identity_hash TEXT NOT NULL,
    binding_attestation_id UUID
        REFERENCES reruzuver.federation_attestations (attestation_id) ON DELETE SET NULL,
    bound_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- Serves the SET NULL when an attestation is deleted.
CREATE INDEX IF NOT EXISTS identity_canonical_binding_attestation
    ON reruzuver.identity_canonical_binding (binding_attestation_id) WHERE binding_attestation_id IS NOT NULL;
