-- Media sharing: takedown notices and content key grants are contributions; these columns
-- carry what the lists select by, copied from the payload when the row is written.
ALTER TABLE nuvranode.contributions
    ADD COLUMN IF NOT EXISTS media_content_sha256 TEXT
        CHECK (media_content_sha256 ~ '^[0-9a-f]{64}$'),
    ADD COLUMN IF NOT EXISTS key_grant_recipient_key_id TEXT,
    ADD COLUMN IF NOT EXISTS takedown_legal_basis TEXT
        CHECK (takedown_legal_basis IN ('dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam',
                                        'gifct_cip', 'community_standards', 'perceptual_hash_csam',
                                        'osa_illegal_content', 'avmsd_age_inappropriate', 'court_order'));

-- A notice names its content and legal basis; a grant names its content and recipient.
-- No other kind may claim a legal basis or a recipient.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                   WHERE conname = 'contributions_takedown_columns_match_subject_kind'
                     AND conrelid = 'nuvranode.contributions'::regclass) THEN
        ALTER TABLE nuvranode.contributions
            ADD CONSTRAINT contributions_takedown_columns_match_subject_kind
            CHECK ((subject_kind = 'takedown_notice'
                    AND media_content_sha256 IS NOT NULL
                    AND takedown_legal_basis IS NOT NULL)
                OR (subject_kind <> 'takedown_notice'
                    AND takedown_legal_basis IS NULL));
    END IF;

    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                   WHERE conname = 'contributions_key_grant_columns_match_subject_kind'
                     AND conrelid = 'nuvranode.contributions'::regclass) THEN
        ALTER TABLE nuvranode.contributions
            ADD CONSTRAINT contributions_key_grant_columns_match_subject_kind
            CHECK ((subject_kind = 'key_grant'
                    AND media_content_sha256 IS NOT NULL
                    AND key_grant_recipient_key_id IS NOT NULL)
                OR (subject_kind <> 'key_grant'
                    AND key_grant_recipient_key_id IS NULL));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_media_content_sha256
    ON nuvranode.contributions (media_content_sha256) WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON nuvranode.contributions (key_grant_recipient_key_id) WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis
    ON nuvranode.contributions (takedown_legal_basis) WHERE takedown_legal_basis IS NOT NULL;

-- Eviction schedule of taken-down content; a notice with a schedule cannot be deleted.
CREATE TABLE IF NOT EXISTS nuvranode.scheduled_takedown_actions (
    notice_contribution_id UUID PRIMARY KEY
        REFERENCES nuvranode.contributions (contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at TIMESTAMPTZ NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending
    ON nuvranode.scheduled_takedown_actions (scheduled_eviction_at) WHERE status = 'pending';
