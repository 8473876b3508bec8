-- A statement signed with both halves of a key stands on the rows holding both: a row holding the
-- Ed25519 key beside another ML-DSA-65 key is another signer's. The window seeks of such a key read
-- only the rows holding both, in the order and with the tie-break of the Ed25519 indexes, so that a
-- stranger's rows beside another ML-DSA-65 key are neither the row a seek answers nor a step of it.
-- The ML-DSA-65 key leads, so that no read of the rows holding the Ed25519 key alone is drawn here.
-- The ML-DSA-65 key is indexed by its digest: its text alone nearly fills an index row.
CREATE INDEX IF NOT EXISTS federation_keys_ends_by_keys
    ON reruzuver.federation_keys (md5(pubkey_ml_dsa_65_base64), pubkey_ed25519_base64, valid_until, key_id)
    WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_starts_by_keys
    ON reruzuver.federation_keys (md5(pubkey_ml_dsa_65_base64), pubkey_ed25519_base64, valid_from, key_id)
    WHERE valid_from IS NOT NULL;
