-- A signer is its Ed25519 public key, not the key id beside it: a voter is named by that key,
-- and a signed statement or a key registration is checked against the rows of every key id
-- holding it. Without this index each of those writes would read the whole key directory.
CREATE INDEX IF NOT EXISTS federation_keys_pubkey_ed25519 ON federation_keys (pubkey_ed25519_base64);
