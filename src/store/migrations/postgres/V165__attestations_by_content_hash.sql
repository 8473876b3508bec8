-- A federation attestation is written only after the rows of the same signed statement are read,
-- under every key id holding its signer's Ed25519 key: that read starts from the statement's
-- content hash, so it costs the same however many rows other keys have stored.
CREATE INDEX IF NOT EXISTS federation_attestations_content_hash
    ON reruzuver.federation_attestations (original_content_hash);
