-- Content-addressed blob bodies, stored once per SHA-256: inline bytes or a reference elsewhere.
CREATE TABLE IF NOT EXISTS reruzuver.federation_blobs (
    sha256 BYTEA PRIMARY KEY CHECK (octet_length(sha256) = 32),
    storage_kind TEXT NOT NULL
        CONSTRAINT federation_blobs_storage_kind_check CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    bytes_inline BYTEA,
    external_ref TEXT,
    size_bytes BIGINT NOT NULL CHECK (size_bytes >= 0),
    media_type TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    regions_held TEXT[] NOT NULL DEFAULT '{}',
    CONSTRAINT federation_blobs_storage_kind_columns_match CHECK (
        (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL)
    )
);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON reruzuver.federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at ON reruzuver.federation_blobs (first_seen_at DESC);

COMMENT ON TABLE reruzuver.federation_blobs IS
    'Content-addressed blob bodies; the first write of an address wins.';
COMMENT ON COLUMN reruzuver.federation_blobs.sha256 IS 'SHA-256 of the content, 32 raw bytes.';
COMMENT ON COLUMN reruzuver.federation_blobs.size_bytes IS
    'Full content size, also for bodies held outside this table.';
COMMENT ON COLUMN reruzuver.federation_blobs.regions_held IS 'Per-region replication tracking.';
