-- Community content keys. A removal from a community moves its epoch on, so content sealed
-- afterwards is out of reach of the removed member.

-- The current epoch of each community; no row means epoch 0 (nobody removed yet).
CREATE TABLE IF NOT EXISTS reruzuver.federation_community_dek_epoch (
    community_key_id TEXT PRIMARY KEY,
    epoch BIGINT NOT NULL DEFAULT 0 CHECK (epoch >= 0),
    rotated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- The content key of each epoch, wrapped under the content master key.
CREATE TABLE IF NOT EXISTS reruzuver.federation_community_dek (
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL CHECK (epoch >= 0),
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm = 'aes256_gcm_content_master'),
    wrapped_dek BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (community_key_id, epoch)
);

-- The same key wrapped for each member who holds it in that epoch.
CREATE TABLE IF NOT EXISTS reruzuver.federation_community_dek_member_grants (
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL CHECK (epoch >= 0),
    member_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL
        CHECK (wrap_algorithm = 'x25519_mlkem768_aes256_gcm_hkdf_sha256'),
    wrapped_dek BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (community_key_id, epoch, member_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_dek_member_grants_by_member
    ON reruzuver.federation_community_dek_member_grants (member_key_id);

-- The epoch each stored community blob was sealed under, by the digest of its stored bytes.
CREATE TABLE IF NOT EXISTS reruzuver.federation_community_blob_epoch (
    at_rest_sha256 BYTEA PRIMARY KEY CHECK (octet_length(at_rest_sha256) = 32),
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL CHECK (epoch >= 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
