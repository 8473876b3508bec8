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
-- The scrub keys are held in the "C" collation, which no other index of them holds, so that no
-- plan reads them through the index of scrub keys alone, past other keys' rows.
ALTER TABLE reruzuver.federation_keys ADD COLUMN IF NOT EXISTS holder_signed_candidate boolean NOT NULL DEFAULT false;
UPDATE reruzuver.federation_keys SET holder_signed_candidate = true
 WHERE scrub_signature_classical = '' OR strpos(additional_scrubs, key_id) > 0 OR strpos(additional_scrubs, chr(92)) > 0;
CREATE INDEX IF NOT EXISTS federation_keys_holder_signed_by_ed25519
    ON reruzuver.federation_keys (pubkey_ed25519_base64, key_id) WHERE holder_signed_candidate;
CREATE INDEX IF NOT EXISTS federation_keys_by_ed25519_and_scrub_key
    ON reruzuver.federation_keys (pubkey_ed25519_base64, scrub_key_id COLLATE "C", key_id);
