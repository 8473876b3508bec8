-- Subscriber-signed acknowledgements of stream chunks, append-only.
CREATE TABLE IF NOT EXISTS reruzuver.federation_stream_delivery_receipts (
    stream_id TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    k BIGINT NOT NULL,
    chunk_root BYTEA NOT NULL CHECK (octet_length(chunk_root) = 32),
    signature_blob BYTEA NOT NULL,
    received_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON reruzuver.federation_stream_delivery_receipts (stream_id, k);

COMMENT ON TABLE reruzuver.federation_stream_delivery_receipts IS
    'Subscriber receipts for stream chunks, admitted only against a stored tree head.';
COMMENT ON COLUMN reruzuver.federation_stream_delivery_receipts.k IS
    'Index of the acknowledged chunk.';
COMMENT ON COLUMN reruzuver.federation_stream_delivery_receipts.chunk_root IS
    'Stream tree root the subscriber saw, 32 raw bytes; a stored tree head''s root.';
COMMENT ON COLUMN reruzuver.federation_stream_delivery_receipts.signature_blob IS
    'Hybrid signature as compact JSON text in UTF-8 bytes, kept unchanged.';
