-- Reads are tracked so that eviction can give up the coldest, least-read blobs first.
ALTER TABLE reruzuver.federation_blobs
    ADD COLUMN IF NOT EXISTS last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD COLUMN IF NOT EXISTS access_count BIGINT NOT NULL DEFAULT 0;

-- Blobs stored before tracking began have not been read since: their last access is their first write.
UPDATE reruzuver.federation_blobs
SET last_accessed_at = first_seen_at
WHERE last_accessed_at >= first_seen_at;

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON reruzuver.federation_blobs (last_accessed_at ASC, access_count ASC);

COMMENT ON COLUMN reruzuver.federation_blobs.last_accessed_at IS 'Time of the last read; eviction takes the oldest first.';
COMMENT ON COLUMN reruzuver.federation_blobs.access_count IS 'Reads since the blob was stored.';
