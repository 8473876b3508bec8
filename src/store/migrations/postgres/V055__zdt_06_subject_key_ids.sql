-- Consent holders of attested content, and which rule admitted a withdrawal.
-- subject_key_ids is read back element by element, never re-hashed as stored text.
ALTER TABLE reruzuver.federation_attestations
    ADD COLUMN IF NOT EXISTS subject_key_ids JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS withdraws_admission_rule SMALLINT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                   WHERE conname = 'federation_attestations_subject_key_ids_is_array'
                     AND conrelid = 'reruzuver.federation_attestations'::regclass) THEN
        ALTER TABLE reruzuver.federation_attestations
            ADD CONSTRAINT federation_attestations_subject_key_ids_is_array
            CHECK (jsonb_typeof(subject_key_ids) = 'array');
    END IF;

    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                   WHERE conname = 'federation_attestations_withdraws_admission_rule_range'
                     AND conrelid = 'reruzuver.federation_attestations'::regclass) THEN
        ALTER TABLE reruzuver.federation_attestations
            ADD CONSTRAINT federation_attestations_withdraws_admission_rule_range
            CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);
    END IF;
END
$$;

-- Entries are not tied to federation_keys: a subject may be an outside party without a key.
CREATE INDEX IF NOT EXISTS federation_attestations_subject_key_ids_gin
    ON reruzuver.federation_attestations USING GIN (subject_key_ids);
CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON reruzuver.federation_attestations (withdraws_admission_rule) WHERE withdraws_admission_rule IS NOT NULL;
