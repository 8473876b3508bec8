-- A key takes a further key id only by its own registration: a row another key vouches for is
-- refused where the key's holder already filed one of its own. That check reads the self-signed
-- rows of one Ed25519 key, so its cost does not grow with the rows vouchers filed for the key.
CREATE INDEX IF NOT EXISTS federation_keys_self_signed_by_ed25519 ON reruzuver.federation_keys (pubkey_ed25519_base64)
    WHERE scrub_key_id = key_id;
