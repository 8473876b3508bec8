-- The window seeks of the release before V205 name the key table's indexes of the rows' ends and
-- spans that V205 dropped (INDEXED BY), so that a process of that release still running beside the
-- upgraded store failed every check of a key's window, and every write it admits on a key's
-- standing. Those names are kept again, each led by the Ed25519 key, which every one of those
-- seeks asks by equality, under the condition it had (and the seeks repeat; a seek of both keys
-- asks the ML-DSA-65 key's by equality too): such a process's seeks read the rows of the key they
-- ask about and answer as their own build did, and the entries hold no ML-DSA-65 key's text (a few
-- dozen bytes a key row). This build's own seeks read the windows' table.
CREATE INDEX IF NOT EXISTS federation_keys_covering_starts_by_ed25519
    ON federation_keys (pubkey_ed25519_base64, valid_from) WHERE valid_from IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_ends_by_ed25519
    ON federation_keys (pubkey_ed25519_base64, valid_until) WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_starts_by_keys
    ON federation_keys (pubkey_ed25519_base64) WHERE valid_from IS NOT NULL AND pubkey_ml_dsa_65_base64 IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_ends_by_keys
    ON federation_keys (pubkey_ed25519_base64) WHERE valid_until IS NOT NULL AND pubkey_ml_dsa_65_base64 IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_starts_by_keys
    ON federation_keys (pubkey_ed25519_base64) WHERE valid_from IS NOT NULL AND pubkey_ml_dsa_65_base64 IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_covering_ends_by_keys
    ON federation_keys (pubkey_ed25519_base64) WHERE valid_until IS NOT NULL AND pubkey_ml_dsa_65_base64 IS NOT NULL;
