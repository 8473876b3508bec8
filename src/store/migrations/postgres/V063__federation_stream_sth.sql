-- Producer-signed tree heads of stream logs, at most one per stream and size.
-- signature_blob is the signature's JSON kept as bytes so that both back-ends return it unchanged.
CREATE TABLE IF NOT EXISTS reruzuver.federation_stream_sth (
    stream_id TEXT NOT NULL,
    tree_size BIGINT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    root_hash BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    signed_at TIMESTAMPTZ NOT NULL,
    producer_key_id TEXT NOT NULL,
    signature_blob BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size
    ON reruzuver.federation_stream_sth (stream_id, tree_size DESC);
