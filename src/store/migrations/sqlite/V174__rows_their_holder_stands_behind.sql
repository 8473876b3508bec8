-- A statement counts as its signer's own row where its signer stands behind one: the read that
-- finds that row among the key ids holding the signer's key must not read the key ids a stranger
-- filed holding it. Such a row is its holder's word by its scrub key (the key's own row, or a key
-- the roster seats), found one index seek a scrub key, however many rows one key vouched for; or
-- by a signature of its own beside another key's scrub (an owner's anchor of its node keeps the
-- node's), or as an operator's row, each marked where the row is written and found through an
-- index of the rows so marked. The engine marks what it writes where the co-signature's Ed25519
-- half verifies; rows stored before are marked wherever their co-signatures might name the row's
-- own key id (the key id within their text, or a backslash, char 92, that may escape it). The mark
-- only narrows the search: every read judges the row again.
ALTER TABLE federation_keys ADD COLUMN holder_signed_candidate INTEGER NOT NULL DEFAULT 0;
UPDATE federation_keys SET holder_signed_candidate = 1
 WHERE scrub_signature_classical = '' OR instr(additional_scrubs, key_id) > 0 OR instr(additional_scrubs, char(92)) > 0;
CREATE INDEX IF NOT EXISTS federation_keys_holder_signed_by_ed25519 ON federation_keys (pubkey_ed25519_base64, key_id)
    WHERE holder_signed_candidate = 1;
CREATE INDEX IF NOT EXISTS federation_keys_by_ed25519_and_scrub_key
    ON federation_keys (pubkey_ed25519_base64, scrub_key_id, key_id);
