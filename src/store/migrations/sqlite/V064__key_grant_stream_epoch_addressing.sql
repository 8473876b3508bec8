-- A key grant may address one epoch of a stream instead of one content.
ALTER TABLE nuvranode_contributions ADD COLUMN key_grant_stream_id TEXT;
ALTER TABLE nuvranode_contributions ADD COLUMN key_grant_stream_epoch INTEGER;

-- Replaces the content-only rule: a grant names its recipient and exactly one address,
-- a content or a (stream, epoch) pair; no other kind fills any grant column.
DROP TRIGGER IF EXISTS nuvranode_contributions_key_grant_asymmetry_ins;
DROP TRIGGER IF EXISTS nuvranode_contributions_key_grant_asymmetry_upd;

CREATE TRIGGER nuvranode_contributions_key_grant_asymmetry_ins
BEFORE INSERT ON nuvranode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind IS 'key_grant'
      AND NOT (NEW.key_grant_recipient_key_id IS NOT NULL
               AND ((NEW.media_content_sha256 IS NOT NULL
                     AND NEW.key_grant_stream_id IS NULL
                     AND NEW.key_grant_stream_epoch IS NULL)
                 OR (NEW.media_content_sha256 IS NULL
                     AND NEW.key_grant_stream_id IS NOT NULL
                     AND NEW.key_grant_stream_epoch IS NOT NULL))))
  OR (NEW.subject_kind IS NOT 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NOT NULL
           OR NEW.key_grant_stream_id IS NOT NULL
           OR NEW.key_grant_stream_epoch IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'nuvranode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;

CREATE TRIGGER nuvranode_contributions_key_grant_asymmetry_upd
BEFORE UPDATE ON nuvranode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind IS 'key_grant'
      AND NOT (NEW.key_grant_recipient_key_id IS NOT NULL
               AND ((NEW.media_content_sha256 IS NOT NULL
                     AND NEW.key_grant_stream_id IS NULL
                     AND NEW.key_grant_stream_epoch IS NULL)
                 OR (NEW.media_content_sha256 IS NULL
                     AND NEW.key_grant_stream_id IS NOT NULL
                     AND NEW.key_grant_stream_epoch IS NOT NULL))))
  OR (NEW.subject_kind IS NOT 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NOT NULL
           OR NEW.key_grant_stream_id IS NOT NULL
           OR NEW.key_grant_stream_epoch IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'nuvranode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;

-- Holds stream/epoch-addressed grants only.
CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON nuvranode_contributions (key_grant_stream_id, key_grant_stream_epoch)
    WHERE key_grant_stream_id IS NOT NULL;
