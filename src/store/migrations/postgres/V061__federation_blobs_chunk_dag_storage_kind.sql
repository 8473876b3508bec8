-- A chunk DAG keeps its manifest inline, like an inline body, and its chunks as blobs of their own.
ALTER TABLE reruzuver.federation_blobs
    DROP CONSTRAINT IF EXISTS federation_blobs_storage_kind_check,
    ADD CONSTRAINT federation_blobs_storage_kind_check
        CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag'));

ALTER TABLE reruzuver.federation_blobs
    DROP CONSTRAINT IF EXISTS federation_blobs_storage_kind_columns_match,
    ADD CONSTRAINT federation_blobs_storage_kind_columns_match CHECK (
        (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind = 'chunk_dag' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL)
    );

COMMENT ON COLUMN reruzuver.federation_blobs.bytes_inline IS
    'Inline bytes, or the manifest bytes of a chunk DAG.';
