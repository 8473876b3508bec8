-- Reads are tracked so that eviction can give up the coldest, least-read blobs first.
-- A column added to a filled table needs a constant default: a sentinel marks the rows to backfill.
ALTER TABLE federation_blobs ADD COLUMN last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00+00:00';
ALTER TABLE federation_blobs ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;

-- Blobs stored before tracking began have not been read since: their last access is their first write.
UPDATE federation_blobs
SET last_accessed_at = first_seen_at
WHERE last_accessed_at = '1970-01-01T00:00:00+00:00';

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON federation_blobs (last_accessed_at ASC, access_count ASC);
