-- The occurrence's content-encryption public keys, the recipient inputs of content-key
-- wrapping, kept as the base64 text the occurrence gave.
ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_x25519_base64 TEXT;
ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_ml_kem_768_base64 TEXT;
