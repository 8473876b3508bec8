-- Local rows are a producer's own attestations, possibly not yet signed; promotion turns
-- them into federation rows. Rows written before this are federation rows.
ALTER TABLE reruzuver.federation_attestations
    ADD COLUMN IF NOT EXISTS tier TEXT NOT NULL DEFAULT 'federation'
        CHECK (tier IN ('local', 'federation')),
    ADD COLUMN IF NOT EXISTS promoted_at TIMESTAMPTZ;

-- Whatever the federation sees is signed.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
               WHERE conname = 'federation_attestations_federation_tier_signed'
                 AND conrelid = 'reruzuver.federation_attestations'::regclass) THEN
        ALTER TABLE reruzuver.federation_attestations
            DROP CONSTRAINT federation_attestations_federation_tier_signed;
    END IF;

    ALTER TABLE reruzuver.federation_attestations
        ADD CONSTRAINT federation_attestations_federation_tier_signed
        CHECK (tier = 'local' OR scrub_signature_classical <> '');
END
$$;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON reruzuver.federation_attestations (tier) WHERE tier = 'local';
