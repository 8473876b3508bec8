-- A key grant may address one epoch of a stream instead of one content.
ALTER TABLE nuvranode.contributions
    ADD COLUMN IF NOT EXISTS key_grant_stream_id TEXT,
    ADD COLUMN IF NOT EXISTS key_grant_stream_epoch BIGINT;

-- Replaces the content-only rule: a grant names its recipient and exactly one address,
-- a content or a (stream, epoch) pair; no other kind fills any grant column.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
               WHERE conname = 'contributions_key_grant_columns_match_subject_kind'
                 AND conrelid = 'nuvranode.contributions'::regclass) THEN
        ALTER TABLE nuvranode.contributions
            DROP CONSTRAINT contributions_key_grant_columns_match_subject_kind;
    END IF;

    ALTER TABLE nuvranode.contributions
        ADD CONSTRAINT contributions_key_grant_columns_match_subject_kind
        CHECK ((subject_kind = 'key_grant'
                AND key_grant_recipient_key_id IS NOT NULL
                AND ((media_content_sha256 IS NOT NULL
                      AND key_grant_stream_id IS NULL
                      AND key_grant_stream_epoch IS NULL)
                  OR (media_content_sha256 IS NULL
                      AND key_grant_stream_id IS NOT NULL
                      AND key_grant_stream_epoch IS NOT NULL)))
            OR (subject_kind <> 'key_grant'
                AND key_grant_recipient_key_id IS NULL
                AND key_grant_stream_id IS NULL
                AND key_grant_stream_epoch IS NULL));
END
$$;

-- Holds stream/epoch-addressed grants only.
CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON nuvranode.contributions (key_grant_stream_id, key_grant_stream_epoch)
    WHERE key_grant_stream_id IS NOT NULL;

COMMENT ON COLUMN nuvranode.contributions.key_grant_stream_id IS
    'Set only on a stream/epoch-addressed key grant (media_content_sha256 NULL): the stream whose epoch key is granted.';
COMMENT ON COLUMN nuvranode.contributions.key_grant_stream_epoch IS
    'Set only on a stream/epoch-addressed key grant (media_content_sha256 NULL): the epoch of that stream the wrapped key covers.';
