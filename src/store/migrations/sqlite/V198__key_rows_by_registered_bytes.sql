-- A row put under a new key id is a replay where another row holding its key was registered with
-- the same signed bytes: the check is one seek into the rows registered with those bytes, whatever
-- the number of other rows a stranger files holding the key. The bytes lead, so that no read of
-- the rows holding a key alone is drawn to it.
CREATE INDEX IF NOT EXISTS federation_keys_by_registered_bytes
    ON federation_keys (original_content_hash, pubkey_ed25519_base64);
