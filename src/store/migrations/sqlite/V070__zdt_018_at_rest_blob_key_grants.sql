-- Content keys of blobs encrypted at rest, one wrapped copy per recipient: under the node's own
-- content master, or for a peer's content-KEM keys.
CREATE TABLE IF NOT EXISTS federation_blob_key_grants (
    at_rest_sha256 BLOB NOT NULL CHECK (length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL
        CHECK (wrap_algorithm IN ('aes256_gcm_content_master', 'x25519_mlkem768_aes256_gcm_hkdf_sha256')),
    wrapped_dek BLOB NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_recipient
    ON federation_blob_key_grants (recipient_key_id);

-- The node's content-at-rest master key: one row, id 0; the first writer wins.
CREATE TABLE IF NOT EXISTS federation_content_master (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
