-- The occurrence's content-encryption public keys, the recipient inputs of content-key
-- wrapping, kept as the base64 text the occurrence gave.
ALTER TABLE reruzuver.federation_identity_occurrences
    ADD COLUMN IF NOT EXISTS pubkey_x25519_base64 TEXT,
    ADD COLUMN IF NOT EXISTS pubkey_ml_kem_768_base64 TEXT;
